// The lock that keeps two packs of one folder apart: an exclusive advisory
// lock (flock) on the folder's lock file, held while the object lives.
// Readers take no lock.
#pragma once

#include <string>
#include <utility>

#include "common/result.h"

namespace zpk::collection {

class FolderLock {
 public:
  // Why the lock file cannot be opened: a symbolic link in its place (not
  // followed: it would make the file where it points), or errno.
  struct OpenFailure {
    enum class Reason { SymbolicLink, CannotOpen };
    Reason reason = Reason::CannotOpen;
    std::string path;  // of the lock file
    int error = 0;
  };
  // The lock file of dir, made when missing, not yet locked.
  static Result<FolderLock, OpenFailure> Open(const std::string& dir);
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

  // Takes the lock at once; false, errno set (EWOULDBLOCK when another
  // process holds it), when it is not taken.
  bool TryLock();
  // Takes the lock, waiting for another process to release it; false,
  // errno set, on failure.
  bool Lock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zpk::collection
