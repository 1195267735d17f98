// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The unpack run, the catalogue it trusts, the files it writes, and the
// rebuild of one recorded path, through a sink that records the events.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "collection/events.h"
#include "collection/folder_reader.h"
#include "collection/output_files.h"
#include "collection_fixture.h"
#include "collection_packed_folder.h"

namespace zpk::collection {
namespace {
namespace fs = std::filesystem;

class UnpackTest : public FolderOfItsOwn {
 protected:
  fs::path Packed() const { return dir_ / "packed"; }
  fs::path Scratch() const { return dir_ / "scratch"; }
  fs::path Out() const { return dir_ / "out"; }
  // Unpacks the whole packed folder into Out().
  UnpackResult UnpackPacked(RecordingSink& sink, bool force = false) const {
    UnpackSettings settings;
    settings.paths = {Packed().string()};
    settings.outputDir = Out().string();
    settings.force = force;
    return Unpack(settings, sink);
  }
  // A packed folder of two modules below "music", an other file and an
  // empty folder, each with its mode and time.
  void PackMusic(int32_t passwordSum = 0) {
    PackedFolder folder(Packed(), Scratch(), passwordSum);
    folder.AddModule("music/a.it", SmallModule(1), 0640);
    folder.AddModule("music/deep/b.it", SmallModule(2), 0604);
    folder.AddOther("music/notes.txt", test::Text("liner notes"), 0600, kNotesTime);
    folder.AddFolder({"music/empty", 0750, kFolderTime});
    folder.Finish();
  }
  static constexpr int64_t kNotesTime = 1'500'000'000'000'000'001;
  static constexpr int64_t kFolderTime = 1'400'000'000'000'000'002;
};

struct Stat {
  uint32_t mode;
  int64_t mtimeNs;
};
Stat StatOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {uint32_t(info.st_mode & 07777),
          int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

TEST_F(UnpackTest, RestoresEveryRecordedFileWithItsModeAndTime) {
  PackMusic();
  RecordingSink sink;
  const UnpackResult result = UnpackPacked(sink);
  EXPECT_TRUE(sink.Topics().empty()) << int(sink.Topics().front());
  EXPECT_TRUE(result.ran);
  EXPECT_EQ(result.failures, 0u);
  EXPECT_EQ(result.modulesRebuilt, 2u);
  EXPECT_EQ(result.moduleBytes, SmallModule(1).size() + SmallModule(2).size());
  // Each module's two 8-bit samples of 120 and 300 frames, stored plain.
  EXPECT_EQ(result.libraryBytes, 2u * (120 + 300));
  EXPECT_EQ(result.othersRestored, 1u);
  EXPECT_EQ(result.otherPaths, std::vector<std::string>{"music/notes.txt"});
  EXPECT_EQ(test::ReadFile((Out() / "music/a.it").string()), SmallModule(1));
  EXPECT_EQ(test::ReadFile((Out() / "music/deep/b.it").string()), SmallModule(2));
  EXPECT_EQ(test::ReadFile((Out() / "music/notes.txt").string()), test::Text("liner notes"));
  struct Expected {
    const char* path;
    uint32_t mode;
    int64_t mtimeNs;
  };
  for (const Expected& expected : {Expected{"music/a.it", 0640, PackedFolder::kModuleTime},
                                   Expected{"music/deep/b.it", 0604, PackedFolder::kModuleTime},
                                   Expected{"music/notes.txt", 0600, kNotesTime},
                                   Expected{"music/empty", 0750, kFolderTime}}) {
    const Stat stat = StatOf(Out() / expected.path);
    EXPECT_EQ(stat.mode, expected.mode) << expected.path;
    EXPECT_EQ(stat.mtimeNs, expected.mtimeNs) << expected.path;
  }
  // Every folder a temporary file went into was told before, once.
  std::vector<std::string> watched = sink.watched;
  std::sort(watched.begin(), watched.end());
  EXPECT_EQ(std::adjacent_find(watched.begin(), watched.end()), watched.end());
  for (const char* folder : {"music", "music/deep"})
    EXPECT_NE(std::find(watched.begin(), watched.end(), (Out() / folder).string()), watched.end())
        << folder;
}

// A folder packed before zstd frames holds its other files as LZO1X
// streams (".lzo"): unpack gives them back and verify checks them, beside
// those stored as frames since, and one that is damaged is told.
TEST_F(UnpackTest, AnOlderFolderLzo1xFilesComeBackAndVerify) {
  const Bytes oldText = test::Text(std::string(3000, 'o') + "ld"),
              newText = test::Text(std::string(3000, 'n') + "ew");
  {
    PackedFolder folder(Packed(), Scratch());
    folder.AddModule("music/a.it", SmallModule(1), 0640);
    folder.AddOther("music/old.txt", oldText, 0644, kNotesTime, /*old=*/true);
    folder.AddOther("music/new.txt", newText, 0644, kNotesTime);
    folder.Finish();
  }
  const std::string hex = HexOf(HashBytes(oldText));
  ASSERT_TRUE(fs::exists(Packed() / kOtherFilesFolder / (hex + ".lzo")));
  ASSERT_TRUE(fs::exists(Packed() / kOtherFilesFolder / (HexOf(HashBytes(newText)) + ".zst")));
  RecordingSink sink;
  const UnpackResult result = UnpackPacked(sink);
  EXPECT_TRUE(sink.Topics().empty()) << int(sink.Topics().front());
  EXPECT_EQ(result.othersRestored, 2u);
  EXPECT_EQ(test::ReadFile((Out() / "music/old.txt").string()), oldText);
  EXPECT_EQ(test::ReadFile((Out() / "music/new.txt").string()), newText);
  VerifySettings verify;
  verify.dir = Packed().string();
  RecordingSink verified;
  EXPECT_EQ(Verify(verify, verified).failures, 0u);
  EXPECT_TRUE(verified.Topics().empty()) << int(verified.Topics().front());
  // The stream cut short: verify names the file.
  fs::resize_file(Packed() / kOtherFilesFolder / (hex + ".lzo"), 10);
  RecordingSink damaged;
  Verify(verify, damaged);
  EXPECT_EQ(damaged.Topics(), std::vector<Topic>{Topic::StoredFileUnreadable});
  ASSERT_TRUE(damaged.Find(Topic::StoredFileUnreadable));
  EXPECT_EQ(damaged.Find(Topic::StoredFileUnreadable)->path, "music/old.txt");
}

TEST_F(UnpackTest, ATakenNameIsKeptUnlessForced) {
  PackMusic();
  fs::create_directories(Out() / "music");
  test::WriteFile((Out() / "music/a.it").string(), test::Text("mine"));
  test::WriteFile((Out() / "music/notes.txt").string(), test::Text("mine too"));
  for (bool force : {false, true}) {
    RecordingSink sink;
    const UnpackResult result = UnpackPacked(sink, force);
    if (force) {
      EXPECT_TRUE(sink.Topics().empty());
      EXPECT_EQ(test::ReadFile((Out() / "music/a.it").string()), SmallModule(1));
      EXPECT_EQ(test::ReadFile((Out() / "music/notes.txt").string()), test::Text("liner notes"));
      continue;
    }
    // b.it is free; the taken names fail, both files kept.
    EXPECT_EQ(sink.Topics(), (std::vector<Topic>{Topic::OutputNameTaken, Topic::OutputNameTaken}));
    EXPECT_EQ(sink.events[0].path, (Out() / "music/a.it").string());
    EXPECT_EQ(result.failures, 2u);
    EXPECT_EQ(result.modulesRebuilt, 1u);
    EXPECT_EQ(test::ReadFile((Out() / "music/a.it").string()), test::Text("mine"));
    EXPECT_EQ(test::ReadFile((Out() / "music/notes.txt").string()), test::Text("mine too"));
  }
}

// With skipExisting a taken name is left as it is and counted: told as a
// detail when it holds the recorded bytes, as a note when not (other bytes,
// or a link, even to the same bytes); the free names are written.
TEST_F(UnpackTest, ATakenNameIsLeftAsItIsWithSkipExisting) {
  PackMusic();
  fs::create_directories(Out() / "music/deep");
  test::WriteFile((Out() / "music/a.it").string(), SmallModule(1));
  test::WriteFile((Out() / "music/deep/b.it").string(), test::Text("mine"));
  test::WriteFile((dir_ / "notes.txt").string(), test::Text("liner notes"));
  fs::create_symlink(dir_ / "notes.txt", Out() / "music/notes.txt");
  UnpackSettings settings;
  settings.paths = {Packed().string()};
  settings.outputDir = Out().string();
  settings.skipExisting = true;
  RecordingSink sink;
  const UnpackResult result = Unpack(settings, sink);
  EXPECT_TRUE(sink.Topics().empty());
  EXPECT_EQ(result.failures, 0u);
  EXPECT_EQ(result.filesKept, 3u);
  EXPECT_EQ(result.keptDiffering, 2u);
  EXPECT_EQ(result.modulesRebuilt, 0u);
  EXPECT_EQ(result.othersRestored, 0u);
  struct Told {
    const char* path;
    Severity severity;
  };
  for (const Told& told : {Told{"music/a.it", Severity::Detail},
                           Told{"music/deep/b.it", Severity::Note},
                           Told{"music/notes.txt", Severity::Note}}) {
    const std::string path = (Out() / told.path).string();
    auto event = std::find_if(sink.events.begin(), sink.events.end(), [&](const Event& event) {
      return event.topic == Topic::ExistingFileKept && event.path == path;
    });
    ASSERT_NE(event, sink.events.end()) << told.path;
    EXPECT_EQ(event->severity, told.severity) << told.path;
    EXPECT_EQ(event->first, told.severity == Severity::Note ? 1u : 0u) << told.path;
  }
  EXPECT_EQ(test::ReadFile((Out() / "music/deep/b.it").string()), test::Text("mine"));
  EXPECT_TRUE(fs::is_symlink(Out() / "music/notes.txt"));
  // The empty folder, free, is made.
  EXPECT_TRUE(fs::is_directory(Out() / "music/empty"));
}

TEST_F(UnpackTest, NothingIsWrittenThroughALinkBelowTheOutputFolder) {
  PackMusic();
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(Out());
  fs::create_directory_symlink(elsewhere, Out() / "music");
  for (bool force : {false, true}) {
    RecordingSink sink;
    const UnpackResult result = UnpackPacked(sink, force);
    EXPECT_EQ(result.modulesRebuilt, 0u);
    ASSERT_FALSE(sink.Topics().empty());
    for (Topic topic : sink.Topics()) EXPECT_EQ(topic, Topic::OutputLinkRefused);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "force " << force;
  }
}

// Enough tunes for several rebuilding loops and writers: what is told comes
// in the order of the tunes all the same.
TEST_F(UnpackTest, ManyTunesAreToldInTheirOrder) {
  constexpr int kTunes = 64;
  auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "m%02d.it", i);
    return std::string(text);
  };
  PackedFolder folder(Packed(), Scratch());
  for (int i = 0; i < kTunes; ++i) folder.AddModule("music/" + name(i), SmallModule(uint8_t(i)));
  folder.Finish();
  fs::create_directories(Out() / "music");
  for (int i = 5; i < kTunes; i += 9) test::WriteFile((Out() / "music" / name(i)).string(), {});
  RecordingSink sink;
  const UnpackResult result = UnpackPacked(sink);
  std::vector<std::string> told, expected;
  for (const Event& event : sink.events)
    told.push_back(event.topic == Topic::OutputNameTaken ? event.path : event.name);
  for (int i = 0; i < kTunes; ++i) {
    expected.push_back((Out() / "music" / name(i)).string());
    if (i % 9 != 5) {
      EXPECT_EQ(test::ReadFile(expected.back()), SmallModule(uint8_t(i))) << i;
    }
  }
  EXPECT_EQ(told, expected);
  EXPECT_EQ(result.modulesRebuilt, uint64_t(kTunes - 7));
}

// The cases of a catalogue that cannot be trusted: a change to the rows of
// a packed folder, and the first event it gives.
struct Untrusted {
  const char* name;
  std::function<void(const fs::path& dir)> change;
  Topic first;
};

void RunSql(const fs::path& dir, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "catalogue.sqlite").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(UnpackTest, ACatalogueThatCannotBeTrustedGivesNothing) {
  const std::vector<Untrusted> cases = {
      {"tune renamed",
       [](const fs::path& dir) {
         RunSql(dir, "UPDATE modules SET tune='../a.zpk' WHERE tune='a.zpk'");
       },
       Topic::CatalogueFailed},
      {"rows changed", [](const fs::path& dir) { RunSql(dir, "UPDATE others SET size=size+1"); },
       Topic::CatalogueFailed},
      {"catalogue missing", [](const fs::path& dir) { fs::remove(dir / "catalogue.sqlite"); },
       Topic::CatalogueMissing},
  };
  for (const Untrusted& c : cases) {
    fs::remove_all(Packed());
    PackMusic();
    c.change(Packed());
    CatalogueCache catalogues;
    RecordingSink sink;
    EXPECT_EQ(catalogues.Get(Packed().string(), sink), nullptr) << c.name;
    ASSERT_GE(sink.events.size(), 2u) << c.name;
    EXPECT_EQ(sink.events.front().topic, c.first) << c.name;
    EXPECT_EQ(sink.events.back().topic, Topic::FolderDamaged) << c.name;
    EXPECT_EQ(sink.events.back().path, Packed().string()) << c.name;
    // Asked again, it is not read again.
    EXPECT_EQ(catalogues.Get(Packed().string(), sink), nullptr);
  }
}

// Names no pack gives, sealed as they are: the seal is no signature.
TEST_F(UnpackTest, ASealedCatalogueOfCraftedNamesIsRefused) {
  struct Crafted {
    const char* name;
    std::function<void(PackedFolder&)> add;
    CraftedName::What what;
    std::string recorded;
  };
  const std::vector<Crafted> cases = {
      {"module path outside",
       [](PackedFolder& folder) { folder.AddModule("../../x.it", SmallModule(3)); },
       CraftedName::What::Path, "../../x.it"},
      {"absolute other",
       [](PackedFolder& folder) { folder.AddOther("/tmp/owned", test::Text("x"), 0644, 0); },
       CraftedName::What::Path, "/tmp/owned"},
      {"folder outside",
       [](PackedFolder& folder) {
         folder.AddFolder({"a/../../b", 0755, 0});
       },
       CraftedName::What::Path, "a/../../b"},
  };
  for (const Crafted& c : cases) {
    fs::remove_all(Packed());
    PackedFolder folder(Packed(), Scratch());
    folder.AddModule("music/a.it", SmallModule(1));
    c.add(folder);
    folder.Finish();
    RecordingSink sink;
    const UnpackResult result = UnpackPacked(sink);
    ASSERT_GE(sink.events.size(), 2u) << c.name;
    const Event* crafted = sink.Find(Topic::RecordedNameCrafted);
    ASSERT_NE(crafted, nullptr) << c.name;
    ASSERT_EQ(crafted->cause.kind, Cause::Kind::CraftedName) << c.name;
    EXPECT_EQ(CraftedNameOf(crafted->cause).what, c.what) << c.name;
    EXPECT_EQ(CraftedNameOf(crafted->cause).name, c.recorded) << c.name;
    EXPECT_NE(sink.Find(Topic::FolderDamaged), nullptr) << c.name;
    EXPECT_NE(sink.Find(Topic::TuneNotUnpacked), nullptr) << c.name;
    EXPECT_EQ(result.modulesRebuilt, 0u) << c.name;
    EXPECT_FALSE(fs::exists(Out() / "music")) << c.name;
  }
}

TEST_F(UnpackTest, AModuleNotAsRecordedIsNotWritten) {
  PackedFolder folder(Packed(), Scratch());
  folder.AddModule("music/a.it", SmallModule(1));
  folder.Finish([](std::vector<ModuleRow>& rows) { rows[0].hash[0] ^= std::byte{1}; });
  RecordingSink sink;
  const UnpackResult result = UnpackPacked(sink);
  EXPECT_EQ(sink.Topics(), std::vector<Topic>{Topic::ModuleNotAsRecorded});
  EXPECT_EQ(sink.events[0].path, (Packed() / "a.zpk").string());
  EXPECT_EQ(result.modulesRebuilt, 0u);
  EXPECT_FALSE(fs::exists(Out() / "music/a.it"));
  RecordingSink one;
  EXPECT_FALSE(RebuildToMemory(Packed().string(), "music/a.it", 0, one));
  EXPECT_EQ(one.Topics(), std::vector<Topic>{Topic::ModuleNotAsRecorded});
}

TEST_F(UnpackTest, OneRecordedPathIsRebuiltIntoMemory) {
  PackMusic();
  struct Case {
    const char* path;
    std::optional<Bytes> bytes;
    std::optional<Topic> failure;
  };
  for (const Case& c : {Case{"music/deep/b.it", SmallModule(2), {}},
                        Case{"music/notes.txt", test::Text("liner notes"), {}},
                        Case{"music/none.it", {}, Topic::RecordedPathUnknown},
                        Case{"music/empty", {}, Topic::RecordedPathUnknown}}) {
    RecordingSink sink;
    std::optional<Bytes> bytes = RebuildToMemory(Packed().string(), c.path, 0, sink);
    EXPECT_EQ(bytes, c.bytes) << c.path;
    EXPECT_EQ(sink.Topics(), c.failure ? std::vector<Topic>{*c.failure} : std::vector<Topic>{})
        << c.path;
  }
}

TEST_F(UnpackTest, AScrambledLibraryNeedsItsPassword) {
  constexpr int32_t kPassword = 1234;  // scrambles by 34
  PackMusic(kPassword);
  for (int32_t password : {0, 1235, kPassword}) {
    RecordingSink sink;
    std::optional<Bytes> bytes = RebuildToMemory(Packed().string(), "music/a.it", password, sink);
    if (password == kPassword) {
      EXPECT_EQ(bytes, SmallModule(1));
      EXPECT_TRUE(sink.events.empty());
    } else {
      EXPECT_FALSE(bytes) << password;
      EXPECT_EQ(sink.Topics(), std::vector<Topic>{Topic::ModuleNotRebuilt}) << password;
    }
  }
}

// A module named alone is rebuilt from its own row, checked against the
// seal: a crafted name in another module's row is not read, nor used.
TEST_F(UnpackTest, ACraftedRowRebuildsNothingOfItsModule) {
  PackedFolder folder(Packed(), Scratch());
  folder.AddModule("music/a.it", SmallModule(1));
  folder.AddModule("../b.it", SmallModule(2));
  folder.Finish();
  RecordingSink sink;
  EXPECT_FALSE(RebuildToMemory(Packed().string(), "../b.it", 0, sink));
  EXPECT_EQ(sink.Topics(), (std::vector<Topic>{Topic::RecordedNameCrafted, Topic::FolderDamaged}));
  RecordingSink written;
  EXPECT_FALSE(RebuildRecorded(Packed().string(), "../b.it", Out().string(), {}, written));
  EXPECT_FALSE(fs::exists(dir_ / "b.it"));
  RecordingSink other;
  EXPECT_EQ(RebuildToMemory(Packed().string(), "music/a.it", 0, other), SmallModule(1));
  EXPECT_TRUE(other.Topics().empty());
  // The whole folder is refused, as every row is read.
  RecordingSink whole;
  EXPECT_EQ(UnpackPacked(whole).modulesRebuilt, 0u);
  EXPECT_NE(whole.Find(Topic::RecordedNameCrafted), nullptr);
  EXPECT_FALSE(fs::exists(Out() / "music"));
}

// Tunes named one by one (not all of their folder's): only their own rows
// are read and checked, no other recorded tune is looked for, and no other
// file or folder comes back.
TEST_F(UnpackTest, ATuneNamedAloneIsCheckedByItsOwnRow) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    std::vector<Topic> unpacked;  // what the unpack of a.zpk alone tells
    std::vector<Topic> rebuilt;   // and the rebuild of music/a.it in memory
  };
  const std::vector<Topic> refused = {Topic::CatalogueFailed, Topic::FolderDamaged};
  const std::vector<Topic> untold;
  const std::vector<Case> cases = {
      {"as packed", [](const fs::path&) {}, untold, untold},
      {"its row changed",
       [](const fs::path& dir) { RunSql(dir, "UPDATE modules SET size=size+1 WHERE tune='a.zpk'"); },
       {Topic::CatalogueFailed, Topic::FolderDamaged, Topic::TuneNotUnpacked}, refused},
      {"its row deleted",
       [](const fs::path& dir) { RunSql(dir, "DELETE FROM modules WHERE tune='a.zpk'"); },
       // Read whole (its other tune is all the catalogue records now): a
       // row of its bucket deleted.
       {Topic::CatalogueFailed, Topic::FolderDamaged, Topic::TuneNotUnpacked},
       refused},
      {"catalogue missing", [](const fs::path& dir) { fs::remove(dir / "catalogue.sqlite"); },
       {Topic::CatalogueMissing, Topic::FolderDamaged, Topic::TuneNotUnpacked},
       {Topic::CatalogueMissing, Topic::FolderDamaged}},
      // Its row is checked with the others of its bucket (ids 0 to 63).
      {"another module's row of its bucket changed",
       [](const fs::path& dir) { RunSql(dir, "UPDATE modules SET size=size+1 WHERE tune='b.zpk'"); },
       {Topic::CatalogueFailed, Topic::FolderDamaged, Topic::TuneNotUnpacked}, refused},
      {"an other file's row changed",
       [](const fs::path& dir) { RunSql(dir, "UPDATE others SET size=size+1"); }, untold, untold},
      {"another tune missing", [](const fs::path& dir) { fs::remove(dir / "b.zpk"); }, untold,
       untold},
  };
  for (const Case& c : cases) {
    fs::remove_all(Packed());
    fs::remove_all(Out());
    PackMusic();
    c.change(Packed());
    RecordingSink sink;
    UnpackSettings settings;
    settings.paths = {(Packed() / "a.zpk").string()};
    settings.outputDir = Out().string();
    const UnpackResult result = Unpack(settings, sink);
    EXPECT_EQ(sink.Topics(), c.unpacked) << c.name;
    EXPECT_EQ(result.modulesRebuilt, c.unpacked.empty() ? 1u : 0u) << c.name;
    EXPECT_EQ(fs::exists(Out() / "music/a.it"), c.unpacked.empty()) << c.name;
    EXPECT_FALSE(fs::exists(Out() / "music/notes.txt")) << c.name;
    EXPECT_FALSE(fs::exists(Out() / "music/empty")) << c.name;
    RecordingSink one;
    const std::optional<Bytes> bytes = RebuildToMemory(Packed().string(), "music/a.it", 0, one);
    EXPECT_EQ(one.Topics(), c.rebuilt) << c.name;
    EXPECT_EQ(bytes.has_value(), c.rebuilt.empty()) << c.name;
    if (bytes) {
      EXPECT_EQ(*bytes, SmallModule(1)) << c.name;
    }
  }
  // Every tune of the folder named is the whole folder: its other files
  // come back, and a damaged row of any module refuses all of them.
  fs::remove_all(Packed());
  fs::remove_all(Out());
  PackMusic();
  UnpackSettings settings;
  settings.paths = {(Packed() / "a.zpk").string(), (Packed() / "b.zpk").string()};
  settings.outputDir = Out().string();
  RecordingSink all;
  EXPECT_EQ(Unpack(settings, all).modulesRebuilt, 2u);
  EXPECT_TRUE(all.Topics().empty());
  EXPECT_TRUE(fs::exists(Out() / "music/notes.txt"));
  fs::remove_all(Out());
  RunSql(Packed(), "UPDATE modules SET size=size+1 WHERE tune='b.zpk'");
  RecordingSink damaged;
  EXPECT_EQ(Unpack(settings, damaged).modulesRebuilt, 0u);
  EXPECT_NE(damaged.Find(Topic::FolderDamaged), nullptr);
  // So is a packed folder found below a folder PATH, whatever it lacks.
  fs::remove_all(Packed());
  fs::remove_all(Out());
  PackMusic();
  fs::remove(Packed() / "b.zpk");
  settings.paths = {dir_.string()};
  RecordingSink below;
  EXPECT_EQ(Unpack(settings, below).modulesRebuilt, 1u);
  EXPECT_EQ(below.Topics(), std::vector<Topic>{Topic::RecordedTuneMissing});
  EXPECT_TRUE(fs::exists(Out() / "music/notes.txt"));
}

TEST_F(UnpackTest, OneRecordedPathIsRebuiltIntoAFolder) {
  PackMusic();
  struct Case {
    const char* path;
    Bytes bytes;
    uint32_t mode;
    int64_t mtimeNs;
  };
  for (const Case& c : {Case{"music/deep/b.it", SmallModule(2), 0604, PackedFolder::kModuleTime},
                        Case{"music/notes.txt", test::Text("liner notes"), 0600, kNotesTime}}) {
    RecordingSink sink;
    EXPECT_TRUE(RebuildRecorded(Packed().string(), c.path, Out().string(), {}, sink)) << c.path;
    EXPECT_TRUE(sink.Topics().empty()) << c.path;
    EXPECT_EQ(test::ReadFile((Out() / c.path).string()), c.bytes) << c.path;
    const Stat stat = StatOf(Out() / c.path);
    EXPECT_EQ(stat.mode, c.mode) << c.path;
    EXPECT_EQ(stat.mtimeNs, c.mtimeNs) << c.path;
    // Again: the name is taken now, and kept unless forced.
    RecordingSink again;
    EXPECT_FALSE(RebuildRecorded(Packed().string(), c.path, Out().string(), {}, again));
    EXPECT_EQ(again.Topics(), std::vector<Topic>{Topic::OutputNameTaken}) << c.path;
    RecordingSink forced;
    EXPECT_TRUE(RebuildRecorded(Packed().string(), c.path, Out().string(), {true, 0}, forced));
  }
  RecordingSink unknown;
  EXPECT_FALSE(RebuildRecorded(Packed().string(), "music/c.it", Out().string(), {}, unknown));
  EXPECT_EQ(unknown.Topics(), std::vector<Topic>{Topic::RecordedPathUnknown});
  EXPECT_EQ(unknown.events[0].name, "music/c.it");
}

// Into the packed folder itself, a recorded path never lands on its own files.
TEST_F(UnpackTest, APathOnThePackedFolderOwnFilesIsKept) {
  PackedFolder folder(Packed(), Scratch());
  folder.AddModule("samples.zrb/a.it", SmallModule(1));
  folder.Finish();
  const Bytes library = test::ReadFile((Packed() / "samples.zrb").string());
  RecordingSink sink;
  UnpackSettings settings;
  settings.paths = {Packed().string()};
  Unpack(settings, sink);
  EXPECT_EQ(sink.Topics(), std::vector<Topic>{Topic::PackedFileKept});
  EXPECT_EQ(test::ReadFile((Packed() / "samples.zrb").string()), library);
  RecordingSink one;
  EXPECT_FALSE(RebuildRecorded(Packed().string(), "samples.zrb/a.it", Packed().string(), {}, one));
  EXPECT_EQ(one.Topics(), std::vector<Topic>{Topic::PackedFileKept});
}

// Writing one file below a base: a link on the way or at the name, and a
// name taken, with and without force.
TEST_F(UnpackTest, WritingBelowABaseFollowsNoLink) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& base, const fs::path& outside)> setUp;
    bool force;
    std::optional<Topic> failure;
    bool written;  // the new bytes are at base/sub/file
  };
  const std::vector<Case> cases = {
      {"free", [](const fs::path&, const fs::path&) {}, false, {}, true},
      {"taken",
       [](const fs::path& base, const fs::path&) {
         fs::create_directories(base / "sub");
         test::WriteFile((base / "sub/file").string(), test::Text("old"));
       },
       false, Topic::OutputNameTaken, false},
      {"taken, forced",
       [](const fs::path& base, const fs::path&) {
         fs::create_directories(base / "sub");
         test::WriteFile((base / "sub/file").string(), test::Text("old"));
       },
       true,
       {},
       true},
      {"a link on the way",
       [](const fs::path& base, const fs::path& outside) {
         fs::create_directory_symlink(outside, base / "sub");
       },
       true, Topic::OutputLinkRefused, false},
      {"a link at the name",
       [](const fs::path& base, const fs::path& outside) {
         fs::create_directories(base / "sub");
         fs::create_symlink(outside / "target", base / "sub/file");
       },
       false, Topic::OutputNameTaken, false},
      {"a link at the name, forced",
       [](const fs::path& base, const fs::path& outside) {
         fs::create_directories(base / "sub");
         fs::create_symlink(outside / "target", base / "sub/file");
       },
       true,
       {},
       true},
  };
  for (const Case& c : cases) {
    const fs::path base = dir_ / "base", outside = dir_ / "outside";
    fs::remove_all(base);
    fs::remove_all(outside);
    fs::create_directories(base);
    fs::create_directories(outside);
    test::WriteFile((outside / "target").string(), test::Text("outside"));
    c.setUp(base, outside);
    RecordingSink sink;
    OutputFolders folders(sink);
    std::optional<Event> failure =
        folders.WriteFile(base, "sub/file", test::Text("new"), c.force, {0600, 1'000'000'000});
    EXPECT_EQ(failure ? std::optional(failure->topic) : std::nullopt, c.failure) << c.name;
    if (c.written) {
      EXPECT_FALSE(fs::is_symlink(base / "sub/file")) << c.name;
      EXPECT_EQ(test::ReadFile((base / "sub/file").string()), test::Text("new")) << c.name;
      EXPECT_EQ(StatOf(base / "sub/file").mode, 0600u) << c.name;
      EXPECT_EQ(StatOf(base / "sub/file").mtimeNs, 1'000'000'000) << c.name;
      EXPECT_EQ(sink.watched, std::vector<std::string>{(base / "sub").string()}) << c.name;
    }
    EXPECT_EQ(test::ReadFile((outside / "target").string()), test::Text("outside")) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1)
        << c.name;
  }
}

// The first write into a folder tells it to the sink, and removes what a
// dead run left there (told once), before anything is written into it.
TEST_F(UnpackTest, AFolderIsToldOnceAndSweptOfDeadRunsFiles) {
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const fs::path base = dir_ / "base";
  fs::create_directories(base / "sub");
  const std::string stale = ".a.it.zpk-tmp-" + std::to_string(ended) + "-1";
  test::WriteFile((base / "sub" / stale).string(), test::Text("x"));
  RecordingSink sink;
  OutputFolders folders(sink);
  for (const char* name : {"sub/a.it", "sub/b.it"})
    EXPECT_FALSE(folders.WriteFile(base, name, test::Text("new"), false));
  EXPECT_FALSE(fs::exists(base / "sub" / stale));
  EXPECT_EQ(sink.watched, std::vector<std::string>{(base / "sub").string()});
  ASSERT_EQ(sink.Topics(Severity::Note), std::vector<Topic>{Topic::StaleTemporariesRemoved});
  EXPECT_EQ(sink.events[0].path, (base / "sub").string());
  EXPECT_EQ(sink.events[0].count, 1u);
}

// The bytes a read gives, nothing when it fails, and the failures told.
struct ReadOutcome {
  std::optional<Bytes> bytes;
  std::vector<Topic> failures;
  bool operator==(const ReadOutcome&) const = default;
};
template <typename Read>
ReadOutcome OutcomeOf(Read&& read) {
  Bytes bytes;
  RecordingSink sink;
  const bool whole = read(
      [&](const std::byte* data, size_t size) {
        bytes.insert(bytes.end(), data, data + size);
        return true;
      },
      sink);
  return {whole ? std::optional<Bytes>(std::move(bytes)) : std::nullopt, sink.Topics()};
}

class RecordedReaderTest : public UnpackTest {
 protected:
  ReadOutcome ThroughReader(RecordedReader& reader, const std::string& path) const {
    return OutcomeOf([&](const auto& consume, EventSink& sink) {
      return reader.Read(path, consume, sink);
    });
  }
  ReadOutcome ThroughReadRecorded(const std::string& path) const {
    return OutcomeOf([&](const auto& consume, EventSink& sink) {
      return ReadRecorded(Packed().string(), path, 0, consume, sink);
    });
  }
};

// One reader kept open over a folder gives, read after read, what a read of
// its own gives at that moment: a damaged library entry fails its module
// alone, and a tune removed once the reader has read it fails its module.
TEST_F(RecordedReaderTest, ReadsAsReadRecordedDoes) {
  PackMusic();
  // The last byte of the library lies in the samples of b's last entry.
  {
    std::fstream library(Packed() / PackedFolder::kLibrary,
                         std::ios::in | std::ios::out | std::ios::binary);
    library.seekg(-1, std::ios::end);
    const char last = char(library.get());
    library.seekp(-1, std::ios::end);
    library.put(char(last ^ 0x5a));
  }
  RecordedReader reader(Packed().string(), 0);
  struct Case {
    const char* path;
    std::function<void()> before;  // done to the folder before the read
    std::optional<Bytes> bytes;    // none: it fails
  };
  const auto none = [] {};
  const std::vector<Case> cases = {
      {"music/a.it", none, SmallModule(1)},
      {"music/notes.txt", none, test::Text("liner notes")},
      {"music/deep/b.it", none, std::nullopt},
      {"music/none.it", none, std::nullopt},
      {"music/empty", none, std::nullopt},
      {"music/a.it", none, SmallModule(1)},
      {"music/a.it", [&] { fs::remove(Packed() / "a.zpk"); }, std::nullopt},
      {"music/notes.txt", none, test::Text("liner notes")},
  };
  for (const Case& c : cases) {
    c.before();
    const ReadOutcome kept = ThroughReader(reader, c.path);
    EXPECT_EQ(kept.bytes, c.bytes) << c.path;
    EXPECT_EQ(kept.failures.empty(), c.bytes.has_value()) << c.path;
    EXPECT_EQ(kept, ThroughReadRecorded(c.path)) << c.path;
  }
}

// A catalogue that cannot be read is told at every read, as each read of
// its own tells it; so is a run the folder does not record.
TEST_F(RecordedReaderTest, TellsAFolderItCannotReadAtEveryRead) {
  PackMusic();
  RecordedReader ofRun(Packed().string(), 99, 0);
  const ReadOutcome noRun = OutcomeOf([&](const auto& consume, EventSink& sink) {
    return ReadRecordedOfRun(Packed().string(), 99, "music/a.it", 0, consume, sink);
  });
  EXPECT_EQ(noRun.failures, std::vector<Topic>{Topic::CatalogueFailed});
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(ThroughReader(ofRun, "music/a.it"), noRun) << round;
  fs::remove(Packed() / "catalogue.sqlite");
  RecordedReader reader(Packed().string(), 0);
  const std::vector<Topic> missing = {Topic::CatalogueMissing, Topic::FolderDamaged};
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(ThroughReader(reader, "music/a.it"), (ReadOutcome{std::nullopt, missing})) << round;
}

// A catalogue that cannot be trusted whole is read by the reader, read
// after read, as each read of its own reads it: a row's damage fails the
// files that row's check covers, and no other.
TEST_F(RecordedReaderTest, ReadsADamagedCatalogueAsReadRecordedDoes) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::string> readable;
  };
  const std::vector<Case> cases = {
      {"an other file's row changed", "UPDATE others SET size=size+1",
       {"music/a.it", "music/deep/b.it"}},
      // a and b share the bucket of their rows.
      {"b's row changed", "UPDATE modules SET size=size+1 WHERE tune='b.zpk'",
       {"music/notes.txt"}},
      {"a folder's row changed", "UPDATE folders SET mode=0700",
       {"music/a.it", "music/deep/b.it", "music/notes.txt"}},
  };
  const std::vector<std::string> paths = {"music/a.it", "music/deep/b.it", "music/notes.txt",
                                          "music/none.it"};
  for (const Case& c : cases) {
    fs::remove_all(Packed());
    PackMusic();
    RunSql(Packed(), c.sql);
    RecordedReader reader(Packed().string(), 0);
    for (int round = 0; round < 2; ++round)
      for (const std::string& path : paths) {
        const ReadOutcome kept = ThroughReader(reader, path);
        EXPECT_EQ(kept.bytes.has_value(),
                  std::count(c.readable.begin(), c.readable.end(), path) == 1)
            << c.name << ": " << path;
        EXPECT_EQ(kept, ThroughReadRecorded(path)) << c.name << ": " << path;
      }
  }
}

// From its second read on, a reader keeps the rows the catalogue recorded
// then: a file packed anew since is given as it was (its tune and stored
// file stay), and a path recorded since is read as the catalogue now
// records it.  A reader of the first run reads that run's tree, as a read
// of its own does.
TEST_F(RecordedReaderTest, KeepsTheRowsOfItsSecondReadOrOfItsRun) {
  const fs::path music = dir_ / "music";
  fs::create_directories(music);
  test::WriteFile((music / "a.it").string(), SmallModule(1));
  test::WriteFile((music / "notes.txt").string(), test::Text("liner notes"));
  PackSettings settings;
  settings.outputDir = Packed().string();
  settings.threads = 1;
  settings.paths = {music.string()};
  RecordingSink packing;
  ASSERT_TRUE(Pack(settings, packing).completed);
  RecordedReader reader(Packed().string(), 0);
  for (int read = 0; read < 2; ++read)
    EXPECT_EQ(ThroughReader(reader, "music/a.it").bytes, SmallModule(1)) << read;
  test::WriteFile((music / "a.it").string(), SmallModule(2));
  test::WriteFile((music / "notes.txt").string(), test::Text("other notes"));
  test::WriteFile((music / "added.txt").string(), test::Text("added"));
  ASSERT_TRUE(Pack(settings, packing).completed);
  EXPECT_EQ(packing.Topics(Severity::Failure), std::vector<Topic>{});
  RecordedReader ofFirstRun(Packed().string(), 1, 0);
  struct Case {
    const char* path;
    Bytes kept;                     // what the reader gives
    Bytes now;                      // what a read of its own gives
    std::optional<Bytes> firstRun;  // what a reader of run 1 gives (none: it fails)
  };
  const std::vector<Case> cases = {
      {"music/a.it", SmallModule(1), SmallModule(2), SmallModule(1)},
      {"music/notes.txt", test::Text("liner notes"), test::Text("other notes"),
       test::Text("liner notes")},
      {"music/added.txt", test::Text("added"), test::Text("added"), std::nullopt},
  };
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      EXPECT_EQ(ThroughReader(reader, c.path), (ReadOutcome{c.kept, {}})) << c.path;
      EXPECT_EQ(ThroughReadRecorded(c.path), (ReadOutcome{c.now, {}})) << c.path;
      const ReadOutcome ofRun = ThroughReader(ofFirstRun, c.path);
      EXPECT_EQ(ofRun.bytes, c.firstRun) << c.path;
      EXPECT_EQ(ofRun, OutcomeOf([&](const auto& consume, EventSink& sink) {
                  return ReadRecordedOfRun(Packed().string(), 1, c.path, 0, consume, sink);
                }))
          << c.path;
    }
}

// Eight threads read every path through one reader at once, from its first
// read on (the catalogue and library opened while others wait on them).
TEST_F(RecordedReaderTest, EightThreadsReadThroughOneReader) {
  PackMusic();
  const std::vector<std::pair<std::string, std::optional<Bytes>>> files = {
      {"music/a.it", SmallModule(1)},
      {"music/deep/b.it", SmallModule(2)},
      {"music/notes.txt", test::Text("liner notes")},
      {"music/none.it", std::nullopt}};
  RecordedReader reader(Packed().string(), 0);
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < files.size(); ++i) {
          const auto& [path, bytes] = files[(i + size_t(t)) % files.size()];
          if (ThroughReader(reader, path).bytes != bytes && failures[t].empty())
            failures[t] = path + " in round " + std::to_string(round);
        }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// An other file opened through the reader gives any range of its bytes,
// from the frames that hold it, and stays readable once the reader goes;
// a damaged frame fails the reads that need it, told as Read tells it; a
// module's path, or one recorded nowhere, opens nothing.
TEST_F(RecordedReaderTest, OpensAnOtherFileToReadItByRanges) {
  Bytes film(3 * kFrameContent + 777);
  for (size_t i = 0; i < film.size(); ++i) film[i] = std::byte((i / 5 + i * i / 4096) % 61);
  PackedFolder folder(Packed(), Scratch());
  folder.AddModule("music/a.it", SmallModule(1), 0640);
  folder.AddOther("music/film.bin", film, 0644, kNotesTime);
  folder.Finish();
  std::unique_ptr<RecordedOtherFile> opened;
  RecordingSink sink;
  {
    RecordedReader reader(Packed().string(), 0);
    for (const char* path : {"music/a.it", "music/none"}) {
      RecordingSink refused;
      EXPECT_EQ(reader.OpenOther(path, refused), nullptr) << path;
      EXPECT_EQ(refused.Topics(), std::vector<Topic>{Topic::RecordedPathUnknown}) << path;
    }
    opened = reader.OpenOther("music/film.bin", sink);
    ASSERT_NE(opened, nullptr);
  }
  EXPECT_EQ(opened->size(), film.size());
  const Hash128 hash = HashBytes(film);
  EXPECT_EQ(std::memcmp(opened->hash().data(), hash.data(), hash.size()), 0);
  for (const auto& [offset, size] : std::vector<std::pair<uint64_t, size_t>>{
           {0, 100}, {kFrameContent - 3, 6}, {2 * kFrameContent, kFrameContent + 777},
           {film.size() - 1, 50}, {film.size(), 10}}) {
    Bytes out(size);
    const std::optional<size_t> got = opened->ReadAt(offset, out.data(), out.size(), sink);
    ASSERT_TRUE(got) << offset;
    const size_t expected = size_t(std::min<uint64_t>(size, film.size() - offset));
    ASSERT_EQ(*got, expected) << offset;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + ptrdiff_t(expected),
                           film.begin() + ptrdiff_t(offset)))
        << offset;
  }
  EXPECT_TRUE(sink.events.empty());
  // The last frame's middle byte flipped: a file opened now reads the
  // frames before it, not that one.
  const fs::path stored = *std::find_if(fs::directory_iterator(Packed() / kOtherFilesFolder),
                                        fs::directory_iterator(), [](const auto&) { return true; });
  {
    std::fstream file(stored, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(-200, std::ios::end);
    const char byte = char(file.get());
    file.seekp(-200, std::ios::end);
    file.put(char(byte ^ 0x10));
  }
  RecordedReader reader(Packed().string(), 0);
  std::unique_ptr<RecordedOtherFile> damaged = reader.OpenOther("music/film.bin", sink);
  ASSERT_NE(damaged, nullptr);
  Bytes out(10);
  EXPECT_EQ(damaged->ReadAt(0, out.data(), out.size(), sink), std::optional<size_t>(10));
  EXPECT_EQ(damaged->ReadAt(film.size() - 20, out.data(), out.size(), sink), std::nullopt);
  ASSERT_EQ(sink.Topics(), std::vector<Topic>{Topic::StoredFileUnreadable});
  EXPECT_EQ(sink.events[0].path, "music/film.bin");
  EXPECT_EQ(sink.events[0].cause.kind, Cause::Kind::Store);
}

}  // namespace
}  // namespace zpk::collection
