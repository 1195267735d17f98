// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include "fixtures.h"
#include "module/tracker_handlers.h"
#include "session/converter_session.h"

namespace zpk {
namespace {

using test::MakeS3m;
using test::Pattern;
using test::S3mInstrument;
using test::S3mInstrumentHeaderOffset;
using test::S3mModule;

constexpr uint8_t kStereo = 2, k16Bit = 4;

S3mInstrument Instrument(uint8_t type, uint32_t length, uint8_t flags, Bytes data) {
  S3mInstrument instrument;
  instrument.type = type;
  instrument.length = length;
  instrument.flags = flags;
  instrument.data = std::move(data);
  return instrument;
}

TEST(S3mHandler, LengthOfOneCountsAsNone) {
  struct LengthCase {
    uint32_t length;
    uint8_t flags;
    uint32_t frames, byteLength;
  };
  const LengthCase cases[] = {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      {1, kStereo | k16Bit, 0, 0},
      {2, 0, 2, 2},
      {2, kStereo | k16Bit, 2, 8},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << ", flags " << int(c.flags));
    S3mModule module;
    module.instruments = {Instrument(1, c.length, c.flags, Pattern(8, 1))};
    Bytes bytes = MakeS3m(module);
    S3mHandler handler;
    SampleTable table;
    ASSERT_TRUE(handler.GetSampleTable(bytes, table));
    EXPECT_EQ(table[0].frames, c.frames);
    EXPECT_EQ(table[0].byteLength, c.byteLength);
    ModuleImage image;
    ASSERT_TRUE(handler.Load(bytes, image));
    EXPECT_EQ(image.samples[0].length(), c.byteLength);
    EXPECT_EQ(image.samples[0].frames, c.frames);
  }
}

TEST(S3mHandler, AdpcmSampleIsItsTableAndTwoFramesAByte) {
  struct AdpcmCase {
    uint32_t frames;
    uint8_t flags;
    uint32_t byteLength;
    uint8_t channels, bits;  // 0: no plain shape, signed byte-wise
  };
  const AdpcmCase cases[] = {
      {1000, 0, 516, 0, 0},
      {1001, 0, 517, 0, 0},
      {1000, kStereo, 2000, 2, 8},  // packing 4 means ADPCM for 8-bit mono only
      {1000, k16Bit, 2000, 1, 16},
  };
  for (const AdpcmCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, flags " << int(c.flags));
    S3mModule module;
    module.instruments = {Instrument(1, c.frames, c.flags, Pattern(c.byteLength, 3)),
                          Instrument(1, 64, 0, Pattern(64, 4))};
    module.instruments[0].packing = 4;
    Bytes bytes = MakeS3m(module);
    ModuleImage image;
    ASSERT_TRUE(S3mHandler().Load(bytes, image));
    EXPECT_EQ(image.samples[0].data, module.instruments[0].data);
    EXPECT_EQ(image.samples[0].frames, c.frames);
    EXPECT_EQ(image.samples[0].channels, c.channels);
    EXPECT_EQ(image.samples[0].bits, c.bits);
    EXPECT_EQ(image.samples[1].data, module.instruments[1].data);
  }
}

TEST(S3mHandler, SlotsThatAreNotSamplesGiveEmptyEntries) {
  S3mModule module;
  module.instruments = {Instrument(0, 500, kStereo, {}),
                        Instrument(1, 64, 0, Pattern(64, 1)),
                        Instrument(2, 500, k16Bit, {}),
                        Instrument(7, 0, 0, {})};
  module.instruments[2].dataPointer = 3;  // read only for samples
  Bytes bytes = MakeS3m(module);

  S3mHandler handler;
  SampleTable table;
  ASSERT_TRUE(handler.GetSampleTable(bytes, table));
  ASSERT_EQ(table.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].offset, 0u);
    EXPECT_EQ(table[i].byteLength, 0u);
    EXPECT_EQ(table[i].frames, 0u);
    EXPECT_EQ(table[i].channels, 1u);
    EXPECT_EQ(table[i].bits, 1u);
  }
  EXPECT_EQ(table[1].byteLength, 64u);
  EXPECT_EQ(table[1].channels, 1u);
  EXPECT_EQ(table[1].bits, 8u);

  ModuleImage image;
  ASSERT_TRUE(handler.Load(bytes, image));
  ASSERT_EQ(image.sampleCount(), 4u);
  EXPECT_TRUE(image.samples[0].data.empty());
  EXPECT_EQ(image.samples[0].channels, 1u);
  EXPECT_EQ(image.samples[0].bits, 1u);
  EXPECT_EQ(image.samples[1].data, module.instruments[1].data);
  EXPECT_TRUE(image.samples[2].data.empty());
  EXPECT_EQ(test::ByteLengthsOf(image), (std::vector<uint32_t>{0, 64, 0, 0}));
}

TEST(S3mHandler, OnlyASampleSlotNeedsMoreThanItsTypeByte) {
  for (uint8_t type : {uint8_t(0), uint8_t(1)}) {
    S3mModule module;
    module.instruments = {Instrument(type, 0, 0, {})};
    Bytes bytes = MakeS3m(module);
    size_t header = S3mInstrumentHeaderOffset(module, 0);
    S3mHandler handler;
    SampleTable table;
    Bytes typeByteOnly(bytes.begin(), bytes.begin() + header + 1);
    EXPECT_EQ(handler.GetSampleTable(typeByteOnly, table), type != 1) << int(type);
    Bytes oneShortOfFlags(bytes.begin(), bytes.begin() + header + 31);
    EXPECT_EQ(handler.GetSampleTable(oneShortOfFlags, table), type != 1) << int(type);
    Bytes upToFlags(bytes.begin(), bytes.begin() + header + 32);
    EXPECT_TRUE(handler.GetSampleTable(upToFlags, table)) << int(type);
  }
}

// The module rebuilt from its packed tune and the library written beside it.
std::optional<Bytes> RoundTrip(const Bytes& module) {
  test::TempDir dir;
  test::WriteFile(dir.File("song.s3m"), module);
  ConverterSession session;
  Bytes tune, rebuilt;
  if (!session.BeginLibrary("lib.zrb") || !session.Load(dir.File("song.s3m")) ||
      !session.Convert(tune, true) ||
      session.SaveLibrary(dir.File("lib.zrb"), false) != ConverterSession::SaveResult::kSaved)
    return std::nullopt;
  test::WriteFile(dir.File("song.zpk"), tune);
  ConverterSession decoder;
  if (!decoder.Load(dir.File("song.zpk")) || !decoder.Convert(rebuilt, false)) return std::nullopt;
  return rebuilt;
}

TEST(S3mHandler, DataPointerIsTwentyFourBitsOfParagraphs) {
  // High byte at header offset 13, low word at 14.
  struct PointerCase {
    uint8_t high;
    uint16_t low;
    uint32_t offset;
  };
  const PointerCase cases[] = {
      {0x00, 0xFFFF, 1'048'560},
      {0x01, 0x0000, 1'048'576},
      {0x01, 0x8001, 1'572'880},
  };
  for (const PointerCase& c : cases) {
    SCOPED_TRACE(c.offset);
    S3mModule module;
    module.instruments = {Instrument(1, 100, 0, {})};
    module.instruments[0].dataPointer = c.low;
    module.instruments[0].pointerHighByte = c.high;
    Bytes bytes = MakeS3m(module);
    Bytes data = Pattern(100, 7);
    bytes.resize(c.offset);
    bytes.insert(bytes.end(), data.begin(), data.end());

    S3mHandler handler;
    SampleTable table;
    ASSERT_TRUE(handler.GetSampleTable(bytes, table));
    EXPECT_EQ(table[0].offset, c.offset);
    ModuleImage image;
    ASSERT_TRUE(handler.Load(bytes, image));
    EXPECT_EQ(image.samples[0].data, data);
  }
  // A high byte that sends the pointer past the end of the file fails the load.
  S3mModule module;
  module.instruments = {Instrument(1, 32, 0, Pattern(32, 1))};
  module.instruments[0].pointerHighByte = 0x01;
  ModuleImage image;
  EXPECT_FALSE(S3mHandler().Load(MakeS3m(module), image));
}

TEST(S3mHandler, SamplesPastOneMebibyteRoundTrip) {
  // The second sample's data lies past 1 MiB, so its pointer needs the high byte.
  S3mModule module;
  module.instruments = {Instrument(1, 600, 0, Pattern(600, 1)),
                        Instrument(1, 4000, k16Bit, Pattern(8000, 2))};
  module.instruments[1].gap = 1'100'000;
  const Bytes bytes = MakeS3m(module);
  ASSERT_GT(bytes.size(), 1'100'000u);
  SampleTable table;
  ASSERT_TRUE(S3mHandler().GetSampleTable(bytes, table));
  EXPECT_GT(table[1].offset, 1u << 20);
  std::optional<Bytes> rebuilt = RoundTrip(bytes);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(*rebuilt == bytes);
}

TEST(S3mHandler, CorpusModuleWithDataPastOneMebibyteRoundTrips) {
  std::optional<std::filesystem::path> corpus = test::CorpusDirectory();
  if (!corpus || !std::filesystem::exists(*corpus / "m/mm2flash.s3m"))
    GTEST_SKIP() << "no corpus folder (../shared/corpus): skipped";
  const Bytes bytes = test::ReadFile((*corpus / "m/mm2flash.s3m").string());
  std::optional<Bytes> rebuilt = RoundTrip(bytes);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(*rebuilt == bytes);
}

}  // namespace
}  // namespace zpk
