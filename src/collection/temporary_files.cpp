// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/temporary_files.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <system_error>

#include <dirent.h>

#include "common/temporary_names.h"

namespace zpk::collection {
namespace fs = std::filesystem;

void ForEachEntryIn(const fs::path& dir, const FolderEntryVisitor& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
  while (folder) {
    const dirent* entry = ::readdir(folder.get());
    if (!entry) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    visit(name, entry->d_type, ::dirfd(folder.get()));
  }
}

unsigned RemoveTemporaryFiles(const fs::path& dir,
                              const std::function<bool(unsigned long owner)>& remove,
                              const FolderEntryVisitor& others) {
  unsigned removed = 0;
  ForEachEntryIn(dir, [&](const char* name, unsigned char type, int folder) {
    if (std::optional<unsigned long> owner = TemporaryFileOwner(name); owner && remove(*owner)) {
      std::error_code removeError;
      if (fs::remove(dir / name, removeError)) ++removed;
    } else if (others) {
      others(name, type, folder);
    }
  });
  return removed;
}

unsigned RemoveStaleTemporaryFiles(const fs::path& dir, const FolderEntryVisitor& others) {
  return RemoveTemporaryFiles(
      dir,
      [](unsigned long owner) {
        // Signal 0 only asks whether the process exists.
        return pid_t(owner) > 0 && ::kill(pid_t(owner), 0) != 0 && errno == ESRCH;
      },
      others);
}

}  // namespace zpk::collection
