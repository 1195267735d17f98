// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The folder logic of a pack run: what it plans for each module, which files
// and PATHs it refuses or leaves out, what it records of the other files and
// folders, and the run's outcome, each seen through the events it tells.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "collection/folder_lock.h"
#include "collection/folder_reader.h"
#include "collection/rebuild.h"
#include "collection/pack_plan.h"
#include "collection/pack_record.h"
#include "collection_fixture.h"
#include "collection_sink.h"
#include "fixtures.h"
#include "library/mapped_library.h"
#include "zpk/collection.h"

namespace zpk::collection {
namespace {

namespace fs = std::filesystem;
using test::Text;
using test::WriteFile;

// The file at path as a walk finds it, recorded as relative.
FoundFile Found(const fs::path& path, const std::string& relative) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  FoundFile file;
  file.path = path;
  file.relative = relative;
  if (std::optional<FileStamp> stamp = StampOf(path.string())) {
    file.size = stamp->size;
    file.mtimeNs = stamp->mtimeNs;
  }
  file.mode = status.st_mode & 07777;
  return file;
}

// What the catalogue records of a module and its tune.
ModuleRow Recorded(std::optional<std::string> path, const std::string& tune, FileStamp stamp,
                   Hash128 hash, std::optional<uint32_t> mode) {
  ModuleRow row;
  row.tune = tune;
  row.path = std::move(path);
  row.stamp = stamp;
  row.hash = hash;
  row.library = "samples.zrb";
  row.type = "IT";
  row.mode = mode;
  return row;
}

// One module, music/song.it, planned against what the catalogue records.
struct PlanCase {
  const char* name;
  enum Row { None, SameStamp, OtherTime, OtherBytes, Pathless, OtherPathSameTune } row;
  bool tuneThere;  // a file song.zpk in the packed folder
  bool force;
  bool unreadable;  // the module is gone when it is read
  ModuleAction action;
  std::string tune;
  bool updates, replaces, rowToRecord;
  Topic told;  // the one event, Topic{} for none
};

void PrintTo(const PlanCase& plan, std::ostream* out) { *out << plan.name; }

class PlanTest : public FolderOfItsOwn, public testing::WithParamInterface<PlanCase> {};

TEST_P(PlanTest, DecidesWhatBecomesOfTheModule) {
  const PlanCase& c = GetParam();
  const fs::path packed = dir_ / "packed", music = dir_ / "music";
  fs::create_directories(packed);
  fs::create_directories(music);
  const Bytes bytes = Text("the module's bytes");
  WriteFile((music / "song.it").string(), bytes);
  const FoundFile module = Found(music / "song.it", "music/song.it");
  if (c.tuneThere) WriteFile((packed / "song.zpk").string(), Text("no tune a rebuild reads"));
  if (c.unreadable) fs::remove(music / "song.it");

  const FileStamp stamp{module.size, module.mtimeNs};
  const Hash128 hash = HashBytes(bytes);
  std::vector<ModuleRow> recorded;
  switch (c.row) {
    case PlanCase::None:
      break;
    case PlanCase::SameStamp:
      recorded.push_back(
          Recorded("music/song.it", "song.zpk", stamp, HashBytes(Text("x")), module.mode));
      break;
    case PlanCase::OtherTime:
      recorded.push_back(Recorded("music/song.it", "song.zpk", {stamp.size, stamp.mtimeNs - 5},
                                  hash, module.mode));
      break;
    case PlanCase::OtherBytes:
      recorded.push_back(Recorded("music/song.it", "song.zpk", {stamp.size, stamp.mtimeNs - 5},
                                  HashBytes(Text("other bytes")), module.mode));
      break;
    case PlanCase::Pathless:
      recorded.push_back(Recorded(std::nullopt, "old.zpk", {1, 1}, hash, std::nullopt));
      break;
    case PlanCase::OtherPathSameTune:
      recorded.push_back(Recorded("other/song.it", "SONG.zpk", stamp, hash, module.mode));
      break;
  }

  RecordingSink sink;
  LibraryCache libraries(0);
  const std::vector<ModulePlan> plans =
      PlanModules({module}, recorded, packed.string(), c.force, libraries, sink);
  ASSERT_EQ(plans.size(), 1u);
  const ModulePlan& plan = plans[0];
  EXPECT_EQ(plan.action, c.action);
  EXPECT_EQ(plan.tune, c.tune);
  EXPECT_EQ(plan.updates, c.updates);
  EXPECT_EQ(plan.replaces, c.replaces);
  ASSERT_EQ(plan.row.has_value(), c.rowToRecord);
  if (plan.row) {
    // The row to record is the module as it is now, under its path.
    EXPECT_EQ(plan.row->path, "music/song.it");
    EXPECT_EQ(plan.row->stamp, stamp);
    EXPECT_EQ(plan.row->hash, hash);
  }
  if (c.told == Topic{}) {
    EXPECT_TRUE(sink.events.empty()) << int(sink.events[0].topic);
  } else {
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].topic, c.told);
    EXPECT_EQ(sink.events[0].path, module.path.string());
    if (c.told == Topic::NameTaken) {
      EXPECT_EQ(sink.events[0].name, c.tune);
    }
  }
}

using A = ModuleAction;
// A table, a case a line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Modules, PlanTest,
    testing::Values(
        PlanCase{"new", PlanCase::None, false, false, false, A::Pack, "song.zpk", false, false, false, {}},
        PlanCase{"unchanged", PlanCase::SameStamp, true, false, false, A::Unchanged, "song.zpk", false, false, false, {}},
        PlanCase{"touched_same_bytes", PlanCase::OtherTime, true, false, false, A::Unchanged, "song.zpk", false, false, true, {}},
        // Other bytes are a new version, in a tune of its own.
        PlanCase{"changed", PlanCase::OtherBytes, true, false, false, A::Pack, "song-2.zpk", true, false, false, {}},
        PlanCase{"tune_gone", PlanCase::SameStamp, false, false, false, A::Pack, "song.zpk", true, true, false, {}},
        PlanCase{"forced", PlanCase::SameStamp, true, true, false, A::Pack, "song.zpk", true, true, false, {}},
        PlanCase{"adopted", PlanCase::Pathless, false, false, false, A::Adopt, "old.zpk", false, false, true, {}},
        PlanCase{"adopted_forced", PlanCase::Pathless, false, true, false, A::Pack, "old.zpk", true, true, false, {}},
        PlanCase{"name_taken", PlanCase::OtherPathSameTune, false, false, false, A::Pack, "song-2.zpk", false, false, false, Topic::NameTaken},
        PlanCase{"unknown_tune_replaced", PlanCase::None, true, false, false, A::Pack, "song.zpk", false, true, false, {}},
        PlanCase{"changed_unreadable", PlanCase::OtherTime, true, false, true, A::Pack, "", false, false, false, Topic::ModuleUnreadable},
        PlanCase{"new_unreadable", PlanCase::Pathless, false, false, true, A::Pack, "", false, false, false, Topic::ModuleUnreadable}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });
// clang-format on

// Several modules planned against recorded rows in another order than the
// walk's (a catalogue's byte order puts "a-b" before "a/"), or with two rows
// of one path: each unchanged module keeps the tune of its row, the last of
// a path's rows.
struct LookupCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> rows;  // path, tune
  std::vector<std::string> tunes;                         // planned, in module order
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class LookupTest : public FolderOfItsOwn, public testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTest, EachModuleFindsItsRecordedRow) {
  const LookupCase& c = GetParam();
  const fs::path packed = dir_ / "packed";
  fs::create_directories(packed);
  // In walk order, as BelowInPathOrder sorts them.
  std::vector<FoundFile> modules;
  for (const char* relative : {"m/a/x.it", "m/a-b/y.it", "m/c.it"}) {
    fs::create_directories((dir_ / relative).parent_path());
    WriteFile((dir_ / relative).string(), Text(relative));
    modules.push_back(Found(dir_ / relative, relative));
  }
  std::vector<ModuleRow> recorded;
  for (const auto& row : c.rows) {
    const auto& [path, tune] = row;
    const std::string& wanted = path;
    const FoundFile& module =
        *std::find_if(modules.begin(), modules.end(),
                      [&](const FoundFile& each) { return each.relative == wanted; });
    recorded.push_back(Recorded(path, tune, {module.size, module.mtimeNs},
                                HashBytes(Text(path)), module.mode));
    WriteFile((packed / tune).string(), Text("a tune"));
  }

  RecordingSink sink;
  LibraryCache libraries(0);
  const std::vector<ModulePlan> plans =
      PlanModules(modules, recorded, packed.string(), false, libraries, sink);
  ASSERT_EQ(plans.size(), c.tunes.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    EXPECT_EQ(plans[i].action, ModuleAction::Unchanged) << modules[i].relative;
    EXPECT_EQ(plans[i].tune, c.tunes[i]) << modules[i].relative;
  }
  EXPECT_TRUE(sink.events.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Orders, LookupTest,
    testing::Values(
        LookupCase{"catalogue_order", {{"m/a-b/y.it", "y.zpk"}, {"m/a/x.it", "x.zpk"}, {"m/c.it", "c.zpk"}}, {"x.zpk", "y.zpk", "c.zpk"}},
        LookupCase{"walk_order", {{"m/a/x.it", "x.zpk"}, {"m/a-b/y.it", "y.zpk"}, {"m/c.it", "c.zpk"}}, {"x.zpk", "y.zpk", "c.zpk"}},
        LookupCase{"reversed", {{"m/c.it", "c.zpk"}, {"m/a/x.it", "x.zpk"}, {"m/a-b/y.it", "y.zpk"}}, {"x.zpk", "y.zpk", "c.zpk"}},
        LookupCase{"path_twice", {{"m/a/x.it", "x.zpk"}, {"m/a/x.it", "x2.zpk"}, {"m/a-b/y.it", "y.zpk"}, {"m/c.it", "c.zpk"}}, {"x2.zpk", "y.zpk", "c.zpk"}}),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });
// clang-format on

// New modules of one size are hashed to find those of the same bytes, on
// as many threads as the run has: each is planned as with one, and one that
// cannot be read is told once, in its place.
class SameSizeTest : public FolderOfItsOwn, public testing::WithParamInterface<unsigned> {};

TEST_P(SameSizeTest, ModulesOfOneSizeArePlannedByTheirBytes) {
  const fs::path packed = dir_ / "packed";
  fs::create_directories(packed);
  struct Module {
    const char* relative;
    const char* text;  // all but the last of one size
  };
  const std::vector<Module> files = {{"m/a.it", "bytes one"}, {"m/b.it", "bytes one"},
                                     {"m/c.it", "bytes two"}, {"m/d.it", "bytes 333"},
                                     {"m/e.it", "bytes of their own"}};
  std::vector<FoundFile> modules;
  for (const Module& file : files) {
    fs::create_directories((dir_ / file.relative).parent_path());
    WriteFile((dir_ / file.relative).string(), Text(file.text));
    modules.push_back(Found(dir_ / file.relative, file.relative));
  }
  fs::remove(dir_ / "m/d.it");  // gone when it is read

  RecordingSink sink;
  LibraryCache libraries(0);
  const std::vector<ModulePlan> plans =
      PlanModules(modules, {}, packed.string(), false, libraries, sink, nullptr, {}, {}, GetParam());
  ASSERT_EQ(plans.size(), modules.size());
  const std::vector<std::pair<ModuleAction, std::string>> planned = {
      {A::Pack, "a.zpk"}, {A::Share, "a.zpk"}, {A::Pack, "c.zpk"}, {A::Pack, ""}, {A::Pack, "e.zpk"}};
  for (size_t i = 0; i < plans.size(); ++i) {
    EXPECT_EQ(plans[i].action, planned[i].first) << modules[i].relative;
    EXPECT_EQ(plans[i].tune, planned[i].second) << modules[i].relative;
  }
  EXPECT_TRUE(plans[1].sharesPacked);
  ASSERT_TRUE(plans[1].row.has_value());
  EXPECT_EQ(plans[1].row->path, "m/b.it");
  EXPECT_EQ(plans[1].row->hash, HashBytes(Text("bytes one")));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].topic, Topic::ModuleUnreadable);
  EXPECT_EQ(sink.events[0].path, (dir_ / "m/d.it").string());
}

INSTANTIATE_TEST_SUITE_P(Threads, SameSizeTest, testing::Values(1u, 4u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return "threads_" + std::to_string(info.param);
                         });

using RefusalTest = FolderOfItsOwn;

// Two file PATHs of one name would be recorded under one path: the second
// is refused, the first kept.
TEST_F(RefusalTest, ASecondFileOfTheSameRelativePathIsLeftOut) {
  std::vector<FoundFile> files = {Found(dir_ / "a/x.txt", "x.txt"),
                                  Found(dir_ / "b/x.txt", "x.txt"),
                                  Found(dir_ / "b/y.txt", "y.txt")};
  RecordingSink sink;
  RefuseSameRelative(files, sink);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, dir_ / "a/x.txt");
  EXPECT_EQ(files[1].relative, "y.txt");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].topic, Topic::SameRelativePath);
  EXPECT_EQ(sink.events[0].severity, Severity::Failure);
  EXPECT_EQ(sink.events[0].path, (dir_ / "b/x.txt").string());
  EXPECT_EQ(sink.events[0].name, "x.txt");
}

// PATHs and the output folder: which files are left out, and what is told.
struct InsideCase {
  const char* name;
  std::vector<std::string> paths;  // below the test's folder
  std::string output;
  size_t modulesLeft, othersLeft;
  std::vector<Severity> insideTold;  // InsideOutputFolder, one per PATH inside
  uint64_t filesInsideTold;          // FilesInsideOutputFolder's count, 0 for none
};

void PrintTo(const InsideCase& c, std::ostream* out) { *out << c.name; }

class InsideTest : public FolderOfItsOwn, public testing::WithParamInterface<InsideCase> {};

TEST_P(InsideTest, FilesInTheOutputFolderAreNotPacked) {
  const InsideCase& c = GetParam();
  // music/a.it, music/notes.txt, and a packed folder music/packed with a tune.
  fs::create_directories(dir_ / "music/packed/sub");
  WriteFile((dir_ / "music/a.it").string(), Text("a"));
  WriteFile((dir_ / "music/notes.txt").string(), Text("notes"));
  WriteFile((dir_ / "music/packed/a.zpk").string(), Text("tune"));
  WriteFile((dir_ / "music/packed/sub/b.it").string(), Text("b"));
  std::vector<std::string> paths;
  for (const std::string& path : c.paths) paths.push_back((dir_ / path).string());
  const std::string output = (dir_ / c.output).string();

  RecordingSink sink;
  const Inputs inputs = CollectInputs(paths, output, {}, sink);
  EXPECT_EQ(inputs.modules.size(), c.modulesLeft);
  EXPECT_EQ(inputs.others.size(), c.othersLeft);
  const std::vector<Event> inside = sink.Of(Topic::InsideOutputFolder);
  ASSERT_EQ(inside.size(), c.insideTold.size());
  for (size_t i = 0; i < inside.size(); ++i) {
    EXPECT_EQ(inside[i].severity, c.insideTold[i]);
    EXPECT_EQ(inside[i].name, output);
  }
  const std::vector<Event> files = sink.Of(Topic::FilesInsideOutputFolder);
  ASSERT_EQ(files.size(), c.filesInsideTold ? 1u : 0u);
  if (!files.empty()) {
    EXPECT_EQ(files[0].count, c.filesInsideTold);
  }
  // Nothing of the output folder is kept to record.
  for (const std::vector<FoundFile>* found : {&inputs.modules, &inputs.others, &inputs.folders})
    for (const FoundFile& file : *found) EXPECT_EQ(file.relative.find("packed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InsideTest,
    testing::Values(
        InsideCase{"output_apart", {"music/a.it", "music/notes.txt"}, "out", 1, 1, {}, 0},
        InsideCase{"output_under_the_path", {"music"}, "music/packed", 1, 1, {}, 2},
        InsideCase{"every_path_inside",
                   {"music/packed/sub"},
                   "music/packed",
                   0,
                   0,
                   {Severity::Failure},
                   0},
        InsideCase{"one_path_inside",
                   {"music/packed/sub/b.it", "music/a.it"},
                   "music/packed",
                   1,
                   0,
                   {Severity::Note},
                   0}),
    [](const testing::TestParamInfo<InsideCase>& info) { return std::string(info.param.name); });

using RecordTest = FolderOfItsOwn;

// An other file recorded as it is stays unchanged without being read; one
// whose time changed but not its bytes is unchanged once stored; a new one
// is stored; one that cannot be read is told and not recorded.
TEST_F(RecordTest, OtherFilesAreStoredOrUnchanged) {
  for (const unsigned threads : {1u, 4u}) {
  SCOPED_TRACE(threads);
  const fs::path packed = dir_ / "packed", music = dir_ / "music";
  fs::remove_all(packed);
  fs::remove_all(music);
  fs::create_directories(packed);
  fs::create_directories(music);
  WriteFile((music / "same.txt").string(), Text("same"));
  WriteFile((music / "touched.txt").string(), Text("touched"));
  WriteFile((music / "new.txt").string(), Text("new"));
  std::vector<FoundFile> others = {Found(music / "same.txt", "music/same.txt"),
                                   Found(music / "touched.txt", "music/touched.txt"),
                                   Found(music / "new.txt", "music/new.txt"),
                                   Found(music / "gone.txt", "music/gone.txt")};
  Known known;
  OtherRow same;
  same.path = "music/same.txt";
  same.stamp = {others[0].size, others[0].mtimeNs};
  same.mode = others[0].mode;
  known.others.push_back(same);
  OtherRow touched;
  touched.path = "music/touched.txt";
  touched.stamp = {others[1].size, others[1].mtimeNs - 7};
  touched.hash = HashBytes(Text("touched"));
  touched.mode = others[1].mode;
  known.others.push_back(touched);

  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(packed.string(), true, error);
  ASSERT_TRUE(catalogue) << error.message;
  RecordingSink sink;
  const OthersDone done = RecordOthers(*catalogue, others, known, packed.string(), threads, sink);
  EXPECT_TRUE(done.recorded);
  EXPECT_EQ(done.stored, std::vector<std::string>{"music/new.txt"});
  EXPECT_EQ(done.unchanged, (std::vector<std::string>{"music/same.txt", "music/touched.txt"}));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].topic, Topic::OtherNotStored);
  EXPECT_EQ(sink.events[0].path, (music / "gone.txt").string());
  EXPECT_EQ(sink.events[0].cause.kind, Cause::Kind::Store);
  std::optional<std::vector<OtherRow>> rows = catalogue->Others();
  ASSERT_TRUE(rows);
  std::vector<std::string> paths;
  for (const OtherRow& row : *rows) paths.push_back(row.path);
  // The unchanged row is not put again; the stored ones are.
  EXPECT_EQ(paths, (std::vector<std::string>{"music/new.txt", "music/touched.txt"}));
  }
}

// Files of one content stored at once by several workers share one stored
// file, which ends no more readable than the least readable of them.
TEST_F(RecordTest, AContentStoredForSeveralFilesAtOnceTakesTheModeTheyAllAllow) {
  const fs::path packed = dir_ / "packed", music = dir_ / "music";
  fs::create_directories(packed);
  fs::create_directories(music);
  const Bytes content = Text(std::string(200000, 'z'));
  std::vector<FoundFile> others;
  for (int i = 0; i < 24; ++i) {
    const fs::path path = music / ("copy-" + std::to_string(i) + ".txt");
    WriteFile(path.string(), content);
    // One file in the middle allows less than the others, one at the end
    // less again.
    fs::permissions(path, fs::perms(i == 11 ? 0640 : i == 23 ? 0604 : 0644));
    others.push_back(Found(path, "music/" + path.filename().string()));
  }
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(packed.string(), true, error);
  ASSERT_TRUE(catalogue) << error.message;
  RecordingSink sink;
  const OthersDone done = RecordOthers(*catalogue, others, Known{}, packed.string(), 4, sink);
  EXPECT_TRUE(done.recorded);
  EXPECT_EQ(done.stored.size(), others.size());
  EXPECT_TRUE(sink.events.empty());
  std::vector<fs::path> stored(fs::directory_iterator(packed / kOtherFilesFolder), {});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(uint32_t(fs::status(stored[0]).permissions()), 0600u);
}

// A folder is recorded when nothing was found below it (an empty one), or
// something below it is recorded, a folder holding only such folders too;
// not one all of whose files failed; a row already recorded as it is is
// not put again.
TEST_F(RecordTest, FoldersAreRecordedWhenEmptyOrHoldingWhatIsRecorded) {
  const fs::path packed = dir_ / "packed";
  fs::create_directories(packed);
  auto folder = [](const std::string& relative) {
    FoundFile found;
    found.relative = relative;
    found.mode = 0755;
    found.mtimeNs = 1000;
    return found;
  };
  const std::vector<FoundFile> folders = {
      folder("m"),      folder("m/empty"),       folder("m/failed"),
      folder("m/kept"), folder("m/kept/deeper"), folder("m/known")};
  const SortedPaths found = {"m",
                                       "m/empty",
                                       "m/failed",
                                       "m/failed/x.it",
                                       "m/kept",
                                       "m/kept/deeper",
                                       "m/kept/deeper/y.txt",
                                       "m/known",
                                       "m/known/z.txt"};
  const SortedPaths recorded = {"m/kept/deeper/y.txt", "m/known/z.txt"};
  Known known;
  known.folders.push_back({"m/known", 0755, 1000});
  const std::vector<RootRow> roots = {{"/somewhere/m", "m"}};

  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(packed.string(), true, error);
  ASSERT_TRUE(catalogue) << error.message;
  ASSERT_TRUE(RecordFolders(*catalogue, folders, roots, found, recorded, known));
  std::optional<std::vector<FolderRow>> rows = catalogue->Folders();
  ASSERT_TRUE(rows);
  std::vector<std::string> paths;
  for (const FolderRow& row : *rows) paths.push_back(row.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"m", "m/empty", "m/kept", "m/kept/deeper"}));
  std::optional<std::vector<RootRow>> recordedRoots = catalogue->Roots();
  ASSERT_TRUE(recordedRoots);
  EXPECT_EQ(*recordedRoots, roots);
}

using PackTest = FolderOfItsOwn;

// A module and an other file packed, then packed again as they are: the
// second run packs and stores nothing, and says so in its result.
TEST_F(PackTest, ASecondRunOfTheSameFilesFindsThemUnchanged) {
  const fs::path music = dir_ / "music";
  fs::create_directories(music);
  WriteFile(
      (music / "a.it").string(),
      test::MakeIt({.samples = {{.frames = 600, .flags = 1, .data = test::Pattern(600, 3)}}}));
  WriteFile((music / "notes.txt").string(), Text("notes"));
  PackSettings settings;
  settings.outputDir = (dir_ / "packed").string();
  settings.threads = 1;
  settings.paths = {music.string()};

  RecordingSink first;
  const PackResult packed = Pack(settings, first);
  ASSERT_TRUE(packed.completed);
  EXPECT_EQ(packed.failures, 0u);
  EXPECT_EQ(packed.modulesPacked, 1u);
  EXPECT_EQ(packed.othersStored, std::vector<std::string>{"music/notes.txt"});
  EXPECT_TRUE(packed.libraryPresent);
  EXPECT_EQ(packed.entriesAfter, 1u);
  EXPECT_EQ(first.folders, std::vector<std::string>{settings.outputDir});
  EXPECT_TRUE(fs::exists(dir_ / "packed/a.zpk"));

  RecordingSink second;
  const PackResult again = Pack(settings, second);
  ASSERT_TRUE(again.completed);
  EXPECT_EQ(again.modulesPacked, 0u);
  EXPECT_EQ(again.modulesUnchanged, 1u);
  EXPECT_TRUE(again.othersStored.empty());
  EXPECT_EQ(again.othersUnchanged, std::vector<std::string>{"music/notes.txt"});
  EXPECT_EQ(again.entriesBefore, 1u);
  EXPECT_EQ(again.entriesAfter, 1u);
  EXPECT_TRUE(second.events.empty());
}

// A module of count samples of their own, distinct from those of another
// seed's (for up to 150 samples).
Bytes ModuleOfSamples(uint8_t count, uint8_t seed) {
  test::ItModule module;
  for (uint8_t i = 0; i < count; ++i)
    module.samples.push_back(
        {.frames = 40, .flags = 1, .data = test::Pattern(40, uint8_t(seed * 150 + i))});
  return test::MakeIt(module);
}

// The rows of library's entries: each anchor's records where its head lies
// in the file now (as a walk finds it), every other entry's none.
void ExpectAnchorHeadsRecorded(const fs::path& packed, const std::string& libraryName,
                               uint32_t entries) {
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(packed.string(), false, error);
  ASSERT_TRUE(catalogue);
  std::optional<std::vector<EntryRow>> rows = catalogue->Entries(libraryName);
  ASSERT_TRUE(rows);
  Result<MappedLibrary, LibraryError> library = MappedLibrary::Open((packed / libraryName).string(), 0);
  ASSERT_TRUE(library);
  ASSERT_EQ(rows->size(), entries);
  ASSERT_EQ(library->entryCount(), entries);
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i < entries; ++i) {
    const std::optional<EntryPlace> place = library->PlaceAt(i);
    ASSERT_TRUE(place);
    EXPECT_EQ((*rows)[i].index, i);
    EXPECT_EQ((*rows)[i].offset,
              i % kLibraryAnchorStep == 0 ? std::optional(place->headOffset) : std::nullopt)
        << "entry " << i;
    indices.push_back(entries - 1 - i);
  }
  // As EntryOffsets gives them, in the order asked.
  std::optional<std::vector<std::optional<uint64_t>>> offsets =
      catalogue->EntryOffsets(libraryName, indices);
  ASSERT_TRUE(offsets);
  for (size_t i = 0; i < indices.size(); ++i) EXPECT_EQ((*offsets)[i], (*rows)[indices[i]].offset);
}

// The entry rows record where the anchors' heads lie, and no other entry's:
// those of a new library and those appended to it by a later run,
// compressed or not.
TEST_F(PackTest, EntryRowsRecordWhereTheAnchorsHeadsLie) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    const fs::path music = dir_ / "music", packed = dir_ / "packed";
    fs::remove_all(music);
    fs::remove_all(packed);
    fs::create_directories(music);
    PackSettings settings;
    settings.outputDir = packed.string();
    settings.paths = {music.string()};
    settings.compress = compressed;
    settings.plain = !compressed;
    for (uint8_t run = 0; run < 2; ++run) {
      WriteFile((music / ("m" + std::to_string(run) + ".it")).string(), ModuleOfSamples(70, run));
      RecordingSink sink;
      ASSERT_TRUE(Pack(settings, sink).completed);
      ASSERT_EQ(sink.failures(), 0u);
    }
    ExpectAnchorHeadsRecorded(packed, settings.libraryName, 140);
  }
}

// A library written anew by a pack (its form changed, or it could not be
// grown where it is) has the new heads of its old entries recorded in the
// same commit: one module of them out opens the library at them, with no
// walk of it.
TEST_F(PackTest, ALibraryWrittenAnewHasItsNewHeadsRecorded) {
  struct Case {
    const char* name;
    bool compressedFirst;
    std::function<void(PackSettings&, const fs::path& packed)> second;
  };
  const Case cases[] = {
      {"plain, then compressed", false, [](PackSettings& s, const fs::path&) { s.compress = true; }},
      {"compressed, then plain", true,
       [](PackSettings& s, const fs::path&) {
         s.compress = false;
         s.plain = true;
       }},
      {"hard-linked", false,
       [this](PackSettings&, const fs::path& packed) {
         fs::create_hard_link(packed / "samples.zrb", dir_ / "link.zrb");
       }},
      {"every entry's head recorded, as an older pack did, then compressed", false,
       [](PackSettings& s, const fs::path& packed) {
         s.compress = true;
         Result<MappedLibrary, LibraryError> walked =
             MappedLibrary::Open((packed / s.libraryName).string(), 0);
         ASSERT_TRUE(walked);
         CatalogueError error;
         std::optional<Catalogue> catalogue = Catalogue::Open(packed.string(), true, error);
         ASSERT_TRUE(catalogue);
         std::optional<std::vector<EntryRow>> rows = catalogue->Entries(s.libraryName);
         ASSERT_TRUE(rows);
         for (EntryRow row : *rows) {
           row.offset = walked->PlaceAt(row.index)->headOffset;
           ASSERT_TRUE(catalogue->PutEntry(row));
         }
         ASSERT_TRUE(catalogue->Commit());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path music = dir_ / "music", packed = dir_ / "packed";
    fs::remove_all(music);
    fs::remove_all(packed);
    fs::remove(dir_ / "link.zrb");
    fs::create_directories(music);
    PackSettings settings;
    settings.outputDir = packed.string();
    settings.paths = {music.string()};
    settings.compress = c.compressedFirst;
    settings.plain = !c.compressedFirst;
    std::vector<Bytes> modules;
    for (uint8_t run = 0; run < 2; ++run) {
      modules.push_back(ModuleOfSamples(run == 0 ? 150 : 3, run));
      WriteFile((music / ("m" + std::to_string(run) + ".it")).string(), modules.back());
      if (run == 1) c.second(settings, packed);
      RecordingSink sink;
      const PackResult result = Pack(settings, sink);
      ASSERT_TRUE(result.completed);
      ASSERT_EQ(sink.failures(), 0u);
    }
    ExpectAnchorHeadsRecorded(packed, settings.libraryName, 153);

    CatalogueCache catalogues;
    const std::string library = (packed / settings.libraryName).string();
    std::optional<CatalogueCache::EntryHeads> heads =
        catalogues.HeadsOf(packed.string(), false, "m0.zpk");
    ASSERT_TRUE(heads);
    LibraryCache libraries(0);
    libraries.KnowHeads(library, heads->entries, heads->heads);
    Result<const MappedLibrary*, LibraryError> opened = libraries.Get(library);
    ASSERT_TRUE(opened);
    EXPECT_FALSE((*opened)->walked());
    const Rebuilt rebuilt = RebuildTuneFile((packed / "m0.zpk").string(), libraries);
    ASSERT_TRUE(rebuilt.module);
    EXPECT_EQ(*rebuilt.module, modules[0]);
    // The heads of the spans of m0's entries, not the library's.
    EXPECT_LE((*opened)->headsRead(), 3 * kLibraryAnchorStep);
  }
}

// A library is opened by the heads a catalogue recorded around the entries
// asked when they lie there, else by its walk: a crafted head never gives
// another entry's bytes, a missing one only a longer walk between heads.
TEST_F(PackTest, ALibraryOpensByRecordedHeadsOrByItsWalk) {
  const fs::path music = dir_ / "music", packed = dir_ / "packed";
  fs::create_directories(music);
  PackSettings settings;
  settings.outputDir = packed.string();
  settings.paths = {music.string()};
  std::vector<Bytes> modules;
  for (uint8_t run = 0; run < 2; ++run) {
    modules.push_back(
        test::MakeIt({.samples = {{.frames = 300, .flags = 1, .data = test::Pattern(300, run)},
                                  {.frames = 200, .flags = 1,
                                   .data = test::Pattern(200, uint8_t(run + 7))}}}));
    WriteFile((music / ("m" + std::to_string(run) + ".it")).string(), modules.back());
    RecordingSink sink;
    ASSERT_TRUE(Pack(settings, sink).completed);
  }
  const std::string library = (packed / settings.libraryName).string();
  Result<MappedLibrary, LibraryError> walked = MappedLibrary::Open(library, 0);
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->entryCount(), 4u);
  std::vector<uint64_t> head;
  for (uint32_t i = 0; i < 4; ++i) head.push_back(walked->PlaceAt(i)->headOffset);
  struct Case {
    const char* name;
    std::map<uint32_t, uint64_t> heads;  // for entries 2 and 3, those of m1
    bool walked;                         // opened by the walk, not by them
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"as recorded", {{2, head[2]}, {3, head[3]}}, false, true},
      {"one off by a byte", {{2, head[2] + 1}, {3, head[3]}}, true, true},
      {"the last one missing", {{2, head[2]}}, false, true},
      {"none", {}, false, true},
      {"past the file", {{2, head[2]}, {3, head[3] + (uint64_t(1) << 40)}}, true, true},
      {"those of the entries before", {{2, head[1]}, {3, head[2]}}, true, true},
  };
  for (const Case& c : cases) {
    LibraryCache libraries(0);
    libraries.KnowHeads(library, {2, 3}, c.heads);
    Result<const MappedLibrary*, LibraryError> opened = libraries.Get(library);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ((*opened)->walked(), c.walked) << c.name;
    const Rebuilt rebuilt = RebuildTuneFile((packed / "m1.zpk").string(), libraries);
    EXPECT_EQ(rebuilt.module.has_value(), c.rebuilt) << c.name;
    if (rebuilt.module) {
      EXPECT_EQ(*rebuilt.module, modules[1]) << c.name;
    }
  }
}

// A folder whose catalogue is gone has its tunes recorded anew (told
// once), and the modules they rebuild to are adopted, not packed again.
TEST_F(PackTest, TunesOfAFolderWithoutACatalogueAreAdopted) {
  const fs::path music = dir_ / "music";
  fs::create_directories(music);
  WriteFile(
      (music / "a.it").string(),
      test::MakeIt({.samples = {{.frames = 500, .flags = 1, .data = test::Pattern(500, 9)}}}));
  PackSettings settings;
  settings.outputDir = (dir_ / "packed").string();
  settings.paths = {music.string()};
  RecordingSink first;
  ASSERT_TRUE(Pack(settings, first).completed);
  ASSERT_EQ(first.failures(), 0u);
  fs::remove(dir_ / "packed" / kCatalogueName);
  fs::remove(dir_ / "packed" / kRowsRecordName);

  RecordingSink sink;
  const PackResult result = Pack(settings, sink);
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.failures, 0u);
  EXPECT_EQ(result.modulesPacked, 0u);
  EXPECT_EQ(result.modulesUnchanged, 1u);
  const std::vector<Event> told = sink.Of(Topic::TunesRecordedAnew);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].path, settings.outputDir);
  EXPECT_EQ(told[0].name, CataloguePath(settings.outputDir));
  EXPECT_EQ(sink.events.size(), 1u);
}

// The walk of the PATHs goes on while the catalogue is read: what it met is
// told after the catalogue's read, and not at all when the run stops there.
TEST_F(PackTest, WhatTheWalkMetIsToldOnlyOnceTheCatalogueIsRead) {
  const fs::path music = dir_ / "music";
  fs::create_directories(music);
  WriteFile(
      (music / "a.it").string(),
      test::MakeIt({.samples = {{.frames = 600, .flags = 1, .data = test::Pattern(600, 3)}}}));
  ASSERT_EQ(::mkfifo((music / "pipe.it").c_str(), 0600), 0);
  PackSettings settings;
  settings.outputDir = (dir_ / "packed").string();
  settings.threads = 1;
  settings.paths = {music.string()};
  RecordingSink first;
  ASSERT_TRUE(Pack(settings, first).completed);

  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged catalogue" : "catalogue as packed");
    if (damaged) WriteFile(CataloguePath(settings.outputDir), Text("no catalogue at all"));
    RecordingSink sink;
    const PackResult result = Pack(settings, sink);
    EXPECT_EQ(result.completed, !damaged);
    ASSERT_FALSE(sink.events.empty());
    if (damaged) {
      EXPECT_EQ(sink.events[0].topic, Topic::CatalogueFailed);
      EXPECT_TRUE(sink.Of(Topic::InputNotRegular).empty());
    } else {
      ASSERT_EQ(sink.events.size(), 1u);
      EXPECT_EQ(sink.events[0].topic, Topic::InputNotRegular);
      EXPECT_EQ(sink.events[0].path, (music / "pipe.it").string());
    }
  }
}

// A run that cannot have its folder stops before anything is packed.
TEST_F(PackTest, ARunStopsWhenItsFolderCannotBeHad) {
  PackSettings settings;
  settings.outputDir = (dir_ / "packed").string();
  settings.paths = {dir_.string()};
  {
    settings.libraryName = "samples.it";
    RecordingSink sink;
    const PackResult result = Pack(settings, sink);
    EXPECT_FALSE(result.completed);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].topic, Topic::LibraryNameRefused);
    EXPECT_EQ(sink.events[0].name, ".it");
    EXPECT_FALSE(fs::exists(settings.outputDir));
  }
  settings.libraryName = "samples.zrb";
  settings.noWait = true;
  fs::create_directories(settings.outputDir);
  Result<FolderLock, FolderLock::OpenFailure> held = FolderLock::Open(settings.outputDir);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->TryLock());
  RecordingSink sink;
  const PackResult result = Pack(settings, sink);
  EXPECT_FALSE(result.completed);
  EXPECT_EQ(result.failures, 1u);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].topic, Topic::FolderLocked);
  EXPECT_EQ(sink.events[0].severity, Severity::Failure);
  EXPECT_FALSE(fs::exists(fs::path(settings.outputDir) / kCatalogueName));
}

// Which outputs are refused for which PATHs, before anything is made: one
// that holds every PATH, and the default one when it is a PATH or lies in a
// folder PATH; a chosen one inside a folder PATH is left out of it instead.
TEST_F(PackTest, AnOutputFolderThatHoldsThePathsIsRefusedBeforeAnythingIsMade) {
  fs::create_directories(dir_ / "music/sub");
  WriteFile((dir_ / "music/a.it").string(), Text("a"));
  struct Case {
    std::string output;
    std::vector<std::string> paths;
    bool defaulted;
    std::optional<Topic> refused;
    uint64_t first;
  };
  const std::vector<Case> cases = {
      {"music", {"music"}, false, Topic::PathsInsideOutputFolder, 0},
      {"music", {"music/a.it", "music/sub"}, false, Topic::PathsInsideOutputFolder, 0},
      {"music", {"music"}, true, Topic::DefaultOutputInPath, 0},
      {"music/sub", {"music"}, true, Topic::DefaultOutputInPath, 1},
      {"music/sub", {"music/a.it"}, true, std::nullopt, 0},
      {"music/sub", {"music"}, false, std::nullopt, 0},
      {"music", {"music", "elsewhere"}, false, std::nullopt, 0},
      {"packed", {"music"}, true, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    PackSettings settings;
    settings.outputDir = (dir_ / c.output).string();
    settings.outputDefaulted = c.defaulted;
    for (const std::string& path : c.paths) settings.paths.push_back((dir_ / path).string());
    const std::string shown = c.output + " for " + c.paths.front();
    const std::optional<Event> refusal = OutputFolderRefusal(settings);
    ASSERT_EQ(refusal.has_value(), c.refused.has_value()) << shown;
    if (!refusal) continue;
    EXPECT_EQ(refusal->topic, *c.refused) << shown;
    EXPECT_EQ(refusal->severity, Severity::Failure) << shown;
    EXPECT_EQ(refusal->path, settings.outputDir) << shown;
    EXPECT_EQ(refusal->first, c.first) << shown;
    // Pack refuses it alike, and makes nothing in the folder.
    RecordingSink sink;
    EXPECT_FALSE(Pack(settings, sink).completed) << shown;
    ASSERT_EQ(sink.events.size(), 1u) << shown;
    EXPECT_EQ(sink.events[0].topic, *c.refused) << shown;
    EXPECT_FALSE(fs::exists(dir_ / c.output / kCatalogueName)) << shown;
    EXPECT_FALSE(fs::exists(dir_ / c.output / kPackLockName)) << shown;
  }
}

}  // namespace
}  // namespace zpk::collection
