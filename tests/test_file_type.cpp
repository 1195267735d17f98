// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include <filesystem>

#include "module/format_handler.h"
#include "module/tracker_handlers.h"
#include "fixtures.h"
#include "packed/packed_tune.h"

namespace zpk {
namespace {

struct PathCase {
  const char* path;
  FileType type;
};

TEST(GetFileType, ClassifiesByTheLastExtensionIgnoringCase) {
  const PathCase cases[] = {
      {"song.it", FileType::ImpulseTracker},     {"SONG.IT", FileType::ImpulseTracker},
      {"song.iT", FileType::ImpulseTracker},     {"song.xm", FileType::ExtendedModule},
      {"song.s3m", FileType::ScreamTracker3},    {"song.mod", FileType::Mod},
      {"song.zpk", FileType::PackedTune},        {"song.ZPK", FileType::PackedTune},
      {"song.zqm", FileType::PackedTune},        {"song.ZqM", FileType::PackedTune},
      {"song", FileType::Unknown},               {"song.", FileType::Unknown},
      {"dir.it/song", FileType::Unknown},        {"song.xxx", FileType::Unknown},
      {"song.XXX", FileType::Unknown},           {"song.it.bak", FileType::Unknown},
      {"song.bak.it", FileType::ImpulseTracker}, {"song.its", FileType::Unknown},
      {".S3M", FileType::ScreamTracker3},        {"", FileType::Unknown},
  };
  for (const PathCase& c : cases) EXPECT_EQ(GetFileType(c.path), c.type) << c.path;
}

TEST(CreateHandler, MakesTheHandlerOfEachType) {
  EXPECT_NE(CreateHandler(FileType::ImpulseTracker), nullptr);
  EXPECT_NE(CreateHandler(FileType::ExtendedModule), nullptr);
  EXPECT_NE(CreateHandler(FileType::ScreamTracker3), nullptr);
  EXPECT_NE(dynamic_cast<ModHandler*>(CreateHandler(FileType::Mod).get()), nullptr);
  EXPECT_EQ(CreateHandler(FileType::Reserved), nullptr);
  EXPECT_EQ(CreateHandler(FileType::Unknown), nullptr);
  EXPECT_EQ(CreateHandler(FileType(200)), nullptr);
  EXPECT_EQ(CreateHandler(FileType::PackedTune), nullptr) << "the factory knows trackers only";
  EXPECT_EQ(CreateHandler(FileType::PackedTuneAlt), nullptr);
}

// What a module's path decides: its type, the extension a packed tune of it
// stores (and the rebuilt module is named by), and the name the tool's
// messages give it ("not a valid Fast Tracker Module").
struct RealPathCase {
  std::string path;
  FileType type;
  std::string stored;
  std::string description;
};

void ExpectPathBehaviour(const RealPathCase& c) {
  SCOPED_TRACE(c.path);
  const FileType type = GetFileType(c.path);
  ASSERT_EQ(type, c.type);
  EXPECT_EQ(DescriptionOf(type), c.description);
  PackedTune tune;
  tune.moduleType = type;
  std::optional<PackedTune> read = ReadPackedTune(WritePackedTune(tune));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->moduleType, type);
  EXPECT_EQ(ExtensionOf(read->moduleType), c.stored);
}

TEST(GetFileType, ARealPathDecidesTheStoredExtensionAndTheMessageName) {
  const RealPathCase cases[] = {
      {"tunes/song.it", FileType::ImpulseTracker, ".IT", "Impulse Tracker Module"},
      {"C:\\Music\\SONG.XM", FileType::ExtendedModule, ".XM", "Fast Tracker Module"},
      {"/srv/mods/a.b.S3m", FileType::ScreamTracker3, ".S3M", "Scream Tracker Module"},
      {"old/intro.MOD", FileType::Mod, ".MOD", "MOD Module"},
      {"tunes/song.zpk", FileType::PackedTune, ".ZPK", "Orvelt Sound Format"},
      {"tunes/song.ZQM", FileType::PackedTune, ".ZPK", "Orvelt Sound Format"},
  };
  for (const RealPathCase& c : cases) ExpectPathBehaviour(c);

  // Every module of the corpus, by the extension it has on disk.
  const std::pair<const char*, RealPathCase> kinds[] = {
      {".it", cases[0]}, {".xm", cases[1]}, {".s3m", cases[2]}, {".mod", cases[3]}};
  size_t seen = 0;
  for (const auto& [extension, kind] : kinds)
    for (const std::filesystem::path& file : test::CorpusFiles(extension)) {
      ExpectPathBehaviour({file.string(), kind.type, kind.stored, kind.description});
      ++seen;
    }
  if (seen == 0) GTEST_SKIP() << "no corpus folder (../shared/corpus): corpus paths skipped";
}

// The extension text of each type names that type again, in upper case; the
// two packed tune extensions differ; the types without files have none.
TEST(GetFileType, EachTypesExtensionClassifiesBackToIt) {
  const std::pair<FileType, FileType> cases[] = {
      {FileType::ImpulseTracker, FileType::ImpulseTracker},
      {FileType::ExtendedModule, FileType::ExtendedModule},
      {FileType::ScreamTracker3, FileType::ScreamTracker3},
      {FileType::Mod, FileType::Mod},
      {FileType::PackedTune, FileType::PackedTune},
      {FileType::PackedTuneAlt, FileType::PackedTune},
      {FileType::Reserved, FileType::Unknown},
      {FileType::Unknown, FileType::Unknown},
  };
  for (const auto& [type, classified] : cases) {
    SCOPED_TRACE(int(type));
    const std::string extension(ExtensionOf(type));
    EXPECT_EQ(GetFileType("dir/song" + extension), classified);
    for (char c : extension) EXPECT_FALSE(c >= 'a' && c <= 'z') << extension;
  }
  EXPECT_NE(ExtensionOf(FileType::PackedTuneAlt), ExtensionOf(FileType::PackedTune));
  // A tune whose type field names no known type stores "XXX" there.
  PackedTune tune;
  tune.moduleType = FileType::Unknown;
  const Bytes bytes = WritePackedTune(tune);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 32, 3), "XXX");
}

}  // namespace
}  // namespace zpk
