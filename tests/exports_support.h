// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What the tests through the exports share: small modules of each format,
// reading back the tunes they write, and a fixture that starts and ends every
// test with no session and an empty password.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "convert/codec.h"
#include "fixtures.h"
#include "module/format_handler.h"
#include "packed/packed_tune.h"
#include "session/converter_session.h"
#include "zpkdll.h"

namespace zpk::test {

inline Bytes ModuleIt(uint8_t seed = 1) {
  ItModule module;
  module.samples.push_back({120, 1, Pattern(120, seed), std::nullopt});
  module.samples.push_back({40, 3, Pattern(80, uint8_t(seed + 1)), std::nullopt});
  return MakeIt(module);
}

inline Bytes ModuleS3m(uint8_t seed = 1) {
  S3mModule module;
  module.instruments.push_back({1, 120, 0, Pattern(120, seed), std::nullopt, 0});  // as in the IT
  module.instruments.push_back({1, 64, 2, Pattern(128, 50), std::nullopt, 0});
  return MakeS3m(module);
}

inline Bytes ModuleXm() {
  XmModule module;
  module.patterns.push_back({9, Pattern(30, 9)});
  module.instruments.push_back({{{150, 0, {}}, {100, 16, {}}}, std::nullopt});
  return MakeXm(module);
}

// Two samples, the second one's data inside the first's: loads, cannot be cut.
inline Bytes OverlappingIt() {
  ItModule module;
  module.samples.push_back({50, 1, Pattern(50, 1), std::nullopt});
  module.samples.push_back({20, 1, {}, std::nullopt});
  Bytes probe = MakeIt(module);
  module.samples[1].pointer = uint32_t(probe.size() - 40);
  return MakeIt(module);
}

inline std::optional<PackedTune> TuneAt(const std::string& path) { return ReadPackedTune(ReadFile(path)); }

inline std::vector<uint32_t> IndicesIn(const std::string& tunePath) {
  std::vector<uint32_t> indices;
  std::optional<PackedTune> tune = TuneAt(tunePath);
  EXPECT_TRUE(tune) << tunePath;
  if (tune)
    for (const PackedSampleRecord& record : tune->records) indices.push_back(record.libraryIndex);
  return indices;
}

inline int32_t SetPassword(std::string password) { return ZPKSetPassword(password.data()); }

inline size_t FilesIn(const std::filesystem::path& dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

struct FormatCase {
  const char* name;
  Bytes module;
};

// The in-memory library that packing the module files adds to, in order:
// the encoder's own store, without a session or a working file.
inline SampleLibrary InMemoryLibraryOf(const std::vector<std::string>& modules) {
  SampleLibrary library;
  for (const std::string& module : modules) {
    ModuleImage image;
    image.type = GetFileType(module);
    std::unique_ptr<TrackerHandler> handler = CreateHandler(image.type);
    EXPECT_TRUE(handler && handler->Load(ReadFile(module), image)) << module;
    EXPECT_TRUE(PackModule(image, library, "lib.zrb")) << module;
  }
  return library;
}

// A module of two samples packed into a library of two entries, and a module
// holding only the second sample, to see what the library holds.
struct LibraryProbe {
  std::string tune, secondOnly;
};
inline LibraryProbe MakeProbe(const TempDir& dir) {
  ItModule both, second;
  both.samples = {{100, 1, Pattern(100, 1), std::nullopt}, {70, 1, Pattern(70, 2), std::nullopt}};
  second.samples = {{70, 1, Pattern(70, 2), std::nullopt}};
  WriteFile(dir.File("both.it"), MakeIt(both));
  WriteFile(dir.File("second.it"), MakeIt(second));
  ConverterSession session;
  EXPECT_TRUE(session.BeginLibrary("lib.zrb"));
  EXPECT_TRUE(session.Load(dir.File("both.it")));
  Bytes tune;
  EXPECT_TRUE(session.Convert(tune, true));
  WriteFile(dir.File("both.zpk"), tune);
  EXPECT_EQ(session.SaveLibrary(dir.File("lib.zrb"), false), ConverterSession::SaveResult::kSaved);
  return {dir.File("both.zpk"), dir.File("second.it")};
}

// Every test starts and ends with no session and an empty password, whether
// the tests run in one process or one process each.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    FreeZPKDll();
    SetPassword("");
  }
  // A module written into the folder, its path returned.
  std::string Module(const std::string& name, const Bytes& bytes) const {
    std::string path = dir.File(name);
    WriteFile(path, bytes);
    return path;
  }
  TempDir dir;
};

}  // namespace zpk::test
