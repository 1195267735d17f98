// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/open_folder.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zpk::collection {
namespace fs = std::filesystem;

Result<OpenFolder, FolderFailure> OpenFolderBelow(const fs::path& base, const fs::path& relative,
                                                  bool make) {
  const fs::path start = base.empty() ? fs::path(".") : base;
  OpenFolder folder(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return Failure<FolderFailure>{{start.string(), errno}};
  fs::path reached = base;
  for (const fs::path& name : relative) {
    if (name.empty() || name == ".") continue;
    if (name == "..") return Failure<FolderFailure>{{(reached / name).string(), EINVAL}};
    reached /= name;
    if (make && ::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return Failure<FolderFailure>{{reached.string(), errno}};
    OpenFolder next(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      int error = errno;
      // O_NOFOLLOW | O_DIRECTORY answer ENOTDIR for a link on some systems.
      struct stat info;
      if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode))
        error = ELOOP;
      return Failure<FolderFailure>{{reached.string(), error}};
    }
    folder = std::move(next);
  }
  return folder;
}

}  // namespace zpk::collection
