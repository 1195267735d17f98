// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The library reader gives every entry as a walk over the file's bytes in
// memory does, opened by its own walk or by a kept index; a wrong index
// gives failures or a refused open, never other bytes; and threads read it
// at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <thread>

#include "fixtures.h"
#include "library/mapped_library.h"
#include "library/sample_signature.h"

namespace zpk::test {
namespace {

// A sample holding, from byte 0 on, what reads as an entry head of a
// 10-byte sample followed by those 10 bytes.
Bytes WithAHeadInside() {
  Bytes data = Pattern(200, 9);
  std::fill_n(data.begin(), 30, std::byte{'A'});
  const uint8_t size[4] = {10, 0, 0, 0};
  for (size_t k = 0; k < 4; ++k) data[30 + k] = std::byte{size[k]};
  std::fill_n(data.begin() + 34, 10, std::byte{'B'});
  return data;
}

std::vector<LibrarySample> Samples() {
  return Entries({Pattern(300, 1), {}, Pattern(45, 2), WithAHeadInside(), Pattern(80, 3)});
}

// Runs of tiny entries, over which a walk reads far ahead, around large
// ones, which it skips.
std::vector<LibrarySample> TinyAroundLarge() {
  std::vector<Bytes> samples;
  for (uint32_t run : {3000u, 500u, 10u}) {
    for (uint32_t i = 0; i < run; ++i) samples.push_back(Pattern(20 + i % 7, uint8_t(i)));
    if (run != 10) samples.push_back(Pattern(run == 3000 ? 100000 : 70000, uint8_t(run)));
  }
  return Entries(samples);
}

// What the walk over the file's bytes in memory gives: each intact entry's
// signature, length and decoded data (nothing when its stream is damaged).
struct Expected {
  LibraryWalk walk;
  std::vector<SampleSignature> signatures;
  std::vector<uint32_t> lengths;
  std::vector<std::optional<Bytes>> data;
};

Expected WalkInMemory(ByteView file, int32_t scrambleAmount) {
  Expected expected;
  ByteReader reader(file);
  const bool compressed = ReadLibraryHeader(reader)->compressed;
  Result<LibraryWalk, LibraryError> walk = ForEachLibraryEntry(file, [&](uint32_t, const StoredEntry& entry) {
    expected.signatures.push_back(entry.signature);
    expected.lengths.push_back(entry.storedLength);
    expected.data.push_back(DecodeEntry(entry, compressed, scrambleAmount));
    return true;
  });
  EXPECT_TRUE(walk);
  if (walk) expected.walk = *walk;
  return expected;
}

// The reader gives what the walk in memory gave, entry for entry.
void ExpectSame(const LibraryReader& library, const Expected& expected) {
  ASSERT_EQ(library.entryCount(), expected.data.size());
  EXPECT_EQ(library.damage(), expected.walk.damage);
  EXPECT_EQ(library.header().entryCount, expected.walk.header.entryCount);
  EXPECT_EQ(library.header().compressed, expected.walk.header.compressed);
  EXPECT_EQ(library.scrambled(), expected.walk.header.scrambled);
  for (uint32_t i = 0; i < library.entryCount(); ++i) {
    EXPECT_EQ(library.SignatureOf(i), expected.signatures[i]) << i;
    EXPECT_EQ(library.StoredLengthOf(i), expected.lengths[i]) << i;
    EXPECT_EQ(library.CopyEntry(i), expected.data[i]) << i;
    Bytes into(expected.lengths[i]);
    EXPECT_EQ(library.ReadEntryInto(i, into), bool(expected.data[i])) << i;
    if (expected.data[i]) EXPECT_EQ(into, *expected.data[i]) << i;
  }
  EXPECT_FALSE(library.CopyEntry(library.entryCount()));
}

void Patch32(Bytes& bytes, size_t at, uint32_t value) {
  for (size_t k = 0; k < 4; ++k) bytes.at(at + k) = std::byte(uint8_t(value >> (8 * k)));
}

struct FileCase {
  const char* what;
  LibraryWriteOptions form;
  std::function<void(Bytes&)> damage;  // nothing: sound
  std::vector<LibrarySample> (*samples)() = Samples;
};

TEST(LibraryReader, BothOpensGiveWhatTheWalkInMemoryGivesForEveryFormAndDamage) {
  // Entry 2's head in the plain file: 12 + (34 + 300) + (34 + 0).
  constexpr size_t kEntry2 = 12 + 34 + 300 + 34;
  const FileCase cases[] = {
      {"plain", {0, false}, nullptr},
      {"compressed", {0, true}, nullptr},
      {"scrambled", {23, false}, nullptr},
      {"scrambled, compressed", {-7, true}, nullptr},
      {"no entries", {0, false}, [](Bytes& b) {
         b.resize(12);
         Patch32(b, 8, 0);
       }},
      {"damaged tail", {0, false}, [](Bytes& b) { b.pop_back(); }},
      {"compressed, damaged tail", {0, true}, [](Bytes& b) { b.pop_back(); }},
      {"compressed, entry 0's stream damaged", {0, true},
       [](Bytes& b) { b.at(12 + 34) = std::byte{0xFF}; }},
      {"entry 2's head cut short", {0, false}, [](Bytes& b) { b.resize(kEntry2 + 20); }},
      {"entry 2's size past the end", {0, false},
       [](Bytes& b) { Patch32(b, kEntry2 + 30, 0xFFFFFF00); }},
      {"an entry count past the file", {0, false}, [](Bytes& b) { Patch32(b, 8, 0xFFFFFFFF); }},
      {"an entry count past the file, compressed", {0, true},
       [](Bytes& b) { Patch32(b, 8, 1000); }},
      {"tiny entries around large ones", {0, false}, nullptr, TinyAroundLarge},
      {"tiny entries around large ones, scrambled, compressed", {9, true}, nullptr,
       TinyAroundLarge},
      {"tiny entries around large ones, damaged tail", {0, false},
       [](Bytes& b) { b.resize(b.size() - 30); }, TinyAroundLarge},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = *LibraryFileOf(c.samples(), c.form);
    if (c.damage) c.damage(file);
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    WriteFile(path, file);
    const int32_t passwordSum = c.form.scrambleAmount + (c.form.scrambleAmount < 0 ? -100 : 100);
    const Expected expected = WalkInMemory(file, c.form.scrambleAmount);
    Result<LibraryReader, LibraryError> walked = LibraryReader::Open(path, passwordSum);
    ASSERT_TRUE(walked);
    ExpectSame(*walked, expected);

    for (uint32_t step : {1u, 2u, kLibraryAnchorStep}) {
      SCOPED_TRACE("an anchor every " + std::to_string(step));
      std::optional<KnownLibraryIndex> known = walked->IndexToKeep(step);
      ASSERT_EQ(bool(known), !expected.walk.damage);
      if (!known) break;  // a damaged file opens by the walk only
      Result<LibraryReader, LibraryError> byIndex = LibraryReader::Open(path, passwordSum, *known);
      ASSERT_TRUE(byIndex);
      EXPECT_FALSE(byIndex->walked());
      ExpectSame(*byIndex, expected);
      EXPECT_EQ(byIndex->IndexToKeep(), known);
    }
  }
}

// Each entry read through a wrong index fails or is the entry the walk
// gives; never other bytes.
void ExpectNoOtherBytes(const LibraryReader& library, const Expected& expected) {
  ASSERT_EQ(library.entryCount(), expected.data.size());
  for (uint32_t i = 0; i < library.entryCount(); ++i) {
    std::optional<Bytes> data = library.CopyEntry(i);
    if (data) {
      EXPECT_EQ(data, expected.data[i]) << i;
      EXPECT_EQ(library.SignatureOf(i), expected.signatures[i]) << i;
    } else {
      EXPECT_FALSE(library.PlaceAt(i) && library.ReadStoredEntry(i)) << i;
    }
  }
}

using Failing = std::vector<uint32_t>;
constexpr std::nullopt_t kRefused = std::nullopt;

struct IndexCase {
  const char* what;
  std::function<void(KnownLibraryIndex&, const LibraryReader&)> craft;
  std::optional<Failing> failing;  // the entries that fail; kRefused: the open is refused
};

TEST(LibraryReader, AWrongIndexIsRefusedOrFailsItsEntriesButNeverGivesOtherBytes) {
  auto stored = [](const LibraryReader& library, uint32_t i) {
    return library.PlaceAt(i)->storedOffset();
  };
  const IndexCase cases[] = {
      {"entry 2 one byte late", [](KnownLibraryIndex& k, auto&) { k.anchors[2].headOffset += 1; }, Failing{1, 2}},
      {"entry 3 one byte early", [](KnownLibraryIndex& k, auto&) { k.anchors[3].headOffset -= 1; }, Failing{2, 3}},
      {"the last entry one byte late", [](KnownLibraryIndex& k, auto&) { k.anchors[4].headOffset += 1; },
       Failing{3, 4}},
      {"entry 3 at the head inside its own sample",
       [&](KnownLibraryIndex& k, const LibraryReader& l) { k.anchors[3].headOffset = stored(l, 3); }, Failing{2, 3}},
      {"entry 1 inside entry 0's sample",
       [&](KnownLibraryIndex& k, const LibraryReader& l) { k.anchors[1].headOffset = stored(l, 0) + 10; },
       Failing{0, 1}},
      {"the end one byte short", [](KnownLibraryIndex& k, auto&) { k.countedEnd -= 1; }, Failing{4}},
      {"entry 0 not right after the header", [](KnownLibraryIndex& k, auto&) { k.anchors[0].headOffset += 1; },
       kRefused},
      {"entry 2 past the end", [](KnownLibraryIndex& k, auto&) { k.anchors[2].headOffset = k.countedEnd + 10; },
       kRefused},
      {"entry 4 at the largest offset", [](KnownLibraryIndex& k, auto&) { k.anchors[4].headOffset = UINT64_MAX; },
       kRefused},
      {"entries 1 and 2 swapped",
       [](KnownLibraryIndex& k, auto&) { std::swap(k.anchors[1].headOffset, k.anchors[2].headOffset); }, kRefused},
      {"the end past the file", [](KnownLibraryIndex& k, auto&) { k.countedEnd += 1; }, kRefused},
      {"one entry fewer", [](KnownLibraryIndex& k, auto&) {
         k.anchors.pop_back();
         k.entryCount -= 1;
       }, kRefused},
      {"one entry more", [](KnownLibraryIndex& k, auto&) {
         k.anchors.push_back({k.entryCount, k.countedEnd - 34});
         k.entryCount += 1;
       }, kRefused},
      {"the last anchor missing: entries 3 and 4 walked from anchor 3",
       [](KnownLibraryIndex& k, auto&) { k.anchors.pop_back(); }, Failing{}},
      {"the other form", [](KnownLibraryIndex& k, auto&) { k.compressed = !k.compressed; }, kRefused},
  };
  for (bool compressed : {false, true}) {
    const Bytes file = *LibraryFileOf(Samples(), {0, compressed});
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    WriteFile(path, file);
    const Expected expected = WalkInMemory(file, 0);
    Result<LibraryReader, LibraryError> walked = LibraryReader::Open(path, 0);
    ASSERT_TRUE(walked);
    for (const IndexCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (compressed ? ", compressed" : ", plain"));
      // Every entry an anchor: each walk checks one head.
      KnownLibraryIndex known = *walked->IndexToKeep(1);
      c.craft(known, *walked);
      Result<LibraryReader, LibraryError> library = LibraryReader::Open(path, 0, known);
      if (!c.failing) {
        ASSERT_FALSE(library);
        EXPECT_EQ(library.error().reason, LibraryError::Reason::IndexMismatch);
        continue;
      }
      ASSERT_TRUE(library);
      ExpectNoOtherBytes(*library, expected);
      for (uint32_t i = 0; i < library->entryCount(); ++i) {
        const bool fails = std::find(c.failing->begin(), c.failing->end(), i) != c.failing->end();
        EXPECT_EQ(bool(library->CopyEntry(i)), !fails) << i;
        EXPECT_EQ(bool(library->ReadStoredEntry(i)), !fails) << i;
      }
    }
  }
}

// A kept index of one anchor in every kLibraryAnchorStep entries: an entry
// is read by walking the heads of its anchor's span alone, and anchors
// wrong in any way fail the spans they touch, or the open, never giving
// other bytes; a missing anchor only lengthens a walk.
TEST(LibraryReader, ASparseIndexWalksOnlyTheSpansAskedForAndNeverGivesOtherBytes) {
  constexpr uint32_t kStep = kLibraryAnchorStep;
  constexpr uint32_t kCount = 3 * kStep + 8;  // anchors 0, kStep, 2 kStep, 3 kStep
  std::vector<Bytes> samples;
  for (uint32_t i = 0; i < kCount; ++i) samples.push_back(Pattern(1 + (i * 37) % 101, uint8_t(i)));
  auto head = [](const LibraryReader& l, uint32_t i) { return l.PlaceAt(i)->headOffset; };
  auto entries = [](uint32_t from, uint32_t to) {
    Failing range;
    for (uint32_t i = from; i < to; ++i) range.push_back(i);
    return range;
  };
  const IndexCase cases[] = {
      {"as kept", [](KnownLibraryIndex&, auto&) {}, Failing{}},
      {"anchor 1 one byte late", [](KnownLibraryIndex& k, auto&) { k.anchors[1].headOffset += 1; },
       entries(0, 2 * kStep)},
      {"anchor 1 at a later entry's head",
       [&](KnownLibraryIndex& k, const LibraryReader& l) { k.anchors[1].headOffset = head(l, kStep + 16); },
       entries(0, 2 * kStep)},
      {"anchor 1 at the next entry's head",
       [&](KnownLibraryIndex& k, const LibraryReader& l) { k.anchors[1].headOffset = head(l, kStep + 1); },
       entries(0, 2 * kStep)},
      {"anchor 2 missing", [](KnownLibraryIndex& k, auto&) { k.anchors.erase(k.anchors.begin() + 2); },
       Failing{}},
      {"every anchor missing", [](KnownLibraryIndex& k, auto&) { k.anchors.clear(); }, Failing{}},
      {"an anchor more, at entry 100",
       [&](KnownLibraryIndex& k, const LibraryReader& l) {
         k.anchors.insert(k.anchors.begin() + 2, {100, head(l, 100)});
       },
       Failing{}},
      {"the end one byte short", [](KnownLibraryIndex& k, auto&) { k.countedEnd -= 1; },
       entries(3 * kStep, kCount)},
      {"anchors 1 and 2 out of order",
       [](KnownLibraryIndex& k, auto&) { std::swap(k.anchors[1], k.anchors[2]); }, kRefused},
      {"anchor 3 past the end", [](KnownLibraryIndex& k, auto&) { k.anchors[3].headOffset = k.countedEnd + 1; },
       kRefused},
      {"an anchor of an entry past the count",
       [](KnownLibraryIndex& k, auto&) { k.anchors.push_back({kCount, k.countedEnd - 34}); }, kRefused},
      {"anchor 2 too near anchor 1 for the entries between",
       [&](KnownLibraryIndex& k, const LibraryReader& l) { k.anchors[2].headOffset = head(l, kStep + 3); },
       kRefused},
  };
  for (bool compressed : {false, true}) {
    const Bytes file = *LibraryFileOf(Entries(samples), {0, compressed});
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    WriteFile(path, file);
    const Expected expected = WalkInMemory(file, 0);
    Result<LibraryReader, LibraryError> walked = LibraryReader::Open(path, 0);
    ASSERT_TRUE(walked);
    EXPECT_TRUE(walked->walked());
    EXPECT_EQ(walked->headsRead(), kCount);
    for (const IndexCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (compressed ? ", compressed" : ", plain"));
      KnownLibraryIndex known = *walked->IndexToKeep();
      ASSERT_EQ(known.anchors.size(), 4u);
      c.craft(known, *walked);
      Result<LibraryReader, LibraryError> library = LibraryReader::Open(path, 0, known);
      if (!c.failing) {
        ASSERT_FALSE(library);
        EXPECT_EQ(library.error().reason, LibraryError::Reason::IndexMismatch);
        continue;
      }
      ASSERT_TRUE(library);
      EXPECT_EQ(library->headsRead(), 0u);
      ExpectNoOtherBytes(*library, expected);
      for (uint32_t i = 0; i < library->entryCount(); ++i) {
        const bool fails = std::find(c.failing->begin(), c.failing->end(), i) != c.failing->end();
        EXPECT_EQ(bool(library->CopyEntry(i)), !fails) << i;
      }
    }
    // One entry read by the index as kept walks its span's heads alone.
    Result<LibraryReader, LibraryError> byIndex = LibraryReader::Open(path, 0, *walked->IndexToKeep());
    ASSERT_TRUE(byIndex);
    EXPECT_EQ(byIndex->CopyEntry(kStep + 7), samples[kStep + 7]);
    EXPECT_EQ(byIndex->headsRead(), kStep);
    EXPECT_EQ(byIndex->CopyEntry(kCount - 1), samples[kCount - 1]);
    EXPECT_EQ(byIndex->headsRead(), kStep + (kCount - 3 * kStep));
  }
}

TEST(LibraryReader, ThreadsReadEntriesAtOnce) {
  std::vector<Bytes> samples;
  for (uint32_t i = 0; i < 300; ++i) samples.push_back(Pattern(1 + (i * 97) % 3000, uint8_t(i)));
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    WriteFile(path, *LibraryFileOf(Entries(samples), {0, compressed}));
    Result<LibraryReader, LibraryError> walked = LibraryReader::Open(path, 0);
    ASSERT_TRUE(walked);
    Result<LibraryReader, LibraryError> byIndex = LibraryReader::Open(path, 0, *walked->IndexToKeep());
    ASSERT_TRUE(byIndex);
    for (const LibraryReader* library : {&*walked, &*byIndex}) {
      constexpr uint32_t kThreads = 6;
      std::vector<uint32_t> wrong(kThreads, 0);
      std::latch start(kThreads);
      {
        std::vector<std::jthread> threads;
        for (uint32_t t = 0; t < kThreads; ++t)
          threads.emplace_back([&, t] {
            // Started together, half of them forward and half backward, so
            // that threads ask for an entry of a kept index first at once.
            start.arrive_and_wait();
            for (uint32_t k = 0; k < samples.size(); ++k) {
              const uint32_t i = t % 2 == 0 ? k : uint32_t(samples.size()) - 1 - k;
              if (library->CopyEntry(i) != samples[i] || library->StoredLengthOf(i) != samples[i].size())
                ++wrong[t];
            }
          });
      }
      for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0u) << "thread " << t;
    }
  }
}

}  // namespace
}  // namespace zpk::test
