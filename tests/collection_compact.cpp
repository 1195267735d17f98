// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "collection/compact_folder.h"
#include "collection/tune_rebuild.h"
#include "collection_fixture.h"
#include "common/executor.h"
#include "common/temporary_names.h"
#include "convert/codec.h"
#include "fixtures.h"
#include "module/format_handler.h"

namespace zpk::collection {
namespace {

using test::Pattern;

Bytes ItOf(const std::vector<Bytes>& samples) {
  test::ItModule module;
  for (const Bytes& data : samples) module.samples.push_back({uint32_t(data.size()), 1, data});
  return test::MakeIt(module);
}

// The files a reader sees: all but the temporary ones.
std::map<std::string, Bytes> Visible(const std::filesystem::path& dir) {
  std::map<std::string, Bytes> files = test::Snapshot(dir);
  std::erase_if(files, [](const auto& file) { return TemporaryFileOwner(file.first).has_value(); });
  return files;
}

class CompactFolder : public FolderOfItsOwn {
 protected:
  // Packs modules_ into samples.zrb and tunes named tunes_, as a pack does.
  void SetUp() override {
    FolderOfItsOwn::SetUp();
    modules_ = {ItOf({Pattern(300, 1), Pattern(200, 2)}), ItOf({Pattern(250, 3), Pattern(300, 1)}),
                ItOf({Pattern(400, 4)}), ItOf({Pattern(120, 5), Pattern(130, 6)})};
    Result<StreamingLibrary, LibraryError> library =
        StreamingLibrary::Begin(Path("samples.zrb"), {0, true}, std::nullopt);
    ASSERT_TRUE(library);
    for (size_t i = 0; i < modules_.size(); ++i) {
      ModuleImage image;
      image.type = FileType::ImpulseTracker;
      ASSERT_TRUE(CreateHandler(image.type)->Load(modules_[i], image));
      Result<PackedTune, EncodeError> tune = PackModule(image, *library, "samples.zrb");
      ASSERT_TRUE(tune);
      test::WriteFile(Path(tunes_[i]), WritePackedTune(*tune));
    }
    ASSERT_TRUE(library->Commit());
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::vector<Bytes> modules_;
  const std::vector<std::string> tunes_ = {"a.zpk", "b.zpk", "c.zpk", "d.zpk"};
};

TEST_F(CompactFolder, WritesTheNewFilesWithoutPublishingThemAndTheyRebuildOncePublished) {
  const std::map<std::string, Bytes> before = Visible(dir_);
  Executor executor(4);  // each tune on a thread of its own
  Result<FolderCompaction, CompactFailure> compaction = CompactFolderLibrary(
      dir_.string(), "samples.zrb", "samples-1.zrb", {"b.zpk", "d.zpk"}, std::nullopt, &executor);
  ASSERT_TRUE(compaction) << int(compaction.error().reason) << " " << compaction.error().name;
  EXPECT_EQ(Visible(dir_), before) << "a file was published";
  EXPECT_EQ(compaction->libraryName, "samples-1.zrb");
  // b uses entries 2 and 0, d entries 4 and 5: 1 and 3 are dropped.
  EXPECT_EQ(compaction->library.newIndexOf,
            (std::vector<uint32_t>{0, kNotFound, 1, kNotFound, 2, 3}));

  // Published in the order the header gives.
  ASSERT_TRUE(compaction->library.library.Commit());
  for (CompactedTune& tune : compaction->tunes) {
    tune.file.Retarget(Path("new-" + tune.name));
    ASSERT_TRUE(tune.file.Commit(false)) << tune.name;
  }
  Result<LibraryReader, LibraryError> library = LibraryReader::Open(Path("samples-1.zrb"), 0);
  ASSERT_TRUE(library);
  EXPECT_EQ(library->entryCount(), 4u);
  std::vector<std::pair<uint32_t, uint64_t>> heads;
  const std::optional<KnownLibraryIndex> known = library->IndexToKeep();
  ASSERT_TRUE(known);
  for (const LibraryAnchor& anchor : known->anchors)
    heads.emplace_back(anchor.entry, anchor.headOffset);
  EXPECT_EQ(compaction->heads, heads);

  const std::vector<size_t> kept = {1, 3};
  ASSERT_EQ(compaction->tunes.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const CompactedTune& tune = compaction->tunes[i];
    EXPECT_EQ(tune.name, tunes_[kept[i]]);
    const Bytes bytes = test::ReadFile(Path("new-" + tune.name));
    LibraryBeside libraries(0);
    Rebuilt rebuilt = RebuildTune(bytes, Path("new-" + tune.name), libraries);
    ASSERT_TRUE(rebuilt.module) << tune.name;
    EXPECT_EQ(*rebuilt.module, modules_[kept[i]]) << tune.name;
    EXPECT_EQ(rebuilt.libraryPath, Path("samples-1.zrb"));
    EXPECT_EQ(rebuilt.entries, tune.entries) << tune.name;
    EXPECT_EQ(tune.tuneHash, HashBytes(bytes)) << tune.name;
    EXPECT_EQ(tune.size, bytes.size()) << tune.name;
  }
  // The old files are as they were until the prune removes them.
  for (const auto& [name, bytes] : before) EXPECT_EQ(test::ReadFile(Path(name)), bytes) << name;
}

TEST_F(CompactFolder, RefusesBadNamesAndTunesItCannotUseLeavingNothingBehind) {
  test::WriteFile(Path("other.zpk"),
                  test::MakePackedTune({1, 14, "other.zrb", ".IT", Pattern(40, 1), {}, 0, {}}));
  const Bytes tune = test::ReadFile(Path("a.zpk"));
  test::WriteFile(Path("cut.zpk"), Bytes(tune.begin(), tune.begin() + 30));
  const std::map<std::string, Bytes> before = test::Snapshot(dir_);
  using Reason = CompactFailure::Reason;
  struct Case {
    std::string library, newLibrary;
    std::vector<std::string> tunes;
    Reason reason;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"samples.zrb", "samples.zrb", {"a.zpk"}, Reason::BadName, "samples.zrb"},
      {"samples.zrb", "../up.zrb", {"a.zpk"}, Reason::BadName, "../up.zrb"},
      {"catalogue.sqlite", "new.zrb", {"a.zpk"}, Reason::BadName, "catalogue.sqlite"},
      {"samples.zrb", "new.zrb", {"a.zpk", "../b.zpk"}, Reason::BadName, "../b.zpk"},
      {"samples.zrb", "new.zrb", {"a.zpk", "gone.zpk"}, Reason::TuneUnreadable, "gone.zpk"},
      // The first failure in their order, whichever thread meets it first.
      {"samples.zrb", "new.zrb", {"a.zpk", "b.zpk", "gone.zpk", "cut.zpk", "d.zpk"},
       Reason::TuneUnreadable, "gone.zpk"},
      {"samples.zrb", "new.zrb", {"cut.zpk"}, Reason::TuneRefused, "cut.zpk"},
      {"samples.zrb", "new.zrb", {"a.zpk", "other.zpk"}, Reason::TuneRefused, "other.zpk"},
      {"other.zrb", "new.zrb", {"other.zpk"}, Reason::Library, "other.zrb"},
  };
  // On this thread alone, and on an executor's.
  for (unsigned threads : {0u, 4u}) {
    Executor executor(threads);
    for (const Case& c : cases) {
      Result<FolderCompaction, CompactFailure> compaction = CompactFolderLibrary(
          dir_.string(), c.library, c.newLibrary, c.tunes, std::nullopt, &executor);
      ASSERT_FALSE(compaction) << c.name;
      EXPECT_EQ(compaction.error().reason, c.reason) << c.name << " " << threads;
      EXPECT_EQ(compaction.error().name, c.name) << threads;
      EXPECT_EQ(test::Snapshot(dir_), before) << c.name << " " << threads;
    }
  }
  // A library cut inside an entry a kept tune uses.
  const Bytes library = test::ReadFile(Path("samples.zrb"));
  test::WriteFile(Path("samples.zrb"), Bytes(library.begin(), library.end() - 20));
  Result<FolderCompaction, CompactFailure> damaged =
      CompactFolderLibrary(dir_.string(), "samples.zrb", "new.zrb", {"d.zpk"});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().reason, Reason::Library);
  EXPECT_EQ(damaged.error().library.reason, LibraryError::Reason::DamagedEntry);
  EXPECT_EQ(damaged.error().library.entry, 5u);
}

TEST(RenumberedEntries, KeepsTheRowsOfKeptEntriesUnderTheirNewIndicesAndHeads) {
  auto row = [](uint32_t index, uint8_t hash, std::optional<uint64_t> offset) {
    EntryRow entry{"old.zrb", index, {}, "t" + std::to_string(index)};
    entry.hash[0] = std::byte(hash);
    entry.offset = offset;
    return entry;
  };
  const std::vector<EntryRow> old = {row(0, 10, 12), row(1, 11, {}), row(2, 12, {}),
                                     row(3, 13, {}), row(4, 14, 500)};
  const std::vector<EntryRow> rows =
      RenumberedEntries(old, {kNotFound, 0, kNotFound, 1, 2}, "new.zrb", {{0, 12}, {2, 90}});
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::tuple<uint32_t, uint8_t, std::string, std::optional<uint64_t>>> expected =
      {{0, 11, "t1", 12}, {1, 13, "t3", std::nullopt}, {2, 14, "t4", 90}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].library, "new.zrb");
    EXPECT_EQ(rows[i].index, std::get<0>(expected[i]));
    EXPECT_EQ(rows[i].hash[0], std::byte(std::get<1>(expected[i])));
    EXPECT_EQ(rows[i].tune, std::get<2>(expected[i]));
    EXPECT_EQ(rows[i].offset, std::get<3>(expected[i])) << i;
  }
}

}  // namespace
}  // namespace zpk::collection
