// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The packed folders of zpk.h through the shared library: a folder packed
// by the collection layer listed and read back byte for byte, by eight
// threads at once too, and the statuses and words of what cannot be read.
#include "zpk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection_packed_folder.h"
#include "exports_support.h"
#include "zpk/collection.h"

namespace zpk::test {
namespace {

namespace fs = std::filesystem;
using Folder = std::unique_ptr<zpk_folder, decltype(&zpk_folder_close)>;

Folder Open(const fs::path& dir, const char* password, int* status) {
  return Folder(zpk_folder_open(dir.c_str(), password, status), &zpk_folder_close);
}

// zpk_folder_read's status, and the bytes when it succeeds.
int Read(zpk_folder* f, const std::string& path, Bytes* bytes = nullptr) {
  void* data = reinterpret_cast<void*>(1);  // overwritten whatever happens
  size_t size = 1;
  const int status = zpk_folder_read(f, path.c_str(), &data, &size);
  if (status != ZPK_OK) {
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    return status;
  }
  const auto* begin = static_cast<const std::byte*>(data);
  if (bytes) bytes->assign(begin, begin + size);
  zpk_free(data);
  return status;
}

// Packs a small tree with the collection layer, as zpk pack does: three
// modules (IT, XM, S3M), two other files and an empty folder.
class ZpkFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path source = dir_.path() / "music";
    fs::create_directories(source / "sub");
    fs::create_directories(source / "empty");
    for (const auto& [path, bytes] : files_) WriteFile((dir_.path() / path).string(), bytes);
    fs::permissions(dir_.path() / "music/sub/notes.txt", fs::perms(0600));
    Pack("");
  }
  // Packs music into packed (anew), its library scrambled by password.
  void Pack(std::string password) {
    fs::remove_all(packed_);
    collection::PackSettings settings;
    settings.outputDir = packed_.string();
    settings.paths = {(dir_.path() / "music").string()};
    settings.passwordSum = HashPassword(password);
    settings.threads = 2;
    collection::RecordingSink sink;
    const collection::PackResult result = collection::Pack(settings, sink);
    ASSERT_TRUE(result.completed);
    ASSERT_EQ(result.failures, 0u);
    ASSERT_EQ(result.modulesPacked, 3u);
  }

  TempDir dir_;
  const fs::path packed_ = dir_.path() / "packed";
  const std::map<std::string, Bytes> files_ = {
      {"music/a.it", ModuleIt(1)},
      {"music/sub/b.xm", ModuleXm()},
      {"music/sub/c.s3m", ModuleS3m(2)},
      {"music/readme.txt", Text("not a module\n")},
      {"music/sub/notes.txt", Text("")},
  };
};

TEST_F(ZpkFolder, ListsEveryRecordedPathAndReadsEachFileByteForByte) {
  int status = -1;
  Folder f = Open(packed_, nullptr, &status);
  ASSERT_TRUE(f) << zpk_folder_error();
  EXPECT_EQ(status, ZPK_OK);
  EXPECT_STREQ(zpk_folder_error(), "");

  std::vector<std::string> paths;
  for (size_t i = 0; i < zpk_folder_count(f.get()); ++i) {
    zpk_entry entry;
    ASSERT_EQ(zpk_folder_entry(f.get(), i, &entry), ZPK_OK);
    paths.push_back(entry.path);
    const fs::path source = dir_.path() / entry.path;
    SCOPED_TRACE(entry.path);
    ASSERT_TRUE(fs::exists(source));
    EXPECT_EQ(entry.has_mode, 1);
    EXPECT_EQ(entry.mode, uint32_t(fs::status(source).permissions()));
    if (fs::is_directory(source)) {
      EXPECT_EQ(entry.kind, ZPK_ENTRY_FOLDER);
      EXPECT_EQ(Read(f.get(), entry.path), ZPK_ERROR_NOT_RECORDED);
      continue;
    }
    const Bytes& expected = files_.at(entry.path);
    const std::map<std::string, int> types = {{".it", ZPK_TYPE_IT}, {".xm", ZPK_TYPE_XM},
                                              {".s3m", ZPK_TYPE_S3M}, {".txt", ZPK_TYPE_NONE}};
    const int type = types.at(source.extension().string());
    EXPECT_EQ(entry.kind, type == ZPK_TYPE_NONE ? ZPK_ENTRY_FILE : ZPK_ENTRY_MODULE);
    EXPECT_EQ(entry.type, type);
    EXPECT_EQ(entry.size, expected.size());
    EXPECT_EQ(entry.has_mtime, 1);
    struct stat info {};
    ASSERT_EQ(stat(source.c_str(), &info), 0);
    EXPECT_EQ(entry.mtime_ns, int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec);
    Bytes read;
    ASSERT_EQ(Read(f.get(), entry.path, &read), ZPK_OK) << zpk_folder_error();
    EXPECT_TRUE(read == expected);
  }
  const std::vector<std::string> expected = {"music",          "music/a.it",      "music/empty",
                                             "music/readme.txt", "music/sub",     "music/sub/b.xm",
                                             "music/sub/c.s3m",  "music/sub/notes.txt"};
  EXPECT_EQ(paths, expected);

  // Past the last entry: refused, with an entry of empty strings.
  zpk_entry past;
  EXPECT_EQ(zpk_folder_entry(f.get(), paths.size(), &past), ZPK_ERROR_ARGUMENT);
  EXPECT_STREQ(past.path, "");
  EXPECT_STREQ(past.title, "");
}

// Eight threads read every file of one folder at once, round after round:
// each gets the bytes packed every time.
TEST_F(ZpkFolder, EightThreadsReadOneFolderAtOnce) {
  int status = -1;
  Folder f = Open(packed_, "", &status);
  ASSERT_TRUE(f) << zpk_folder_error();
  constexpr int kThreads = 8, kRounds = 10;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < zpk_folder_count(f.get()); ++i) {
          zpk_entry entry;
          if (zpk_folder_entry(f.get(), i, &entry) != ZPK_OK) {
            failures[t] += "no entry " + std::to_string(i) + "\n";
            continue;
          }
          if (entry.kind == ZPK_ENTRY_FOLDER) continue;
          Bytes read;
          const int got = Read(f.get(), entry.path, &read);
          if (got != ZPK_OK)
            failures[t] += std::string(entry.path) + ": " + zpk_folder_error() + "\n";
          else if (read != files_.at(entry.path))
            failures[t] += std::string(entry.path) + ": other bytes\n";
        }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(ZpkFolder, ScrambledLibraryNeedsItsPassword) {
  Pack("Secret");
  for (const auto& [password, expected] :
       std::vector<std::pair<const char*, int>>{{"secret", ZPK_OK},  // any case
                                                {"wrong", ZPK_ERROR_WRONG_PASSWORD},
                                                {nullptr, ZPK_ERROR_WRONG_PASSWORD}}) {
    SCOPED_TRACE(password ? password : "(none)");
    int status = -1;
    Folder f = Open(packed_, password, &status);  // the list needs no password
    ASSERT_TRUE(f) << zpk_folder_error();
    Bytes read;
    EXPECT_EQ(Read(f.get(), "music/a.it", &read), expected) << zpk_folder_error();
    if (expected == ZPK_OK) {
      EXPECT_TRUE(read == files_.at("music/a.it"));
    }
    // The other files are not scrambled.
    EXPECT_EQ(Read(f.get(), "music/readme.txt"), ZPK_OK) << zpk_folder_error();
  }
}

// What cannot be opened: the status, and words that name what failed.
TEST_F(ZpkFolder, FoldersThatCannotBeOpenedAreRefusedInWords) {
  const fs::path plain = dir_.path() / "plain";
  fs::create_directories(plain);
  const fs::path damaged = dir_.path() / "damaged";
  fs::copy(packed_, damaged, fs::copy_options::recursive);
  {
    std::ofstream catalogue(damaged / "catalogue.sqlite", std::ios::binary | std::ios::trunc);
    catalogue << std::string(4096, 'x');
  }
  // Sealed rows that record a path above the folder, as no pack does.
  const fs::path crafted = dir_.path() / "crafted";
  collection::PackedFolder folder(crafted, dir_.path() / "scratch");
  folder.AddModule("a.it", ModuleIt(1));
  folder.Finish([](std::vector<collection::ModuleRow>& rows) { rows[0].path = "../x"; });
  if (HasFailure()) return;

  struct Case {
    const char* name;
    fs::path dir;
    int status;
    const char* words;  // a part of them
  };
  for (const Case& c : {Case{"no folder", dir_.path() / "missing", ZPK_ERROR_NO_FOLDER, "missing"},
                        Case{"not a folder", dir_.path() / "music/a.it", ZPK_ERROR_NO_FOLDER, "a.it"},
                        Case{"no catalogue", plain, ZPK_ERROR_NO_FOLDER, "plain"},
                        Case{"damaged catalogue", damaged, ZPK_ERROR_FOLDER_DAMAGED, "catalogue"},
                        Case{"crafted path", crafted, ZPK_ERROR_FOLDER_DAMAGED, "\"../x\""}}) {
    SCOPED_TRACE(c.name);
    int status = -1;
    Folder f = Open(c.dir, nullptr, &status);
    EXPECT_FALSE(f);
    EXPECT_EQ(status, c.status) << zpk_status_string(status);
    EXPECT_NE(std::string(zpk_folder_error()).find(c.words), std::string::npos)
        << zpk_folder_error();
  }
  EXPECT_FALSE(Open(packed_, nullptr, nullptr) == nullptr) << "status may be NULL";
  int status = -1;
  EXPECT_EQ(zpk_folder_open(nullptr, nullptr, &status), nullptr);
  EXPECT_EQ(status, ZPK_ERROR_ARGUMENT);
}

// What cannot be read from a folder that opened: the status and words,
// kept for the thread that failed alone.
TEST_F(ZpkFolder, FilesThatCannotBeReadFailInTheirThreadsWords) {
  int status = -1;
  Folder f = Open(packed_, nullptr, &status);
  ASSERT_TRUE(f) << zpk_folder_error();
  EXPECT_EQ(Read(f.get(), "music/missing.it"), ZPK_ERROR_NOT_RECORDED);
  EXPECT_EQ(Read(f.get(), "a.it"), ZPK_ERROR_NOT_RECORDED);
  EXPECT_EQ(Read(f.get(), "music/sub"), ZPK_ERROR_NOT_RECORDED);
  EXPECT_EQ(Read(nullptr, "music/a.it"), ZPK_ERROR_ARGUMENT);
  void* data = nullptr;
  EXPECT_EQ(zpk_folder_read(f.get(), nullptr, &data, nullptr), ZPK_ERROR_ARGUMENT);

  // The tune of a.it and the store removed after the folder was opened.
  for (const auto& file : fs::directory_iterator(packed_))
    if (file.path().extension() == ".zpk" && file.path().stem() == "a") fs::remove(file.path());
  fs::remove_all(packed_ / collection::kOtherFilesFolder);
  EXPECT_EQ(Read(f.get(), "music/a.it"), ZPK_ERROR_FILE_DAMAGED);
  const std::string words = zpk_folder_error();
  EXPECT_NE(words.find("a.zpk"), std::string::npos) << words;
  EXPECT_EQ(Read(f.get(), "music/readme.txt"), ZPK_ERROR_FILE_DAMAGED) << zpk_folder_error();

  std::string other;
  std::thread([&] { other = zpk_folder_error(); }).join();
  EXPECT_EQ(other, "") << "another thread's words";
  EXPECT_NE(std::string(zpk_folder_error()), "");
  EXPECT_EQ(Read(f.get(), "music/sub/b.xm"), ZPK_OK) << zpk_folder_error();
  EXPECT_STREQ(zpk_folder_error(), "") << "cleared by a call that succeeds";
}

TEST(ZpkFolderStatus, NewStatusesHaveTheirWords) {
  for (int status : {ZPK_ERROR_NO_FOLDER, ZPK_ERROR_FOLDER_DAMAGED, ZPK_ERROR_NOT_RECORDED,
                     ZPK_ERROR_FILE_DAMAGED}) {
    EXPECT_STRNE(zpk_status_string(status), "unknown status") << status;
  }
  EXPECT_STREQ(zpk_status_string(ZPK_ERROR_FILE_DAMAGED + 1), "unknown status");
}

}  // namespace
}  // namespace zpk::test
