// Whole-file reading and all-or-nothing writing (common/file_io.h).  The
// refusals of what is not a regular file are in test_input_files.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/file_io.h"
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
    bool written = WriteFileAtomically(existing, Pattern(100000, 7));
    _exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was reported written";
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
