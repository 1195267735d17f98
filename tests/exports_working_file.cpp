// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// While a host authors a library, the session keeps the entries' sample
// bytes in a working file in the temporary folder, not in memory; what
// ZPKSaveLibrary writes is byte for byte what the in-memory library wrote.
#include <cstdlib>

#include "exports_support.h"
#include "library/library_file.h"

namespace zpk::test {
namespace {

namespace fs = std::filesystem;

// Points the temporary folder (TMPDIR) at a folder of the test's own.
class WorkingFile : public Exports {
 protected:
  void SetUp() override {
    Exports::SetUp();
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmpdir = old;
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
  }
  void TearDown() override {
    Exports::TearDown();
    if (oldTmpdir) ::setenv("TMPDIR", oldTmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  uint64_t WorkingBytes() const {
    uint64_t bytes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(temporary.path()))
      bytes += entry.file_size();
    return bytes;
  }
  TempDir temporary;
  std::optional<std::string> oldTmpdir;
};

TEST_F(WorkingFile, HoldsTheSampleBytesWhileALibraryIsAuthored) {
  auto large = [](uint8_t seed) {
    ItModule module;
    module.samples.push_back({100000, 1, Pattern(100000, seed), std::nullopt});
    return MakeIt(module);
  };
  const Bytes first = large(1), second = large(2);
  const std::string a = Module("a.it", first), b = Module("b.it", second);
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
  EXPECT_EQ(FilesIn(temporary.path()), 1u) << "one working file";
  ASSERT_EQ(ZPKConvertMOD(a.c_str(), dir.File("a.zpk").c_str()), 0);
  ASSERT_EQ(ZPKConvertMOD(b.c_str(), dir.File("b.zpk").c_str()), 0);
  // All but what the file's stream buffers has reached the disk.
  EXPECT_GE(WorkingBytes(), 200000u - 65536) << "the samples went to the file";
  ASSERT_EQ(ZPKSaveLibrary(dir.File("lib.zrb").c_str(), 0), 0);
  EXPECT_EQ(FilesIn(temporary.path()), 1u) << "kept after saving: authoring goes on";

  // Loading replaces the working file; a decode ends it; so does FreeZPKDll.
  ASSERT_EQ(ZPKLoadLibrary(dir.File("lib.zrb").c_str()), 0);
  EXPECT_EQ(FilesIn(temporary.path()), 1u);
  ASSERT_EQ(ZPKConvertZPK(dir.File("a.zpk").c_str(), dir.File("a.back").c_str(), 0), 0);
  EXPECT_TRUE(ReadFile(dir.File("a.back")) == first);
  EXPECT_EQ(FilesIn(temporary.path()), 0u);
  ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
  EXPECT_EQ(FilesIn(temporary.path()), 1u);
  ASSERT_EQ(FreeZPKDll(), 0);
  EXPECT_EQ(FilesIn(temporary.path()), 0u) << "nothing left behind";
}

TEST_F(WorkingFile, NoTemporaryFolderRefusesToBeginAndChangesNothing) {
  const std::string module = Module("a.it", ModuleIt());
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
  ASSERT_EQ(ZPKConvertMOD(module.c_str(), dir.File("a.zpk").c_str()), 0);
  ASSERT_EQ(ZPKSaveLibrary(dir.File("lib.zrb").c_str(), 0), 0);
  ASSERT_EQ(FreeZPKDll(), 0);

  ::setenv("TMPDIR", dir.File("no such folder").c_str(), 1);
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  EXPECT_EQ(ZPKSetLibraryName("new.zrb"), 4);
  EXPECT_EQ(ZPKLoadLibrary(dir.File("lib.zrb").c_str()), 3);
  EXPECT_EQ(ZPKSaveLibrary(dir.File("new.zrb").c_str(), 0), 6) << "nothing begun";
  EXPECT_FALSE(fs::exists(dir.File("new.zrb")));
}

// What the in-memory library writes for the same modules.
Bytes InMemoryLibrary(const std::vector<std::string>& modules, int32_t amount, bool compressed) {
  return *LibraryFileOf(InMemoryLibraryOf(modules).added(), {amount, compressed});
}

TEST_F(WorkingFile, SavesTheBytesTheInMemoryLibraryWrote) {
  const std::vector<std::string> modules = {
      Module("a.it", ModuleIt(1)), Module("b.s3m", ModuleS3m(1)), Module("c.xm", ModuleXm()),
      Module("d.it", ModuleIt(9))};
  struct Case {
    const char* password;
    int32_t amount;
    int32_t compressed;
  };
  for (const Case& c : {Case{"", 0, 0}, Case{"", 0, 1}, Case{"Secret", 46, 0}, Case{"Secret", 46, 1}}) {
    SCOPED_TRACE(testing::Message() << "password \"" << c.password << "\", compressed " << c.compressed);
    ASSERT_EQ(SetPassword(c.password), 0);
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
    for (const std::string& module : modules)
      ASSERT_EQ(ZPKConvertMOD(module.c_str(), dir.File("t.zpk").c_str()), 0);
    ASSERT_EQ(ZPKSaveLibrary(dir.File("lib.zrb").c_str(), c.compressed), 0);
    const Bytes expected = InMemoryLibrary(modules, c.amount, c.compressed != 0);
    EXPECT_TRUE(ReadFile(dir.File("lib.zrb")) == expected);
    // Loaded and saved again under the same settings: the same file.
    ASSERT_EQ(ZPKLoadLibrary(dir.File("lib.zrb").c_str()), 0);
    ASSERT_EQ(ZPKSaveLibrary(dir.File("again.zrb").c_str(), c.compressed), 0);
    EXPECT_TRUE(ReadFile(dir.File("again.zrb")) == expected);
    ASSERT_EQ(FreeZPKDll(), 0);
  }
}

}  // namespace
}  // namespace zpk::test
