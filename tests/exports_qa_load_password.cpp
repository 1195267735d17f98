// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// ZPKLoadLibrary of a scrambled library under a password that is not its
// own: growing it would scramble the new entries by another amount than the
// old ones, and no single password would rebuild the folder again.
#include <gtest/gtest.h>

#include "exports_support.h"

namespace zpk::test {
namespace {

class ExportLoadPassword : public ::testing::Test {
 protected:
  void SetUp() override { SetPassword(""); }
  void TearDown() override {
    FreeZPKDll();
    SetPassword("");
  }
  TempDir dir;
};

TEST_F(ExportLoadPassword, AScrambledLibraryIsGrownOnlyUnderItsOwnPassword) {
  const std::string library = dir.File("samples.zrb");
  WriteFile(dir.File("first.it"), ModuleIt(1));
  WriteFile(dir.File("second.it"), ModuleIt(7));
  ASSERT_EQ(SetPassword("secret"), 0);
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("samples.zrb"), 0);
  ASSERT_EQ(ZPKConvertMOD(dir.File("first.it").c_str(), dir.File("first.zpk").c_str()), 0);
  ASSERT_EQ(ZPKSaveLibrary(library.c_str(), 0), 0);
  const Bytes saved = ReadFile(library);

  for (const char* password : {"", "secreu"}) {
    SCOPED_TRACE(password);
    ASSERT_EQ(SetPassword(password), 0);
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    EXPECT_EQ(ZPKLoadLibrary(library.c_str()), 3);
    EXPECT_EQ(ZPKSaveLibrary(library.c_str(), 0), 6) << "no library was begun";
    EXPECT_TRUE(ReadFile(library) == saved);
  }

  // Its own password grows it, and both tunes rebuild under it.
  ASSERT_EQ(SetPassword("secret"), 0);
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKLoadLibrary(library.c_str()), 0);
  ASSERT_EQ(ZPKConvertMOD(dir.File("second.it").c_str(), dir.File("second.zpk").c_str()), 0);
  ASSERT_EQ(ZPKSaveLibrary(library.c_str(), 0), 0);
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.File(std::string(name) + ".out.it");
    EXPECT_EQ(ZPKConvertZPK(dir.File(std::string(name) + ".zpk").c_str(), out.c_str(), 1), 0);
    EXPECT_TRUE(ReadFile(out) == ReadFile(dir.File(std::string(name) + ".it")));
  }
}

}  // namespace
}  // namespace zpk::test
