// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/disk_sync.h"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/durable_steps.h"

namespace zpk::collection {

#ifdef _WIN32
// Windows builds read packed folders and write none: nothing there is
// synced as a folder is, and a caller is told so.
SyncResult SyncFileSystemOf(const std::string&) { return {ENOSYS}; }
SyncResult SyncFolder(const std::string&) { return {ENOSYS}; }
#else
namespace {
// call(fd) on dir opened as a folder: 0 when it returned 0, else the errno
// of the call that failed.
template <typename Call>
int WithFolder(const std::string& dir, Call call) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno != 0 ? errno : EIO;
  const int error = call(fd) == 0 ? 0 : errno != 0 ? errno : EIO;
  ::close(fd);
  return error;
}
}  // namespace

SyncResult SyncFileSystemOf(const std::string& dir) {
#ifdef __linux__
  if (const int error = WithFolder(dir, [](int fd) { return ::syncfs(fd); })) return {error};
#else
  ::sync();
#endif
  ReportDurableStep(DurableStep::FileSystemSynced, dir);
  return {};
}

SyncResult SyncFolder(const std::string& dir) {
  if (const int error = WithFolder(dir, [](int fd) { return ::fsync(fd); })) return {error};
  ReportDurableStep(DurableStep::FolderSynced, dir);
  return {};
}
#endif

}  // namespace zpk::collection
