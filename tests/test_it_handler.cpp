// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include "fixtures.h"
#include "module/tracker_handlers.h"

namespace zpk {
namespace {

using test::ItDataOffset;
using test::ItModule;
using test::ItSample;
using test::MakeIt;
using test::Pattern;

constexpr uint8_t kPresent = 1, k16Bit = 2, kStereo = 4, kCompressed = 8;

ItSample Sample(uint32_t frames, uint8_t flags, Bytes data) {
  ItSample sample;
  sample.frames = frames;
  sample.flags = flags;
  sample.data = std::move(data);
  return sample;
}

TEST(ItHandler, CompressedSampleStandsForFortyBytesWhateverItsShapeFlags) {
  for (uint8_t flags : {uint8_t(kPresent | kCompressed),
                        uint8_t(kPresent | kCompressed | k16Bit | kStereo)}) {
    SCOPED_TRACE(int(flags));
    ItModule module;
    module.samples = {Sample(5000, flags, Pattern(60, 3))};
    Bytes bytes = MakeIt(module);

    ItHandler handler;
    ModuleImage image;
    ASSERT_TRUE(handler.Load(bytes, image));
    SampleTable table;
    ASSERT_TRUE(handler.GetSampleTable(bytes, table));
    EXPECT_EQ(table[0].byteLength, 40u);
    EXPECT_EQ(table[0].frames, 5000u);
    EXPECT_EQ(table[0].bits, 0u);
    EXPECT_EQ(table[0].channels, 0u);
    EXPECT_EQ(table[0].offset, ItDataOffset(module));
    ASSERT_EQ(image.sampleCount(), 1u);
    EXPECT_EQ(image.samples[0].data, Bytes(bytes.begin() + table[0].offset,
                                           bytes.begin() + table[0].offset + 40));
    EXPECT_EQ(image.samples[0].bits, 0u);
    EXPECT_EQ(image.samples[0].channels, 0u);
    EXPECT_EQ(image.samples[0].frames, 5000u);
  }
}

TEST(ItHandler, CompressedRegionEndsAtTheFileEndOrTheNextRegionByOffset) {
  // Data in file order: sample 2 (20 bytes), sample 1 (100), sample 0 (15),
  // then 10 trailing bytes.  Sample 2's 40 bytes would run into sample 1;
  // sample 0's would run past the end of the file.
  ItModule module;
  module.samples = {Sample(900, kPresent | kCompressed, Pattern(15, 1)),
                    Sample(100, kPresent, Pattern(100, 2)),
                    Sample(700, kPresent | kCompressed, Pattern(20, 3))};
  module.reverseData = true;
  module.trailer = Pattern(10, 4);
  Bytes bytes = MakeIt(module);
  size_t data = ItDataOffset(module);

  ItHandler handler;
  SampleTable table;
  ASSERT_TRUE(handler.GetSampleTable(bytes, table));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[2].offset, data);
  EXPECT_EQ(table[2].byteLength, 20u);
  EXPECT_EQ(table[1].offset, data + 20);
  EXPECT_EQ(table[1].byteLength, 100u);
  EXPECT_EQ(table[0].offset, data + 120);
  EXPECT_EQ(table[0].byteLength, 25u);
  EXPECT_EQ(bytes.size(), data + 145);

  ModuleImage image;
  ASSERT_TRUE(handler.Load(bytes, image));
  EXPECT_EQ(image.samples[2].data, module.samples[2].data);
  EXPECT_EQ(test::ByteLengthsOf(image), (std::vector<uint32_t>{25, 100, 20}));
}

TEST(ItHandler, EmptySampleDoesNotShortenACompressedRegion) {
  ItModule module;
  module.samples = {Sample(900, kPresent | kCompressed, Pattern(40, 1)),
                    Sample(0, kPresent, {})};
  module.trailer = Pattern(30, 2);
  size_t data = ItDataOffset(module);
  module.samples[1].pointer = uint32_t(data + 8);  // inside sample 0's bytes
  Bytes bytes = MakeIt(module);

  SampleTable table;
  ASSERT_TRUE(ItHandler().GetSampleTable(bytes, table));
  EXPECT_EQ(table[0].byteLength, 40u);
  EXPECT_EQ(table[1].byteLength, 0u);
  EXPECT_EQ(table[1].offset, data + 8);
}

TEST(ItHandler, CompressedPointerPastTheEndKeepsFortyAndLoadFails) {
  ItModule module;
  module.samples = {Sample(900, kPresent | kCompressed, {})};
  Bytes bytes = MakeIt(module);
  module.samples[0].pointer = uint32_t(bytes.size() + 100);
  bytes = MakeIt(module);

  ItHandler handler;
  SampleTable table;
  ASSERT_TRUE(handler.GetSampleTable(bytes, table));
  EXPECT_EQ(table[0].byteLength, 40u);
  EXPECT_EQ(table[0].offset, bytes.size() + 100);
  ModuleImage image;
  EXPECT_FALSE(handler.Load(bytes, image));
}

TEST(ItHandler, ZeroLengthAndOneByteSamples) {
  ItModule module;
  module.samples = {Sample(0, kPresent, {}), Sample(1, kPresent, Pattern(1, 9)),
                    Sample(0, kPresent | k16Bit, {})};
  Bytes bytes = MakeIt(module);
  size_t data = ItDataOffset(module);

  ItHandler handler;
  SampleTable table;
  ASSERT_TRUE(handler.GetSampleTable(bytes, table));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].byteLength, 0u);
  EXPECT_EQ(table[0].offset, data);
  EXPECT_EQ(table[1].byteLength, 1u);
  EXPECT_EQ(table[1].offset, data);
  EXPECT_EQ(table[2].byteLength, 0u);
  EXPECT_EQ(table[2].offset, data + 1);

  ModuleImage image;
  ASSERT_TRUE(handler.Load(bytes, image));
  ASSERT_EQ(image.sampleCount(), 3u);
  EXPECT_TRUE(image.samples[0].data.empty());
  EXPECT_EQ(image.samples[1].data, module.samples[1].data);
  EXPECT_TRUE(image.samples[2].data.empty());
  EXPECT_EQ(image.samples[2].bits, 16u);
  EXPECT_EQ(test::ByteLengthsOf(image), (std::vector<uint32_t>{0, 1, 0}));
}

// An empty sample has no data, so a stray pointer in its header (past the
// end of the file) does not stop the module from loading and round-tripping.
TEST(ItHandler, EmptySampleWithAPointerPastTheEndLoads) {
  ItModule module;
  module.samples = {Sample(0, kPresent, {}), Sample(50, kPresent, Pattern(50, 3))};
  module.samples[0].pointer = 0xFFFFFFF0u;
  Bytes bytes = MakeIt(module);

  ItHandler handler;
  ModuleImage image;
  ASSERT_TRUE(handler.Load(bytes, image));
  ASSERT_EQ(image.sampleCount(), 2u);
  EXPECT_TRUE(image.samples[0].data.empty());
  EXPECT_EQ(image.samples[1].data, module.samples[1].data);
}

TEST(ItHandler, SampleListAfterAnyOrderAndInstrumentCount) {
  struct ListCase {
    uint16_t orderCount, instrumentCount;
  };
  for (ListCase c : {ListCase{0, 0}, ListCase{3, 0}, ListCase{7, 5}, ListCase{255, 1}}) {
    SCOPED_TRACE(testing::Message() << c.orderCount << " orders, " << c.instrumentCount
                                    << " instruments");
    ItModule module;
    module.orderCount = c.orderCount;
    module.instrumentCount = c.instrumentCount;
    module.samples = {Sample(10, kPresent, Pattern(10, 1)),
                      Sample(5, kPresent | k16Bit, Pattern(10, 2))};
    Bytes bytes = MakeIt(module);
    ModuleImage image;
    ASSERT_TRUE(ItHandler().Load(bytes, image));
    ASSERT_EQ(image.sampleCount(), 2u);
    EXPECT_EQ(image.samples[0].data, module.samples[0].data);
    EXPECT_EQ(image.samples[1].data, module.samples[1].data);
  }
}

TEST(ItHandler, TableKeepsHeaderOrderWhenDataLiesInAnotherOrder) {
  ItModule module;
  module.samples = {Sample(30, kPresent, Pattern(30, 1)),
                    Sample(20, kPresent | k16Bit, Pattern(40, 2)),
                    Sample(10, kPresent, Pattern(10, 3))};
  module.reverseData = true;
  Bytes bytes = MakeIt(module);
  size_t data = ItDataOffset(module);

  ItHandler handler;
  SampleTable table;
  ASSERT_TRUE(handler.GetSampleTable(bytes, table));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[2].offset, data);
  EXPECT_EQ(table[1].offset, data + 10);
  EXPECT_EQ(table[0].offset, data + 50);
  ModuleImage image;
  ASSERT_TRUE(handler.Load(bytes, image));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(image.samples[i].data, module.samples[i].data) << i;
}

}  // namespace
}  // namespace zpk
