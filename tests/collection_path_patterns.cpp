// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// PathMatches: the patterns of unpack --only and ls, over recorded paths.
#include <gtest/gtest.h>

#include "zpk/collection.h"

namespace zpk::collection {
namespace {

TEST(PathMatchesTest, MatchesRecordedPathsAsGlobsWithFoldersOfAnyDepth) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      // Bytes stand for themselves; the whole path must match.
      {"music/a/song.it", "music/a/song.it", true},
      {"music/a/song.it", "music/a/song.it2", false},
      {"music/a/song", "music/a/song.it", false},
      {"Music/a/song.it", "music/a/song.it", false},  // case counts
      // '*' within one name.
      {"music/a/*.it", "music/a/song.it", true},
      {"music/a/*.it", "music/a/b/song.it", false},
      {"music/*.it", "music/a/song.it", false},
      {"music/*/song.it", "music/a/song.it", true},
      {"music/a/*", "music/a/.hidden", true},
      {"music/a/s*g*.it", "music/a/song.it", true},
      {"*", "music/a/song.it", true},  // its first folder, music, matches
      // '?' one byte, never '/'.
      {"music/a/so?g.it", "music/a/song.it", true},
      {"music/a/so?g.it", "music/a/sog.it", false},
      {"music?a/song.it", "music/a/song.it", false},
      // '**' across names, and as a whole name any folders, none too.
      {"**/song.it", "music/a/song.it", true},
      {"**/song.it", "song.it", true},
      {"music/**/song.it", "music/song.it", true},
      {"music/**/song.it", "music/a/b/c/song.it", true},
      {"music/**/song.it", "music/a/xsong.it", false},
      {"music/**.it", "music/a/b/song.it", true},
      {"music/**.it", "music/a/b/song.xm", false},
      {"**.txt", "music/notes.txt", true},
      {"music/**", "music/a/song.it", true},
      {"music/**", "musicbox/song.it", false},
      {"***/song.it", "music/a/song.it", true},
      // A folder's pattern takes everything below it.
      {"music/a", "music/a/b/song.it", true},
      {"music/a", "music/ab/song.it", false},
      {"music/?", "music/a/song.it", true},
      {"music/a/", "music/a/song.it", false},
      // A backslash makes the byte after it stand for itself.
      {"music/\\*.it", "music/*.it", true},
      {"music/\\*.it", "music/a.it", false},
      {"music/\\?.it", "music/a.it", false},
      {"music/a\\\\b", "music/a\\b", true},
      // Empty and awkward patterns.
      {"", "music/a/song.it", false},
      {"*a*a*a*a*a*a*a*a*b", "music/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"**a**a**a**a**a**b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PathMatches(c.pattern, c.path), c.matches) << c.pattern << " on " << c.path;
}

}  // namespace
}  // namespace zpk::collection
