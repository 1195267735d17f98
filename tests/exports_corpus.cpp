// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Every real module of the corpus either round-trips byte for byte or is
// rejected cleanly: through the session with a library written beside the
// tune, and through the exports.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "session/converter_session.h"
#include "zpkdll.h"

namespace zpk::test {
namespace {

struct CorpusCase {
  std::string extension;
};

class CorpusRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusRoundTrip, EveryModuleRoundTripsOrIsRejected) {
  std::vector<std::filesystem::path> files = CorpusFiles(GetParam());
  if (files.empty()) GTEST_SKIP() << "no corpus folder (../shared/corpus): skipped";
  int packed = 0, rejected = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    TempDir dir;
    std::string module = dir.File("module" + GetParam());
    std::string tune = dir.File("tune.zpk");
    std::string rebuilt = dir.File("rebuilt" + GetParam());
    Bytes original = ReadFile(file.string());
    WriteFile(module, original);

    // Through the session: library name set, library file written beside.
    ConverterSession session;
    ASSERT_TRUE(session.BeginLibrary("corpus.zrb"));
    bool accepted = session.Load(module);
    Bytes packedTune;
    if (accepted) {
      ASSERT_TRUE(session.Convert(packedTune, true));
      WriteFile(tune, packedTune);
      ASSERT_EQ(session.SaveLibrary(dir.File("corpus.zrb"), false),
                ConverterSession::SaveResult::kSaved);
    }

    // Through the exports: the same verdict, and the same bytes back.
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    std::string exportTune = dir.File("export.zpk");
    int32_t status = ZPKConvertMOD(module.c_str(), exportTune.c_str());
    if (!accepted) {
      EXPECT_EQ(status, 3);
      EXPECT_FALSE(std::filesystem::exists(exportTune));
      ++rejected;
    } else {
      EXPECT_EQ(status, 0);
      ASSERT_EQ(ZPKConvertZPK(tune.c_str(), rebuilt.c_str(), 1), 0);
      EXPECT_TRUE(ReadFile(rebuilt) == original) << "rebuilt module differs";
      ++packed;
    }
    ASSERT_EQ(FreeZPKDll(), 0);
  }
  std::printf("[ corpus %s ] %d round-tripped, %d rejected\n", GetParam().c_str(), packed,
              rejected);
}

INSTANTIATE_TEST_SUITE_P(Formats, CorpusRoundTrip, ::testing::Values(".it", ".xm", ".s3m"),
                         [](const auto& info) { return info.param.substr(1); });

}  // namespace
}  // namespace zpk::test
