#include "collection/disk_sync.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "common/durable_steps.h"

namespace zpk::collection {

namespace {
template <typename Call>
bool WithFolder(const std::string& dir, Call call) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = call(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return done;
}
}  // namespace

bool SyncFileSystemOf(const std::string& dir) {
#ifdef __linux__
  if (!WithFolder(dir, [](int fd) { return ::syncfs(fd); })) return false;
#else
  ::sync();
#endif
  ReportDurableStep(DurableStep::FileSystemSynced, dir);
  return true;
}

bool SyncFolder(const std::string& dir) {
  if (!WithFolder(dir, [](int fd) { return ::fsync(fd); })) return false;
  ReportDurableStep(DurableStep::FolderSynced, dir);
  return true;
}

}  // namespace zpk::collection
