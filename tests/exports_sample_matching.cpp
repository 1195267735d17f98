// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// After a decode that keeps its library (clearLibrary 0), the session holds
// entries whose data was skipped.  An encode must never take such an entry
// for a sample of equal signature and size: only bytes in memory match.
#include "exports_support.h"
#include "library/sample_signature.h"

namespace zpk::test {
namespace {

// Samples of 20 bytes: under 30 bytes every signature is the same.
const Bytes kLoaded = Pattern(20, 1), kSkipped = Pattern(20, 2), kOther = Pattern(20, 3);

Bytes ItOf(const Bytes& sample) {
  ItModule module;
  module.samples = {{uint32_t(sample.size()), 1, sample, std::nullopt}};
  return MakeIt(module);
}

struct MatchCase {
  const char* what;
  Bytes sample;
  uint32_t index;  // in the tune packed after the decode
};

TEST_F(Exports, EncodingAfterADecodeMatchesOnlyEntriesWithTheirData) {
  ASSERT_EQ(ComputeSignature(kLoaded, 1, 8, 20), ComputeSignature(kSkipped, 1, 8, 20));
  ASSERT_EQ(ComputeSignature(kLoaded, 1, 8, 20), ComputeSignature(kOther, 1, 8, 20));
  // lib.zrb: 0 kLoaded, 1 kSkipped; loaded.zpk names entry 0 only.
  ItModule both;
  both.samples = {{20, 1, kLoaded, std::nullopt}, {20, 1, kSkipped, std::nullopt}};
  const std::string bothPath = Module("both.it", MakeIt(both));
  const std::string loadedPath = Module("loaded.it", ItOf(kLoaded));
  const std::string tune = dir.File("loaded.zpk");
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
  ASSERT_EQ(ZPKConvertMOD(bothPath.c_str(), dir.File("both.zpk").c_str()), 0);
  ASSERT_EQ(IndicesIn(dir.File("both.zpk")), (std::vector<uint32_t>{0, 1}));
  ASSERT_EQ(ZPKConvertMOD(loadedPath.c_str(), tune.c_str()), 0);
  ASSERT_EQ(ZPKSaveLibrary(dir.File("lib.zrb").c_str(), 0), 0);
  ASSERT_EQ(FreeZPKDll(), 0);

  const MatchCase cases[] = {
      {"the skipped entry's very bytes: not in memory, added", kSkipped, 2},
      {"other bytes of the same signature and size: added", kOther, 2},
      {"the bytes of the entry the decode loaded: found", kLoaded, 0},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string module = Module("next.it", ItOf(c.sample));
    const std::string next = dir.File("next.zpk");
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKConvertZPK(tune.c_str(), dir.File("back.it").c_str(), 0), 0);
    ASSERT_TRUE(ReadFile(dir.File("back.it")) == ItOf(kLoaded));
    ASSERT_EQ(ZPKConvertMOD(module.c_str(), next.c_str()), 0);
    EXPECT_EQ(IndicesIn(next), std::vector<uint32_t>{c.index});
    ASSERT_EQ(FreeZPKDll(), 0);
  }
}

}  // namespace
}  // namespace zpk::test
