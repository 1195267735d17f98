// MOD modules are the tool's alone: the C interface refuses to pack them and
// to rebuild a tune that holds one, however valid, and writes nothing.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "library/sample_library.h"
#include "module/tracker_handlers.h"
#include "convert/codec.h"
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

TEST(ExportsMod, RebuildingATuneThatHoldsAModGives6) {
  // The tune and library the tool makes of a valid MOD.
  const Bytes module = ValidMod();
  ModuleImage image;
  image.type = FileType::Mod;
  ASSERT_TRUE(ModHandler().Load(module, image));
  std::optional<PreparedTune> prepared = PrepareTune(image);
  ASSERT_TRUE(prepared);
  SampleLibrary library;
  ASSERT_TRUE(AssignLibraryIndices(*prepared, image, library));
  prepared->tune.libraryName = "samples.zrb";
  std::optional<Bytes> rebuilt = RebuildModule(prepared->tune, library);
  ASSERT_TRUE(rebuilt == module) << "a tune that rebuilds";

  TempDir dir;
  WriteFile(dir.File("song.zpk"), WritePackedTune(prepared->tune));
  WriteFile(dir.File("samples.zrb"), *LibraryFileOf(library.added()));
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  const std::string out = dir.File("song.mod");
  EXPECT_EQ(ZPKConvertZPK(dir.File("song.zpk").c_str(), out.c_str(), 1), 6);
  EXPECT_FALSE(std::filesystem::exists(out));
  ASSERT_EQ(FreeZPKDll(), 0);
}

}  // namespace
}  // namespace zpk::test
