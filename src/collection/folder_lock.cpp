// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/folder_lock.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "collection/events.h"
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

// The lock of dir, taken; nothing, told, when it cannot be (with noWait at
// once when another pack holds it, else once that pack is done).
std::optional<FolderLock> LockFolder(const std::string& dir, bool noWait, EventSink& sink) {
  Result<FolderLock, FolderLock::OpenFailure> file = FolderLock::Open(dir);
  if (!file) {
    const FolderLock::OpenFailure& failure = file.error();
    Event event = FailureEvent(Topic::FolderNotLocked, dir);
    if (failure.reason == FolderLock::OpenFailure::Reason::SymbolicLink)
      event.name = failure.path;
    else
      event.cause = CauseOfSystem(failure.error);
    sink.Report(event);
    return std::nullopt;
  }
  FolderLock::Taken taken = file->TryLock();
  if (!taken && taken.error == EWOULDBLOCK) {
    Event busy = FailureEvent(Topic::FolderLocked, dir);
    if (noWait) {
      sink.Report(busy);
      return std::nullopt;
    }
    busy.severity = Severity::Note;
    sink.Report(busy);
    taken = file->Lock();
  }
  if (!taken) {
    sink.Report(FailureEvent(Topic::FolderNotLocked, dir, CauseOfSystem(taken.error)));
    return std::nullopt;
  }
  return std::move(*file);
}

}  // namespace zpk::collection
