// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// pack_list_rebuild DIR OUT PATH...: a program built on the collection
// library alone (zpk/collection.h, libzpkcollection).  It packs the files
// and folders PATH into the packed folder DIR (growing it when it is one),
// lists what DIR records, rebuilds the first recorded module into memory
// and every recorded path into the folder OUT, and checks that the module
// rebuilt in memory is the one written to OUT.  Events go to stderr as
// "SEVERITY TOPIC PATH"; exit 0 when all went well.
#include <zpk/collection.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace zc = zpk::collection;

namespace {

// A program would word the topics it cares about; this one shows their
// numbers, with the path each concerns.
class PrintingSink final : public zc::EventSink {
 public:
  void Report(const zc::Event& event) override {
    static const char* const kSeverity[] = {"failure", "note", "detail"};
    std::fprintf(stderr, "%s %u %s\n", kSeverity[unsigned(event.severity)],
                 unsigned(event.topic), event.path.c_str());
  }
};

void Print(const zc::Record& record) {
  const auto n = [](uint64_t value) { return (unsigned long long)value; };
  switch (record.kind) {
    case zc::Record::Kind::Module:
      std::printf("module %s: %llu bytes, %s in %s (%llu bytes packed), %llu samples, %llu shared\n",
                  record.path.empty() ? "(no path)" : record.path.c_str(), n(record.size),
                  record.type.c_str(), record.tune.c_str(), n(record.packedSize), n(record.samples),
                  n(record.sharedSamples));
      break;
    case zc::Record::Kind::OtherFile:
      std::printf("file %s: %llu bytes (%llu stored)\n", record.path.c_str(), n(record.size),
                  n(record.storedSize));
      break;
    case zc::Record::Kind::Folder:
      std::printf("folder %s\n", record.path.c_str());
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pack_list_rebuild DIR OUT PATH...\n");
    return 2;
  }
  const std::string dir = argv[1], out = argv[2];
  PrintingSink sink;

  zc::PackSettings settings;
  settings.outputDir = dir;
  settings.paths.assign(argv + 3, argv + argc);
  const zc::PackResult packed = zc::Pack(settings, sink);
  if (!packed.completed) return 1;
  std::printf("packed %llu modules into %s\n", (unsigned long long)packed.modulesPacked, dir.c_str());

  const std::optional<std::vector<zc::Record>> records = zc::ListRecords(dir, sink);
  if (!records) return 1;
  const zc::Record* first = nullptr;
  for (const zc::Record& record : *records) {
    Print(record);
    if (!first && record.kind == zc::Record::Kind::Module && !record.path.empty()) first = &record;
  }

  zc::UnpackSettings unpack;
  unpack.paths = {dir};
  unpack.outputDir = out;
  if (zc::Unpack(unpack, sink).failures != 0) return 1;
  if (!first) return packed.failures == 0 ? 0 : 1;

  const auto module = zc::RebuildToMemory(dir, first->path, 0, sink);
  if (!module) return 1;
  std::ifstream file(out + "/" + first->path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const bool same = written.size() == module->size() &&
                    std::memcmp(written.data(), module->data(), written.size()) == 0;
  std::printf("%s: %llu bytes in memory, %s %s/%s\n", first->path.c_str(),
              (unsigned long long)module->size(), same ? "the same as" : "NOT the same as",
              out.c_str(), first->path.c_str());
  return same && packed.failures == 0 ? 0 : 1;
}
