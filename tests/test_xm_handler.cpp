// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include "fixtures.h"
#include "module/tracker_handlers.h"

namespace zpk {
namespace {

using test::kXmFirstPattern;
using test::kXmInstrumentHeader;
using test::MakeXm;
using test::Pattern;
using test::XmInstrument;
using test::XmModule;
using test::XmSample;

constexpr uint8_t k16Bit = 16;

XmInstrument WithSamples(std::vector<XmSample> samples) {
  XmInstrument instrument;
  instrument.samples = std::move(samples);
  return instrument;
}

Bytes Tail(const Bytes& bytes, size_t length) {
  return Bytes(bytes.end() - std::ptrdiff_t(length), bytes.end());
}

TEST(XmHandler, EmptySamplesGetNoEntryButCountInTheWalk) {
  XmModule module;
  module.instruments = {WithSamples({{0, 0, {}}, {500, 0, {}}, {300, k16Bit, {}}}),
                        WithSamples({{64, 0, {}}})};
  Bytes bytes = MakeXm(module);
  const uint32_t h = kXmFirstPattern + kXmInstrumentHeader;
  const uint32_t d = h + 120;

  XmHandler handler;
  SampleTable table;
  ASSERT_TRUE(handler.GetSampleTable(bytes, table));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].offset, d);
  EXPECT_EQ(table[0].byteLength, 500u);
  EXPECT_EQ(table[1].offset, d + 500);
  EXPECT_EQ(table[1].byteLength, 300u);
  EXPECT_EQ(table[1].frames, 150u);
  const uint32_t next = d + 800;
  EXPECT_EQ(table[2].offset, next + kXmInstrumentHeader + 40);
  EXPECT_EQ(table[2].offset + 64, bytes.size());

  ModuleImage image;
  ASSERT_TRUE(handler.Load(bytes, image));
  ASSERT_EQ(image.sampleCount(), 3u);
  EXPECT_EQ(image.samples[0].data, Bytes(bytes.begin() + d, bytes.begin() + d + 500));
  EXPECT_EQ(image.samples[1].data,
            Bytes(bytes.begin() + d + 500, bytes.begin() + d + 800));
  EXPECT_EQ(test::ByteLengthsOf(image), (std::vector<uint32_t>{500, 300, 64}));
}

TEST(XmHandler, InstrumentWithoutSamplesMovesOnByItsHeaderSize) {
  for (uint32_t headerSize : {29u, 33u, 100u, 263u}) {
    SCOPED_TRACE(headerSize);
    XmModule module;
    XmInstrument empty;
    empty.headerSize = headerSize;
    module.instruments = {empty, WithSamples({{80, 0, {}}})};
    Bytes bytes = MakeXm(module);
    SampleTable table;
    ASSERT_TRUE(XmHandler().GetSampleTable(bytes, table));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].offset, kXmFirstPattern + headerSize + kXmInstrumentHeader + 40);
  }
}

TEST(XmHandler, HeaderSizeAndPatternHeaderLengthAsTheFileGivesThem) {
  // The first pattern starts at 60 + the header size, and each next one at
  // its start + its header length + its packed size.  276 and 9 are what
  // the format's first version wrote; current trackers write others.
  struct LayoutCase {
    uint32_t headerSize;
    uint32_t patternHeader;
  };
  const LayoutCase cases[] = {{276, 9},  {20, 9},  {100, 9},  {275, 9}, {277, 9},
                              {300, 9},  {276, 10}, {276, 12}, {275, 64}};
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "header size " << c.headerSize << ", pattern header "
                                    << c.patternHeader);
    XmModule module;
    module.headerSize = c.headerSize;
    module.patterns = {{c.patternHeader, Pattern(50, 1)}, {c.patternHeader, {}}};
    module.instruments = {WithSamples({{120, 0, {}}})};
    Bytes bytes = MakeXm(module);
    const uint32_t expected =
        60 + c.headerSize + 2 * c.patternHeader + 50 + kXmInstrumentHeader + 40;

    XmHandler handler;
    SampleTable table;
    ASSERT_TRUE(handler.GetSampleTable(bytes, table));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].offset, expected);
    ModuleImage image;
    ASSERT_TRUE(handler.Load(bytes, image));
    EXPECT_EQ(image.samples[0].data, Tail(bytes, 120));
  }
}

}  // namespace
}  // namespace zpk
