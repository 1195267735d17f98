// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The lock of a packed folder and the temporary files runs leave in it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "collection_fixture.h"
#include "collection/folder_lock.h"
#include "collection/names.h"
#include "collection/pack_known.h"
#include "collection/temporary_files.h"

namespace zpk::collection {
namespace {
namespace fs = std::filesystem;

using FolderTest = FolderOfItsOwn;

// flock locks an open file: two opens in one process stand for two packs.
TEST_F(FolderTest, OnePackAtATimeHoldsTheLock) {
  std::optional<FolderLock> first = FolderLock::Open(dir_.string());
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(dir_ / kPackLockName));
  ASSERT_TRUE(first->TryLock());
  {
    std::optional<FolderLock> second = FolderLock::Open(dir_.string());
    ASSERT_TRUE(second);
    const FolderLock::Taken taken = second->TryLock();
    EXPECT_FALSE(taken);
    EXPECT_EQ(taken.error, EWOULDBLOCK);
  }
  first.reset();
  std::optional<FolderLock> third = FolderLock::Open(dir_.string());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Lock());
}

TEST_F(FolderTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  fs::create_symlink(dir_ / "elsewhere", dir_ / kPackLockName);
  Result<FolderLock, FolderLock::OpenFailure> lock = FolderLock::Open(dir_.string());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().reason, FolderLock::OpenFailure::Reason::SymbolicLink);
  EXPECT_EQ(lock.error().path, (dir_ / kPackLockName).string());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(FolderTest, OnlyTheTemporaryFilesOfEndedProcessesAreStale) {
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string own = ".a.zpk.zpk-tmp-" + std::to_string(::getpid()) + "-1";
  const std::string stale = ".a.zpk.zpk-tmp-" + std::to_string(ended) + "-1";
  for (const std::string& name : {own, stale, std::string("a.zpk-tmp-1-1"), std::string("b.txt")})
    std::ofstream(dir_ / name) << "x";
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir_), 1u);
  EXPECT_FALSE(fs::exists(dir_ / stale));
  for (const char* kept : {"a.zpk-tmp-1-1", "b.txt"}) EXPECT_TRUE(fs::exists(dir_ / kept));
  EXPECT_TRUE(fs::exists(dir_ / own));
  EXPECT_EQ(RemoveTemporaryFiles(dir_,
                                 [](unsigned long owner) {
                                   return owner == static_cast<unsigned long>(::getpid());
                                 }),
            1u);
  EXPECT_FALSE(fs::exists(dir_ / own));
}

// A pack lists its folder once: the stale temporary files go, every other
// entry is given to the caller, who tells the tunes (regular files and
// links to them, not a folder or a dangling link of a tune's name) apart.
TEST_F(FolderTest, TheListingThatRemovesStaleFilesGivesEveryOtherEntry) {
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string own = ".a.zpk.zpk-tmp-" + std::to_string(::getpid()) + "-1";
  const std::string stale = ".a.zpk.zpk-tmp-" + std::to_string(ended) + "-1";
  for (const std::string& name : {own, stale, std::string("a.zpk"), std::string("b.txt")})
    std::ofstream(dir_ / name) << "x";
  fs::create_symlink("a.zpk", dir_ / "link.zpk");
  fs::create_symlink("nowhere.zpk", dir_ / "dangling.zpk");
  fs::create_directory(dir_ / "folder.zpk");

  std::set<std::string> entries, tunes;
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir_,
                                      [&](const char* name, unsigned char type, int folder) {
                                        EXPECT_TRUE(entries.insert(name).second) << name;
                                        if (IsTuneEntry(name, type, folder)) tunes.insert(name);
                                      }),
            1u);
  EXPECT_FALSE(fs::exists(dir_ / stale));
  EXPECT_EQ(entries, (std::set<std::string>{own, "a.zpk", "b.txt", "link.zpk", "dangling.zpk",
                                            "folder.zpk"}));
  EXPECT_EQ(tunes, (std::set<std::string>{"a.zpk", "link.zpk"}));
  EXPECT_EQ(TunesIn(dir_.string()), (std::vector<std::string>{"a.zpk", "link.zpk"}));
}

}  // namespace
}  // namespace zpk::collection
