// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The legacy exports refuse to pack MOD modules (the tool and zpk.h pack
// them), and rebuild the tunes that hold one.
#include <gtest/gtest.h>

#include "fixtures.h"
#include <cstdlib>
#include <filesystem>

#include "zpkdll.h"

namespace zpk::test {
namespace {

Bytes ValidMod() {
  ModModule module;
  module.samples = {{.words = 60}, {.words = 20}};
  return MakeMod(module);
}

TEST(ExportsMod, PackingAModGives3) {
  TempDir dir;
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("samples.zrb"), 0);
  for (const char* name : {"song.mod", "SONG.MOD", "Song.Mod"}) {
    WriteFile(dir.File(name), ValidMod());
    const std::string out = dir.File("out.zpk");
    EXPECT_EQ(ZPKConvertMOD(dir.File(name).c_str(), out.c_str()), 3) << name;
    EXPECT_FALSE(std::filesystem::exists(out)) << name;
  }
  ASSERT_EQ(FreeZPKDll(), 0);
}

// The tunes `zpk pack` makes of MOD modules (a small one, and a few of the
// corpus when it is there) rebuild through the legacy exports, from a file
// and from memory, byte for byte.
TEST(ExportsMod, TunesOfModsMadeByTheToolRebuild) {
#ifndef ZPK_TOOL
  GTEST_SKIP() << "the zpk tool is not built: skipped";
#else
  std::vector<Bytes> modules = {ValidMod()};
  std::vector<std::filesystem::path> corpus = CorpusFiles(".mod");
  for (size_t i = 0; i < corpus.size() && i < 6; ++i) modules.push_back(ReadFile(corpus[i].string()));
  for (size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(i);
    TempDir dir;
    std::filesystem::create_directory(dir.File("src"));
    WriteFile(dir.File("src/song.mod"), modules[i]);
    const std::string pack = std::string("\"") + ZPK_TOOL + "\" pack -o \"" + dir.File("packed") +
                             "\" \"" + dir.File("src") + "\" > /dev/null 2>&1";
    ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
    std::vector<std::string> tunes;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("packed")))
      if (entry.path().extension() == ".zpk") tunes.push_back(entry.path().string());
    ASSERT_LE(tunes.size(), 1u);
    // The corpus holds modules the tool refuses (damaged ones); not the
    // small one.
    if (tunes.empty() && i > 0) continue;
    ASSERT_EQ(tunes.size(), 1u) << "the tool refused the module";

    ASSERT_EQ(InitZPKDll(1, 0), 0);
    const std::string out = dir.File("song.mod");
    EXPECT_EQ(ZPKConvertZPK(tunes[0].c_str(), out.c_str(), 1), 0);
    EXPECT_TRUE(ReadFile(out) == modules[i]) << "rebuilt from the file";
    const Bytes tune = ReadFile(tunes[0]);
    void* module = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(ZPKConvertZPKBuffer(tune.data(), uint32_t(tune.size()), tunes[0].c_str(), 1, &module,
                                  &size), 0);
    const auto* bytes = static_cast<const std::byte*>(module);
    EXPECT_TRUE(module && Bytes(bytes, bytes + size) == modules[i]) << "rebuilt from memory";
    ZPKFreeBuffer(module);
    ASSERT_EQ(FreeZPKDll(), 0);
  }
#endif
}

}  // namespace
}  // namespace zpk::test
