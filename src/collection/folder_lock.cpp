#include "collection/folder_lock.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "collection/names.h"

namespace zpk::collection {

Result<FolderLock, FolderLock::OpenFailure> FolderLock::Open(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kPackLockName).string();
  // Read-only is enough for flock, and lets every user who may write the
  // folder lock it, whoever made the lock file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return Failure<OpenFailure>{
        {errno == ELOOP ? OpenFailure::Reason::SymbolicLink : OpenFailure::Reason::CannotOpen, path,
         errno}};
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

FolderLock::Taken FolderLock::TryLock() {
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
  return {errno};
}

FolderLock::Taken FolderLock::Lock() {
  while (::flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) return {errno};
  return {};
}

}  // namespace zpk::collection
