// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The walk of a pack's PATHs (CollectFiles): which files and folders it
// finds, in which order, under which recorded paths, and what it tells, over
// a table of trees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "collection/found_files.h"
#include "collection_fixture.h"
#include "collection_sink.h"
#include "fixtures.h"

namespace zpk::collection {
namespace {

namespace fs = std::filesystem;

// Root reads every folder: this thread alone gives up the capabilities that
// let it while one lives, so that a folder of mode 000 cannot be listed.
class WithoutReadingEverything {
 public:
  WithoutReadingEverything() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutReadingEverything() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

void File(const fs::path& path, const std::string& text = "bytes") {
  fs::create_directories(path.parent_path());
  test::WriteFile(path.string(), test::Text(text));
}

struct WalkCase {
  const char* name;
  std::function<void(const fs::path&)> make;  // the tree, in the test's folder
  std::vector<std::string> paths;             // the PATHs, below the test's folder
  // The files found, in order: each one's path below the test's folder and
  // the path recorded.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> folders;                    // recorded, sorted
  std::vector<std::pair<Topic, std::string>> events;   // path below the folder, sorted
};

void PrintTo(const WalkCase& walk, std::ostream* out) { *out << walk.name; }

class WalkTest : public FolderOfItsOwn, public testing::WithParamInterface<WalkCase> {};

TEST_P(WalkTest, FindsTheFilesInPathOrder) {
  const WalkCase& walk = GetParam();
  walk.make(dir_);
  const std::string dir = dir_.string() + "/";
  std::vector<std::string> paths;
  for (const std::string& path : walk.paths) paths.push_back(dir + path);

  RecordingSink sink;
  std::vector<FoundFile> folders;
  std::vector<FoundFile> files;
  {
    WithoutReadingEverything unprivileged;
    if (fs::exists(dir_ / "m/locked")) {
      const int fd = ::open((dir_ / "m/locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        fs::permissions(dir_ / "m/locked", fs::perms::owner_all);
        GTEST_SKIP() << "a folder of mode 000 can be read here";
      }
    }
    files = CollectFiles(paths, IsAnyFile, sink, &folders);
  }
  if (fs::exists(dir_ / "m/locked")) fs::permissions(dir_ / "m/locked", fs::perms::owner_all);

  std::vector<std::pair<std::string, std::string>> found;
  for (const FoundFile& file : files) {
    found.emplace_back(file.path.string(), file.relative);
    struct stat info {};
    ASSERT_EQ(::stat(file.path.c_str(), &info), 0) << file.path;
    EXPECT_EQ(file.size, uint64_t(info.st_size)) << file.path;
    EXPECT_EQ(file.mode, info.st_mode & 07777u) << file.path;
    EXPECT_EQ(file.mtimeNs, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec)
        << file.path;
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [path, relative] : walk.files) expected.emplace_back(dir + path, relative);
  EXPECT_EQ(found, expected);

  std::vector<std::string> recordedFolders;
  for (const FoundFile& folder : folders) {
    recordedFolders.push_back(folder.relative);
    if (paths.size() == 1) {
      EXPECT_EQ(folder.relative, RelativePathOf(RootOf(paths[0]), paths[0], folder.path))
          << folder.path;
    }
  }
  std::sort(recordedFolders.begin(), recordedFolders.end());
  EXPECT_EQ(recordedFolders, walk.folders);

  std::vector<std::pair<Topic, std::string>> told, expectedEvents;
  for (const Event& event : sink.events) told.emplace_back(event.topic, event.path);
  for (const auto& [topic, path] : walk.events) expectedEvents.emplace_back(topic, dir + path);
  std::sort(told.begin(), told.end());
  std::sort(expectedEvents.begin(), expectedEvents.end());
  EXPECT_EQ(told, expectedEvents);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, WalkTest,
    testing::Values(
        // Name by name: "a/" before "a-b/" before "a.it", unlike byte order.
        WalkCase{"nested_folders",
                 [](const fs::path& dir) {
                   File(dir / "m/a.it");
                   File(dir / "m/a/y.xm");
                   File(dir / "m/a-b/x.s3m");
                   File(dir / "m/sub/deeper/c.txt");
                   fs::create_directories(dir / "m/empty");
                 },
                 {"m"},
                 {{"m/a/y.xm", "m/a/y.xm"},
                  {"m/a-b/x.s3m", "m/a-b/x.s3m"},
                  {"m/a.it", "m/a.it"},
                  {"m/sub/deeper/c.txt", "m/sub/deeper/c.txt"}},
                 {"m", "m/a", "m/a-b", "m/empty", "m/sub", "m/sub/deeper"},
                 {}},
        WalkCase{"link_to_a_folder",
                 [](const fs::path& dir) {
                   File(dir / "shared/s.it");
                   File(dir / "m/own.it");
                   fs::create_directory_symlink("../shared", dir / "m/link");
                 },
                 {"m"},
                 {{"m/link/s.it", "m/link/s.it"}, {"m/own.it", "m/own.it"}},
                 {"m", "m/link"},
                 {}},
        // A link up the tree is listed as a folder, and the walk ends there.
        WalkCase{"link_loop",
                 [](const fs::path& dir) {
                   File(dir / "m/sub/t.it");
                   fs::create_directory_symlink("..", dir / "m/sub/up");
                 },
                 {"m"},
                 {{"m/sub/t.it", "m/sub/t.it"}},
                 {"m", "m/sub", "m/sub/up"},
                 {}},
        WalkCase{"fifo_and_dangling_link",
                 [](const fs::path& dir) {
                   File(dir / "m/a.it");
                   ASSERT_EQ(::mkfifo((dir / "m/pipe.it").c_str(), 0644), 0);
                   fs::create_symlink("nowhere", dir / "m/gone.xm");
                 },
                 {"m"},
                 {{"m/a.it", "m/a.it"}},
                 {"m"},
                 {{Topic::InputNotRegular, "m/pipe.it"}, {Topic::InputUnreadable, "m/gone.xm"}}},
        WalkCase{"unreadable_folder",
                 [](const fs::path& dir) {
                   File(dir / "m/a.it");
                   File(dir / "m/locked/x.it");
                   fs::permissions(dir / "m/locked", fs::perms::none);
                 },
                 {"m"},
                 {{"m/a.it", "m/a.it"}},
                 {"m", "m/locked"},
                 {{Topic::FolderUnreadable, "m/locked"}}},
        // A PATH given with a trailing slash; names of any bytes but '/'.
        WalkCase{"odd_names",
                 [](const fs::path& dir) {
                   File(dir / "m/a b.it");
                   File(dir / "m/new\nline.txt");
                   File(dir / "m/\xff\xfe.mod");
                   File(dir / "m/sp ace/in.s3m");
                 },
                 {"m/"},
                 {{"m/a b.it", "m/a b.it"},
                  {"m/new\nline.txt", "m/new\nline.txt"},
                  {"m/sp ace/in.s3m", "m/sp ace/in.s3m"},
                  {"m/\xff\xfe.mod", "m/\xff\xfe.mod"}},
                 {"m", "m/sp ace"},
                 {}},
        // The folder, a link to it and one of its files: each file once, as
        // the first PATH found it.
        WalkCase{"several_paths_to_one_file",
                 [](const fs::path& dir) {
                   File(dir / "m/a.it");
                   File(dir / "m/b.it");
                   fs::create_directory_symlink("m", dir / "alias");
                 },
                 {"m", "alias", "m/a.it"},
                 {{"m/a.it", "m/a.it"}, {"m/b.it", "m/b.it"}},
                 {"alias", "m"},
                 {}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zpk::collection
