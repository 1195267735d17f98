// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk mount: a packed folder as a read-only FUSE file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zpk::cli {

struct MountOptions {
  std::string dir;
  std::string mountpoint;
  std::optional<uint64_t> run;  // whose tree; none: the latest
  bool daemon = false;          // detach once mounted
  uint64_t cacheMiB = 256;      // of rebuilt files kept for the next open
  std::string passwordFile;
};

// Serves options.dir at options.mountpoint until it is unmounted, or until
// SIGINT, SIGTERM or SIGHUP, which unmount it.
int RunMount(const MountOptions& options);

}  // namespace zpk::cli
