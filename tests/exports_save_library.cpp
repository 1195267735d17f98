// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// ZPKSaveLibrary writes only a library that the host began (ZPKSetLibraryName)
// or loaded (ZPKLoadLibrary) and that no decode has replaced since, and never
// over a library file that changed after the session read it.
#include <functional>

#include "exports_support.h"
#include "library/library_file.h"

namespace zpk::test {
namespace {

namespace fs = std::filesystem;

class SaveLibrary : public Exports {
 protected:
  void SetUp() override {
    Exports::SetUp();
    ItModule both, second, other;
    both.samples = {{100, 1, Pattern(100, 1), std::nullopt}, {70, 1, Pattern(70, 2), std::nullopt}};
    second.samples = {{70, 1, Pattern(70, 2), std::nullopt}};
    other.samples = {{90, 1, Pattern(90, 3), std::nullopt}};
    Module("both.it", MakeIt(both));
    Module("second.it", MakeIt(second));
    Module("other.it", MakeIt(other));
    // lib.zrb: the two samples of both.it, which both.zpk names.
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
    ASSERT_EQ(Pack("both"), 0);
    ASSERT_EQ(ZPKSaveLibrary(library.c_str(), 0), 0);
    ASSERT_EQ(FreeZPKDll(), 0);
    PackedTuneFile lost;  // names a library that is not there
    lost.libraryName = "gone.zrb";
    lost.skeleton = Text("ZPK_");
    lost.records = {{0, 100, 0}};
    WriteFile(dir.File("lost.zpk"), MakePackedTune(lost));
    PackedTuneFile unexpandable = lost;  // nor does its skeleton expand
    unexpandable.skeletonSize = uint32_t(lost.skeleton.size() - 1);
    WriteFile(dir.File("unexpandable.zpk"), MakePackedTune(unexpandable));
    PackedTuneFile elsewhere;  // names a library in another folder
    elsewhere.libraryName = "sub/lib.zrb";
    WriteFile(dir.File("elsewhere.zpk"), MakePackedTune(elsewhere));
  }
  int32_t Pack(const std::string& name) {
    return ZPKConvertMOD(dir.File(name + ".it").c_str(), dir.File(name + ".zpk").c_str());
  }
  int32_t Unpack(const std::string& tune, int32_t clearLibrary) {
    return ZPKConvertZPK(dir.File(tune).c_str(), dir.File("out.it").c_str(), clearLibrary);
  }
  // Another writer's library in place of lib.zrb.
  void ReplaceLibrary(const LibraryFile& file, bool keepTime) {
    const fs::file_time_type time = fs::last_write_time(library);
    WriteFile(library, MakeLibraryFile(file));
    fs::last_write_time(library, keepTime ? time : time + std::chrono::seconds(2));
  }
  const std::string library = dir.File("lib.zrb");
};

struct SaveCase {
  const char* what;
  std::function<void()> steps;  // after InitZPKDll
  const char* target;           // where ZPKSaveLibrary writes
  int32_t status;
  uint32_t entries = 0;  // in the file written
};

TEST_F(SaveLibrary, WritesOnlyALibraryBegunByTheHostAndUnchangedOnDisk) {
  const std::string lib = library;
  auto load = [&] { ASSERT_EQ(ZPKLoadLibrary(lib.c_str()), 0); };
  const Bytes sameSize17 = Pattern(17, 5);  // two entries of 17 bytes: the size of one of 68
  const SaveCase cases[] = {
      {"a fresh session", [] {}, "new.zrb", 6},
      {"encodes without a library name", [&] { ASSERT_EQ(Pack("other"), 0); }, "new.zrb", 6},
      {"a library begun by name", [&] {
         ASSERT_EQ(ZPKSetLibraryName("new.zrb"), 0);
         ASSERT_EQ(Pack("other"), 0);
       }, "new.zrb", 0, 1},
      {"a library loaded and grown", [&] {
         load();
         ASSERT_EQ(Pack("other"), 0);
       }, "lib.zrb", 0, 3},
      {"a decode that clears the library", [&] {
         ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
         ASSERT_EQ(Pack("other"), 0);
         ASSERT_EQ(Unpack("both.zpk", 1), 0);
       }, "lib.zrb", 6},
      {"a decode that keeps the tune's entries", [&] {
         load();
         ASSERT_EQ(Unpack("both.zpk", 0), 0);
       }, "lib.zrb", 6},
      {"a decode whose library is missing", [&] {
         load();
         ASSERT_EQ(Unpack("lost.zpk", 0), 3);
       }, "lib.zrb", 6},
      {"a decode of a tune that is not there: the library stays", [&] {
         load();
         ASSERT_EQ(Unpack("missing.zpk", 0), 3);
       }, "lib.zrb", 0, 2},
      {"a decode of a tune that names a path: the library stays", [&] {
         load();
         ASSERT_EQ(Unpack("elsewhere.zpk", 0), 3);
       }, "lib.zrb", 0, 2},
      {"a decode of a tune whose skeleton does not expand: the library stays", [&] {
         load();
         ASSERT_EQ(Unpack("unexpandable.zpk", 0), 3);
       }, "lib.zrb", 0, 2},
      {"a library begun after a decode", [&] {
         ASSERT_EQ(Unpack("both.zpk", 0), 0);
         ASSERT_EQ(ZPKSetLibraryName("new.zrb"), 0);
         ASSERT_EQ(Pack("second"), 0);
       }, "new.zrb", 0, 1},
      {"the loaded file grew", [&] {
         load();
         ReplaceLibrary({1, 24, false, false, 0, {{{}, Pattern(100, 1)}, {{}, Pattern(70, 2)},
                                                 {{}, Pattern(9, 9)}}}, false);
       }, "lib.zrb", 4},
      {"the loaded file was rewritten later", [&] {
         load();
         ReplaceLibrary({1, 24, false, false, 0, {{{}, Pattern(100, 1)}, {{}, Pattern(70, 2)}}},
                        false);
       }, "lib.zrb", 4},
      {"the loaded file holds other entries of the same size and time", [&] {
         WriteFile(lib, MakeLibraryFile({1, 24, false, false, 0, {{{}, Pattern(68, 4)}}}));
         load();
         ReplaceLibrary({1, 24, false, false, 0, {{{}, sameSize17}, {{}, sameSize17}}}, true);
       }, "lib.zrb", 4},
      {"the loaded file was removed", [&] {
         load();
         fs::remove(lib);
       }, "lib.zrb", 4},
      {"a changed file saved elsewhere", [&] {
         load();
         ReplaceLibrary({1, 24, false, false, 0, {}}, false);
       }, "copy.zrb", 0, 2},
      {"saved twice, growing between", [&] {
         load();
         ASSERT_EQ(Pack("other"), 0);
         ASSERT_EQ(ZPKSaveLibrary(lib.c_str(), 1), 0);
         ASSERT_EQ(Pack("second"), 0);
       }, "lib.zrb", 0, 3},
      {"a folder that is not there", [&] { load(); }, "missing/lib.zrb", 4},
      {"a folder", [&] { load(); }, "folder", 4},
  };
  const Bytes original = ReadFile(library);
  fs::create_directories(dir.path() / "folder");
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(library, original);
    fs::remove(dir.File("new.zrb"));
    fs::remove(dir.File("copy.zrb"));
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    c.steps();
    const std::string target = dir.File(c.target);
    const bool existed = fs::is_regular_file(target);
    const Bytes before = existed ? ReadFile(target) : Bytes{};
    EXPECT_EQ(ZPKSaveLibrary(target.c_str(), 0), c.status);
    if (c.status != 0) {
      EXPECT_EQ(fs::is_regular_file(target), existed) << "nothing written";
      if (existed) {
        EXPECT_TRUE(ReadFile(target) == before) << "the file is untouched";
      }
    } else {
      std::optional<LibraryContents> saved = ReadLibraryFile(ReadFile(target), std::nullopt, 0);
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->entries.size(), c.entries);
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
    ASSERT_EQ(FreeZPKDll(), 0);
  }
}

TEST_F(SaveLibrary, NamingTheLibraryAgainKeepsItsEntries) {
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKLoadLibrary(library.c_str()), 0);
  ASSERT_EQ(ZPKSetLibraryName("renamed.zrb"), 0);
  ASSERT_EQ(Pack("second"), 0);
  EXPECT_EQ(IndicesIn(dir.File("second.zpk")), std::vector<uint32_t>{1}) << "found in lib.zrb";
  EXPECT_EQ(TuneAt(dir.File("second.zpk"))->libraryName, "renamed.zrb");
  ASSERT_EQ(ZPKSaveLibrary(dir.File("renamed.zrb").c_str(), 0), 0);
  EXPECT_TRUE(ReadFile(dir.File("renamed.zrb")) == ReadFile(library));
}

}  // namespace
}  // namespace zpk::test
