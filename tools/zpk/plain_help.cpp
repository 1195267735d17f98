// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "plain_help.h"

#include <sstream>

namespace zpk::cli {
namespace {
constexpr size_t kWidth = 80;
constexpr size_t kColumn = 30;  // where the descriptions of options and commands begin
}  // namespace

std::string Wrapped(const std::string& text, size_t width) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  for (bool first = true; std::getline(lines, line); first = false) {
    if (!first) out += '\n';
    std::istringstream words(line);
    std::string word;
    size_t column = 0;
    while (words >> word) {
      if (column > 0 && column + 1 + word.size() > width) {
        out += '\n';
        column = 0;
      } else if (column > 0) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
    }
  }
  return out;
}

PlainHelp::PlainHelp() {
  column_width(kColumn);
  label("Positionals", "Arguments");
  label("SUBCOMMAND", "COMMAND");
}

std::string PlainHelp::make_option_opts(const CLI::Option* option) const {
  if (!option->get_option_text().empty()) return " " + option->get_option_text();
  // A value to give, unnamed: an argument shows its name alone.
  if (!option->get_type_name().empty() && !option->get_positional()) return " VALUE";
  return "";
}

std::string PlainHelp::make_option_desc(const CLI::Option* option) const {
  return Wrapped(option->get_description(), kWidth - kColumn);
}

std::string PlainHelp::make_subcommand(const CLI::App* command) const {
  std::stringstream out;
  CLI::detail::format_help(out, command->get_display_name(true),
                           Wrapped(command->get_description(), kWidth - kColumn), kColumn);
  return out.str();
}

std::string PlainHelp::make_description(const CLI::App* app) const {
  const std::string description = app->get_description();
  return description.empty() ? "" : Wrapped(description, kWidth) + "\n";
}

std::string PlainHelp::make_footer(const CLI::App* app) const {
  const std::string footer = app->get_footer();
  return footer.empty() ? "" : Wrapped(footer, kWidth) + "\n";
}

void UsePlainHelp(CLI::App& app) { app.formatter(std::make_shared<PlainHelp>()); }

void GroupCommands(CLI::App& app) {
  for (CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    command->group("Commands");
}

}  // namespace zpk::cli
