// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include "common/block_compression.h"
#include "fixtures.h"
#include "library/library_file.h"
#include "packed/packed_tune.h"
#include "session/converter_session.h"

namespace zpk::test {
namespace {

Bytes SmallIt(uint8_t seed = 1) {
  ItModule module;
  module.samples.push_back({120, 1, Pattern(120, seed), std::nullopt});
  module.samples.push_back({40, 3, Pattern(80, uint8_t(seed + 1)), std::nullopt});  // 16-bit
  return MakeIt(module);
}

Bytes SmallS3m() {
  S3mModule module;
  module.instruments.push_back({1, 256, 0, Pattern(256, 5), std::nullopt, 0});
  module.instruments.push_back({0, 0, 0, {}, std::nullopt, 0});
  module.instruments.push_back({1, 64, 2, Pattern(128, 6), std::nullopt, 0});  // stereo
  return MakeS3m(module);
}

Bytes SmallXm() {
  XmModule module;
  module.patterns.push_back({9, Pattern(30, 9)});
  module.instruments.push_back({{{150, 0, {}}, {100, 16, {}}}, std::nullopt});
  return MakeXm(module);
}

Bytes OutOfOrderIt() {
  ItModule module;
  module.samples.push_back({70, 1, Pattern(70, 11), std::nullopt});
  module.samples.push_back({90, 1, Pattern(90, 12), std::nullopt});
  module.reverseData = true;
  module.trailer = Text("after the samples");
  return MakeIt(module);
}

// Packs a module through a session, as ZPKSetLibraryName, ZPKConvertMOD and
// ZPKSaveLibrary do, and writes the tune and the library beside it.
struct Packed {
  std::string tune;
  Bytes tuneBytes;
};
Packed PackBeside(const TempDir& dir, const std::string& moduleName, const Bytes& module,
                  const std::string& libraryName, bool compressedLibrary = false,
                  int32_t passwordSum = 0) {
  std::string modulePath = dir.File(moduleName);
  WriteFile(modulePath, module);
  ConverterSession session;
  session.SetScrambleAmount(passwordSum);
  EXPECT_TRUE(session.BeginLibrary(libraryName));
  EXPECT_TRUE(session.Load(modulePath));
  Packed packed{dir.File(moduleName + ".zpk"), {}};
  EXPECT_TRUE(session.Convert(packed.tuneBytes, true));
  WriteFile(packed.tune, packed.tuneBytes);
  EXPECT_EQ(session.SaveLibrary(dir.File(libraryName), compressedLibrary),
            ConverterSession::SaveResult::kSaved);
  return packed;
}

TEST(ConverterSession, StartsEmpty) {
  ConverterSession session;
  EXPECT_FALSE(session.loaded());
  EXPECT_EQ(session.currentType(), FileType::Unknown);
  EXPECT_TRUE(session.libraryName().empty());
  Bytes out{std::byte{1}};
  EXPECT_FALSE(session.Convert(out, true)) << "nothing loaded";
  EXPECT_FALSE(session.Convert(out, false));
  EXPECT_TRUE(out.empty());
}

TEST(ConverterSession, EveryFailedLoadReleasesTheModuleBefore) {
  TempDir dir;
  const std::string good = dir.File("good.it");
  WriteFile(good, SmallIt());
  Bytes broken = SmallIt();
  broken[0] = std::byte{'X'};
  WriteFile(dir.File("broken.it"), broken);
  WriteFile(dir.File("song.txt"), SmallIt());
  WriteFile(dir.File("song.mod"), SmallIt());
  WriteFile(dir.File("song"), SmallIt());
  const char* failing[] = {"song.txt", "song.mod", "song", "missing.it", "broken.it", "missing.zpk"};
  for (const char* name : failing) {
    ConverterSession session;
    ASSERT_TRUE(session.Load(good));
    ASSERT_TRUE(session.loaded());
    EXPECT_FALSE(session.Load(dir.File(name))) << name;
    EXPECT_FALSE(session.loaded()) << name;
    Bytes out;
    EXPECT_FALSE(session.Convert(out, true)) << name;
    EXPECT_FALSE(session.Convert(out, false)) << name;
  }
}

TEST(ConverterSession, SecondLoadReplacesTheFirstModule) {
  TempDir dir;
  WriteFile(dir.File("a.it"), SmallIt());
  WriteFile(dir.File("b.s3m"), SmallS3m());
  ConverterSession session;
  ASSERT_TRUE(session.Load(dir.File("a.it")));
  EXPECT_EQ(session.currentType(), FileType::ImpulseTracker);
  ASSERT_TRUE(session.Load(dir.File("b.s3m")));
  EXPECT_EQ(session.currentType(), FileType::ScreamTracker3);
  // What is packed is the second module: its type and its three samples.
  Bytes out;
  ASSERT_TRUE(session.Convert(out, true));
  std::optional<PackedTune> tune = ReadPackedTune(out);
  ASSERT_TRUE(tune);
  EXPECT_EQ(tune->moduleType, FileType::ScreamTracker3);
  EXPECT_EQ(tune->records.size(), 3u);
}

struct RoundTripCase {
  const char* name;
  Bytes module;
  FileType type;
};

TEST(ConverterSession, EncodedModulesDecodeToTheSameBytes) {
  const RoundTripCase cases[] = {
      {"song.it", SmallIt(), FileType::ImpulseTracker},
      {"song.s3m", SmallS3m(), FileType::ScreamTracker3},
      {"song.xm", SmallXm(), FileType::ExtendedModule},
      {"reversed.it", OutOfOrderIt(), FileType::ImpulseTracker},
  };
  for (const RoundTripCase& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " compressed library " << compressed);
      TempDir dir;
      Packed packed = PackBeside(dir, c.name, c.module, "lib.zrb", compressed);
      EXPECT_EQ(ReadPackedTune(packed.tuneBytes)->libraryName, "lib.zrb");

      ConverterSession session;
      ASSERT_TRUE(session.Load(packed.tune));
      EXPECT_EQ(session.currentType(), c.type) << "the type inside, not the packed type";
      Bytes rebuilt;
      ASSERT_TRUE(session.Convert(rebuilt, false));
      EXPECT_TRUE(rebuilt == c.module);
    }
  }
}

Bytes MultiInstrumentXm() {
  XmModule module;
  module.patterns.push_back({9, Pattern(30, 9)});
  module.patterns.push_back({12, Pattern(17, 10)});  // a longer pattern header
  module.instruments.push_back({{{150, 0, {}}, {0, 0, {}}, {3, 16, {}}}, std::nullopt});
  module.instruments.push_back({{}, std::nullopt});
  module.instruments.push_back({{{1, 32, {}}, {400, 48, {}}}, std::nullopt});
  return MakeXm(module);
}

// Tunes of the older layouts store no source offsets: the module's handler
// finds each placeholder in the skeleton (for an Extended Module, where each
// sample with data occupies just its four placeholder bytes).
TEST(ConverterSession, TunesWithoutStoredOffsetsRebuildExactly) {
  struct OldLayout {
    const char* name;
    Bytes module;
    uint8_t version, revision;
  };
  const OldLayout cases[] = {
      {"song.xm", MultiInstrumentXm(), 1, 11}, {"song.s3m", SmallS3m(), 1, 11},
      {"song.it", SmallIt(), 1, 11},           {"old.it", OutOfOrderIt(), 1, 5},
      {"oldest.it", SmallIt(3), 0, 0},
  };
  for (const OldLayout& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Packed packed = PackBeside(dir, c.name, c.module, "lib.zrb");
    std::optional<PackedTune> tune = ReadPackedTune(packed.tuneBytes);
    ASSERT_TRUE(tune);
    PackedTuneFile old;
    old.version = c.version;
    old.revision = c.revision;
    old.libraryName = "lib.zrb";
    old.extension = std::string(ExtensionOf(tune->moduleType));
    old.skeleton = *ExpandBlock(tune->compressedSkeleton, tune->skeletonSize);
    old.sizeChange = tune->sizeChange;
    for (const PackedSampleRecord& record : tune->records)
      old.records.push_back({record.libraryIndex, record.byteLength, 0});
    const std::string oldTune = dir.File("old.zpk");
    WriteFile(oldTune, MakePackedTune(old));

    ConverterSession session;
    ASSERT_TRUE(session.Load(oldTune));
    Bytes rebuilt;
    ASSERT_TRUE(session.Convert(rebuilt, false));
    EXPECT_TRUE(rebuilt == c.module);
  }
}

TEST(ConverterSession, ScrambledLibraryDecodesOnlyWithTheSameAmount) {
  TempDir dir;
  const Bytes module = SmallIt();
  Packed packed = PackBeside(dir, "song.it", module, "lib.zrb", true, 123);  // amount 23
  const std::pair<int32_t, bool> sums[] = {{123, true}, {73, true}, {23, true},
                                           {0, false},  {24, false}, {-23, false}};
  for (auto [sum, same] : sums) {
    ConverterSession session;
    session.SetScrambleAmount(sum);
    ASSERT_TRUE(session.Load(packed.tune)) << sum;
    // Another amount gives other sample bytes, which their signatures refuse.
    Bytes rebuilt;
    EXPECT_EQ(session.Convert(rebuilt, false), same) << sum;
    EXPECT_EQ(rebuilt == module, same) << sum;
  }
}

TEST(ConverterSession, DecodingRefusesModuleTypesWithoutAHandler) {
  for (const char* extension : {".MOD", ".ZPK", ".ZQM", ".ABC", ""}) {
    TempDir dir;
    WriteFile(dir.File("lib.zrb"), MakeLibraryFile({1, 24, false, false, 0, {}}));
    PackedTuneFile file;
    file.libraryName = "lib.zrb";
    file.extension = extension;
    file.skeleton = SmallIt();
    WriteFile(dir.File("song.zqm"), MakePackedTune(file));
    ConverterSession session;
    ASSERT_TRUE(session.Load(dir.File("song.zqm"))) << extension;
    EXPECT_TRUE(!IsTrackerType(session.currentType()) ||
                session.currentType() == FileType::Mod) << extension;  // tool-only
    Bytes out{std::byte{1}};
    EXPECT_FALSE(session.Convert(out, false)) << extension;
    EXPECT_TRUE(out.empty()) << extension;
  }
}

TEST(ConverterSession, EncodingAfterADecodeFindsOnlyEntriesWhoseDataItLoaded) {
  TempDir dir;
  // Library of three IT samples; the tune decoded names only the middle one.
  const Bytes first = Pattern(120, 1), middle = Pattern(80, 2), last = Pattern(64, 3);
  ItModule all;
  all.samples = {{120, 1, first, std::nullopt}, {80, 1, middle, std::nullopt},
                 {64, 1, last, std::nullopt}};
  PackBeside(dir, "all.it", MakeIt(all), "lib.zrb");
  PackedTuneFile namingMiddle;
  namingMiddle.libraryName = "lib.zrb";
  namingMiddle.skeleton = Text("ZPK_");
  namingMiddle.records = {{1, 80, 0}};
  WriteFile(dir.File("middle.zpk"), MakePackedTune(namingMiddle));

  ConverterSession session;
  ASSERT_TRUE(session.Load(dir.File("middle.zpk")));

  ItModule again;
  again.samples = {{64, 1, last, std::nullopt}, {120, 1, first, std::nullopt},
                   {80, 1, middle, std::nullopt}, {50, 1, Pattern(50, 4), std::nullopt}};
  WriteFile(dir.File("again.it"), MakeIt(again));
  ASSERT_TRUE(session.Load(dir.File("again.it")));
  Bytes out;
  ASSERT_TRUE(session.Convert(out, true));
  std::optional<PackedTune> encoded = ReadPackedTune(out);
  ASSERT_TRUE(encoded);
  // The skipped entries hold these very samples, but not in memory: the
  // encoder cannot tell them from others of the same signature and size.
  EXPECT_EQ(encoded->records[0].libraryIndex, 3u) << "appended after the file's entries";
  EXPECT_EQ(encoded->records[1].libraryIndex, 4u);
  EXPECT_EQ(encoded->records[2].libraryIndex, 1u) << "loaded: found by its bytes";
  EXPECT_EQ(encoded->records[3].libraryIndex, 5u);
}

TEST(ConverterSession, ClearLibraryEmptiesNameAndEntries) {
  TempDir dir;
  WriteFile(dir.File("a.it"), SmallIt());
  ConverterSession session;
  ASSERT_TRUE(session.BeginLibrary("lib.zrb"));
  session.SetScrambleAmount(7);
  ASSERT_TRUE(session.Load(dir.File("a.it")));
  Bytes out;
  ASSERT_TRUE(session.Convert(out, true));
  session.ClearLibrary();
  EXPECT_TRUE(session.libraryName().empty());
  EXPECT_EQ(session.SaveLibrary(dir.File("lib.zrb"), false),
            ConverterSession::SaveResult::kNothingToSave)
      << "the library authored is gone";
  EXPECT_TRUE(session.loaded()) << "the module stays loaded";
  // Packed again, the module's samples are new entries of an unnamed library.
  ASSERT_TRUE(session.Convert(out, true));
  std::optional<PackedTune> tune = ReadPackedTune(out);
  ASSERT_TRUE(tune);
  EXPECT_TRUE(tune->libraryName.empty());
  ASSERT_EQ(tune->records.size(), 2u);
  EXPECT_EQ(tune->records[0].libraryIndex, 0u);
  EXPECT_EQ(tune->records[1].libraryIndex, 1u);
  // The amount is not the library's content: a library begun now is
  // scrambled by it.
  session.ClearLibrary();
  ASSERT_TRUE(session.BeginLibrary("lib.zrb"));
  ASSERT_TRUE(session.Convert(out, true));
  ASSERT_EQ(session.SaveLibrary(dir.File("lib.zrb"), false), ConverterSession::SaveResult::kSaved);
  const Bytes saved = ReadFile(dir.File("lib.zrb"));
  ByteReader reader(saved);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->scrambled);
  EXPECT_EQ(header->entryCount, 2u);
}

}  // namespace
}  // namespace zpk::test
