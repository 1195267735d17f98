// The temporary files (of the exact form TemporaryFileOwner knows) that runs
// leave in the folders they write while they work.
#pragma once

#include <filesystem>
#include <functional>

namespace zpk::collection {

// Removes the temporary files in dir whose owner process passes remove; how
// many it removed.
unsigned RemoveTemporaryFiles(const std::filesystem::path& dir,
                              const std::function<bool(unsigned long owner)>& remove);

// Removes from dir the temporary files of processes that no longer run; how
// many.
unsigned RemoveStaleTemporaryFiles(const std::filesystem::path& dir);

}  // namespace zpk::collection
