// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// NULL strings and paths given to the exports: each is refused with its
// status, and a refused name or password leaves the session as it was.
#include <functional>

#include "exports_support.h"

namespace zpk::test {
namespace {

struct NullCase {
  const char* what;
  std::function<int32_t()> call;
  int32_t status;
};

TEST_F(Exports, NullArgumentsAreRefusedWithTheirStatus) {
  const std::string module = Module("a.it", ModuleIt()), tune = dir.File("a.zpk");
  const std::string library = dir.File("lib.zrb");
  const NullCase cases[] = {
      {"ZPKConvertMOD input", [&] { return ZPKConvertMOD(nullptr, tune.c_str()); }, 3},
      {"ZPKConvertMOD output", [&] { return ZPKConvertMOD(module.c_str(), nullptr); }, 4},
      {"ZPKConvertZPK input", [&] { return ZPKConvertZPK(nullptr, dir.File("b.it").c_str(), 0); }, 3},
      {"ZPKConvertZPK output", [&] { return ZPKConvertZPK(tune.c_str(), nullptr, 0); }, 4},
      {"ZPKSetLibraryName", [] { return ZPKSetLibraryName(nullptr); }, 3},
      {"ZPKLoadLibrary", [] { return ZPKLoadLibrary(nullptr); }, 3},
      {"ZPKSaveLibrary", [] { return ZPKSaveLibrary(nullptr, 0); }, 4},
      {"ZPKSetPassword", [] { return ZPKSetPassword(nullptr); }, 3},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A session with a library, a packed tune and the library saved beside it.
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
    ASSERT_EQ(ZPKConvertMOD(module.c_str(), tune.c_str()), 0);
    ASSERT_EQ(ZPKSaveLibrary(library.c_str(), 0), 0);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(FilesIn(dir.path()), 3u) << "nothing written, no temporary file left";
    ASSERT_EQ(FreeZPKDll(), 0);
  }
  for (const NullCase& c : cases) {
    if (std::string_view(c.what) == "ZPKSetPassword") continue;  // needs no session
    EXPECT_EQ(c.call(), 9) << c.what << " before InitZPKDll";
  }
}

TEST_F(Exports, NullNamesAndPasswordsLeaveTheSessionAsItWas) {
  const Bytes first = ModuleIt(1), second = ModuleIt(1);  // the same samples
  const std::string one = Module("one.it", first), two = Module("two.it", second);
  const std::string library = dir.File("lib.zrb");
  ASSERT_EQ(SetPassword("Secret"), 0);  // amount 46
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
  ASSERT_EQ(ZPKConvertMOD(one.c_str(), dir.File("one.zpk").c_str()), 0);

  EXPECT_EQ(ZPKSetLibraryName(nullptr), 3);
  EXPECT_EQ(ZPKLoadLibrary(nullptr), 3);
  EXPECT_EQ(ZPKSetPassword(nullptr), 3);

  // Same name, same entries, same password as before the refused calls.
  ASSERT_EQ(ZPKConvertMOD(two.c_str(), dir.File("two.zpk").c_str()), 0);
  EXPECT_EQ(TuneAt(dir.File("two.zpk"))->libraryName, "lib.zrb");
  EXPECT_EQ(IndicesIn(dir.File("two.zpk")), IndicesIn(dir.File("one.zpk")));
  ASSERT_EQ(ZPKSaveLibrary(library.c_str(), 0), 0);
  ASSERT_EQ(FreeZPKDll(), 0);
  EXPECT_EQ(uint8_t(ReadFile(library)[6]), 1) << "still scrambled";
  std::string password = "secret";
  ASSERT_EQ(ZPKSetPassword(password.data()), 0);
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKConvertZPK(dir.File("two.zpk").c_str(), dir.File("back.it").c_str(), 1), 0);
  EXPECT_TRUE(ReadFile(dir.File("back.it")) == second) << "by the amount of \"secret\"";
}

}  // namespace
}  // namespace zpk::test
