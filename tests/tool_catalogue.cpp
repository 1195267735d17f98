// The tree a packed folder gives back and the store of its other files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/file_io.h"
#include "library/library_file.h"
#include "tree.h"

namespace zpk::cli {
namespace {
namespace fs = std::filesystem;

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zpk-catalogue-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST(Tree, RecordsPathsUnderTheArgumentsLastFolderName) {
  const fs::path base = fs::temp_directory_path() / "zpk-tree-paths";
  fs::create_directories(base / "music" / "a");
  struct Case {
    fs::path argument, file;
    std::string expected;
  } cases[] = {
      {base / "music", base / "music" / "a" / "song.it", "music/a/song.it"},
      {base / "music/", base / "music/" / "a" / "song.it", "music/a/song.it"},
      {base / "music" / ".", base / "music" / "." / "top.xm", "music/top.xm"},
      {base / "music" / "a" / "song.it", base / "music" / "a" / "song.it", "song.it"},
      {base / "music/", base / "music/", "music"},
      {base / "music", base / "music" / "a", "music/a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelativePathOf(RootOf(c.argument), c.argument, c.file), c.expected)
        << c.argument << " " << c.file;
  fs::remove_all(base);
}

TEST(Tree, TheRootsOfOneRunAreDistinct) {
  const fs::path base = fs::temp_directory_path() / "zpk-tree-roots";
  for (const char* folder : {"a/music", "b/music", "c/Music", "d/music-2"})
    fs::create_directories(base / folder);
  std::ofstream(base / "a" / "music.it") << "x";
  const auto roots = RootsOf({(base / "a/music").string(), (base / "b/music").string(),
                              (base / "a/music/").string(), (base / "c/Music").string(),
                              (base / "d/music-2").string(), (base / "a/music.it").string()});
  const std::vector<std::optional<std::string>> expected = {
      "music", "music-2", "music", "Music-3", "music-2-2", std::nullopt};
  EXPECT_EQ(roots, expected);
  fs::remove_all(base);
}

// A recorded folder keeps its name in any order of the PATHs; a new one takes
// the first name no recorded folder has.
TEST(Tree, ARecordedRootKeepsItsName) {
  const fs::path base = fs::temp_directory_path() / "zpk-tree-recorded-roots";
  for (const char* folder : {"a/music", "b/music", "c/music"}) fs::create_directories(base / folder);
  const std::string a = (base / "a/music").string(), b = (base / "b/music").string(),
                    c = (base / "c/music").string();
  // A name that is no one folder name is not taken from a catalogue.
  const std::vector<RootRow> recorded = {{ResolvedPathOf(a), "music"},
                                         {ResolvedPathOf(b), "music-2"},
                                         {ResolvedPathOf(c), "../music"}};
  EXPECT_EQ(ResolvedPathOf(base / "a/music/"), ResolvedPathOf(base / "b/../a/music"));
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::optional<std::string>> expected;
  };
  for (const Case& run : std::vector<Case>{
           {{a, b}, {"music", "music-2"}},
           {{b, a}, {"music-2", "music"}},
           {{b}, {"music-2"}},
           {{c, b, a}, {"music-3", "music-2", "music"}},
       })
    EXPECT_EQ(RootsOf(run.arguments, recorded), run.expected) << run.arguments.front();
  fs::remove_all(base);
}

TEST(Tree, CountsOtherFilesByExtension) {
  EXPECT_EQ(CountByExtension({"a/x.MOD", "b.txt", "c.mod", "d.mdz", "e/f.mod", "g.Mdz", "README"}),
            "7 other files: 3 .mod, 2 .mdz, 1 .txt, 1 no extension");
  EXPECT_EQ(CountByExtension({"a.txt"}), "1 other file: 1 .txt");
  EXPECT_EQ(CountByExtension({}), "0 other files");
}

TEST_F(CatalogueTest, StoresOtherFilesOnceAndFindsDamage) {
  Bytes text(5000, std::byte{'a'});
  Bytes noise(300);
  uint32_t state = 1;
  for (std::byte& b : noise) b = std::byte((state = state * 1103515245 + 12345) >> 24);
  const std::string source = (dir_ / "source").string();
  for (const Bytes* bytes : {&text, &noise, &text}) {
    OtherRow row;
    ASSERT_TRUE(WriteFileAtomically(source, *bytes));
    std::string error;
    ASSERT_TRUE(StoreOther(dir_.string(), source, row, error)) << error;
    EXPECT_EQ(row.stamp.size, bytes->size());
    EXPECT_EQ(row.hash, HashBytes(*bytes));
    EXPECT_EQ(row.compressed, bytes == &text);  // only when that is smaller
    EXPECT_EQ(row.storedSize, fs::file_size(dir_ / row.stored));
    std::optional<Bytes> back = LoadOther(dir_.string(), row, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, *bytes);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / kOtherFilesFolder), {}), 2);

  for (const Bytes* bytes : {&text, &noise}) {
    OtherRow row;
    ASSERT_TRUE(WriteFileAtomically(source, *bytes));
    std::string error;
    ASSERT_TRUE(StoreOther(dir_.string(), source, row, error));
    const fs::path stored = dir_ / row.stored;
    Bytes damaged = *ReadWholeFile(stored.string());
    damaged[damaged.size() / 2] ^= std::byte{1};
    ASSERT_TRUE(WriteFileAtomically(stored.string(), damaged));
    EXPECT_FALSE(LoadOther(dir_.string(), row, error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    fs::remove(stored);
    EXPECT_FALSE(LoadOther(dir_.string(), row, error));
    row.stored = "../../etc/passwd";
    EXPECT_FALSE(LoadOther(dir_.string(), row, error));
  }
}

}  // namespace
}  // namespace zpk::cli
