// zpk ls: one line per module of a packed folder, as `xz -l` lists a file's
// streams: a query of the catalogue, nothing is decoded.
#include "ls.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>

#include "zpk/collection.h"
#include "messages.h"
#include "cli.h"
#include "json.h"

namespace zpk::cli {
namespace {

std::string Ratio(uint64_t part, uint64_t whole) {
  char text[16];
  if (whole == 0) return "-";
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * double(part) / double(whole));
  return text;
}

// The name ls shows for a module: its path, or for a tune recorded without
// one, the tune in brackets.
std::string Shown(const collection::Record& module) {
  return !module.path.empty() ? module.path : "[" + module.tune + "]";
}

void PrintText(const std::vector<collection::Record>& modules,
               const std::vector<std::string>& others) {
  std::printf("%8s %8s %11s %11s %7s  %-4s %s\n", "Samples", "Shared", "Size", "Packed", "Ratio",
              "Type", "Path");
  uint64_t size = 0, packed = 0, samples = 0, shared = 0;
  for (const collection::Record& module : modules) {
    std::printf("%8llu %8llu %11s %11s %7s  %-4s %s\n", (unsigned long long)module.samples,
                (unsigned long long)module.sharedSamples, FormatBytes(module.size).c_str(),
                FormatBytes(module.packedSize).c_str(),
                Ratio(module.packedSize, module.size).c_str(), PrintableText(module.type).c_str(),
                PrintableText(Shown(module)).c_str());
    size += module.size;
    packed += module.packedSize;
    samples += module.samples;
    shared += module.sharedSamples;
  }
  std::printf("%8llu %8llu %11s %11s %7s  %s\n", (unsigned long long)samples,
              (unsigned long long)shared, FormatBytes(size).c_str(), FormatBytes(packed).c_str(),
              Ratio(packed, size).c_str(),
              (std::to_string(modules.size()) + (modules.size() == 1 ? " module" : " modules"))
                  .c_str());
  if (!others.empty()) std::printf("and %s\n", PrintableText(CountByExtension(others)).c_str());
}

void PrintJson(const std::vector<collection::Record>& modules) {
  std::string out = "[";
  for (size_t i = 0; i < modules.size(); ++i) {
    const collection::Record& module = modules[i];
    out += i ? ",\n  {" : "\n  {";
    out += "\"path\": " + (!module.path.empty() ? JsonQuoted(module.path) : "null");
    out += ", \"tune\": " + JsonQuoted(module.tune);
    out += ", \"type\": " + JsonQuoted(module.type);
    out += ", \"size\": " + std::to_string(module.size);
    out += ", \"packed_size\": " + std::to_string(module.packedSize);
    out += ", \"samples\": " + std::to_string(module.samples);
    out += ", \"shared_samples\": " + std::to_string(module.sharedSamples) + "}";
  }
  out += modules.empty() ? "]\n" : "\n]\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

CLI::App* AddLsCommand(CLI::App& app, LsOptions& options) {
  CLI::App* command =
      app.add_subcommand("ls", "List the modules of a packed folder from its catalogue");
  command->add_option("DIR", options.dir, "Packed folder")->required();
  command->add_flag("--json", options.json, "One JSON array on stdout (snake_case keys)");
  return command;
}

int RunLs(const LsOptions& options) {
  Reporter reporter("ls", Verbosity{});
  std::optional<std::vector<collection::Record>> records =
      collection::ListRecords(options.dir, reporter);
  if (!records) return kExitSomeFailed;
  std::vector<collection::Record> modules;
  std::vector<std::string> others;
  for (collection::Record& record : *records) {
    if (record.kind == collection::Record::Kind::Module) modules.push_back(std::move(record));
    else if (record.kind == collection::Record::Kind::OtherFile) others.push_back(record.path);
  }
  if (options.json) PrintJson(modules);
  else PrintText(modules, others);
  return kExitOk;
}

}  // namespace zpk::cli
