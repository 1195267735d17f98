#include <gtest/gtest.h>

#include "fixtures.h"
#include "module/tracker_handlers.h"

namespace zpk {
namespace {

using test::MakeXm;
using test::Pattern;
using test::XmInstrument;
using test::XmModule;
using test::XmPattern;
using test::XmSample;

constexpr uint8_t k16Bit = 16, kStereo = 32;
constexpr uint32_t kInstrumentHeader = 263;  // MakeXm's size with samples
constexpr uint32_t kFirstInstrument = 60 + 276;

XmInstrument WithSamples(std::vector<XmSample> samples) {
  XmInstrument instrument;
  instrument.samples = std::move(samples);
  return instrument;
}

Bytes Tail(const Bytes& bytes, size_t length) {
  return Bytes(bytes.end() - std::ptrdiff_t(length), bytes.end());
}

struct ShapeCase {
  uint32_t length;
  uint8_t type;
  uint32_t frames;
  uint8_t channels, bits;
};

TEST(XmHandler, FramesFollowFromByteLengthAndType) {
  const ShapeCase cases[] = {
      {4000, k16Bit | kStereo, 1000, 2, 16}, {4000, k16Bit, 2000, 1, 16},
      {4000, kStereo, 2000, 2, 8},           {4000, 0, 4000, 1, 8},
      {4003, k16Bit | kStereo, 1000, 2, 16}, {3, k16Bit | kStereo, 0, 2, 16},
      {1, 0, 1, 1, 8},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, type " << int(c.type));
    XmModule module;
    module.instruments = {WithSamples({{c.length, c.type, {}}})};
    Bytes bytes = MakeXm(module);

    XmHandler handler;
    SampleTable table;
    ASSERT_TRUE(handler.GetSampleTable(bytes, table));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].offset, kFirstInstrument + kInstrumentHeader + 40);
    EXPECT_EQ(table[0].byteLength, c.length);
    EXPECT_EQ(table[0].frames, c.frames);
    EXPECT_EQ(table[0].channels, c.channels);
    EXPECT_EQ(table[0].bits, c.bits);

    // The records leave the shape out, so their signatures take the
    // byte-wise form.
    ModuleImage image;
    ASSERT_TRUE(handler.Load(bytes, image));
    ASSERT_EQ(image.sampleCount(), 1u);
    const SampleRecord& record = image.samples[0];
    EXPECT_EQ(record.data, Tail(bytes, c.length));
    EXPECT_EQ(record.channels, 0u);
    EXPECT_EQ(record.bits, 0u);
    EXPECT_EQ(record.frames, 0u);
    EXPECT_EQ(record.signature, SampleSignature{});
    EXPECT_EQ(image.sampleLengths, std::vector<uint32_t>{c.length});
    EXPECT_EQ(image.data, bytes);
    EXPECT_EQ(image.sizeDelta, 0);
    EXPECT_TRUE(image.sampleOffsets.empty());
  }
}

TEST(XmHandler, EmptySamplesGetNoEntryButCountInTheWalk) {
  XmModule module;
  module.instruments = {WithSamples({{0, 0, {}}, {500, 0, {}}, {300, k16Bit, {}}}),
                        WithSamples({{64, 0, {}}})};
  Bytes bytes = MakeXm(module);
  const uint32_t h = kFirstInstrument + kInstrumentHeader;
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
  EXPECT_EQ(table[2].offset, next + kInstrumentHeader + 40);
  EXPECT_EQ(table[2].offset + 64, bytes.size());

  ModuleImage image;
  ASSERT_TRUE(handler.Load(bytes, image));
  ASSERT_EQ(image.sampleCount(), 3u);
  EXPECT_EQ(image.samples[0].data, Bytes(bytes.begin() + d, bytes.begin() + d + 500));
  EXPECT_EQ(image.samples[1].data,
            Bytes(bytes.begin() + d + 500, bytes.begin() + d + 800));
  EXPECT_EQ(image.sampleLengths, (std::vector<uint32_t>{500, 300, 64}));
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
    EXPECT_EQ(table[0].offset, kFirstInstrument + headerSize + kInstrumentHeader + 40);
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
        60 + c.headerSize + 2 * c.patternHeader + 50 + kInstrumentHeader + 40;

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

TEST(XmHandler, RejectsOtherVariantsAndHeadersOutsideTheBytes) {
  XmModule base;
  base.patterns = {{9, Pattern(20, 1)}};
  base.instruments = {WithSamples({{16, 0, {}}, {16, 0, {}}})};
  const Bytes good = MakeXm(base);
  const size_t pattern = kFirstInstrument;
  const size_t instrument = pattern + 9 + 20;
  const size_t secondSampleHeader = instrument + kInstrumentHeader + 40;

  struct BadCase {
    const char* what;
    Bytes bytes;
  };
  std::vector<BadCase> cases;
  auto variant = [&](auto edit) {
    XmModule module = base;
    edit(module);
    return MakeXm(module);
  };
  cases.push_back({"version 0x0103", variant([](XmModule& m) { m.version = 0x0103; })});
  cases.push_back({"version 0x0105", variant([](XmModule& m) { m.version = 0x0105; })});
  cases.push_back({"marker 25", variant([](XmModule& m) { m.marker = 25; })});
  cases.push_back({"header size 19", variant([](XmModule& m) { m.headerSize = 19; })});
  cases.push_back({"header size 0", variant([](XmModule& m) { m.headerSize = 0; })});
  cases.push_back(
      {"pattern header 8", variant([](XmModule& m) { m.patterns[0].headerLength = 8; })});
  Bytes wrongId = good;
  wrongId[9] = std::byte{'m'};
  cases.push_back({"identification text", wrongId});
  cases.push_back({"file header cut short", Bytes(good.begin(), good.begin() + 73)});
  cases.push_back({"pattern header cut short", Bytes(good.begin(), good.begin() + pattern + 8)});
  cases.push_back(
      {"instrument header cut short", Bytes(good.begin(), good.begin() + instrument + 28)});
  cases.push_back({"sample header cut short",
                   Bytes(good.begin(), good.begin() + secondSampleHeader + 14)});
  cases.push_back({"empty input", {}});
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    XmHandler handler;
    SampleTable table{SampleLocation{}};
    EXPECT_FALSE(handler.GetSampleTable(c.bytes, table));
    EXPECT_EQ(table.size(), 1u);
    ModuleImage image;
    image.title = "before";
    EXPECT_FALSE(handler.Load(c.bytes, image));
    EXPECT_EQ(image.title, "before");
    EXPECT_TRUE(image.data.empty());
  }

  // Each read needs its own header prefix and nothing more.
  SampleTable table;
  EXPECT_TRUE(XmHandler().GetSampleTable(
      Bytes(good.begin(), good.begin() + secondSampleHeader + 15), table));
}

TEST(XmHandler, OffsetBeyond32BitsFails) {
  // The second sample's data would start more than 4 GiB into the file.
  XmModule module;
  module.instruments = {WithSamples({{0xFFFFFFF0u, 0, Pattern(1, 1)}, {10, 0, Pattern(1, 2)}})};
  Bytes bytes = MakeXm(module);
  SampleTable table;
  EXPECT_FALSE(XmHandler().GetSampleTable(bytes, table));
}

}  // namespace
}  // namespace zpk
