// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The --help of the tools in plain words: each option with the name of its
// value alone (no type, "REQUIRED" or "Excludes:" of the parser; what an
// option excludes is said in its description), "Arguments" and "Commands"
// for the parser's "Positionals" and "Subcommands", every line wrapped to 80
// columns.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace zpk::cli {

class PlainHelp final : public CLI::Formatter {
 public:
  PlainHelp();
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_option_desc(const CLI::Option* option) const override;
  std::string make_subcommand(const CLI::App* command) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_footer(const CLI::App* app) const override;
};

// Gives app the plain help; its commands added later take it too.
void UsePlainHelp(CLI::App& app);
// Lists app's commands under "Commands": once they are all added.
void GroupCommands(CLI::App& app);

// text wrapped at spaces into lines of at most width columns (a longer word
// alone on its line), its own line breaks kept.
std::string Wrapped(const std::string& text, size_t width);

}  // namespace zpk::cli
