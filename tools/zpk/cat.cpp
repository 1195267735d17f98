// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk cat: the file a packed folder records at a path, rebuilt and checked,
// on stdout (collection::ReadRecorded): as `tar -xOf` gives one member.
#include <cstdio>

#include "cli.h"
#include "zpk/collection.h"

namespace zpk::cli {

int RunCat(const CatOptions& options) {
  Reporter reporter("cat", Verbosity{.quiet = true});
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter);
  if (!passwordSum) return kExitUsage;
  const bool written = collection::ReadRecorded(
      options.dir, options.path, *passwordSum,
      [](const std::byte* data, size_t size) {
        return std::fwrite(data, 1, size, stdout) == size;
      },
      reporter);
  // A write that failed is told by the caller, once stdout is flushed.
  return written ? kExitOk : kExitSomeFailed;
}

}  // namespace zpk::cli
