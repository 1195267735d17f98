#include "collection/temporary_files.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>

#include "common/temporary_names.h"

namespace zpk::collection {
namespace fs = std::filesystem;

unsigned RemoveTemporaryFiles(const fs::path& dir,
                              const std::function<bool(unsigned long owner)>& remove) {
  unsigned removed = 0;
  std::error_code error;
  for (fs::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    std::optional<unsigned long> owner = TemporaryFileOwner(entry->path().filename().string());
    std::error_code removeError;
    if (owner && remove(*owner) && fs::remove(entry->path(), removeError)) ++removed;
  }
  return removed;
}

unsigned RemoveStaleTemporaryFiles(const fs::path& dir) {
  return RemoveTemporaryFiles(dir, [](unsigned long owner) {
    // Signal 0 only asks whether the process exists.
    return pid_t(owner) > 0 && ::kill(pid_t(owner), 0) != 0 && errno == ESRCH;
  });
}

}  // namespace zpk::collection
