// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk ls: the modules of a packed folder, from its catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zpk::cli {

struct LsOptions {
  std::string dir;
  std::vector<std::string> patterns;  // of the recorded paths listed; none: all
  bool json = false;
  std::optional<uint64_t> run;  // whose tree; none: the latest
};

struct LogOptions {
  std::string dir;
  bool json = false;
};

// Adds the ls subcommand, filling options when it is parsed.
CLI::App* AddLsCommand(CLI::App& app, LsOptions& options);
int RunLs(const LsOptions& options);
// zpk log: the runs of a packed folder, one a line.
CLI::App* AddLogCommand(CLI::App& app, LogOptions& options);
int RunLog(const LogOptions& options);

}  // namespace zpk::cli
