// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What the exports do with inputs that are not regular files: a FIFO, a
// device behind a symlink or a directory is refused at once with status 3,
// whether it is the module, the tune, or the library a tune or a host names.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "zpkdll.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zpk::test {
namespace {

#ifndef _WIN32

namespace fs = std::filesystem;

class ExportInputs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitZPKDll(1, 0), 0); }
  void TearDown() override { FreeZPKDll(); }
  TempDir dir;
};

// The kinds of non-regular file, each made at a path.
struct Kind {
  const char* name;
  void (*make)(const std::string& path);
};
const Kind kKinds[] = {
    {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    {"zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
    {"folder", [](const std::string& path) { fs::create_directory(path); }},
};

TEST_F(ExportInputs, ModulesTunesAndLibrariesThatAreNoRegularFilesGive3AtOnce) {
  Watchdog watchdog(120);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string base = dir.File(kind.name);
    for (const char* extension : {".it", ".xm", ".s3m"}) {
      kind.make(base + extension);
      EXPECT_EQ(ZPKConvertMOD((base + extension).c_str(), dir.File("out.zpk").c_str()), 3)
          << extension;
    }
    kind.make(base + ".zpk");
    EXPECT_EQ(ZPKConvertZPK((base + ".zpk").c_str(), dir.File("out.it").c_str(), 0), 3);
    kind.make(base + ".zrb");
    EXPECT_EQ(ZPKLoadLibrary((base + ".zrb").c_str()), 3);

    // A tune whose library is not a regular file.
    const std::string tune = dir.File(std::string(kind.name) + "-tune.zpk");
    WriteFile(tune, MakePackedTune({.libraryName = std::string(kind.name) + ".zrb",
                                    .skeleton = Text("IMPM")}));
    EXPECT_EQ(ZPKConvertZPK(tune.c_str(), dir.File("out.it").c_str(), 0), 3);
  }
  EXPECT_FALSE(fs::exists(dir.File("out.zpk")));
  EXPECT_FALSE(fs::exists(dir.File("out.it")));
}

TEST_F(ExportInputs, ASymlinkLoopGives3) {
  fs::create_symlink("b.it", dir.path() / "a.it");
  fs::create_symlink("a.it", dir.path() / "b.it");
  EXPECT_EQ(ZPKConvertMOD(dir.File("a.it").c_str(), dir.File("out.zpk").c_str()), 3);
}

#endif  // _WIN32

}  // namespace
}  // namespace zpk::test
