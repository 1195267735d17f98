// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk pack: the options given to the collection layer's pack run
// (zpk/collection.h), and its summary.
#include <cstdio>

#include "cli.h"
#include "heap.h"
#include "output_folder.h"
#include "zpk/collection.h"

namespace zpk::cli {
namespace {

std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * double(part) / double(whole) : 0.0);
  return text;
}

collection::PackSettings SettingsOf(const PackOptions& options, int32_t passwordSum) {
  collection::PackSettings settings;
  settings.outputDir = options.outputDir;
  settings.outputDefaulted = options.outputDefaulted;
  settings.libraryName = options.libraryName;
  settings.passwordSum = passwordSum;
  settings.compress = options.compress;
  settings.best = options.best;
  settings.plain = options.plain;
  settings.noWait = options.noWait;
  settings.threads = options.threads;
  settings.verify = options.verify;
  settings.force = options.force;
  settings.modulesOnly = options.modulesOnly;
  settings.paths = options.paths;
  return settings;
}

// "14 other files: 9 .mod, ... (9 stored, 5 unchanged)", or those left out.
std::string OthersLine(const collection::PackResult& result, bool modulesOnly) {
  if (modulesOnly) return CountByExtension(result.othersLeftOut) + " left out (--modules-only)";
  if (!result.othersCounted) return "";
  std::vector<std::string> paths = result.othersStored;
  paths.insert(paths.end(), result.othersUnchanged.begin(), result.othersUnchanged.end());
  return CountByExtension(paths) + " (" + std::to_string(result.othersStored.size()) + " stored, " +
         std::to_string(result.othersUnchanged.size()) + " unchanged)";
}

// The summary names only a library that is there.
void PrintSummary(const collection::PackResult& result, bool modulesOnly, Reporter& reporter) {
  const double seconds = reporter.Seconds();
  // What this run wrote: its tunes and what the library grew by.
  const uint64_t libraryGrowth = result.libraryBytes > result.libraryBytesBefore
                                     ? result.libraryBytes - result.libraryBytesBefore
                                     : 0;
  const uint64_t outputBytes = result.tuneBytes + libraryGrowth;
  reporter.Summary(std::to_string(result.modulesPacked) + " modules packed, " +
                   std::to_string(reporter.failures()) + " failed");
  reporter.Summary(std::to_string(result.modulesUpdated) + " modules updated, " +
                   std::to_string(result.modulesUnchanged) + " unchanged; " +
                   OthersLine(result, modulesOnly));
  reporter.Summary(RunLine(result));
  reporter.Summary("the folder holds " + FormatBytes(result.folderBytes) + " for a collection of " +
                   FormatBytes(result.collectionBytes) + ": " +
                   Percent(result.folderBytes, result.collectionBytes) + " of the collection");
  reporter.Summary(FormatBytes(result.inputBytes) + " in, " + FormatBytes(outputBytes) +
                   " out (tunes " + FormatBytes(result.tuneBytes) + " + library " +
                   FormatBytes(libraryGrowth) + "), " + Percent(outputBytes, result.inputBytes) +
                   " of the input");
  if (result.libraryPresent)
    reporter.Summary(std::to_string(result.records) + " sample records, " +
                     std::to_string(result.entriesAfter) + " library entries (" +
                     std::to_string(result.entriesAfter - result.entriesBefore) + " new) in " +
                     result.libraryPath);
  else
    reporter.Summary(std::to_string(result.records) + " sample records; no library written");
  char timing[64];
  std::snprintf(timing, sizeof timing, "%.2f s, %.1f MB/s (-j %u)", seconds,
                seconds > 0 ? double(result.inputBytes) / 1e6 / seconds : 0.0, result.threads);
  reporter.Summary(timing);
}

}  // namespace

int RunPack(const PackOptions& options) {
  ShareHeapArenas();
  InterruptCleanup interrupts("pack");  // before any thread starts
  Reporter reporter("pack", options.verbosity);
  reporter.WatchWith(interrupts);
  if (std::optional<collection::Event> refused =
          collection::LibraryNameRefusal(options.libraryName)) {
    reporter.Report(*refused);
    return kExitUsage;
  }
  std::optional<int32_t> passwordSum =
      ReadPasswordSum(options.passwordFile, reporter, /*scrambles=*/true);
  if (!passwordSum) return kExitUsage;
  const collection::PackSettings settings = SettingsOf(options, *passwordSum);
  if (std::optional<collection::Event> refused = collection::OutputFolderRefusal(settings)) {
    reporter.Report(*refused);
    return kExitUsage;
  }
  const collection::PackResult result = collection::Pack(settings, reporter);
  if (!result.completed) return kExitSomeFailed;
  PrintSummary(result, options.modulesOnly, reporter);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
