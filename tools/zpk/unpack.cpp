// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk unpack: packed tunes back to their modules (collection::Unpack).
#include <cstdio>

#include "cli.h"
#include "output_folder.h"

namespace zpk::cli {

int RunUnpack(const UnpackOptions& options) {
  InterruptCleanup interrupts("unpack");  // before any thread starts
  Reporter reporter("unpack", options.verbosity);
  reporter.WatchWith(interrupts);
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter);
  if (!passwordSum) return kExitUsage;
  collection::UnpackSettings settings;
  settings.paths = options.paths;
  settings.outputDir = options.outputDir;
  settings.force = options.force;
  settings.skipExisting = options.skipExisting;
  settings.modulesOnly = options.modulesOnly;
  settings.only = options.only;
  settings.run = options.run;
  settings.passwordSum = *passwordSum;
  const collection::UnpackResult result = collection::Unpack(settings, reporter);
  if (!result.ran) return kExitSomeFailed;

  const double seconds = reporter.Seconds();
  char line[200];
  std::snprintf(line, sizeof line,
                "%llu modules rebuilt, %u failed; %s of tunes + %s of library -> %s, %.2f s, "
                "%.1f MB/s",
                (unsigned long long)result.modulesRebuilt, reporter.failures(),
                FormatBytes(result.tuneBytes).c_str(), FormatBytes(result.libraryBytes).c_str(),
                FormatBytes(result.moduleBytes).c_str(), seconds,
                seconds > 0 ? double(result.moduleBytes) / 1e6 / seconds : 0.0);
  reporter.Summary(line);
  if (!result.otherPaths.empty())
    reporter.Summary(CountByExtension(result.otherPaths) +
                     (options.modulesOnly
                          ? " left out (--modules-only)"
                          : ", " + std::to_string(result.othersRestored) + " restored"));
  if (options.skipExisting)
    reporter.Summary(std::to_string(result.filesKept) + " files there already left as they were (" +
                     std::to_string(result.keptDiffering) + " differ from the files packed)");
  return reporter.ExitCode();
}

}  // namespace zpk::cli
