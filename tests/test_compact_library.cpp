// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "convert/codec.h"
#include "fixtures.h"
#include "library/compact_library.h"
#include "module/format_handler.h"
#include "packed/reindex_tune.h"

namespace zpk::test {
namespace {

ModuleImage LoadIt(const Bytes& bytes) {
  ModuleImage image;
  image.type = FileType::ImpulseTracker;
  std::unique_ptr<FormatHandler> handler = CreateHandler(image.type);
  EXPECT_TRUE(handler && handler->Load(bytes, image)) << "fixture module rejected";
  return image;
}

Bytes ItOf(const std::vector<Bytes>& samples) {
  ItModule module;
  for (const Bytes& data : samples) module.samples.push_back({uint32_t(data.size()), 1, data});
  return MakeIt(module);
}

// Modules whose samples share entries and leave gaps when some are dropped:
// the second shares the first's first sample, the last has enough samples
// for the library to need a second anchor.
std::vector<Bytes> Modules() {
  std::vector<Bytes> modules;
  modules.push_back(ItOf({Pattern(300, 1), Pattern(200, 2)}));
  modules.push_back(ItOf({Pattern(250, 3), Pattern(300, 1)}));
  modules.push_back(ItOf({Pattern(400, 4)}));
  std::vector<Bytes> many;
  for (uint8_t i = 0; i < 70; ++i) many.push_back(Pattern(40 + i, uint8_t(10 + i)));
  modules.push_back(ItOf(many));
  return modules;
}

// The modules packed into a library at path under options: their tunes.
std::vector<Bytes> PackInto(const std::string& path, const std::vector<Bytes>& modules,
                            const LibraryWriteOptions& options) {
  Result<StreamingLibrary, LibraryError> library =
      StreamingLibrary::Begin(path, options, std::nullopt);
  EXPECT_TRUE(library);
  std::vector<Bytes> tunes;
  for (const Bytes& module : modules) {
    Result<PackedTune, EncodeError> tune = PackModule(LoadIt(module), *library, "samples.zrb");
    EXPECT_TRUE(tune);
    tunes.push_back(WritePackedTune(*tune));
  }
  EXPECT_TRUE(library->Commit());
  return tunes;
}

std::vector<uint32_t> IndicesOf(ByteView tune) {
  std::vector<uint32_t> indices;
  const Result<PackedTune, TuneError> read = ReadPackedTune(tune);
  for (const PackedSampleRecord& record : read->records)
    indices.push_back(record.libraryIndex);
  return indices;
}

struct CompactCase {
  const char* name;
  bool compressed;
  int32_t passwordSum;  // 0: not scrambled
  std::vector<size_t> kept;  // tunes kept
};

class CompactLibraryCases : public ::testing::TestWithParam<CompactCase> {};

TEST_P(CompactLibraryCases, KeepsTheEntriesAsStoredAndEveryKeptTuneRebuildsItsModule) {
  const CompactCase& param = GetParam();
  TempDir dir;
  const std::string oldPath = dir.File("samples.zrb"), newPath = dir.File("kept.zrb");
  const LibraryWriteOptions options{ScrambleAmountOf(param.passwordSum), param.compressed};
  const std::vector<Bytes> modules = Modules();
  const std::vector<Bytes> tunes = PackInto(oldPath, modules, options);

  std::vector<uint32_t> keep;
  for (size_t t : param.kept)
    for (uint32_t index : IndicesOf(tunes[t])) keep.push_back(index);
  Result<CompactedLibrary, LibraryError> compacted = CompactLibrary(oldPath, newPath, keep);
  ASSERT_TRUE(compacted) << int(compacted.error().reason);
  EXPECT_FALSE(std::filesystem::exists(newPath)) << "published before its commit";
  ASSERT_TRUE(compacted->library.Commit());

  Result<LibraryReader, LibraryError> before = LibraryReader::Open(oldPath, param.passwordSum);
  Result<LibraryReader, LibraryError> after = LibraryReader::Open(newPath, param.passwordSum);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->header().compressed, param.compressed);
  EXPECT_EQ(after->header().scrambled, param.passwordSum != 0);
  // The kept entries, each once, in their order, with their stored bytes.
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  ASSERT_EQ(after->entryCount(), keep.size());
  ASSERT_EQ(compacted->newIndexOf.size(), before->entryCount());
  for (uint32_t old = 0; old < before->entryCount(); ++old) {
    const auto kept = std::lower_bound(keep.begin(), keep.end(), old);
    const uint32_t expected =
        kept != keep.end() && *kept == old ? uint32_t(kept - keep.begin()) : kNotFound;
    ASSERT_EQ(compacted->newIndexOf[old], expected) << "entry " << old;
    if (expected == kNotFound) continue;
    EXPECT_EQ(after->SignatureOf(expected), before->SignatureOf(old));
    EXPECT_EQ(*after->ReadStoredEntry(expected), *before->ReadStoredEntry(old));
  }
  // The index it gives is the one the walk of the new file gives, and opens it.
  EXPECT_EQ(compacted->known, after->IndexToKeep());
  Result<LibraryReader, LibraryError> byIndex =
      LibraryReader::Open(newPath, param.passwordSum, compacted->known);
  ASSERT_TRUE(byIndex);

  for (size_t t = 0; t < tunes.size(); ++t) {
    Result<Bytes, ReindexError> reindexed = ReindexTune(tunes[t], compacted->newIndexOf);
    const bool isKept = std::find(param.kept.begin(), param.kept.end(), t) != param.kept.end();
    if (!isKept) {
      // Every tune but the kept ones uses an entry dropped.
      ASSERT_FALSE(reindexed) << "tune " << t;
      EXPECT_EQ(reindexed.error().reason, ReindexError::Reason::NotMapped);
      continue;
    }
    ASSERT_TRUE(reindexed) << "tune " << t;
    Result<PackedTune, TuneError> tune = ReadPackedTune(*reindexed);
    ASSERT_TRUE(tune);
    Result<Bytes, DecodeError> rebuilt = RebuildModule(*tune, *byIndex);
    ASSERT_TRUE(rebuilt) << "tune " << t << ": " << int(rebuilt.error().reason);
    EXPECT_EQ(*rebuilt, modules[t]) << "tune " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, CompactLibraryCases,
    ::testing::Values(CompactCase{"PlainAll", false, 0, {0, 1, 2, 3}},
                      CompactCase{"PlainNone", false, 0, {}},
                      CompactCase{"PlainGaps", false, 0, {1, 3}},
                      CompactCase{"CompressedGaps", true, 0, {1, 3}},
                      CompactCase{"CompressedMiddle", true, 0, {2}},
                      CompactCase{"ScrambledAll", false, 7, {0, 1, 2, 3}},
                      CompactCase{"ScrambledGaps", false, 7, {0, 2}},
                      CompactCase{"ScrambledCompressedGaps", true, 7, {1, 3}},
                      CompactCase{"ScrambledCompressedNone", true, 7, {}}),
    [](const ::testing::TestParamInfo<CompactCase>& info) { return info.param.name; });

// An old layout is kept as it is: only the indices (and the name, when
// given) change, so every reader of that layout reads it as before.
TEST(ReindexTune, KeepsTheTunesLayoutAndChangesOnlyItsIndicesAndName) {
  const std::vector<uint32_t> newIndexOf = {kNotFound, 0, kNotFound, 1, 2};
  for (auto [version, revision] : {std::pair<uint8_t, uint8_t>{0, 3}, {1, 11}, {1, 14}}) {
    PackedTuneFile file{version, revision};
    file.skeleton = Pattern(64, 5);
    file.records = {{3, 100, 20}, {1, 50, 30}, {3, 100, 40}, {4, 8, 44}};
    PackedTuneFile expected = file;
    expected.libraryName = "kept.zrb";
    for (PackedRecord& record : expected.records) record.index = newIndexOf[record.index];
    const Result<Bytes, ReindexError> reindexed =
        ReindexTune(MakePackedTune(file), newIndexOf, "kept.zrb");
    ASSERT_TRUE(reindexed) << int(version) << "." << int(revision);
    EXPECT_EQ(*reindexed, MakePackedTune(expected)) << int(version) << "." << int(revision);
  }
}

TEST(ReindexTune, RefusesADamagedTuneAnUnmappedIndexAndABadName) {
  PackedTuneFile file;
  file.skeleton = Pattern(64, 5);
  file.records = {{0, 10, 0}, {2, 10, 10}};
  const Bytes tune = MakePackedTune(file);
  const std::vector<uint32_t> newIndexOf = {0, kNotFound, 1};
  struct Case {
    Bytes bytes;
    std::vector<uint32_t> map;
    std::optional<std::string_view> name;
    ReindexError::Reason reason;
  };
  const std::vector<Case> cases = {
      {Bytes(tune.begin(), tune.end() - 8), newIndexOf, {}, ReindexError::Reason::NotReadable},
      {Bytes(tune.begin(), tune.begin() + 40), newIndexOf, {}, ReindexError::Reason::NotReadable},
      {tune, {0, 1}, {}, ReindexError::Reason::NotMapped},      // index 2 past the map
      {tune, {kNotFound, 1, 2}, {}, ReindexError::Reason::NotMapped},  // entry 0 dropped
      {tune, newIndexOf, "../up.zrb", ReindexError::Reason::BadName},
      {tune, newIndexOf, "", ReindexError::Reason::BadName},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Result<Bytes, ReindexError> reindexed = ReindexTune(cases[i].bytes, cases[i].map, cases[i].name);
    ASSERT_FALSE(reindexed) << "case " << i;
    EXPECT_EQ(reindexed.error().reason, cases[i].reason) << "case " << i;
  }
}

TEST(CompactLibrary, RefusesADamagedLibraryOrAnEntryItDoesNotHold) {
  TempDir dir;
  const std::vector<Bytes> samples = {Pattern(300, 1), Pattern(200, 2), Pattern(100, 3)};
  std::vector<LibraryEntry> entries;
  for (const LibrarySample& entry : Entries(samples)) entries.push_back({entry.signature, entry.data});
  const Bytes plain = MakeLibraryFile({1, 24, false, false, 0, entries});
  const Bytes compressed = MakeLibraryFile({1, 24, false, true, 0, entries});
  // Entry 1 of the compressed file with its stream's end marker broken.
  Bytes badStream = compressed;
  {
    ByteReader reader(compressed);
    reader.Skip(12 + 30);
    const uint32_t first = reader.U32();
    const size_t secondStream = 12 + 34 + first + 4 + 34;
    ByteReader second(ByteView(compressed).subspan(secondStream - 4));
    const uint32_t size = second.U32();
    badStream[secondStream + size - 1] = std::byte(0x55);
  }
  using Reason = LibraryError::Reason;
  struct Case {
    const char* name;
    Bytes file;
    std::vector<uint32_t> keep;
    Reason reason;
    uint32_t entry;
  };
  const std::vector<Case> cases = {
      {"no library", Text("not a library at all"), {0}, Reason::NotLibrary, 0},
      {"header cut", Bytes(plain.begin(), plain.begin() + 9), {0}, Reason::NotLibrary, 0},
      {"kept entry in the cut tail", Bytes(plain.begin(), plain.end() - 10), {0, 2},
       Reason::DamagedEntry, 2},
      {"entry past the count", plain, {1, 3}, Reason::IndexMismatch, 3},
      {"damaged stream", badStream, {0, 1}, Reason::DamagedEntry, 1},
  };
  for (const Case& c : cases) {
    WriteFile(dir.File("old.zrb"), c.file);
    Result<CompactedLibrary, LibraryError> compacted =
        CompactLibrary(dir.File("old.zrb"), dir.File("new.zrb"), c.keep);
    ASSERT_FALSE(compacted) << c.name;
    EXPECT_EQ(compacted.error().reason, c.reason) << c.name;
    EXPECT_EQ(compacted.error().entry, c.entry) << c.name;
    // Nothing is left of the new file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name;
  }
  // The entries before a damaged tail are kept all the same.
  WriteFile(dir.File("old.zrb"), Bytes(plain.begin(), plain.end() - 10));
  Result<CompactedLibrary, LibraryError> intact =
      CompactLibrary(dir.File("old.zrb"), dir.File("new.zrb"), std::vector<uint32_t>{1});
  ASSERT_TRUE(intact);
  EXPECT_EQ(intact->library.entryCount(), 1u);
}

}  // namespace
}  // namespace zpk::test
