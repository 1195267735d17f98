// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk ls: one line per file a packed folder records, as `xz -l` lists a
// file's streams: a query of the catalogue, nothing is decoded.
#include "ls.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "zpk/collection.h"
#include "words/collection_words.h"
#include "cli.h"
#include "json.h"

namespace zpk::cli {
namespace {

using collection::Record;

// The version of ls --json's fields, raised when one changes meaning or
// goes away.
constexpr int kLsSchema = 1;

std::string Ratio(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  // As "%.1f%%" prints it.
  char text[32];
  const std::to_chars_result end = std::to_chars(
      text, text + sizeof text, 100.0 * double(part) / double(whole), std::chars_format::fixed, 1);
  return std::string(text, end.ptr) + "%";
}

// text padded with spaces to width, as "%*s" (or with left, "%-*s") prints
// it: ls pads a dozen columns on each line.
void AppendPadded(std::string& out, std::string_view text, size_t width, bool left = false) {
  const size_t room = width > text.size() ? width - text.size() : 0;
  if (!left) out.append(room, ' ');
  out += text;
  if (left) out.append(room, ' ');
}

// The name ls shows for a file: its path, or for a tune recorded without
// one, the tune in brackets.
std::string Shown(const Record& record) {
  return !record.path.empty() ? record.path : "[" + record.tune + "]";
}

// The bytes of a module's tune and the library bytes its packing added, or
// an other file's in the store.
uint64_t PackedSize(const Record& record) {
  return record.kind == Record::Kind::Module ? record.packedSize : record.storedSize;
}

void PrintText(const std::vector<Record>& files) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%8s %8s %11s %11s %7s  %-5s %3s  %-16s %-28s %s\n", "Samples",
                "Shared", "Size", "Packed", "Ratio", "Type", "Chn", "Tune", "Title", "Path");
  out += line;
  uint64_t size = 0, packed = 0, samples = 0, shared = 0, modules = 0;
  for (const Record& file : files) {
    const bool module = file.kind == Record::Kind::Module;
    AppendPadded(out, module ? std::to_string(file.samples) : "-", 8);
    out += ' ';
    AppendPadded(out, module ? std::to_string(file.sharedSamples) : "-", 8);
    out += ' ';
    AppendPadded(out, FormatBytes(file.size), 11);
    out += ' ';
    AppendPadded(out, FormatBytes(PackedSize(file)), 11);
    out += ' ';
    AppendPadded(out, Ratio(PackedSize(file), file.size), 7);
    out += "  ";
    AppendPadded(out, module ? PrintableText(file.type) : "other", 5, true);
    out += ' ';
    AppendPadded(out, module && file.channels ? std::to_string(*file.channels) : "-", 3);
    out += "  ";
    AppendPadded(out, module ? PrintableText(file.tune) : "-", 16, true);
    out += ' ';
    AppendPadded(out, module ? PrintableText(file.title) : "", 28, true);
    out += ' ';
    out += PrintableText(Shown(file));
    out += '\n';
    size += file.size;
    packed += PackedSize(file);
    if (module) {
      ++modules;
      samples += file.samples;
      shared += file.sharedSamples;
    }
  }
  const uint64_t others = files.size() - modules;
  std::snprintf(line, sizeof line, "%8llu %8llu %11s %11s %7s  %llu %s, %llu %s\n",
                (unsigned long long)samples, (unsigned long long)shared, FormatBytes(size).c_str(),
                FormatBytes(packed).c_str(), Ratio(packed, size).c_str(),
                (unsigned long long)modules, modules == 1 ? "module" : "modules",
                (unsigned long long)others, others == 1 ? "other file" : "other files");
  out += line;
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void PrintJson(const std::vector<Record>& files) {
  std::string out = "{\"schema\": " + std::to_string(kLsSchema) + ", \"files\": [";
  for (size_t i = 0; i < files.size(); ++i) {
    const Record& file = files[i];
    const bool module = file.kind == Record::Kind::Module;
    out += i ? ",\n  {" : "\n  {";
    out += "\"path\": " + (!file.path.empty() ? JsonQuoted(file.path) : "null");
    out += module ? ", \"kind\": \"module\"" : ", \"kind\": \"other\"";
    out += ", \"size\": " + std::to_string(file.size);
    out += ", \"packed_size\": " + std::to_string(PackedSize(file));
    if (module) {
      out += ", \"type\": " + JsonQuoted(file.type);
      out += ", \"tune\": " + JsonQuoted(file.tune);
      out += ", \"samples\": " + std::to_string(file.samples);
      out += ", \"shared_samples\": " + std::to_string(file.sharedSamples);
      out += ", \"title\": " + JsonQuoted(file.title);
      out += ", \"channels\": " + (file.channels ? std::to_string(*file.channels) : "null");
    }
    out += "}";
  }
  out += files.empty() ? "]}\n" : "\n]}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

CLI::App* AddLsCommand(CLI::App& app, LsOptions& options) {
  CLI::App* command = app.add_subcommand(
      "ls", "List the files a packed folder records (those GLOB matches), from its catalogue");
  command->add_option("DIR", options.dir, "Packed folder")->required();
  command->add_option("GLOB", options.patterns,
                      "Recorded paths to list, and what lies below a folder GLOB matches (* "
                      "within a name, ** across folders, ? one character)");
  command->add_flag("--json", options.json,
                    "One JSON object on stdout: its schema and the files (snake_case keys)");
  command->add_option("--run", options.run, "List the tree of run N (zpk log) [the latest]")
      ->option_text("N")
      ->check(CLI::PositiveNumber);
  return command;
}

CLI::App* AddLogCommand(CLI::App& app, LogOptions& options) {
  CLI::App* command = app.add_subcommand(
      "log", "List the runs of a packed folder: each pack that changed it, and what it changed");
  command->add_option("DIR", options.dir, "Packed folder")->required();
  command->add_flag("--json", options.json,
                    "One JSON object on stdout: its schema and the runs (snake_case keys)");
  return command;
}

namespace {
// A run's time as UTC, "2026-01-31 12:00:00", or "-" when not recorded.
std::string TimeOf(const std::optional<int64_t>& timeNs) {
  if (!timeNs) return "-";
  const std::time_t seconds = std::time_t(*timeNs / 1'000'000'000);
  std::tm utc{};
  char text[32];
  if (!gmtime_r(&seconds, &utc) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc))
    return "-";
  return text;
}
}  // namespace

int RunLog(const LogOptions& options) {
  Reporter reporter("log", Verbosity{});
  std::optional<std::vector<collection::Run>> runs = collection::ListRuns(options.dir, reporter);
  if (!runs) return kExitSomeFailed;
  std::string out;
  char line[256];
  if (options.json) {
    out = "{\"schema\": 1, \"runs\": [";
    for (size_t i = 0; i < runs->size(); ++i) {
      const collection::Run& run = (*runs)[i];
      std::snprintf(line, sizeof line,
                    "%s{\"run\": %llu, \"time_ns\": %s, \"added\": %llu, \"changed\": %llu, "
                    "\"moved\": %llu, \"removed\": %llu, \"bytes_added\": %llu}",
                    i ? ",\n  " : "\n  ", (unsigned long long)run.number,
                    run.timeNs ? std::to_string(*run.timeNs).c_str() : "null",
                    (unsigned long long)run.added, (unsigned long long)run.changed,
                    (unsigned long long)run.moved, (unsigned long long)run.removed,
                    (unsigned long long)run.bytesAdded);
      out += line;
    }
    out += runs->empty() ? "]}\n" : "\n]}\n";
  } else {
    std::snprintf(line, sizeof line, "%5s  %-19s %7s %7s %7s %7s %11s\n", "Run", "Time (UTC)",
                  "Added", "Changed", "Moved", "Removed", "Bytes");
    out += line;
    for (const collection::Run& run : *runs) {
      std::snprintf(line, sizeof line, "%5llu  %-19s %7llu %7llu %7llu %7llu %11s\n",
                    (unsigned long long)run.number, TimeOf(run.timeNs).c_str(),
                    (unsigned long long)run.added, (unsigned long long)run.changed,
                    (unsigned long long)run.moved, (unsigned long long)run.removed,
                    FormatBytes(run.bytesAdded).c_str());
      out += line;
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return reporter.ExitCode();
}

int RunLs(const LsOptions& options) {
  Reporter reporter("ls", Verbosity{});
  std::optional<std::vector<Record>> records =
      options.run ? collection::ListRecordsOfRun(options.dir, *options.run, reporter)
                  : collection::ListRecords(options.dir, reporter);
  if (!records) return kExitSomeFailed;
  std::vector<bool> used(options.patterns.size(), false);
  std::vector<Record> files;
  for (Record& record : *records) {
    if (record.kind == Record::Kind::Folder) continue;
    bool chosen = options.patterns.empty();
    for (size_t i = 0; i < options.patterns.size(); ++i)
      if (!record.path.empty() && collection::PathMatches(options.patterns[i], record.path))
        chosen = used[i] = true;
    if (chosen) files.push_back(std::move(record));
  }
  for (size_t i = 0; i < options.patterns.size(); ++i)
    if (!used[i]) {
      collection::Event event;
      event.topic = collection::Topic::PatternMatchesNothing;
      event.path = options.patterns[i];
      reporter.Report(event);
    }
  if (options.json)
    PrintJson(files);
  else
    PrintText(files);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
