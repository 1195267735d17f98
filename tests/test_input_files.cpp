// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Every reader of input files takes regular files only: a FIFO, a device, a
// directory or a symlink loop is refused at once, with its reason, before a
// byte is read, and a file larger than the limit is refused by its size.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/input_file.h"
#include "fixtures.h"
#include "library/library_file.h"
#include "library/mapped_library.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zpk::test {
namespace {

#ifndef _WIN32

namespace fs = std::filesystem;

// The ways a path can fail to be a readable regular file, and the reason
// every reader must give.
struct InputCase {
  std::string what;
  std::string path;
  FileError::Reason reason;
  int error;
};

std::vector<InputCase> BadInputs(const TempDir& dir) {
  const std::string fifo = dir.File("pipe.zrb");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero.zrb");
  fs::create_directory(dir.path() / "folder.zrb");
  fs::create_symlink("loop-b.zrb", dir.path() / "loop-a.zrb");
  fs::create_symlink("loop-a.zrb", dir.path() / "loop-b.zrb");
  return {
      {"FIFO", fifo, FileError::Reason::NotRegular, 0},
      {"/dev/zero behind a symlink", dir.File("zero.zrb"), FileError::Reason::NotRegular, 0},
      {"directory", dir.File("folder.zrb"), FileError::Reason::NotRegular, 0},
      {"symlink loop", dir.File("loop-a.zrb"), FileError::Reason::CannotOpen, ELOOP},
      {"missing file", dir.File("missing.zrb"), FileError::Reason::CannotOpen, ENOENT},
  };
}

// Each reader of input files, giving the file error it failed with (nothing
// when it succeeded).
struct Reader {
  std::string name;
  std::function<std::optional<FileError>(const std::string&)> read;
};

std::optional<FileError> LibraryFileError(const LibraryError& error) {
  EXPECT_EQ(error.reason, LibraryError::Reason::CannotRead);
  return error.file;
}

std::vector<Reader> Readers() {
  return {
      {"ReadWholeFile",
       [](const std::string& path) -> std::optional<FileError> {
         auto result = ReadWholeFile(path);
         if (result) return std::nullopt;
         return result.error();
       }},
      {"InputFile",
       [](const std::string& path) -> std::optional<FileError> {
         auto result = InputFile::Open(path);
         if (result) return std::nullopt;
         return result.error();
       }},
      {"ChunkedFile",
       [](const std::string& path) -> std::optional<FileError> {
         auto result = ChunkedFile::Open(path);
         if (result) return std::nullopt;
         return result.error();
       }},
      {"PositionedFile",
       [](const std::string& path) -> std::optional<FileError> {
         auto result = PositionedFile::Open(path);
         if (result) return std::nullopt;
         return result.error();
       }},
      {"MappedLibrary",
       [](const std::string& path) -> std::optional<FileError> {
         auto result = MappedLibrary::Open(path, 0);
         if (result) return std::nullopt;
         return LibraryFileError(result.error());
       }},
  };
}

TEST(InputFiles, OnlyRegularFilesAreReadAndEveryRefusalSaysWhy) {
  TempDir dir;
  const std::vector<InputCase> cases = BadInputs(dir);
  const std::string good = dir.File("good.zrb");
  WriteFile(good, MakeLibraryFile({.entries = {{{}, Pattern(100, 1)}}}));
  Watchdog watchdog(120);
  for (const Reader& reader : Readers()) {
    SCOPED_TRACE(reader.name);
    EXPECT_FALSE(reader.read(good)) << "a regular file is read";
    for (const InputCase& c : cases) {
      std::optional<FileError> error = reader.read(c.path);
      ASSERT_TRUE(error) << c.what;
      EXPECT_EQ(error->reason, c.reason) << c.what;
      EXPECT_EQ(error->error, c.error) << c.what;
    }
  }
}

TEST(InputFiles, TheSizeLimitIsCheckedBeforeReading) {
  TempDir dir;
  const std::string path = dir.File("ten");
  WriteFile(path, Pattern(10, 4));
  auto exact = ReadWholeFile(path, 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, Pattern(10, 4));
  auto over = ReadWholeFile(path, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().reason, FileError::Reason::TooLarge);
  EXPECT_EQ(errno, 0) << "errno follows the error for callers that read it";

  WriteFile(path, {});
  auto empty = ReadWholeFile(path, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Read with its state, a file is read to its end: its bytes and what fstat
// said, or Changed for one that holds more than fstat said (a file of
// /proc has no size) and so is not the file of one moment.
TEST(InputFiles, AFileReadWithItsStateEndsAtItsSize) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string path;
    std::optional<Bytes> bytes;  // none: Changed
  };
  WriteFile(dir.File("ten"), Pattern(10, 4));
  WriteFile(dir.File("empty"), {});
  const std::vector<Case> cases = {{"ten bytes", dir.File("ten"), Pattern(10, 4)},
                                   {"empty", dir.File("empty"), Bytes{}},
                                   {"more than its size", "/proc/self/status", std::nullopt}};
  for (const Case& c : cases) {
    FileState state;
    auto read = ReadWholeFile(c.path, kMaxWholeFileSize, state);
    if (!c.bytes) {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().reason, FileError::Reason::Changed) << c.what;
      continue;
    }
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(*read, *c.bytes) << c.what;
    EXPECT_EQ(state.size, c.bytes->size()) << c.what;
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace zpk::test
