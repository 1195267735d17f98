// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Writes the small modules that the Windows host check packs and rebuilds
// beside the real ones: every sample kind of each format, and samples shared
// between modules so the library's matching shows in the tunes.
//   make_modules <folder>
#include <cstdio>
#include <string>

#include "fixtures.h"

namespace {

using namespace zpk::test;

constexpr uint8_t kPresent = 1, k16Bit = 2, kStereo = 4;

ItModule ItEverySampleKind() {
  ItModule module;
  module.title = "every kind";
  module.samples = {
      {.frames = 3000, .flags = kPresent, .data = Pattern(3000, 1)},
      {.frames = 1500, .flags = kPresent | k16Bit, .data = Pattern(3000, 2)},
      {.frames = 700, .flags = kPresent | k16Bit | kStereo, .data = Pattern(2800, 3)},
      {.frames = 0, .flags = 0, .data = {}},  // an empty slot
      {.frames = 1, .flags = kPresent, .data = Pattern(1, 4)},
  };
  return module;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_modules <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  auto write = [&](const std::string& name, const zpk::Bytes& bytes) {
    WriteFile(folder + "/" + name, bytes);
  };

  ItModule itModule = ItEverySampleKind();
  write("gen every kind.it", MakeIt(itModule));

  // The same first two samples in another order, data last-first: the tune
  // refers to the entries the first module added.
  ItModule reordered;
  reordered.title = "reordered";
  reordered.samples = {itModule.samples[1], itModule.samples[0]};
  reordered.reverseData = true;
  reordered.trailer = Text("trailing bytes after the samples");
  write("GEN REORDERED.IT", MakeIt(reordered));

  S3mModule s3m;
  s3m.title = "s3m kinds";
  s3m.instruments = {
      {.type = 1, .length = 2000, .flags = 0, .data = Pattern(2000, 5)},
      {.type = 0},  // not a sample
      {.type = 1, .length = 900, .flags = 4, .data = Pattern(1800, 6)},
      {.type = 1, .length = 400, .flags = 2 | 4, .data = Pattern(1600, 7)},
      // The first IT sample's bytes again, under another format.
      {.type = 1, .length = 3000, .flags = 0, .data = Pattern(3000, 1)},
  };
  write("gen s3m kinds.S3m", MakeS3m(s3m));

  XmModule xm;
  xm.name = "xm kinds";
  xm.patterns = {{.headerLength = 9, .packedData = Pattern(64, 8)}};
  xm.instruments = {
      {.samples = {{.length = 2400, .type = 0}, {.length = 1200, .type = 16}}},
      {},  // an instrument without samples
      {.samples = {{.length = 800, .type = 16 | 32}}},
  };
  write("gen-xm-kinds.xm", MakeXm(xm));
  return 0;
}
