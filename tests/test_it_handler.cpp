#include <gtest/gtest.h>

#include "fixtures.h"
#include "module/tracker_handlers.h"

namespace zpk {
namespace {

using test::ItModule;
using test::ItSample;
using test::MakeIt;
using test::Pattern;

constexpr uint8_t kPresent = 1, k16Bit = 2, kStereo = 4, kCompressed = 8;

// Where MakeIt puts the first sample's data: after the header, the order
// list, the instrument and sample offset lists and the 80-byte sample headers.
size_t FirstDataOffset(const ItModule& module) {
  return 192 + module.orderCount + 4 * module.instrumentCount + 84 * module.samples.size();
}
// Where MakeIt puts the header of sample i.
size_t SampleHeaderOffset(const ItModule& module, size_t i) {
  return 192 + module.orderCount + 4 * module.instrumentCount + 4 * module.samples.size() +
         80 * i;
}

ItSample Sample(uint32_t frames, uint8_t flags, Bytes data) {
  ItSample sample;
  sample.frames = frames;
  sample.flags = flags;
  sample.data = std::move(data);
  return sample;
}

struct ShapeCase {
  uint8_t flags;
  uint32_t byteLength;
  uint8_t bits;
  uint8_t channels;
};

TEST(ItHandler, ByteLengthFollowsEachShape) {
  const ShapeCase cases[] = {
      {kPresent, 1000, 8, 1},
      {kPresent | k16Bit, 2000, 16, 1},
      {kPresent | kStereo, 2000, 8, 2},
      {kPresent | k16Bit | kStereo, 4000, 16, 2},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(int(c.flags));
    ItModule module;
    module.samples = {Sample(1000, c.flags, Pattern(c.byteLength, c.flags))};
    Bytes bytes = MakeIt(module);

    ItHandler handler;
    SampleTable table;
    ASSERT_TRUE(handler.GetSampleTable(bytes, table));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].byteLength, c.byteLength);
    EXPECT_EQ(table[0].frames, 1000u);
    EXPECT_EQ(table[0].bits, c.bits);
    EXPECT_EQ(table[0].channels, c.channels);
    EXPECT_EQ(table[0].offset, FirstDataOffset(module));

    ModuleImage image;
    ASSERT_TRUE(handler.Load(bytes, image));
    ASSERT_EQ(image.sampleCount(), 1u);
    EXPECT_EQ(image.sampleLengths, std::vector<uint32_t>{c.byteLength});
    const SampleRecord& record = image.samples[0];
    EXPECT_EQ(record.data, module.samples[0].data);
    EXPECT_EQ(record.storedLength, c.byteLength);
    EXPECT_EQ(record.frames, 1000u);
    EXPECT_EQ(record.bits, c.bits);
    EXPECT_EQ(record.channels, c.channels);
    EXPECT_EQ(record.signature, SampleSignature{});
    EXPECT_EQ(image.data, bytes);
    EXPECT_TRUE(image.sampleOffsets.empty());
    EXPECT_EQ(image.sizeDelta, 0);
  }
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
    EXPECT_EQ(table[0].offset, FirstDataOffset(module));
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
  size_t data = FirstDataOffset(module);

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
  EXPECT_EQ(image.sampleLengths, (std::vector<uint32_t>{25, 100, 20}));
}

TEST(ItHandler, EmptySampleDoesNotShortenACompressedRegion) {
  ItModule module;
  module.samples = {Sample(900, kPresent | kCompressed, Pattern(40, 1)),
                    Sample(0, kPresent, {})};
  module.trailer = Pattern(30, 2);
  size_t data = FirstDataOffset(module);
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
  size_t data = FirstDataOffset(module);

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
  EXPECT_EQ(image.sampleLengths, (std::vector<uint32_t>{0, 1, 0}));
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
  size_t data = FirstDataOffset(module);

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

TEST(ItHandler, RejectsBadMagicsAndHeadersOutsideTheBytes) {
  ItModule module;
  module.samples = {Sample(10, kPresent, Pattern(10, 1)),
                    Sample(10, kPresent, Pattern(10, 2))};
  const Bytes good = MakeIt(module);
  const size_t list = 192 + module.orderCount;

  struct BadCase {
    const char* what;
    Bytes bytes;
  };
  std::vector<BadCase> cases;
  auto changed = [&](size_t at, char value) {
    Bytes bytes = good;
    bytes[at] = std::byte(value);
    return bytes;
  };
  cases.push_back({"file magic", changed(3, 'm')});
  cases.push_back({"second sample magic", changed(SampleHeaderOffset(module, 1) + 3, 's')});
  cases.push_back({"empty input", {}});
  cases.push_back({"header cut short", Bytes(good.begin(), good.begin() + 37)});
  cases.push_back({"offset list cut short", Bytes(good.begin(), good.begin() + list + 7)});
  cases.push_back({"second sample header cut short",
                   Bytes(good.begin(), good.begin() + SampleHeaderOffset(module, 1) + 75)});
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ItHandler handler;
    SampleTable table{SampleLocation{}};
    EXPECT_FALSE(handler.GetSampleTable(c.bytes, table));
    EXPECT_EQ(table.size(), 1u) << "a failed table leaves the table as it was";
    ModuleImage image;
    image.title = "before";
    EXPECT_FALSE(handler.Load(c.bytes, image));
    EXPECT_EQ(image.title, "before");
    EXPECT_TRUE(image.data.empty());
  }

  // The last header ends exactly at the end of its 76 bytes that are read.
  Bytes justEnough(good.begin(), good.begin() + SampleHeaderOffset(module, 1) + 76);
  SampleTable table;
  EXPECT_TRUE(ItHandler().GetSampleTable(justEnough, table));
}

TEST(ItHandler, ByteLengthBeyond32BitsFails) {
  struct OverflowCase {
    uint32_t frames;
    uint8_t flags;
    bool located;
  };
  const OverflowCase cases[] = {
      {0x40000000, kPresent | k16Bit | kStereo, false},  // exactly 2^32 bytes
      {0x80000000, kPresent | k16Bit, false},
      {0xFFFFFFFF, kPresent | kStereo, false},
      {0x3FFFFFFF, kPresent | k16Bit | kStereo, true},  // fits; data is not there
      {0xFFFFFFFF, kPresent, true},
  };
  for (const OverflowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, flags " << int(c.flags));
    ItModule module;
    module.samples = {Sample(c.frames, c.flags, Pattern(16, 1))};
    Bytes bytes = MakeIt(module);
    ItHandler handler;
    SampleTable table;
    EXPECT_EQ(handler.GetSampleTable(bytes, table), c.located);
    ModuleImage image;
    EXPECT_FALSE(handler.Load(bytes, image));
  }
}

}  // namespace
}  // namespace zpk
