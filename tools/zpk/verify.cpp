// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk verify: every tune in a folder decodes with its library, every byte
// and row its catalogue records is as packed, and with --against, the folder
// holds exactly the tree it was packed from (collection::Verify).
#include <cstdio>

#include "cli.h"

namespace zpk::cli {

int RunVerify(const VerifyOptions& options) {
  Reporter reporter("verify", options.verbosity);
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter);
  if (!passwordSum) return kExitUsage;
  collection::VerifySettings settings;
  settings.dir = options.dir;
  settings.against = options.against;
  settings.passwordSum = *passwordSum;
  const collection::VerifyResult result = collection::Verify(settings, reporter);
  if (!result.ran) return kExitSomeFailed;

  const double seconds = reporter.Seconds();
  std::string line = std::to_string(result.tunesDecoded) + " tunes decoded";
  if (options.against)
    line += ", " + std::to_string(result.sameAsOriginals) + " same as their originals";
  char timing[96];
  std::snprintf(timing, sizeof timing, ", %u failed; %s rebuilt, %.2f s", reporter.failures(),
                FormatBytes(result.rebuiltBytes).c_str(), seconds);
  reporter.Summary(line + timing);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
