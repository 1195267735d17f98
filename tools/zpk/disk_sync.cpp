#include "disk_sync.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace zpk::cli {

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
  return WithFolder(dir, [](int fd) { return ::syncfs(fd); });
#else
  ::sync();
  return true;
#endif
}

bool SyncFolder(const std::string& dir) {
  return WithFolder(dir, [](int fd) { return ::fsync(fd); });
}

}  // namespace zpk::cli
