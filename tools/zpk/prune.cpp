// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk prune: what only the older runs of a packed folder need, deleted
// (collection::Prune), and its summary.
#include <cstdio>

#include "cli.h"
#include "output_folder.h"

namespace zpk::cli {

int RunPrune(const PruneOptions& options) {
  InterruptCleanup interrupts("prune");
  Reporter reporter("prune", options.verbosity);
  reporter.WatchWith(interrupts);
  collection::PruneSettings settings;
  settings.dir = options.dir;
  settings.keep = options.keep;
  settings.noWait = options.noWait;
  settings.lazy = options.lazy;
  const collection::PruneResult result = collection::Prune(settings, reporter);
  if (!result.completed) return kExitSomeFailed;
  auto count = [](uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  reporter.Summary(count(result.runsKept, "run", "runs") + " kept, " +
                   std::to_string(result.runsRemoved) + " removed");
  reporter.Summary(count(result.tunesRemoved, "tune", "tunes") + " and " +
                   count(result.storedFilesRemoved, "stored file", "stored files") +
                   " removed, " + count(result.tunesRewritten, "tune", "tunes") +
                   " rewritten; " +
                   count(result.entriesDropped, "library entry", "library entries") +
                   " dropped" +
                   (result.entriesLeft
                        ? " (" + std::to_string(result.entriesLeft) +
                              " unused left: under 1 in " + std::to_string(collection::kCompactShare) +
                              " of the library; a prune without --lazy drops them)"
                        : std::string()));
  std::string libraries;
  for (const std::string& library : result.libraries)
    libraries += (libraries.empty() ? "" : ", ") + library;
  char timing[64];
  std::snprintf(timing, sizeof timing, "; %.2f s", reporter.Seconds());
  reporter.Summary(FormatBytes(result.bytesFreed) + " freed" +
                   (libraries.empty() ? std::string() : "; library " + libraries) + timing);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
