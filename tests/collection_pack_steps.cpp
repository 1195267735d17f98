// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The order in which a pack run gets its files onto the disk and names
// them, seen in-process through the steps the file layer and the collection
// layer report: a power cut at any moment must leave a folder whose named tunes
// all have their library entries, and a catalogue that names only files in
// place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "collection_sink.h"
#include "common/durable_steps.h"
#include "fixtures.h"
#include "zpk/collection.h"

namespace zpk::collection {
namespace {

namespace fs = std::filesystem;
using test::MakeIt;
using test::Pattern;
using test::WriteFile;

// One letter per step, naming what it was taken on, in the order taken:
//   W a tune closed (written whole)    H the library's header rewritten
//   S the file system synced           l the library closed
//   L the library named                D the output folder synced
//   T a tune named                     f, F a kept file closed, named
//   Y the library synced               X the library cut short
//   P, r, R the record of the catalogue's rows synced, closed, named
//   C the catalogue committed          ? anything else (with its path)
class StepRecorder final : public DurableStepObserver {
 public:
  explicit StepRecorder(fs::path folder) : folder_(std::move(folder)) {
    ObserveDurableStepsForTesting(this);
  }
  ~StepRecorder() { ObserveDurableStepsForTesting(nullptr); }

  void Took(DurableStep step, std::string_view path) override {
    const char letter = LetterOf(step, fs::path(path));
    std::lock_guard lock(mutex_);
    letters_ += letter;
    if (letter == '?') unexpected_ += " " + std::to_string(int(step)) + ":" + std::string(path);
  }
  std::string letters() const {
    std::lock_guard lock(mutex_);
    return letters_ + unexpected_;
  }

 private:
  char LetterOf(DurableStep step, const fs::path& path) const {
    std::error_code error;
    const bool isFolder = fs::equivalent(path, folder_, error);
    const bool inFolder = fs::equivalent(path.parent_path(), folder_, error);
    const bool inStore = fs::equivalent(path.parent_path(), folder_ / "files", error);
    const std::string name = path.filename().string();
    const bool tune = inFolder && path.extension() == ".zpk";
    const bool library = inFolder && name == "samples.zrb";
    const bool record = inFolder && name == ".catalogue.rows";
    switch (step) {
      case DurableStep::Closed:
        return tune ? 'W' : library ? 'l' : record ? 'r' : inStore ? 'f' : '?';
      case DurableStep::Rewritten: return library ? 'H' : '?';
      case DurableStep::Truncated: return library ? 'X' : '?';
      case DurableStep::FileSystemSynced: return isFolder ? 'S' : '?';
      case DurableStep::FileSynced: return record ? 'P' : library ? 'Y' : '?';
      case DurableStep::Named:
        return tune ? 'T' : library ? 'L' : record ? 'R' : inStore ? 'F' : '?';
      case DurableStep::FolderSynced: return isFolder ? 'D' : '?';
      case DurableStep::Committed: return inFolder && name == "catalogue.sqlite" ? 'C' : '?';
    }
    return '?';
  }

  const fs::path folder_;
  mutable std::mutex mutex_;
  std::string letters_, unexpected_;
};

// count modules of one sample each, of sampleBytes distinct bytes, and a
// file that is no module, under a folder of its own below root.
fs::path MakeCollection(const fs::path& root, const std::string& name, int count,
                        size_t sampleBytes, uint8_t seed) {
  const fs::path folder = root / name;
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const uint8_t sampleSeed = uint8_t(seed + i);
    WriteFile((folder / (name + "-" + std::to_string(i) + ".it")).string(),
              MakeIt({.samples = {{.frames = uint32_t(sampleBytes), .flags = 1,
                                   .data = Pattern(sampleBytes, sampleSeed)}}}));
  }
  WriteFile((folder / (name + "-notes.txt")).string(), test::Text(name + " notes"));
  return folder;
}

// Packs source into output (compress: --compress, plain: --plain); whether
// the run completed without failures.
::testing::AssertionResult PackedWhole(const fs::path& output, const fs::path& source,
                                       unsigned threads, bool compress = false,
                                       bool plain = false) {
  PackSettings settings;
  settings.outputDir = output.string();
  settings.threads = threads;
  settings.compress = compress;
  settings.plain = plain;
  settings.paths = {source.string()};
  RecordingSink sink;
  const PackResult result = Pack(settings, sink);
  if (result.completed && result.failures == 0 && sink.failures() == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << sink.failures() << " failures, topic of the first "
                                       << (sink.events.empty() ? -1 : int(sink.events[0].topic));
}

struct StepsCase {
  const char* name;
  int modules;
  size_t sampleBytes;  // 8 MB of modules and more: the library is written behind
  unsigned threads;
  bool grows;     // into a folder packed before with --plain
  bool compress;  // --compress: the plain library grown is rewritten compressed
};

void PrintTo(const StepsCase& run, std::ostream* out) { *out << run.name; }

class PackSteps : public testing::TestWithParam<StepsCase> {};

// The tunes are written whole and a new library's header is rewritten
// before the one sync of the file system; the library takes its name (the
// folder synced after it) before any tune.  A library grown in place has
// its new entries on the disk with that sync before its header gets the
// new count, which is synced before any tune takes its name.  The tunes
// take theirs, the kept file goes into the store; the record of the
// catalogue's rows is on the disk with the new rows (the folder synced,
// with the tunes' names) before the catalogue commits them, and with them
// alone after (its bytes synced: the record before it still accepts the
// rows).
TEST_P(PackSteps, TakeTheirNamesOnlyOnceWhatTheyNeedIsOnTheDisk) {
  const StepsCase& run = GetParam();
  const fs::path root = fs::path(testing::TempDir()) / ("zpk-pack-steps-" + std::to_string(getpid()) + "-" + std::string(run.name));
  fs::remove_all(root);
  const fs::path output = root / "packed";
  if (run.grows) {
    ASSERT_TRUE(PackedWhole(output, MakeCollection(root, "old", 2, 600, 100), 1, false, true));
  }
  const fs::path source = MakeCollection(root, "new", run.modules, run.sampleBytes, 1);

  std::string letters;
  {
    StepRecorder recorder(output);
    ASSERT_TRUE(PackedWhole(output, source, run.threads, run.compress));
    letters = recorder.letters();
  }
  const std::string tunes = std::to_string(run.modules);
  const std::string library = run.grows && !run.compress ? "W*SHYD" : "W*HW*SlLD";
  ASSERT_TRUE(std::regex_match(letters, std::regex(library + "T{" + tunes + "}f?FPrRDCPrR")))
      << letters;
  EXPECT_EQ(std::count(letters.begin(), letters.end(), 'W'), run.modules) << letters;
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PackSteps,
    testing::Values(StepsCase{"one_thread", 3, 2000, 1, false, false},
                    StepsCase{"written_behind", 6, 1600000, 4, false, false},
                    StepsCase{"grown", 3, 2000, 2, true, false},
                    StepsCase{"grown_written_behind", 6, 1600000, 4, true, false},
                    StepsCase{"grown_compressed", 3, 2000, 2, true, true}),
    [](const testing::TestParamInfo<StepsCase>& info) { return std::string(info.param.name); });

// A pack of what was packed before takes no step at all when nothing
// changed: no transaction committed, no record of rows written, nothing
// named or synced.  A module whose time alone changed has its row put, and
// the catalogue committed.
struct AgainCase {
  const char* name;
  bool touched;  // a module's time changed, its bytes the same
  const char* steps;
};

void PrintTo(const AgainCase& run, std::ostream* out) { *out << run.name; }

class PackAgainSteps : public testing::TestWithParam<AgainCase> {};

TEST_P(PackAgainSteps, AreTakenOnlyForWhatChanged) {
  const AgainCase& run = GetParam();
  const fs::path root = fs::path(testing::TempDir()) / ("zpk-pack-again-" + std::string(run.name));
  fs::remove_all(root);
  const fs::path output = root / "packed";
  const fs::path source = MakeCollection(root, "music", 3, 600, 1);
  fs::create_directories(source / "empty");
  ASSERT_TRUE(PackedWhole(output, source, 1));
  if (run.touched) {
    const fs::path module = source / "music-1.it";
    fs::last_write_time(module, fs::last_write_time(module) + std::chrono::seconds(5));
  }
  std::string letters;
  {
    StepRecorder recorder(output);
    ASSERT_TRUE(PackedWhole(output, source, 1));
    letters = recorder.letters();
  }
  EXPECT_TRUE(std::regex_match(letters, std::regex(run.steps))) << letters;
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PackAgainSteps,
    testing::Values(AgainCase{"nothing_changed", false, ""},
                    AgainCase{"a_time_changed", true, ".*C.*"}),
    [](const testing::TestParamInfo<AgainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zpk::collection
