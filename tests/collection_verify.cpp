// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The verify run: the checks of a packed folder's bytes against its
// catalogue, and of its tree against the folder it was packed from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "collection_fixture.h"
#include "collection_packed_folder.h"

namespace zpk::collection {
namespace {
namespace fs = std::filesystem;

class VerifyTest : public FolderOfItsOwn {
 public:  // for the cases' changes
  fs::path Packed() const { return dir_ / "packed"; }
  fs::path Source() const { return dir_ / "src"; }
  static constexpr int64_t kNotesTime = 1'500'000'000'000'000'001;
  // The folders of src, with the mode and time each is given and recorded.
  struct SourceFolder {
    const char* relative;
    uint32_t mode;
    int64_t mtimeNs;
  };
  static constexpr SourceFolder kFolders[] = {{"", 0755, 1'300'000'000'000'000'003},
                                              {"deep", 0750, 1'300'000'000'000'000'005},
                                              {"empty", 0700, 1'300'000'000'000'000'007}};

  // The tree src packed into packed, as pack records it: two modules, an
  // other file and an empty folder below the root "src", and every folder
  // with its mode and time (without: as an older zpk recorded them, the
  // empty ones alone and neither).
  void PackSource(const std::function<void(std::vector<ModuleRow>&)>& rows = {},
                  bool folderAttributes = true) {
    fs::create_directories(Source() / "deep");
    fs::create_directories(Source() / "empty");
    for (const SourceFolder& made : kFolders)
      fs::permissions(Source() / made.relative, fs::perms(made.mode));
    Place("a.it", SmallModule(1), 0640, PackedFolder::kModuleTime);
    Place("deep/b.it", SmallModule(2), 0604, PackedFolder::kModuleTime);
    Place("notes.txt", test::Text("liner notes"), 0600, kNotesTime);
    KeepFolderTimes();
    PackedFolder folder(Packed(), dir_ / "scratch");
    folder.AddModule("src/a.it", SmallModule(1), 0640);
    folder.AddModule("src/deep/b.it", SmallModule(2), 0604);
    folder.AddOther("src/notes.txt", test::Text("liner notes"), 0600, kNotesTime);
    for (const SourceFolder& made : kFolders) {
      const std::string path = *made.relative ? std::string("src/") + made.relative : "src";
      if (folderAttributes)
        folder.AddFolder({path, made.mode, made.mtimeNs});
      else if (path == "src/empty")
        folder.AddFolder({path, std::nullopt, std::nullopt});
    }
    folder.Finish(rows);
  }
  // Gives src's folders their recorded times again (a change inside a
  // folder gives it a new time), keeping their modes.
  void KeepFolderTimes() {
    for (const SourceFolder& made : kFolders) {
      const fs::path folder = Source() / made.relative;
      std::error_code error;
      const fs::file_status status = fs::status(folder, error);
      if (!error && fs::is_directory(status))
        SetModeAndTime(folder, uint32_t(status.permissions()), made.mtimeNs);
    }
  }
  void Place(const std::string& relative, const Bytes& bytes, uint32_t mode, int64_t mtimeNs) {
    const fs::path path = Source() / relative;
    test::WriteFile(path.string(), bytes);
    SetModeAndTime(path, mode, mtimeNs);
  }
  static void SetModeAndTime(const fs::path& path, uint32_t mode, int64_t mtimeNs) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const timespec times[2] = {{0, UTIME_OMIT},
                               {time_t(mtimeNs / 1'000'000'000), long(mtimeNs % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  VerifyResult Run(EventSink& sink, bool against) {
    VerifySettings settings;
    settings.dir = Packed().string();
    if (against) settings.against = Source().string();
    return Verify(settings, sink);
  }
};

TEST_F(VerifyTest, AnIntactFolderIsTheTreeItWasPackedFrom) {
  PackSource();
  for (bool against : {false, true}) {
    RecordingSink sink;
    const VerifyResult result = Run(sink, against);
    EXPECT_TRUE(result.ran);
    EXPECT_TRUE(sink.Topics().empty()) << int(sink.Topics().front());
    EXPECT_EQ(result.failures, 0u);
    EXPECT_EQ(result.tunesDecoded, 2u);
    EXPECT_EQ(result.sameAsOriginals, against ? 2u : 0u);
    EXPECT_EQ(result.rebuiltBytes, SmallModule(1).size() + SmallModule(2).size());
  }
}

// Each way the folder compared with differs from what the catalogue
// records, and the one failure it gives.
TEST_F(VerifyTest, EachDifferenceFromTheSourceIsTold) {
  struct Case {
    const char* name;
    std::function<void(VerifyTest&)> change;
    Topic failure;
    std::string path;  // below the test's folder
    uint64_t first = 0;
    // The folders' times put back after the change, which then differs by
    // itself alone.
    bool timesKept = true;
  };
  const std::vector<Case> cases = {
      {"module differs",
       [](VerifyTest& t) { t.Place("a.it", SmallModule(9), 0640, PackedFolder::kModuleTime); },
       Topic::DiffersFromOriginal, "packed/a.zpk"},
      {"module missing", [](VerifyTest& t) { fs::remove(t.Source() / "a.it"); },
       Topic::RecordedOriginalMissing, "packed/a.zpk"},
      {"module time",
       [](VerifyTest& t) {
         SetModeAndTime(t.Source() / "a.it", 0640, PackedFolder::kModuleTime + 1);
       },
       Topic::AttributeDiffers, "src/a.it", 0},
      {"module mode",
       [](VerifyTest& t) {
         SetModeAndTime(t.Source() / "deep/b.it", 0644, PackedFolder::kModuleTime);
       },
       Topic::AttributeDiffers, "src/deep/b.it", 1},
      {"other differs",
       [](VerifyTest& t) { t.Place("notes.txt", test::Text("liner notez"), 0600, kNotesTime); },
       Topic::OtherDiffers, "src/notes.txt"},
      {"other missing", [](VerifyTest& t) { fs::remove(t.Source() / "notes.txt"); },
       Topic::RecordedNotInSource, "src/notes.txt"},
      {"file not recorded",
       [](VerifyTest& t) { t.Place("extra.txt", test::Text("new"), 0600, kNotesTime); },
       Topic::NotRecordedInFolder, "src/extra.txt"},
      {"empty folder not recorded",
       [](VerifyTest& t) { fs::create_directories(t.Source() / "new"); },
       Topic::EmptyFolderNotRecorded, "src/new"},
      {"module not packed",
       [](VerifyTest& t) { t.Place("c.it", SmallModule(3), 0640, PackedFolder::kModuleTime); },
       Topic::OriginalWithoutTune, "src/c.it"},
      {"folder time",
       [](VerifyTest& t) { SetModeAndTime(t.Source() / "deep", 0750, kFolders[1].mtimeNs + 1); },
       Topic::AttributeDiffers, "src/deep", 0, false},
      {"time of the folder a file went from",
       [](VerifyTest& t) {
         t.Place("deep/gone", {}, 0600, kNotesTime);
         fs::remove(t.Source() / "deep/gone");
       },
       Topic::AttributeDiffers, "src/deep", 0, false},
      {"folder mode", [](VerifyTest& t) { fs::permissions(t.Source(), fs::perms(0711)); },
       Topic::AttributeDiffers, "src", 1},
      {"folder missing", [](VerifyTest& t) { fs::remove(t.Source() / "empty"); },
       Topic::RecordedNotInSource, "src/empty"},
  };
  for (const Case& c : cases) {
    fs::remove_all(Source());
    fs::remove_all(Packed());
    PackSource();
    c.change(*this);
    if (c.timesKept) KeepFolderTimes();
    RecordingSink sink;
    const VerifyResult result = Run(sink, true);
    ASSERT_EQ(sink.Topics(), std::vector<Topic>{c.failure}) << c.name;
    const Event& event = *sink.Find(c.failure);
    // Recorded paths are told as recorded, the rest as found.
    const std::string expected =
        c.failure == Topic::RecordedNotInSource ? c.path : (dir_ / c.path).string();
    EXPECT_EQ(event.path, expected) << c.name;
    EXPECT_EQ(event.first, c.first) << c.name;
    EXPECT_EQ(result.failures, 1u) << c.name;
  }
}

// A folder of the source that is not recorded is told with its path, as
// is each file in it; a catalogue of an older zpk, which records its empty
// folders alone, has only those compared.
TEST_F(VerifyTest, AFolderNotRecordedIsTold) {
  for (const bool folderAttributes : {true, false}) {
    SCOPED_TRACE(folderAttributes);
    fs::remove_all(Source());
    fs::remove_all(Packed());
    PackSource({}, folderAttributes);
    fs::create_directories(Source() / "more");
    Place("more/x.txt", test::Text("new"), 0600, kNotesTime);
    KeepFolderTimes();
    RecordingSink sink;
    Run(sink, true);
    std::vector<Topic> expected = {Topic::NotRecordedInFolder};
    if (folderAttributes) expected.push_back(Topic::FolderNotRecorded);
    ASSERT_EQ(sink.Topics(), expected);
    EXPECT_EQ(sink.Find(Topic::NotRecordedInFolder)->path, (Source() / "more/x.txt").string());
    if (folderAttributes) {
      const Event& folder = *sink.Find(Topic::FolderNotRecorded);
      EXPECT_EQ(folder.path, (Source() / "more").string());
      EXPECT_EQ(folder.name, Packed().string());
    }
  }
}

TEST_F(VerifyTest, ATuneNotAsRecordedIsTold) {
  PackSource([](std::vector<ModuleRow>& rows) { rows[1].hash[3] ^= std::byte{0x40}; });
  RecordingSink sink;
  const VerifyResult result = Run(sink, false);
  EXPECT_EQ(sink.Topics(), std::vector<Topic>{Topic::ModuleNotAsRecorded});
  EXPECT_EQ(sink.events[0].path, (Packed() / "b.zpk").string());
  EXPECT_EQ(result.tunesDecoded, 1u);
}

TEST_F(VerifyTest, ATuneWhoseBytesChangedIsToldThoughItRebuilds) {
  PackSource([](std::vector<ModuleRow>& rows) { (*rows[0].tuneHash)[0] ^= std::byte{1}; });
  RecordingSink sink;
  const VerifyResult result = Run(sink, false);
  EXPECT_EQ(sink.Topics(), std::vector<Topic>{Topic::TuneBytesDiffer});
  EXPECT_EQ(result.tunesDecoded, 2u);
}

TEST_F(VerifyTest, ADamagedEntryIsToldWithTheTunesThatUseIt) {
  PackSource();
  // The entry of b.it's second sample, whose bytes only it has.
  const Bytes module = SmallModule(2);
  const Bytes sample = test::Pattern(300, 9);
  const std::string libraryPath = (Packed() / PackedFolder::kLibrary).string();
  Bytes library = test::ReadFile(libraryPath);
  auto at = std::search(library.begin(), library.end(), sample.begin() + 100, sample.begin() + 140);
  ASSERT_NE(at, library.end()) << "an uncompressed library holds the sample's bytes";
  *at ^= std::byte{0x55};
  test::WriteFile(libraryPath, library);
  RecordingSink sink;
  Run(sink, false);
  const Event* damaged = sink.Find(Topic::EntryDamaged);
  ASSERT_NE(damaged, nullptr);
  EXPECT_EQ(damaged->path, libraryPath);
  EXPECT_EQ(damaged->count, 1u);
  EXPECT_EQ(damaged->name, "b.zpk");
  // The tune that uses it rebuilds to other bytes than packed (told first:
  // the entries are checked after the tunes); a.zpk is intact.
  EXPECT_EQ(sink.Topics(), (std::vector<Topic>{Topic::ModuleNotAsRecorded, Topic::EntryDamaged}));
  EXPECT_EQ(sink.events[0].path, (Packed() / "b.zpk").string());
}

// The bytes this process has read from files so far (Linux's rchar), when
// the system tells.
std::optional<uint64_t> BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string field;
  uint64_t value = 0;
  while (io >> field >> value)
    if (field == "rchar:") return value;
  return std::nullopt;
}

TEST_F(VerifyTest, EntriesOfModulesRebuiltAsRecordedAreReadOnce) {
  // Samples of half a MiB (of a pattern compressed to a few percent), so
  // that the library outweighs all else read.
  const auto big = [](uint8_t seed) {
    test::ItModule module;
    module.samples.push_back({512 << 10, 1, test::Pattern(512 << 10, seed), std::nullopt});
    return test::MakeIt(module);
  };
  if (!BytesReadSoFar()) GTEST_SKIP() << "no /proc/self/io";
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    fs::remove_all(Packed());
    PackedFolder folder(Packed(), dir_ / "scratch");
    folder.AddModule("src/a.it", big(1), 0644);
    folder.AddModule("src/b.it", big(2), 0644);
    folder.Finish({}, compressed);
    const uint64_t library = fs::file_size(Packed() / PackedFolder::kLibrary);
    ASSERT_GT(library, 256u << 10);
    const uint64_t before = *BytesReadSoFar();
    RecordingSink sink;
    const VerifyResult result = Run(sink, false);
    const uint64_t read = *BytesReadSoFar() - before;
    EXPECT_TRUE(sink.Topics().empty());
    EXPECT_EQ(result.tunesDecoded, 2u);
    // Once for the rebuilds, and not again for the entries' hashes.
    EXPECT_LT(read, library + library / 2) << "library of " << library << " bytes";
  }
}

// Tells a run's events to a RecordingSink, and once every tune is rebuilt
// (before the entries the catalogue records are checked) calls between.
class SinkWithBetween final : public EventSink {
 public:
  explicit SinkWithBetween(std::function<void()> between) : between_(std::move(between)) {}
  void Report(const Event& event) override { told.Report(event); }
  void EndProgress() override { between_(); }
  RecordingSink told;

 private:
  std::function<void()> between_;
};

// A pack that grows the folder while verify runs, after verify has read
// the library to rebuild the tunes and before it reads the entries the
// catalogue records: those name the pack's new entries, which the library
// as verify read it does not count.  They are the library's now, whether
// the pack grew the file in place or wrote it anew, and nothing is told.
TEST_F(VerifyTest, AFolderGrownWhileItIsVerifiedHasEveryEntryItRecords) {
  struct Case {
    const char* name;
    bool plainGrow;  // the pack asks for plain entries: the library is written anew
  };
  for (const Case c : {Case{"grown in place", false}, Case{"written anew", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Packed());
    fs::remove_all(Source());
    fs::create_directories(Source());
    test::WriteFile((Source() / "a.it").string(), SmallModule(1));
    PackSettings settings;
    settings.outputDir = Packed().string();
    settings.threads = 1;
    settings.paths = {Source().string()};
    RecordingSink first;
    ASSERT_TRUE(Pack(settings, first).completed);
    const fs::path library = Packed() / PackedFolder::kLibrary;
    struct stat before {};
    ASSERT_EQ(::stat(library.c_str(), &before), 0);

    PackResult grown;
    SinkWithBetween sink([&] {
      test::WriteFile((Source() / "b.it").string(), SmallModule(2));
      settings.plain = c.plainGrow;
      RecordingSink second;
      grown = Pack(settings, second);
    });
    const VerifyResult result = Run(sink, false);
    ASSERT_TRUE(grown.completed);
    ASSERT_LT(grown.entriesBefore, grown.entriesAfter);
    struct stat after {};
    ASSERT_EQ(::stat(library.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, !c.plainGrow);
    EXPECT_EQ(sink.told.Topics(), std::vector<Topic>{});
    EXPECT_EQ(result.tunesDecoded, 1u) << "the tune found before the pack";
  }
}

// Entries recorded that the library does not count are told, however late
// the library is read: its header's count lowered by one.
TEST_F(VerifyTest, AnEntryRecordedThatTheLibraryDoesNotCountIsTold) {
  PackSource();
  const std::string libraryPath = (Packed() / PackedFolder::kLibrary).string();
  Bytes library = test::ReadFile(libraryPath);
  const uint32_t count = ByteReader(ByteView(library).subspan(kLibraryCountOffset, 4)).U32();
  ASSERT_GT(count, 0u);
  Bytes lowered;
  ByteWriter(lowered).U32(count - 1);
  std::copy(lowered.begin(), lowered.end(), library.begin() + kLibraryCountOffset);
  test::WriteFile(libraryPath, library);
  RecordingSink sink;
  Run(sink, false);
  const Event* damaged = sink.Find(Topic::EntryDamaged);
  ASSERT_NE(damaged, nullptr);
  EXPECT_EQ(damaged->first, count - 1);
  EXPECT_EQ(damaged->name, "b.zpk");
}

TEST_F(VerifyTest, ADamagedStoredFileIsTold) {
  PackSource();
  const fs::path store = Packed() / kOtherFilesFolder;
  ASSERT_TRUE(fs::is_directory(store));
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(store))
    if (entry.is_regular_file()) {
      Bytes bytes = test::ReadFile(entry.path().string());
      bytes.back() ^= std::byte{1};
      test::WriteFile(entry.path().string(), bytes);
    }
  RecordingSink sink;
  Run(sink, false);
  ASSERT_EQ(sink.Topics(), std::vector<Topic>{Topic::StoredFileUnreadable});
  EXPECT_EQ(sink.events[0].path, "src/notes.txt");
  EXPECT_EQ(sink.events[0].cause.kind, Cause::Kind::Store);
}

TEST_F(VerifyTest, AFolderThatIsNotOneIsNotVerified) {
  RecordingSink sink;
  VerifySettings settings;
  settings.dir = (dir_ / "none").string();
  const VerifyResult result = Verify(settings, sink);
  EXPECT_FALSE(result.ran);
  EXPECT_EQ(sink.Topics(), std::vector<Topic>{Topic::VerifyFolderUnreadable});
  EXPECT_EQ(sink.events[0].cause.systemError, ENOENT);
}

}  // namespace
}  // namespace zpk::collection
