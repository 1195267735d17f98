// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The paths a packed folder records its files under.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "collection/found_files.h"

namespace zpk::collection {
namespace {
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace zpk::collection
