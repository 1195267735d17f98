// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Whole-file reading and all-or-nothing writing (common/input_file.h,
// common/atomic_file.h).  The
// refusals of what is not a regular file are in test_input_files.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "common/atomic_file.h"
#include "common/input_file.h"
#include "fixtures.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zpk::test {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void TearDown() override { SetWriteFailureAfterForTesting(std::nullopt); }
  static size_t FilesIn(const TempDir& dir) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++count;
    return count;
  }
};

TEST_F(AtomicWrite, ReplacesAnExistingFileOnlyWhenTheWholeWriteSucceeded) {
  TempDir dir;
  const std::string path = dir.File("out.zpk");
  const Bytes old = Text("the file that was there"), fresh = Pattern(5000, 1);
  for (uint64_t failAfter : {0u, 1u, 4999u}) {
    WriteFile(path, old);
    SetWriteFailureAfterForTesting(failAfter);
    EXPECT_FALSE(WriteFileAtomically(path, fresh)) << failAfter;
    EXPECT_TRUE(ReadFile(path) == old) << failAfter;
    EXPECT_EQ(FilesIn(dir), 1u) << "no temporary file left behind";
  }
  SetWriteFailureAfterForTesting(5000);  // exactly enough
  EXPECT_TRUE(WriteFileAtomically(path, fresh));
  EXPECT_TRUE(ReadFile(path) == fresh);
  SetWriteFailureAfterForTesting(std::nullopt);
  EXPECT_TRUE(WriteFileAtomically(path, {}));
  EXPECT_TRUE(ReadFile(path).empty());
  EXPECT_EQ(FilesIn(dir), 1u);
}

// Without replacing, a free name takes the whole file and nothing else is
// left beside it; a name taken by a file or a folder is kept as it was.
TEST_F(AtomicWrite, WithoutReplacingOnlyAFreeNameIsWritten) {
  TempDir dir;
  const Bytes old = Text("the file that was there"), fresh = Pattern(70000, 4);
  WriteFile(dir.File("taken.it"), old);
  fs::create_directories(dir.path() / "folder.it");
  struct NameCase {
    const char* name;
    bool written;
  };
  for (const NameCase& c : {NameCase{"free.it", true}, NameCase{"taken.it", false},
                            NameCase{"folder.it", false}}) {
    SCOPED_TRACE(c.name);
    const WriteResult written = WriteFileAtomically(dir.File(c.name), fresh, false);
    EXPECT_EQ(written.has_value(), c.written);
    if (!c.written) {
      EXPECT_EQ(written.error().error, EEXIST);
    }
  }
  EXPECT_TRUE(ReadFile(dir.File("free.it")) == fresh);
  EXPECT_TRUE(ReadFile(dir.File("taken.it")) == old);
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder.it"));
  EXPECT_EQ(FilesIn(dir), 3u) << "a temporary file stayed";
}

TEST_F(AtomicWrite, FailsWhereNoFileCanBeMade) {
  TempDir dir;
  fs::create_directories(dir.path() / "folder");
  EXPECT_FALSE(WriteFileAtomically(dir.File("missing/out.zpk"), Text("x")));
  EXPECT_FALSE(WriteFileAtomically(dir.File("folder"), Text("x")));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
  EXPECT_EQ(FilesIn(dir), 1u);
}

TEST_F(AtomicWrite, AFolderThatVanishedTakesNoOutput) {
  TempDir dir;
  fs::path gone = dir.path() / "gone";
  fs::create_directories(gone);
  fs::remove(gone);
  EXPECT_FALSE(WriteFileAtomically((gone / "out.it").string(), Pattern(300, 1)));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

#ifndef _WIN32
// A real short write: the file size limit makes the kernel refuse the bytes
// past it, as a full disk does.  (/dev/full cannot stand in: the output is
// written beside its path and renamed, so a device path is never written.)
TEST_F(AtomicWrite, TheKernelRefusingBytesLeavesTheExistingFile) {
  TempDir dir;
  const std::string existing = dir.File("existing.out");
  WriteFile(existing, Text("an existing file that must survive"));
  const std::map<std::string, Bytes> before = Snapshot(dir.path());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    const WriteResult written = WriteFileAtomically(existing, Pattern(100000, 7));
    _exit(written ? 1 : written.error().error == EFBIG ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported written; 2: failed, but not with EFBIG";
  EXPECT_TRUE(Snapshot(dir.path()) == before);
}
#endif

TEST_F(AtomicWrite, AssigningAFileRemovesTheTemporaryFileItReplaces) {
  TempDir dir;
  std::optional<AtomicFile> kept = AtomicFile::Create(dir.File("a.zpk"));
  std::optional<AtomicFile> other = AtomicFile::Create(dir.File("b.zpk"));
  ASSERT_TRUE(kept && other);
  ASSERT_EQ(FilesIn(dir), 2u);
  *kept = std::move(*other);
  EXPECT_EQ(FilesIn(dir), 1u) << "the temporary file of a.zpk stayed";
  ASSERT_TRUE(kept->Write(AsBytes("tune")) && kept->Commit());
  EXPECT_TRUE(fs::exists(dir.File("b.zpk")));
  other.reset();
  EXPECT_EQ(FilesIn(dir), 1u);
}

#ifndef _WIN32
// Runs each job on a thread of its own, as a program's writer thread does.
class JobThread final : public BackgroundWriter {
 public:
  ~JobThread() override { Wait(); }
  void Start(std::function<void()> job) override {
    ++started;
    thread_ = std::thread(std::move(job));
  }
  void Wait() override {
    if (thread_.joinable()) thread_.join();
  }
  int started = 0;

 private:
  std::thread thread_;
};

// Appends of every size, read back after each from wherever the bytes then
// are (on the disk, in the block being written, gathered after it, or across
// those), give the file a plain write gives.
TEST_F(AtomicWrite, WrittenBehindTheFileHoldsWhatWasAppendedAndReadsItBackMeanwhile) {
  TempDir dir;
  JobThread writer;
  std::optional<AtomicFile> file = AtomicFile::Create(dir.File("lib.zrb"));
  ASSERT_TRUE(file);
  file->WriteBehind(&writer);
  std::mt19937 random(5);
  auto pick = [&](uint64_t low, uint64_t high) {
    return std::uniform_int_distribution<uint64_t>(low, high)(random);
  };
  Bytes expected;
  uint32_t seed = 0;
  while (expected.size() < (size_t(18) << 20)) {
    const uint64_t length = pick(0, 3) == 0 ? pick(1 << 20, 6 << 20) : pick(0, 70000);
    const Bytes part = Pattern(size_t(length), ++seed);
    ASSERT_TRUE(file->Write(part));
    expected.insert(expected.end(), part.begin(), part.end());
    for (int read = 0; read < 4; ++read) {
      // Mostly near the end, where the bytes not yet on the disk are.
      const uint64_t size = expected.size();
      const uint64_t offset = read % 2 ? pick(0, size) : size - std::min<uint64_t>(size, pick(0, 9 << 20));
      const uint64_t count = pick(0, std::min<uint64_t>(size - offset, 300000));
      Bytes back(static_cast<size_t>(count));
      ASSERT_TRUE(file->ReadAt(offset, back)) << offset << "+" << count;
      ASSERT_TRUE(std::equal(back.begin(), back.end(), expected.begin() + ptrdiff_t(offset)))
          << offset << "+" << count << " of " << size;
    }
  }
  EXPECT_GE(writer.started, 2) << "the blocks were written in place";
  EXPECT_FALSE(file->ReadAt(expected.size() - 1, std::span<std::byte>(expected).first(2)));
  const Bytes header = Text("HEAD");
  ASSERT_TRUE(file->WriteAt(0, header));
  std::copy(header.begin(), header.end(), expected.begin());
  ASSERT_TRUE(file->Commit());
  EXPECT_TRUE(ReadFile(dir.File("lib.zrb")) == expected);
}

// A block the system refuses fails the file at the next call that waits for
// it, and nothing takes the file's name.
TEST_F(AtomicWrite, WrittenBehindARefusedBlockFailsTheFile) {
  TempDir dir;
  const std::string path = dir.File("lib.zrb");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    JobThread writer;
    std::optional<AtomicFile> file = AtomicFile::Create(path);
    if (!file) _exit(2);
    file->WriteBehind(&writer);
    bool accepted = true;
    // The first block is refused while the second is gathered; handing the
    // second over waits for the first and fails, and so does every later
    // call.
    for (int block = 0; block < 3 && accepted; ++block)
      accepted = file->Write(Pattern(5 << 20, 1)).has_value();
    const bool failedForGood = !accepted && file->Write(Text("x")).error().error == EFBIG &&
                               file->Close().error().error == EFBIG && file->error() == EFBIG &&
                               file->Commit().error().error == EFBIG;
    file.reset();  // removes the temporary file, as going out of scope would
    _exit(failedForGood ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(FilesIn(dir), 0u) << "the temporary file stayed";
}
#endif

TEST(InputFile, GivesTheWholeFileMappedOrRead) {
  TempDir dir;
  for (size_t length : {0u, 1u, 4096u, 100000u}) {
    const std::string path = dir.File("f" + std::to_string(length));
    WriteFile(path, Pattern(length, 3));
    std::optional<InputFile> file = InputFile::Open(path);
    ASSERT_TRUE(file) << length;
    InputFile moved = std::move(*file);
    EXPECT_TRUE(Bytes(moved.bytes().begin(), moved.bytes().end()) == Pattern(length, 3)) << length;
    EXPECT_TRUE(std::optional<Bytes>(ReadWholeFile(path)) == Pattern(length, 3)) << length;
  }
  EXPECT_FALSE(InputFile::Open(dir.File("missing")));
  EXPECT_FALSE(ReadWholeFile(dir.File("missing")));
}

}  // namespace
}  // namespace zpk::test
