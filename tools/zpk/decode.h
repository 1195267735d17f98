// Rebuilding modules from packed tunes against a library held in memory, so
// a run reads each library file once, not once per tune.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"
#include "library/mapped_library.h"
#include "module/file_type.h"
#include "packed/packed_tune.h"

namespace zpk::cli {

// The library file that the tunes of a run name, read in place; kept while
// consecutive tunes name the same file.
class LibraryCache {
 public:
  explicit LibraryCache(int32_t passwordSum) : passwordSum_(passwordSum) {}
  // The library at path, or nothing when it cannot be read (errno is set
  // when the file could not be opened).
  const MappedLibrary* Get(const std::string& path);

 private:
  int32_t passwordSum_;
  std::string path_;
  std::optional<MappedLibrary> library_;
};

// The module of the tune at path, or the message of why there is none.
struct Rebuilt {
  std::optional<Bytes> module;
  FileType type = FileType::Unknown;
  std::vector<SampleSignature> signatures;  // of each record's library entry
  std::string error;
};

// Reads and rebuilds the packed tune at path with the library beside it.
// Running out of memory fails this tune only.
Rebuilt RebuildTuneFile(const std::string& path, LibraryCache& libraries);

}  // namespace zpk::cli
