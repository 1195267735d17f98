// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A folder below another, reached without following a symbolic link.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "common/descriptor.h"
#include "common/result.h"

namespace zpk::collection {

// An open folder (a descriptor for the *at calls), closed when it goes.
using OpenFolder = Descriptor;

// Why a folder below another cannot be had: the path that failed and errno
// (ELOOP for a symbolic link, which is never followed).
struct FolderFailure {
  std::string path;
  int error = 0;
};
// The folder at relative below base, reached one name at a time as tar and
// rsync do: each opened with O_NOFOLLOW | O_DIRECTORY from the one before,
// so that no symbolic link below base is followed, and with make each made
// where it is missing.  base itself (the user's) may be a link.
Result<OpenFolder, FolderFailure> OpenFolderBelow(const std::filesystem::path& base,
                                                  const std::filesystem::path& relative,
                                                  bool make);

}  // namespace zpk::collection
