// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A library file damaged after some entries keeps those entries readable:
// tunes that need only them rebuild, a tune that needs a damaged entry
// fails naming it, the damage is reported, and a damaged file is never
// grown.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "fixtures.h"
#include "library/mapped_library.h"
#include "library/sample_library.h"
#include "library/streaming_library.h"
#include "module/format_handler.h"
#include "packed/packed_tune.h"
#include "convert/codec.h"

namespace zpk::test {
namespace {

// Three tunes of one sample each, entries 0, 1 and 2 of one library file.
struct Collection {
  std::vector<Bytes> modules;
  std::vector<PackedTune> tunes;
  Bytes library;
};

Collection Pack(bool compressed) {
  Collection collection;
  SampleLibrary library;
  for (uint8_t i = 0; i < 3; ++i) {
    Bytes module =
        MakeIt({.samples = {{.frames = 200u + 50u * i, .flags = 1, .data = Pattern(200 + 50 * i, i)}}});
    ModuleImage image;
    image.type = FileType::ImpulseTracker;
    EXPECT_TRUE(CreateHandler(image.type)->Load(module, image));
    std::optional<PreparedTune> prepared = PrepareTune(image);
    EXPECT_TRUE(prepared && AssignLibraryIndices(*prepared, image, library));
    EXPECT_EQ(prepared->tune.records[0].libraryIndex, i);
    collection.modules.push_back(module);
    collection.tunes.push_back(prepared->tune);
  }
  collection.library = *LibraryFileOf(library.added(), {0, compressed});
  return collection;
}

void Patch32(Bytes& bytes, size_t at, uint32_t value) {
  for (size_t k = 0; k < 4; ++k) bytes.at(at + k) = std::byte(uint8_t(value >> (8 * k)));
}

struct DamageCase {
  const char* what;
  bool compressed;
  std::function<void(Bytes&)> damage;
  std::optional<uint32_t> firstDamaged;  // where a damaged tail begins
  uint64_t offset;                       // in the file; 0: not checked
  std::vector<bool> tuneDecodes;         // for tunes 0, 1 and 2

  // The collection of the case, its library damaged.
  Collection Damaged() const {
    SCOPED_TRACE(what);
    Collection collection = Pack(compressed);
    damage(collection.library);
    return collection;
  }
};

std::vector<DamageCase> Cases() {
  // Entry i of the plain file: 12 + sum of (34 + size) before it.
  const uint64_t entry1 = 12 + 34 + 200, entry2 = entry1 + 34 + 250;
  return {
      {"one byte short", false, [](Bytes& b) { b.pop_back(); }, 2, entry2, {true, true, false}},
      {"cut inside entry 1's signature", false, [=](Bytes& b) { b.resize(entry1 + 10); }, 1,
       entry1, {true, false, false}},
      {"a count of 0xFFFFFFFF", false, [](Bytes& b) { Patch32(b, 8, 0xFFFFFFFF); }, 3,
       entry2 + 34 + 300, {true, true, true}},
      {"entry 1's size runs past the end", false,
       [=](Bytes& b) { Patch32(b, entry1 + 30, 0xFFFFFF00); }, 1, entry1, {true, false, false}},
      {"compressed, one byte short", true, [](Bytes& b) { b.pop_back(); }, 2, 0,
       {true, true, false}},
      {"compressed, entry 0's stream damaged", true,
       [](Bytes& b) { b.at(12 + 34) = std::byte{0xFF}; }, std::nullopt, 0, {false, true, true}},
  };
}

TEST(DamagedLibrary, TunesOfIntactEntriesRebuildAndOthersNameTheirEntry) {
  for (const DamageCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    const Collection collection = c.Damaged();
    TempDir dir;
    WriteFile(dir.File("samples.zrb"), collection.library);
    Result<MappedLibrary, LibraryError> library = MappedLibrary::Open(dir.File("samples.zrb"), 0);
    ASSERT_TRUE(library) << "reason " << int(library.error().reason);
    ASSERT_EQ(bool(library->damage()), bool(c.firstDamaged));
    if (c.firstDamaged) {
      EXPECT_EQ(library->damage()->firstEntry, *c.firstDamaged);
      EXPECT_EQ(library->entryCount(), *c.firstDamaged);
      if (c.offset != 0) {
        EXPECT_EQ(library->damage()->offset, c.offset);
      }
    }
    for (uint32_t t = 0; t < 3; ++t) {
      Result<Bytes, DecodeError> rebuilt = RebuildModule(collection.tunes[t], *library);
      ASSERT_EQ(bool(rebuilt), c.tuneDecodes[t]) << "tune " << t;
      if (rebuilt) {
        EXPECT_TRUE(*rebuilt == collection.modules[t]) << "tune " << t;
      } else {
        EXPECT_EQ(rebuilt.error().reason, DecodeError::Reason::DamagedEntry) << "tune " << t;
        EXPECT_EQ(rebuilt.error().entry, t);
      }
    }
  }
}

TEST(DamagedLibrary, TheReadersOfWholeFilesKeepTheIntactEntriesOfTheTunesThatNeedOnlyThem) {
  for (const DamageCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    const Collection collection = c.Damaged();
    for (uint32_t t = 0; t < 3; ++t) {
      const uint32_t wanted[] = {t};
      Result<LibraryContents, LibraryError> read =
          ReadLibraryFile(collection.library, std::span<const uint32_t>(wanted), 0);
      ASSERT_EQ(bool(read), c.tuneDecodes[t]) << "tune " << t;
      if (!read) {
        EXPECT_EQ(read.error().reason, LibraryError::Reason::DamagedEntry);
        EXPECT_EQ(read.error().entry, t);
      } else {
        EXPECT_EQ(bool(read->damage), bool(c.firstDamaged));
      }
    }
    // Everything wanted: a damaged file fails whole.
    EXPECT_FALSE(ReadLibraryFile(collection.library, std::nullopt, 0));
  }
}

// What a grow killed before its commit leaves past the count is no damage:
// the mapped library and the whole-file reader read the counted entries
// alone, and all tunes rebuild.
TEST(DamagedLibrary, BytesPastTheCountAreNone) {
  struct LeftoverCase {
    const char* what;
    bool compressed;
    size_t bytes;  // of the first entry's frame appended past the count
  };
  for (const LeftoverCase& c : {LeftoverCase{"a partial entry", false, 40},
                                LeftoverCase{"a compressed entry's head", true, 34},
                                LeftoverCase{"a whole entry", false, 34 + 200}}) {
    SCOPED_TRACE(c.what);
    Collection collection = Pack(c.compressed);
    const Bytes leftover(collection.library.begin() + 12,
                         collection.library.begin() + 12 + ptrdiff_t(c.bytes));
    collection.library.insert(collection.library.end(), leftover.begin(), leftover.end());
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    WriteFile(path, collection.library);
    Result<MappedLibrary, LibraryError> mapped = MappedLibrary::Open(path, 0);
    ASSERT_TRUE(mapped);
    EXPECT_FALSE(mapped->damage());
    EXPECT_EQ(mapped->entryCount(), 3u);
    for (uint32_t t = 0; t < 3; ++t) {
      Result<Bytes, DecodeError> rebuilt = RebuildModule(collection.tunes[t], *mapped);
      ASSERT_TRUE(rebuilt) << "tune " << t;
      EXPECT_TRUE(*rebuilt == collection.modules[t]) << "tune " << t;
    }
    Result<LibraryContents, LibraryError> read = ReadLibraryFile(collection.library, std::nullopt, 0);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->damage);
    EXPECT_EQ(read->entries.size(), 3u);
  }
}

TEST(DamagedLibrary, IsNeverGrown) {
  for (const DamageCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    const Collection collection = c.Damaged();
    TempDir dir;
    // A copy into another form expands every entry and so meets a damaged
    // stream too; a copy in the same form moves the stored bytes as they are.
    for (bool otherForm : {false, true}) {
      Result<StreamingLibrary, LibraryError> grown = StreamingLibrary::Begin(
          dir.File("samples.zrb"), {0, c.compressed != otherForm}, collection.library);
      if (c.firstDamaged) {
        ASSERT_FALSE(grown) << "a damaged tail is never grown";
        EXPECT_EQ(grown.error().reason, LibraryError::Reason::DamagedTail);
        EXPECT_EQ(grown.error().entry, *c.firstDamaged);
      } else if (otherForm) {
        ASSERT_FALSE(grown);
        EXPECT_EQ(grown.error().reason, LibraryError::Reason::DamagedEntry);
        EXPECT_EQ(grown.error().entry, 0u);
      }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no file is left behind";
  }
}

}  // namespace
}  // namespace zpk::test
