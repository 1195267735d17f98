// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Writes the seed inputs of every fuzz target into one folder per target:
// the small modules, library files and packed tunes that the tests build,
// and, when the module corpus is there, a packed tune with its library file
// for each of its modules.  Usage: zpk_fuzz_seeds OUTPUT_DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "../tests/fixtures.h"
#ifdef ZPK_FUZZ_STORE
#include "collection/store.h"
#endif
#include "common/atomic_file.h"
#include "common/input_file.h"
#include "fuzz_support.h"
#include "module/tracker_handlers.h"

using namespace zpk;
using namespace zpk::test;
namespace fs = std::filesystem;

namespace {

fs::path outputDir;
int written = 0;

void Seed(const std::string& target, const std::string& name, ByteView bytes) {
  fs::create_directories(outputDir / target);
  if (!WriteFileAtomically((outputDir / target / name).string(), bytes)) {
    std::fprintf(stderr, "cannot write seed %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
  ++written;
}

// The packed tune and library file the encoder makes of a module, framed
// for the decoder target; nothing when a handler does not accept it.
std::optional<Bytes> Packed(ByteView module, FileType type, bool compressed) {
  std::unique_ptr<FormatHandler> handler = CreateHandler(type);
  ModuleImage image;
  image.type = type;
  if (!handler || !handler->Load(module, image)) return std::nullopt;
  SampleLibrary library;
  Result<PackedTune, EncodeError> tune = PackModule(image, library, "samples.zrb");
  if (!tune) return std::nullopt;
  std::optional<Bytes> libraryFile = test::LibraryFileOf(library.added(), {0, compressed});
  if (!libraryFile) return std::nullopt;
  return fuzz::JoinTuneAndLibrary(WritePackedTune(*tune), *libraryFile);
}

void ModuleSeeds(const std::string& target, const std::string& name, ByteView module,
                 FileType type) {
  Seed(target, name, module);
  Seed("roundtrip", name, module);
  for (bool compressed : {false, true})
    if (std::optional<Bytes> packed = Packed(module, type, compressed)) {
      Seed("packed_decode", name + (compressed ? ".compressed" : ".plain"), *packed);
      Seed("compact", name + (compressed ? ".compressed" : ".plain"), *packed);
    }
}

void FixtureModules() {
  std::vector<std::pair<std::string, ItModule>> its = {
      {"empty.it", {}},
      {"mono8.it", {.samples = {{.frames = 64, .data = Pattern(64, 1)}}}},
      {"shapes.it",
       {.instrumentCount = 2,
        .samples = {{.frames = 40, .flags = 1 | 2, .data = Pattern(80, 2)},
                    {.frames = 40, .flags = 1 | 2 | 4, .data = Pattern(160, 3)},
                    {.frames = 0, .flags = 0},
                    {.frames = 100, .flags = 1 | 8, .data = Pattern(24, 4)},
                    {.frames = 33, .data = Pattern(33, 5)}}}},
      {"reversed.it",
       {.samples = {{.frames = 50, .data = Pattern(50, 6)}, {.frames = 70, .data = Pattern(70, 7)}},
        .reverseData = true,
        .trailer = Text("tail")}},
      {"shared.it",
       {.samples = {{.frames = 64, .data = Pattern(64, 8)}, {.frames = 64, .data = Pattern(64, 8)}}}},
  };
  for (auto& [name, module] : its) ModuleSeeds("it_load", name, MakeIt(module), FileType::ImpulseTracker);

  std::vector<std::pair<std::string, S3mModule>> s3ms = {
      {"empty.s3m", {}},
      {"shapes.s3m",
       {.instruments = {{.length = 64, .data = Pattern(64, 9)},
                        {.length = 40, .flags = 2 | 4, .data = Pattern(160, 10)},
                        {.type = 0},
                        {.type = 2},
                        {.length = 1, .data = Pattern(1, 11)},
                        {.length = 36, .flags = 4, .data = Pattern(72, 12), .pointerHighByte = 0}}}},
  };
  for (auto& [name, module] : s3ms)
    ModuleSeeds("s3m_load", name, MakeS3m(module), FileType::ScreamTracker3);

  std::vector<std::pair<std::string, XmModule>> xms = {
      {"empty.xm", {}},
      {"shapes.xm",
       {.patterns = {{.packedData = Pattern(20, 13)}, {.headerLength = 12}},
        .instruments = {{.samples = {{.length = 64}, {.length = 80, .type = 16}}},
                        {},
                        {.samples = {{.length = 0}, {.length = 96, .type = 48}}}}}},
  };
  for (auto& [name, module] : xms)
    ModuleSeeds("xm_load", name, MakeXm(module), FileType::ExtendedModule);

  std::vector<std::pair<std::string, ModModule>> mods = {
      {"tagged.mod", {.samples = {{.words = 32}, {}, {.words = 20}}}},
      {"8chn.mod", {.tag = "8CHN", .channels = 8, .samples = {{.words = 16}}}},
      {"flt8.mod",
       {.tag = "FLT8", .channels = 8, .orders = {0, 2}, .patterns = 2, .samples = {{.words = 8}}}},
      {"soundtracker.mod", {.tag = "", .songLength = 2, .orders = {0, 1}, .samples = {{.words = 24}}}},
      {"truncated.mod", {.samples = {{.words = 16}, {.words = 40}}, .cut = 30}},
      {"trailer.mod", {.samples = {{.words = 16}}, .trailer = Text("extra")}},
  };
  for (auto& [name, module] : mods) ModuleSeeds("mod_load", name, MakeMod(module), FileType::Mod);
}

void FixtureLibraries() {
  std::vector<LibraryEntry> entries = {{{}, Pattern(40, 20)}, {{}, {}}, {{}, Pattern(300, 21)}};
  entries[0].signature[0] = 0xFF;
  struct Layout {
    std::string name;
    LibraryFile file;
  };
  std::vector<Layout> layouts = {
      {"v0.zrb", {.version = 0, .revision = 3}},
      {"v1r22.zrb", {.revision = 22}},
      {"v1r22-compressed.zrb", {.revision = 22, .compressed = true}},
      {"v1r23-scrambled.zrb", {.revision = 23, .scrambled = true, .scrambleAmount = 9}},
      {"v1r24.zrb", {}},
      {"v1r24-compressed-scrambled.zrb",
       {.scrambled = true, .compressed = true, .scrambleAmount = -30}},
  };
  for (Layout& layout : layouts) {
    layout.file.entries = entries;
    Bytes library = MakeLibraryFile(layout.file);
    Seed("library_read", layout.name, library);

    // Tunes of every layout against it: an Impulse Tracker module with one
    // sample per entry, one record per sample.
    ItModule module;
    for (const LibraryEntry& entry : entries)
      module.samples.push_back({.frames = uint32_t(entry.data.size()),
                                .flags = uint8_t(entry.data.empty() ? 0 : 1),
                                .data = entry.data});
    Bytes moduleBytes = MakeIt(module);
    SampleTable table;
    ItHandler().GetSampleTable(moduleBytes, table);
    std::optional<Skeleton> skeleton = CutSamples(moduleBytes, table);
    for (auto [version, revision] : {std::pair{0, 5}, {1, 10}, {1, 11}, {1, 14}}) {
      PackedTuneFile tune{.version = uint8_t(version), .revision = uint8_t(revision),
                          .skeleton = skeleton->data, .sizeChange = skeleton->sizeChange};
      for (uint32_t i = 0; i < entries.size(); ++i)
        tune.records.push_back({i, uint32_t(entries[i].data.size()), table[i].offset});
      Seed("packed_decode",
           "v" + std::to_string(version) + "r" + std::to_string(revision) + "-" + layout.name,
           fuzz::JoinTuneAndLibrary(MakePackedTune(tune), library));
    }
  }
}

void CorpusModules() {
  for (auto [extension, type] : {std::pair{".it", FileType::ImpulseTracker},
                                 {".s3m", FileType::ScreamTracker3},
                                 {".xm", FileType::ExtendedModule},
                                 {".mod", FileType::Mod}}) {
    for (const fs::path& path : CorpusFiles(extension)) {
      std::optional<Bytes> module = ReadWholeFile(path.string());
      if (!module) continue;
      std::string name = path.filename().string();
      if (std::optional<Bytes> packed = Packed(*module, type, module->size() % 2 == 1))
        Seed("packed_decode", "corpus-" + name, *packed);
    }
  }
}

#ifdef ZPK_FUZZ_STORE
// Stored files as a pack stores them, framed for the store target: the
// form, the content's size and the stored bytes.
void StoredFiles() {
  Bytes text, noise;
  for (uint32_t i = 0; text.size() < collection::kFrameContent * 2 + 1000; ++i) {
    const std::string line = std::to_string(i) + "\n";
    text.insert(text.end(), reinterpret_cast<const std::byte*>(line.data()),
                reinterpret_cast<const std::byte*>(line.data() + line.size()));
  }
  uint32_t state = 1;
  for (int i = 0; i < 5000; ++i) noise.push_back(std::byte((state = state * 1103515245 + 12345) >> 24));
  for (auto [name, content] : {std::pair{"frames", ByteView(text)},
                               {"one-frame", ByteView(text).first(3000)},
                               {"plain", ByteView(noise)}}) {
    TempDir dir;
    WriteFile(dir.File("source"), content);
    collection::OtherRow row;
    if (collection::StoreOther(dir.path().string(), dir.File("source"), row)) continue;
    std::optional<Bytes> stored = ReadWholeFile(dir.File(row.stored));
    if (!stored) continue;
    Bytes input;
    ByteWriter writer(input);
    writer.U8(uint8_t(row.form));
    writer.U32(uint32_t(content.size()));
    writer.U32(uint32_t(uint64_t(content.size()) >> 32));
    writer.Append(*stored);
    Seed("stored", name, input);
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  outputDir = argv[1];
  FixtureModules();
  FixtureLibraries();
  CorpusModules();
#ifdef ZPK_FUZZ_STORE
  StoredFiles();
#endif
  std::printf("wrote %d seeds to %s\n", written, argv[1]);
  return 0;
}
