// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Getting what a run wrote in a folder onto the disk.
#pragma once

#include <string>

namespace zpk::collection {

// What a sync gives: true when done; else error, the errno of the call that
// failed.
struct SyncResult {
  int error = 0;
  explicit operator bool() const { return error == 0; }
};

// Flushes everything written to the file system of dir to the disk
// (syncfs), or dir's own entries (fsync of the folder).
[[nodiscard]] SyncResult SyncFileSystemOf(const std::string& dir);
[[nodiscard]] SyncResult SyncFolder(const std::string& dir);

}  // namespace zpk::collection
