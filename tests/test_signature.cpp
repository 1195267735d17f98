// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
#include "library/sample_signature.h"

namespace zpk {
namespace {

using test::Hex;
using test::Pattern;

std::string Repeat(const std::string& slot, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (out.empty() ? "" : " ") + slot;
  return out;
}

Bytes Words(const std::vector<uint16_t>& values) {
  Bytes out;
  for (uint16_t v : values) {
    out.push_back(std::byte(v & 0xFF));
    out.push_back(std::byte(v >> 8));
  }
  return out;
}

TEST(SampleSignature, MainFormEightBitExample) {
  Bytes data(40);
  for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte((37 * i + 11) % 64);
  EXPECT_EQ(Hex(ComputeSignature(data, 1, 8, 40)),
            "FF C5 D5 C5 D5 D5 C5 D5 C5 D5 C5 D5 D5 C5 D5 C5 D5 DB F0 D5 C5 D5 C5 D5 D5 C5 "
            "D5 C5 D5 C5");
}

TEST(SampleSignature, MainFormSixteenBitExample) {
  std::vector<uint16_t> values(200);
  for (size_t i = 0; i < values.size(); ++i) values[i] = uint16_t((25173 * i + 13849) % 65536);
  EXPECT_EQ(Hex(ComputeSignature(Words(values), 1, 16, 200)),
            "D6 CC E4 FF E4 E4 E4 FD CE E4 E4 E4 FF E4 E4 E4 FF E4 E4 E4 FF E4 E4 E4 E4 FF E4 "
            "E4 E4 FF");
}

TEST(SampleSignature, ByteWiseExamples) {
  auto counting = [](size_t length) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = std::byte(i);
    return data;
  };
  SampleSignature descending;  // FF FE FD ... E2
  for (uint8_t k = 0; k < 30; ++k) descending[k] = 0xFF ^ k;
  EXPECT_EQ(Hex(ComputeRawSignature(counting(40))), Hex(descending));
  EXPECT_EQ(Hex(ComputeRawSignature(counting(90))), Repeat("FE", 30));
  EXPECT_EQ(ComputeRawSignature(Pattern(20, 3)), SampleSignature{});
}

TEST(DeltaPercent, RoundsEachStepInDoubleAndTruncates) {
  struct PercentCase {
    uint32_t diff, max;
    int64_t percent;
  };
  const PercentCase cases[] = {
      {29, 100, 28}, {7, 100, 7},   {1, 3, 33},      {2, 3, 66},         {5, 0, 0},
      {300, 100, 300}, {0, 63, 0}, {37, 63, 58}, {65535, 1, 6553500}, {65533, 65535, 99},
  };
  for (const PercentCase& c : cases)
    EXPECT_EQ(DeltaPercent(c.diff, c.max), c.percent) << c.diff << " / " << c.max;
  EXPECT_EQ(uint8_t(DeltaPercent(300, 100)), 0x2C);
}

TEST(DeltaPercent, IntegerFormEqualsTheDoubleFormula) {
  // Every max an 8- or 16-bit sample can give, checked against the double
  // formula: edge maxima with every diff, then 200,000 random pairs.
  for (uint32_t max : {0u, 1u, 2u, 3u, 7u, 25u, 99u, 100u, 101u, 127u, 128u, 255u, 256u, 1000u,
                       32767u, 32768u, 65500u, 65534u, 65535u}) {
    const PercentOfMax percent(max);
    for (uint32_t diff = 0; diff <= 65535; ++diff)
      ASSERT_EQ(percent(diff), uint32_t(DeltaPercent(diff, max))) << diff << " / " << max;
  }
  std::mt19937 random(14);
  std::uniform_int_distribution<uint32_t> value(0, 65535);
  for (int i = 0; i < 200000; ++i) {
    uint32_t diff = value(random), max = value(random);
    if (i % 4 == 0) diff = diff % 600 * (max / 100 + 1) % 65536;  // many exact multiples
    ASSERT_EQ(PercentOfMax(max)(diff), uint32_t(DeltaPercent(diff, max))) << diff << " / " << max;
  }
}

// The main form step by step with the double formula for every delta, for
// inputs that meet the caller's guarantees.
SampleSignature ReferenceSignature(ByteView data, uint16_t channels, uint16_t bits,
                                   uint32_t frames) {
  const uint64_t width = bits == 16 ? 2 : 1;
  auto element = [&](uint64_t i) {
    return width == 2 ? uint32_t(data[2 * i]) | uint32_t(data[2 * i + 1]) << 8 : uint32_t(data[i]);
  };
  uint32_t window = frames / 2 < 32 ? frames : frames / 2;
  const uint32_t run = window / 30 - 1;
  uint32_t prev = element(0), max = 0, min = 65535;
  uint64_t i = frames - window;
  for (; i < frames; i += channels) {
    max = std::max(max, element(i));
    min = std::min(min, element(i));
  }
  uint64_t cursor = channels == 2 ? 2 * (frames - window) : frames - window;
  SampleSignature out{};
  out[0] = 0xFF;
  size_t k = 0;
  for (uint64_t c = i; cursor * width < data.size(); cursor += channels == 2 ? 2 : 1) {
    uint32_t v = element(cursor);
    uint8_t delta = 0x24;
    if (v != max && v != min) {
      delta = uint8_t(DeltaPercent(v > prev ? v - prev : prev - v, max));
      prev = v;
    }
    out[k] ^= delta;
    if (++c >= run) {
      c = 0;
      if (++k < 30) out[k] = 0xFF;
    }
    if (k == 30) return out;
  }
  out[k] = 0;
  return out;
}

TEST(SampleSignature, MainFormEqualsTheDoubleFormulaOverRandomSamples) {
  // Values drawn from the full range, from a few multiples of one step (so
  // that max divides 100 * diff often) and from a narrow band.
  std::mt19937 random(41);
  auto pick = [&](uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(random);
  };
  for (int round = 0; round < 3000; ++round) {
    const uint16_t bits = pick(0, 1) ? 16 : 8;
    const uint16_t channels = uint16_t(pick(1, 3));
    const uint32_t frames = pick(0, 3) ? pick(31, 400) : pick(401, 20000);
    const uint32_t top = bits == 16 ? 65535 : 255;
    const uint32_t mode = pick(0, 2), unit = pick(1, top / 8), base = pick(0, top / 2);
    Bytes data;
    // Stereo passes read twice as far: half of them run out of data.
    const uint64_t elements = uint64_t(frames) * (channels == 2 && pick(0, 1) ? 2 : 1) + pick(0, 5);
    for (uint64_t i = 0; i < elements; ++i) {
      uint32_t v = mode == 0 ? pick(0, top)
                   : mode == 1 ? std::min(top, unit * pick(0, 8))
                               : std::min(top, base + pick(0, 40));
      data.push_back(std::byte(v & 0xFF));
      if (bits == 16) data.push_back(std::byte(v >> 8));
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << frames << " frames, "
                                    << channels << " channels, " << bits << " bits");
    ASSERT_EQ(Hex(ComputeSignature(data, channels, bits, frames)),
              Hex(ReferenceSignature(data, channels, bits, frames)));
  }
}

TEST(SampleSignature, FormDependsOnFramesAndBits) {
  // A constant value of 0x10: the main form gives 0x24 for every delta, the
  // byte-wise form folds the value itself.
  const Bytes constant(200, std::byte{0x10});
  struct FormCase {
    uint32_t byteLength, frames;
    uint16_t bits;
    bool mainForm;
  };
  const FormCase cases[] = {
      {30, 30, 8, false}, {31, 31, 8, true},  {40, 40, 0, false},
      {40, 0, 8, false},  {40, 0, 16, false}, {200, 100, 0, false},
      {62, 31, 16, true},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.bits << " bits");
    ByteView data = ByteView(constant).first(c.byteLength);
    SampleSignature signature = ComputeSignature(data, 1, c.bits, c.frames);
    if (c.mainForm)
      EXPECT_EQ(Hex(signature), Repeat("DB", 30));
    else
      EXPECT_EQ(signature, ComputeRawSignature(data));
  }
  EXPECT_EQ(Hex(ComputeRawSignature(ByteView(constant).first(31))), Repeat("EF", 30));
}

TEST(SampleSignature, ConstantSampleGivesTheExtremeDeltaEverywhere) {
  // Slot 0 takes one delta; every later slot max(R, 1), an odd or even count.
  struct ConstantCase {
    uint32_t frames;
    uint16_t bits;
    std::string signature;
  };
  const ConstantCase cases[] = {
      {40, 8, Repeat("DB", 30)},
      {180, 8, "DB " + Repeat("FF", 29)},  // W = 90, R = 2
      {64, 8, Repeat("DB", 30)},           // W = 32, R = 0
      {63, 16, Repeat("DB", 30)},          // W = 63, R = 1
      {360, 16, Repeat("DB", 30)},         // W = 180, R = 5
  };
  for (const ConstantCase& c : cases) {
    SCOPED_TRACE(c.frames);
    Bytes data(c.frames * (c.bits / 8), std::byte{0x80});
    EXPECT_EQ(Hex(ComputeSignature(data, 1, c.bits, c.frames)), c.signature);
  }
}

TEST(SampleSignature, SixteenBitValuesAreComparedUnsigned) {
  // 31 frames: the window is the whole sample and every slot takes one delta
  // of elements 0 to 29.  1 and -2 are 65,533 apart unsigned; the extremes
  // 0 and 65,535 (-1) sit at the end.
  std::vector<uint16_t> values;
  for (int i = 0; i < 29; ++i) values.push_back(i % 2 ? 65534 : 1);
  values.push_back(0);
  values.push_back(65535);
  EXPECT_EQ(Hex(ComputeSignature(Words(values), 1, 16, 31)),
            "FF " + Repeat("9C", 28) + " DB");
}

TEST(SampleSignature, ExtremeValueDoesNotBecomeTheNextReference) {
  // Elements 0..30: 10, then 30 (max) at 1, then 20, with 0 (min) last.
  // Slot 1 takes the maximum (0x24); slot 2 measures 20 from 10, not from 30.
  Bytes data(31, std::byte{20});
  data[0] = std::byte{10};
  data[1] = std::byte{30};
  data[30] = std::byte{0};
  SampleSignature signature = ComputeSignature(data, 1, 8, 31);
  EXPECT_EQ(signature[0], 0xFF);                              // 10 - 10 = 0
  EXPECT_EQ(signature[1], 0xFF ^ 0x24);                       // the maximum
  EXPECT_EQ(signature[2], 0xFF ^ uint8_t(DeltaPercent(10, 30)));  // 20 - 10
  EXPECT_EQ(signature[3], 0xFF);                              // 20 - 20
}

TEST(SampleSignature, StereoScanAndPassReadDifferentBytes) {
  // 2 channels, 8 bits, 64 frames: the scan visits bytes 32, 34, ..., 62 for
  // the extremes while the pass reads bytes 64, 66, 68 and so on.
  Bytes data(128, std::byte{50});
  for (size_t i = 32; i < 64; i += 2) data[i] = std::byte{100};
  data[32] = std::byte{200};  // scan max 200, scan min 100
  data[64] = std::byte{100};  // the minimum: 0x24
  data[66] = std::byte{75};   // 75 - 50 from element 0, of 200
  SampleSignature signature = ComputeSignature(data, 2, 8, 64);
  EXPECT_EQ(signature[0], 0xFF ^ 0x24);
  EXPECT_EQ(signature[1], 0xFF ^ uint8_t(DeltaPercent(25, 200)));
  EXPECT_EQ(signature[2], 0xFF ^ uint8_t(DeltaPercent(25, 200)));  // 50 after 75
  EXPECT_EQ(signature[3], 0xFF);
}

TEST(SampleSignature, EverySampleUnderThirtyBytesIsAllZero) {
  for (size_t length : {size_t(0), size_t(1), size_t(2), size_t(17), size_t(29)}) {
    SCOPED_TRACE(length);
    for (uint8_t seed : {uint8_t(1), uint8_t(2)}) {
      Bytes data = Pattern(length, seed);
      EXPECT_EQ(ComputeRawSignature(data), SampleSignature{});
      EXPECT_EQ(ComputeSignature(data, 0, 0, 0), SampleSignature{});
      EXPECT_EQ(ComputeSignature(data, 1, 8, uint32_t(length)), SampleSignature{});
    }
  }
  EXPECT_NE(ComputeRawSignature(Pattern(30, 1)), SampleSignature{});
}

TEST(SampleSignature, ShapeClaimingMoreThanTheDataReadsNothingOutside) {
  // The same 50 bytes inside two buffers whose other bytes differ: whatever
  // the shape claims, the result depends on those 50 bytes alone.
  struct ShapeCase {
    uint16_t channels, bits;
    uint32_t frames;
  };
  const ShapeCase cases[] = {
      {1, 8, 1000},  {2, 8, 1000},   {1, 16, 1000},     {2, 16, 1000},
      {0, 16, 100},  {7, 8, 0xFFFFFFFF}, {2, 16, 0xFFFFFFFF}, {1, 16, 25},
      {1, 16, 40},   {3, 12, 64},
  };
  const Bytes sample = Pattern(50, 9);
  for (size_t length : {size_t(0), size_t(1), size_t(49), size_t(50)}) {
    Bytes first(300, std::byte{0x00}), second(300, std::byte{0xFF});
    std::copy(sample.begin(), sample.begin() + length, first.begin() + 100);
    std::copy(sample.begin(), sample.begin() + length, second.begin() + 100);
    for (const ShapeCase& c : cases) {
      SCOPED_TRACE(testing::Message() << length << " bytes, " << c.channels << " channels, "
                                      << c.bits << " bits, " << c.frames << " frames");
      SampleSignature a =
          ComputeSignature(ByteView(first).subspan(100, length), c.channels, c.bits, c.frames);
      SampleSignature b =
          ComputeSignature(ByteView(second).subspan(100, length), c.channels, c.bits, c.frames);
      EXPECT_EQ(a, b);
    }
  }
}

}  // namespace
}  // namespace zpk
