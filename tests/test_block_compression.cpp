// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"
#include "common/block_compression.h"

namespace zpk::test {
namespace {

Bytes Repeated(size_t length) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = std::byte(i % 7);
  return out;
}

TEST(BlockCompression, EmptyInputGivesAShortStreamThatExpandsToNothing) {
  std::optional<Bytes> stream = CompressBlock({});
  ASSERT_TRUE(stream);
  EXPECT_GT(stream->size(), 0u);
  EXPECT_LE(stream->size(), 19u);
  for (uint32_t capacity : {0u, 1u, 1000u}) {
    std::optional<Bytes> expanded = ExpandBlock(*stream, capacity);
    ASSERT_TRUE(expanded) << "capacity " << capacity;
    EXPECT_TRUE(expanded->empty());
  }
}

TEST(BlockCompression, IncompressibleDataStaysWithinTheWorstCaseAndRoundTrips) {
  for (size_t length : {1u, 63u, 64u, 65u, 1000u, 4096u, 70000u}) {
    Bytes input = Pattern(length, uint8_t(length));
    std::optional<Bytes> stream = CompressBlock(input);
    ASSERT_TRUE(stream) << length;
    EXPECT_LE(stream->size(), length + length / 64 + 19) << length;
    std::optional<Bytes> expanded = ExpandBlock(*stream, uint32_t(length));
    ASSERT_TRUE(expanded) << length;
    EXPECT_TRUE(*expanded == input) << length;
  }
}

// LZO1X-999 may expand incompressible data by more than LZO1X-1's bound;
// its output block must hold that (the sanitizer build checks the writes).
TEST(BlockCompression, BestLevelRoundTripsIncompressibleData) {
  for (size_t length : {1u, 64u, 1000u, 70000u}) {
    Bytes input = Pattern(length, uint8_t(length + 1));
    std::optional<Bytes> stream = CompressBlock(input, CompressionLevel::Best);
    ASSERT_TRUE(stream) << length;
    EXPECT_LE(stream->size(), length + length / 16 + 64 + 3) << length;
    std::optional<Bytes> expanded = ExpandBlock(*stream, uint32_t(length));
    ASSERT_TRUE(expanded) << length;
    EXPECT_TRUE(*expanded == input) << length;
  }
}

TEST(BlockCompression, BothLevelsExpandWithTheOneDecoder) {
  Bytes input = Repeated(5000);
  for (CompressionLevel level : {CompressionLevel::Fast, CompressionLevel::Best}) {
    std::optional<Bytes> stream = CompressBlock(input, level);
    ASSERT_TRUE(stream);
    EXPECT_LT(stream->size(), input.size() / 10);
    std::optional<Bytes> expanded = ExpandBlock(*stream, uint32_t(input.size()));
    ASSERT_TRUE(expanded);
    EXPECT_TRUE(*expanded == input);
  }
}

// Each thread reuses its output area: a small input after a large one (past
// the size an area keeps) and the same inputs on several threads at once
// give the streams of a first call, each in a block of exactly its size.
TEST(BlockCompression, ReusedOutputAreasGiveTheSameExactStreams) {
  const std::vector<Bytes> inputs = {Pattern(3 << 20, 5), Repeated(100), Pattern(70000, 3), {},
                                     Repeated(5000), Pattern(1000, 8)};
  std::vector<Bytes> first;
  for (const Bytes& input : inputs) first.push_back(*CompressBlock(input));
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::optional<Bytes> again = CompressBlock(inputs[i]);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == first[i]) << i;
    EXPECT_EQ(again->capacity(), again->size()) << i;
    EXPECT_TRUE(*ExpandBlock(*again, uint32_t(inputs[i].size())) == inputs[i]) << i;
  }
  std::vector<std::vector<Bytes>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& streams : perThread)
    threads.emplace_back([&inputs, &streams] {
      for (int round = 0; round < 3; ++round)
        for (size_t i = inputs.size(); i-- > 0;) streams.push_back(*CompressBlock(inputs[i]));
    });
  for (std::thread& thread : threads) thread.join();
  for (const auto& streams : perThread)
    for (size_t k = 0; k < streams.size(); ++k)
      EXPECT_TRUE(streams[k] == first[inputs.size() - 1 - k % inputs.size()]) << k;
}

TEST(BlockCompression, CapacityBoundsTheExpandedLength) {
  for (const Bytes& input : {Repeated(3000), Pattern(3000, 9)}) {
    Bytes stream = *CompressBlock(input);
    const uint32_t exact = uint32_t(input.size());
    struct Case {
      uint32_t capacity;
      bool expands;
    };
    const Case cases[] = {
        {exact, true},
        {exact - 1, false},
        {exact / 2, false},
        {0, false},
        {exact + 1, true},  // shorter than the room is fine: trimmed
        {0xFFFFFFFFu, true},  // a huge stated size reserves only what the stream can fill
    };
    for (const Case& c : cases) {
      std::optional<Bytes> expanded = ExpandBlock(stream, c.capacity);
      EXPECT_EQ(expanded.has_value(), c.expands) << "capacity " << c.capacity;
      if (expanded) {
        EXPECT_EQ(expanded->size(), input.size());
        EXPECT_TRUE(*expanded == input);
      }
    }
  }
}

TEST(BlockCompression, DamagedStreamsFailToExpand) {
  const Bytes input = Repeated(2000);
  const Bytes stream = *CompressBlock(input);
  auto with = [&](auto change) {
    Bytes damaged = stream;
    change(damaged);
    return damaged;
  };
  struct Case {
    const char* what;
    Bytes stream;
  };
  const Case cases[] = {
      {"no bytes", {}},
      {"one trailing byte", with([](Bytes& s) { s.push_back(std::byte{0}); })},
      {"a second stream after the first", with([&](Bytes& s) {
         s.insert(s.end(), stream.begin(), stream.end());
       })},
      {"end marker cut off", with([](Bytes& s) { s.resize(s.size() - 1); })},
      {"cut in half", with([](Bytes& s) { s.resize(s.size() / 2); })},
      {"first byte only", with([](Bytes& s) { s.resize(1); })},
      {"a literal run past the end", Bytes{std::byte{0x20}, std::byte{0x00}, std::byte{0x00},
                                         std::byte{0x11}, std::byte{0x00}, std::byte{0x00}}},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(ExpandBlock(c.stream, 100000)) << c.what;
  EXPECT_TRUE(ExpandBlock(stream, 100000)) << "the undamaged stream expands";
}

// The bits of the end marker that the expander ignores.
TEST(BlockCompression, OnlyAStreamWithItsWholeEndMarkerEndsAsOne) {
  const Bytes input = Repeated(2000);
  const Bytes stream = *CompressBlock(input);
  EXPECT_TRUE(EndsAsLzoStream(stream));
  EXPECT_TRUE(EndsAsLzoStream(*CompressBlock({})));
  const struct {
    size_t fromEnd;
    std::byte bit;
  } ignored[] = {
      {3, std::byte{0x02}}, {3, std::byte{0x04}}, {2, std::byte{0x01}}, {2, std::byte{0x02}}};
  for (const auto& c : ignored) {
    Bytes changed = stream;
    changed[changed.size() - c.fromEnd] ^= c.bit;
    EXPECT_EQ(ExpandBlock(changed, 100000), input) << "the expander ignores it";
    EXPECT_FALSE(EndsAsLzoStream(changed)) << c.fromEnd << " " << int(c.bit);
  }
  EXPECT_FALSE(EndsAsLzoStream(ByteView(stream).subspan(0, stream.size() - 1)));
  EXPECT_FALSE(EndsAsLzoStream(ByteView(stream).subspan(stream.size() - 2)));
}

}  // namespace
}  // namespace zpk::test
