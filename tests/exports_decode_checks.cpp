// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What ZPKConvertZPK does when the samples it would rebuild are not the
// tune's: status 6 and no output file, never a module with wrong bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "zpkdll.h"

namespace zpk::test {
namespace {

namespace fs = std::filesystem;

int32_t SetPassword(std::string password) { return ZPKSetPassword(password.data()); }

class ExportDecodeChecks : public ::testing::Test {
 protected:
  void SetUp() override { SetPassword(""); }
  void TearDown() override {
    FreeZPKDll();
    SetPassword("");
  }

  // Packs a module with the exports under a password; the tune's path.
  std::string Pack(const std::string& name, const Bytes& module, const std::string& password) {
    EXPECT_EQ(SetPassword(password), 0);
    EXPECT_EQ(InitZPKDll(1, 0), 0);
    EXPECT_EQ(ZPKSetLibraryName("samples.zrb"), 0);
    WriteFile(dir.File(name), module);
    const std::string tune = dir.File(name + ".zpk");
    EXPECT_EQ(ZPKConvertMOD(dir.File(name).c_str(), tune.c_str()), 0);
    EXPECT_EQ(ZPKSaveLibrary(dir.File("samples.zrb").c_str(), 0), 0);
    EXPECT_EQ(FreeZPKDll(), 0);
    return tune;
  }

  // Decodes under a password into a fresh output path.
  int32_t Decode(const std::string& tune, const std::string& password) {
    fs::remove(out());
    EXPECT_EQ(SetPassword(password), 0);
    EXPECT_EQ(InitZPKDll(1, 0), 0);
    int32_t status = ZPKConvertZPK(tune.c_str(), out().c_str(), 0);
    EXPECT_EQ(FreeZPKDll(), 0);
    return status;
  }
  std::string out() const { return dir.File("out.it"); }

  TempDir dir;
};

Bytes Module() {
  return MakeIt({.samples = {{.frames = 300, .flags = 1, .data = Pattern(300, 1)},
                             {.frames = 100, .flags = 1 | 2, .data = Pattern(200, 2)}}});
}

TEST_F(ExportDecodeChecks, AWrongOrMissingPasswordGives6AndNoOutput) {
  const Bytes module = Module();
  const std::string tune = Pack("song.it", module, "secret");
  const std::pair<const char*, int32_t> passwords[] = {
      {"secret", 0}, {"SECRET", 0}, {"", 6}, {"secreu", 6}, {"wrong", 6}};
  for (auto [password, status] : passwords) {
    SCOPED_TRACE(password);
    EXPECT_EQ(Decode(tune, password), status);
    EXPECT_EQ(fs::exists(out()), status == 0);
    if (status == 0) {
      EXPECT_TRUE(ReadFile(out()) == module);
    }
  }
}

TEST_F(ExportDecodeChecks, TunesWhoseSamplesCannotTellTheAmountAreCheckedByTheLibrarysOthers) {
  // A square wave gives its signature whatever amount shifts its bytes; the
  // other module's samples in the library tell the amount.
  Bytes square(256);
  for (size_t i = 0; i < square.size(); ++i) square[i] = std::byte((i / 8) % 2 ? 0xE0 : 0x20);
  const Bytes squareIt = MakeIt({.samples = {{.frames = 256, .flags = 1, .data = square}}});
  ASSERT_EQ(SetPassword("secret"), 0);
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("samples.zrb"), 0);
  WriteFile(dir.File("square.it"), squareIt);
  WriteFile(dir.File("other.it"), Module());
  ASSERT_EQ(ZPKConvertMOD(dir.File("square.it").c_str(), dir.File("square.zpk").c_str()), 0);
  ASSERT_EQ(ZPKConvertMOD(dir.File("other.it").c_str(), dir.File("other.zpk").c_str()), 0);
  ASSERT_EQ(ZPKSaveLibrary(dir.File("samples.zrb").c_str(), 0), 0);
  ASSERT_EQ(FreeZPKDll(), 0);
  for (auto [password, status] : {std::pair{"secret", 0}, std::pair{"", 6}, std::pair{"secreu", 6}}) {
    SCOPED_TRACE(password);
    EXPECT_EQ(Decode(dir.File("square.zpk"), password), status);
    EXPECT_EQ(fs::exists(out()), status == 0);
  }
}

TEST_F(ExportDecodeChecks, DamagedSampleBytesGive6AndNoOutput) {
  const std::string tune = Pack("song.it", Module(), "");
  Bytes library = ReadFile(dir.File("samples.zrb"));
  // The second entry's data ends the plain file.
  std::fill(library.end() - 100, library.end(), std::byte{0x80});
  WriteFile(dir.File("samples.zrb"), library);
  EXPECT_EQ(Decode(tune, ""), 6);
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ExportDecodeChecks, ATuneThatWouldRebuildPast4GiBGives3AndNoOutput) {
  // 20,000 records naming one 698 kB entry: a 13.96 GB module.
  WriteFile(dir.File("samples.zrb"), MakeLibraryFile({.entries = {{{}, Pattern(698000, 1)}}}));
  PackedTuneFile tune;
  for (uint32_t i = 0; i < 20000; ++i) {
    tune.skeleton.insert(tune.skeleton.end(), {std::byte{'Z'}, std::byte{'P'}, std::byte{'K'},
                                               std::byte{'_'}});
    tune.records.push_back({0, 698000, 4 * i});
  }
  WriteFile(dir.File("huge.zpk"), MakePackedTune(tune));
  EXPECT_EQ(Decode(dir.File("huge.zpk"), ""), 3);
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ExportDecodeChecks, ALibraryDamagedAfterSomeEntriesStillDecodesTheTunesOfThoseEntries) {
  const Bytes first = MakeIt({.samples = {{.frames = 300, .flags = 1, .data = Pattern(300, 1)}}});
  const Bytes second = MakeIt({.samples = {{.frames = 200, .flags = 1, .data = Pattern(200, 2)}}});
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("samples.zrb"), 0);
  WriteFile(dir.File("first.it"), first);
  WriteFile(dir.File("second.it"), second);
  ASSERT_EQ(ZPKConvertMOD(dir.File("first.it").c_str(), dir.File("first.zpk").c_str()), 0);
  ASSERT_EQ(ZPKConvertMOD(dir.File("second.it").c_str(), dir.File("second.zpk").c_str()), 0);
  ASSERT_EQ(ZPKSaveLibrary(dir.File("samples.zrb").c_str(), 0), 0);
  ASSERT_EQ(FreeZPKDll(), 0);
  Bytes library = ReadFile(dir.File("samples.zrb"));
  library.pop_back();  // the second tune's entry is damaged
  WriteFile(dir.File("samples.zrb"), library);

  EXPECT_EQ(Decode(dir.File("first.zpk"), ""), 0);
  EXPECT_TRUE(ReadFile(out()) == first);
  EXPECT_EQ(Decode(dir.File("second.zpk"), ""), 3);
  EXPECT_FALSE(fs::exists(out()));
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  EXPECT_EQ(ZPKLoadLibrary(dir.File("samples.zrb").c_str()), 3) << "a damaged library is not grown";
}

}  // namespace
}  // namespace zpk::test
