// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The lock that keeps two packs of one folder apart: an exclusive advisory
// lock (flock) on the folder's lock file, held while the object lives.
// Readers take no lock.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/result.h"

namespace zpk::collection {

class EventSink;  // zpk/collection.h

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

  // Whether the lock was taken: true when it was; else error, the errno of
  // the failure (EWOULDBLOCK when another process holds it).
  struct Taken {
    int error = 0;
    explicit operator bool() const { return error == 0; }
  };
  // Takes the lock at once.
  [[nodiscard]] Taken TryLock();
  // Takes the lock, waiting for another process to release it.
  [[nodiscard]] Taken Lock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// The lock of dir for a run that writes it (pack, prune), taken; nothing,
// told, when it cannot be (with noWait at once when another run holds it,
// else once that run is done).
std::optional<FolderLock> LockFolder(const std::string& dir, bool noWait, EventSink& sink);

}  // namespace zpk::collection
