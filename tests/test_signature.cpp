#include <gtest/gtest.h>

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
