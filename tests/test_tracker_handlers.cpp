// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What every tracker handler does alike, one row per format: the sample
// table and the loaded records of each sample shape, a module without sample
// data, data cut short, refusals and what they leave, sizes beyond 32 bits,
// the title field, and the skeleton walk.  Each format's own layouts are in
// test_<format>_handler.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fixtures.h"
#include "module/tracker_handlers.h"
#include "packed/splice.h"

namespace zpk {
namespace {

using namespace test;

struct Format {
  const char* name;
  std::function<std::unique_ptr<FormatHandler>()> handler;
};
const Format kIt{"IT", [] { return std::make_unique<ItHandler>(); }};
const Format kS3m{"S3M", [] { return std::make_unique<S3mHandler>(); }};
const Format kXm{"XM", [] { return std::make_unique<XmHandler>(); }};
const Format kMod{"MOD", [] { return std::make_unique<ModHandler>(); }};

XmInstrument WithSamples(std::vector<XmSample> samples) {
  XmInstrument instrument;
  instrument.samples = std::move(samples);
  return instrument;
}

// IT flags: 1 present, 2 16-bit, 4 stereo.  S3M flags: 2 stereo, 4 16-bit.
// XM type: 16 16-bit, 32 stereo.
Bytes ItOfShape(uint32_t frames, uint8_t flags, Bytes data) {
  return MakeIt({.samples = {{.frames = frames, .flags = flags, .data = std::move(data)}}});
}
Bytes S3mOfShape(uint32_t frames, uint8_t flags, Bytes data) {
  return MakeS3m({.instruments = {{.length = frames, .flags = flags, .data = std::move(data)}}});
}
Bytes XmOfShape(uint32_t length, uint8_t type) {
  return MakeXm({.instruments = {WithSamples({{length, type, {}}})}});
}
Bytes Tail(const Bytes& bytes, size_t length) {
  return Bytes(bytes.end() - std::ptrdiff_t(length), bytes.end());
}

struct ShapeCase {
  const Format& format;
  Bytes bytes;
  SampleLocation location;  // the table's one entry
  // What the loaded record keeps of the shape: XM records leave it out, so
  // their signatures take the byte-wise form.
  uint32_t frames;
  uint16_t channels, bits;
  bool storedLength;  // the record's stored length is set (IT)
};

// A module of one sample of each shape: the table gives its place, byte
// length and shape; Load gives its bytes, the shape its signature needs,
// the module's very bytes and no change of size.
TEST(TrackerHandlers, SampleTableAndRecordFollowEachShape) {
  const size_t it = ItDataOffset({.samples = {{}}});
  const size_t s3m = S3mDataOffset({.instruments = {{}}});
  const uint32_t xm = kXmFirstPattern + kXmInstrumentHeader + 40;
  const ShapeCase cases[] = {
      {kIt, ItOfShape(1000, 1, Pattern(1000, 1)), {uint32_t(it), 1000, 1000, 1, 8}, 1000, 1, 8, true},
      {kIt, ItOfShape(1000, 3, Pattern(2000, 3)), {uint32_t(it), 2000, 1000, 1, 16}, 1000, 1, 16, true},
      {kIt, ItOfShape(1000, 5, Pattern(2000, 5)), {uint32_t(it), 2000, 1000, 2, 8}, 1000, 2, 8, true},
      {kIt, ItOfShape(1000, 7, Pattern(4000, 7)), {uint32_t(it), 4000, 1000, 2, 16}, 1000, 2, 16, true},
      {kS3m, S3mOfShape(1000, 0, Pattern(1000, 0)), {uint32_t(s3m), 1000, 1000, 1, 8}, 1000, 1, 8, false},
      {kS3m, S3mOfShape(1000, 2, Pattern(2000, 2)), {uint32_t(s3m), 2000, 1000, 2, 8}, 1000, 2, 8, false},
      {kS3m, S3mOfShape(1000, 4, Pattern(2000, 4)), {uint32_t(s3m), 2000, 1000, 1, 16}, 1000, 1, 16, false},
      {kS3m, S3mOfShape(1000, 6, Pattern(4000, 6)), {uint32_t(s3m), 4000, 1000, 2, 16}, 1000, 2, 16, false},
      // XM: the frames follow from the byte length and the type.
      {kXm, XmOfShape(4000, 48), {xm, 4000, 1000, 2, 16}, 0, 0, 0, false},
      {kXm, XmOfShape(4000, 16), {xm, 4000, 2000, 1, 16}, 0, 0, 0, false},
      {kXm, XmOfShape(4000, 32), {xm, 4000, 2000, 2, 8}, 0, 0, 0, false},
      {kXm, XmOfShape(4000, 0), {xm, 4000, 4000, 1, 8}, 0, 0, 0, false},
      {kXm, XmOfShape(4003, 48), {xm, 4003, 1000, 2, 16}, 0, 0, 0, false},
      {kXm, XmOfShape(3, 48), {xm, 3, 0, 2, 16}, 0, 0, 0, false},
      {kXm, XmOfShape(1, 0), {xm, 1, 1, 1, 8}, 0, 0, 0, false},
  };
  for (const ShapeCase& c : cases) {
    const SampleLocation& want = c.location;
    SCOPED_TRACE(testing::Message() << c.format.name << ": " << want.byteLength << " bytes, "
                                    << int(want.channels) << " channels, " << int(want.bits)
                                    << " bits");
    std::unique_ptr<FormatHandler> handler = c.format.handler();
    SampleTable table;
    ASSERT_TRUE(handler->GetSampleTable(c.bytes, table));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].offset, want.offset);
    EXPECT_EQ(table[0].byteLength, want.byteLength);
    EXPECT_EQ(table[0].frames, want.frames);
    EXPECT_EQ(table[0].channels, want.channels);
    EXPECT_EQ(table[0].bits, want.bits);

    ModuleImage image;
    ASSERT_TRUE(handler->Load(c.bytes, image));
    ASSERT_EQ(image.sampleCount(), 1u);
    const SampleRecord& record = image.samples[0];
    EXPECT_EQ(record.data, Bytes(c.bytes.begin() + want.offset,
                                 c.bytes.begin() + want.offset + want.byteLength));
    EXPECT_EQ(record.data, Tail(c.bytes, want.byteLength)) << "the data end the file";
    if (c.storedLength) {
      EXPECT_EQ(record.storedLength, want.byteLength);
    }
    EXPECT_EQ(record.frames, c.frames);
    EXPECT_EQ(record.channels, c.channels);
    EXPECT_EQ(record.bits, c.bits);
    EXPECT_EQ(test::ByteLengthsOf(image), std::vector<uint32_t>{want.byteLength});
    EXPECT_EQ(image.data, c.bytes);
  }
}

struct ModuleCase {
  const Format& format;
  Bytes bytes;
  std::string title;  // expected in full
};

// An empty table from a table that had an entry, no samples, the module's
// very bytes and its title.
TEST(TrackerHandlers, ModuleWithoutSampleData) {
  XmModule xm;
  xm.name = "no data";
  xm.patterns = {{9, Pattern(30, 1)}};
  xm.instruments = {{}, WithSamples({{0, 0, {}}, {0, 16, {}}})};
  const ModuleCase cases[] = {
      {kIt, MakeIt({.title = "empty song"}), std::string("empty song") + std::string(16, '\0')},
      {kS3m, MakeS3m({.title = "silence"}), std::string("silence") + std::string(21, '\0')},
      {kXm, MakeXm(xm), "no data"},
  };
  for (const ModuleCase& c : cases) {
    SCOPED_TRACE(c.format.name);
    std::unique_ptr<FormatHandler> handler = c.format.handler();
    SampleTable table{SampleLocation{}};
    ASSERT_TRUE(handler->GetSampleTable(c.bytes, table));
    EXPECT_TRUE(table.empty());
    ModuleImage image;
    ASSERT_TRUE(handler->Load(c.bytes, image));
    EXPECT_EQ(image.sampleCount(), 0u);
    EXPECT_TRUE(image.table.empty());
    EXPECT_EQ(image.data, c.bytes);
    EXPECT_EQ(image.title, c.title);
  }
}

// The table is also taken of skeletons, whose data regions are gone; only
// Load needs the data in place, and a failed Load leaves the image as it was.
TEST(TrackerHandlers, DataPastTheEndIsLocatedButFailsLoad) {
  const ModuleCase cases[] = {
      {kIt, MakeIt({.samples = {{.frames = 100, .flags = 1, .data = Pattern(100, 1)}}}), ""},
      {kS3m, MakeS3m({.instruments = {{.type = 1, .length = 100, .data = Pattern(100, 1)}}}), ""},
      {kXm, MakeXm({.instruments = {WithSamples({{100, 0, {}}})}}), ""},
  };
  for (const ModuleCase& c : cases) {
    SCOPED_TRACE(c.format.name);
    std::unique_ptr<FormatHandler> handler = c.format.handler();
    const Bytes shortened(c.bytes.begin(), c.bytes.end() - 1);
    SampleTable table;
    ASSERT_TRUE(handler->GetSampleTable(shortened, table));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].byteLength, 100u);
    ModuleImage image;
    image.title = "before";
    EXPECT_FALSE(handler->Load(shortened, image));
    EXPECT_EQ(image.title, "before");
    EXPECT_TRUE(image.data.empty());
    EXPECT_TRUE(image.samples.empty());
    EXPECT_TRUE(handler->Load(c.bytes, image));
  }
}

struct HeaderCase {
  const Format& format;
  std::string what;
  Bytes bytes;
  bool located;  // GetSampleTable succeeds
  bool loads;    // Load succeeds
};

Bytes Changed(Bytes bytes, std::initializer_list<std::pair<size_t, uint8_t>> edits) {
  for (auto [at, value] : edits) bytes.at(at) = std::byte(value);
  return bytes;
}
Bytes Prefix(const Bytes& bytes, size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
}

std::vector<HeaderCase> ItHeaderCases() {
  const ItModule module{.samples = {{.frames = 10, .flags = 1, .data = Pattern(10, 1)},
                                    {.frames = 10, .flags = 1, .data = Pattern(10, 2)}}};
  const Bytes good = MakeIt(module);
  const size_t list = 192 + module.orderCount, second = ItSampleHeaderOffset(module, 1);
  return {
      {kIt, "file magic", Changed(good, {{3, 'm'}}), false, false},
      {kIt, "second sample magic", Changed(good, {{second + 3, 's'}}), false, false},
      {kIt, "empty input", {}, false, false},
      {kIt, "header cut short", Prefix(good, 37), false, false},
      {kIt, "offset list cut short", Prefix(good, list + 7), false, false},
      {kIt, "second sample header cut short", Prefix(good, second + 75), false, false},
      // The last header ends exactly at the end of its 76 bytes that are read.
      {kIt, "the read part of the last header", Prefix(good, second + 76), true, false},
  };
}

std::vector<HeaderCase> S3mHeaderCases() {
  const S3mModule module{.instruments = {{.length = 16, .data = Pattern(16, 1)},
                                         {.length = 16, .data = Pattern(16, 2)}}};
  const Bytes good = MakeS3m(module);
  const size_t pointers = 96 + module.orderCount;
  return {
      {kS3m, "as made", good, true, true},
      {kS3m, "byte 29 is not examined", Changed(good, {{29, 0xEE}}), true, true},
      {kS3m, "marker 25", Changed(good, {{28, 25}}), false, false},
      {kS3m, "magic SCRN", Changed(good, {{47, 'N'}}), false, false},
      {kS3m, "marker and magic wrong", Changed(good, {{28, 0}, {44, 'X'}}), false, false},
      {kS3m, "header ends before the magic", Prefix(good, 47), false, false},
      {kS3m, "pointer list cut short", Prefix(good, pointers + 3), false, false},
      {kS3m, "second instrument header missing",
       Prefix(good, S3mInstrumentHeaderOffset(module, 1)), false, false},
      {kS3m, "empty input", {}, false, false},
  };
}

std::vector<HeaderCase> XmHeaderCases() {
  XmModule base;
  base.patterns = {{9, Pattern(20, 1)}};
  base.instruments = {WithSamples({{16, 0, {}}, {16, 0, {}}})};
  const Bytes good = MakeXm(base);
  const size_t pattern = kXmFirstPattern;
  const size_t instrument = pattern + 9 + 20;
  const size_t secondSampleHeader = instrument + kXmInstrumentHeader + 40;
  auto variant = [&](auto edit) {
    XmModule module = base;
    edit(module);
    return MakeXm(module);
  };
  return {
      {kXm, "version 0x0103", variant([](XmModule& m) { m.version = 0x0103; }), false, false},
      {kXm, "version 0x0105", variant([](XmModule& m) { m.version = 0x0105; }), false, false},
      {kXm, "marker 25", variant([](XmModule& m) { m.marker = 25; }), false, false},
      {kXm, "header size 19", variant([](XmModule& m) { m.headerSize = 19; }), false, false},
      {kXm, "header size 0", variant([](XmModule& m) { m.headerSize = 0; }), false, false},
      {kXm, "pattern header 8",
       variant([](XmModule& m) { m.patterns[0].headerLength = 8; }), false, false},
      {kXm, "identification text", Changed(good, {{9, 'm'}}), false, false},
      {kXm, "file header cut short", Prefix(good, 73), false, false},
      {kXm, "pattern header cut short", Prefix(good, pattern + 8), false, false},
      {kXm, "instrument header cut short", Prefix(good, instrument + 28), false, false},
      {kXm, "sample header cut short", Prefix(good, secondSampleHeader + 14), false, false},
      {kXm, "empty input", {}, false, false},
      // Each read needs its own header prefix and nothing more.
      {kXm, "the read part of the last sample header", Prefix(good, secondSampleHeader + 15),
       true, false},
  };
}

// A wrong magic or marker, another variant, or a header that lies outside
// the bytes is refused, and a refusal leaves the caller's table and image as
// they were.
TEST(TrackerHandlers, RefusalsLeaveTheTableAndTheImageAsTheyWere) {
  const std::vector<HeaderCase> groups[] = {ItHeaderCases(), S3mHeaderCases(), XmHeaderCases()};
  for (const std::vector<HeaderCase>& cases : groups) {
    for (const HeaderCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.format.name << ": " << c.what);
      std::unique_ptr<FormatHandler> handler = c.format.handler();
      SampleTable table{SampleLocation{}};
      EXPECT_EQ(handler->GetSampleTable(c.bytes, table), c.located);
      if (!c.located) {
        EXPECT_EQ(table.size(), 1u) << "a failed table leaves the table as it was";
      }
      ModuleImage image;
      image.title = "before";
      EXPECT_EQ(handler->Load(c.bytes, image), c.loads);
      if (!c.loads) {
        EXPECT_EQ(image.title, "before");
        EXPECT_TRUE(image.data.empty());
      }
    }
  }
}

struct SizeCase {
  const Format& format;
  std::string what;
  Bytes bytes;
  std::optional<uint32_t> byteLength;  // the table's when located; none: refused
};

// A byte length or data offset beyond 32 bits is refused; one that fits is
// located but its data are not there, so no such module loads.
TEST(TrackerHandlers, SizesBeyond32BitsFail) {
  auto it = [](uint32_t frames, uint8_t flags) { return ItOfShape(frames, flags, Pattern(16, 1)); };
  auto s3m = [](uint32_t frames, uint8_t flags) { return S3mOfShape(frames, flags, {}); };
  const SizeCase cases[] = {
      {kIt, "exactly 2^32 bytes", it(0x40000000, 7), std::nullopt},
      {kIt, "2^31 16-bit frames", it(0x80000000, 3), std::nullopt},
      {kIt, "2^32 - 1 stereo frames", it(0xFFFFFFFF, 5), std::nullopt},
      {kIt, "2^32 - 4 bytes", it(0x3FFFFFFF, 7), 0xFFFFFFFCu},
      {kIt, "2^32 - 1 bytes", it(0xFFFFFFFF, 1), 0xFFFFFFFFu},
      {kS3m, "2^33 bytes", s3m(0x80000000, 6), std::nullopt},
      {kS3m, "2^32 bytes", s3m(0x80000000, 4), std::nullopt},
      {kS3m, "2^31 bytes", s3m(0x80000000, 0), 0x80000000u},
      // The second sample's data would start more than 4 GiB into the file.
      {kXm, "offset past 2^32",
       MakeXm({.instruments = {WithSamples({{0xFFFFFFF0u, 0, Pattern(1, 1)},
                                            {10, 0, Pattern(1, 2)}})}}),
       std::nullopt},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format.name << ": " << c.what);
    std::unique_ptr<FormatHandler> handler = c.format.handler();
    SampleTable table;
    ASSERT_EQ(handler->GetSampleTable(c.bytes, table), c.byteLength.has_value());
    if (c.byteLength) {
      EXPECT_EQ(table[0].byteLength, *c.byteLength);
    }
    ModuleImage image;
    EXPECT_FALSE(handler->Load(c.bytes, image));
  }
}

// The title is the song name field: IT's 26 and S3M's 28 bytes whole (spaces
// and zeros kept), XM's 20 and MOD's up to their first zero.
TEST(TrackerHandlers, TitleIsTheSongNameField) {
  auto it = [](std::string name) { return MakeIt({.title = std::move(name)}); };
  auto s3m = [](std::string name) { return MakeS3m({.title = std::move(name)}); };
  auto xm = [](std::string name) { return MakeXm({.name = std::move(name)}); };
  auto mod = [](std::string name) {
    ModModule module;
    module.title = std::move(name);
    module.songLength = 2;
    module.orders = {0, 1, 0, 2};
    module.samples = {{.words = 50}, {}, {.words = 150}, {.words = 1}};
    return MakeMod(module);
  };
  auto zeros = [](size_t n) { return std::string(n, '\0'); };
  const ModuleCase cases[] = {
      {kIt, it("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {kIt, it(std::string("  padded  \0after\0zero", 21)),
       std::string("  padded  \0after\0zero", 21) + zeros(5)},
      {kIt, it("short"), "short" + zeros(21)},
      {kS3m, s3m("ABCDEFGHIJKLMNOPQRSTUVWXYZ01"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01"},
      {kS3m, s3m(std::string(" spaces \0and zeros\0 ", 20)),
       std::string(" spaces \0and zeros\0 ", 20) + zeros(8)},
      {kXm, xm("tune5"), "tune5"},
      {kXm, xm("ABCDEFGHIJKLMNOPQRST"), "ABCDEFGHIJKLMNOPQRST"},
      {kXm, xm("ABCDEFGHIJKLMNOPQRSTUVWX"), "ABCDEFGHIJKLMNOPQRST"},  // the field holds 20
      {kXm, xm(std::string("ab\0cd", 5)), "ab"},
      {kXm, xm(""), ""},
      {kMod, mod("short"), "short"},
      {kMod, mod("twenty characters!!!"), "twenty characters!!!"},
  };
  for (const ModuleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format.name << " " << testing::PrintToString(c.title));
    ModuleImage image;
    ASSERT_TRUE(c.format.handler()->Load(c.bytes, image));
    EXPECT_EQ(image.title, c.title);
  }
}

// After a cut every sample with data occupies its placeholder bytes, so a
// walk of the skeleton must give every such sample the offset it had in
// the module (an XM's plain walk would look for every later instrument too
// far on).
TEST(TrackerHandlers, SkeletonTableGivesTheModuleOffsets) {
  XmModule xm;
  xm.patterns = {{9, Pattern(40, 1)}};
  xm.instruments = {WithSamples({{0, 0, {}}, {500, 0, {}}, {300, 16, {}}}),
                    {},
                    WithSamples({{3, 0, {}}}),
                    WithSamples({{1000, 32 | 16, {}}, {2, 0, {}}})};
  struct SkeletonCase {
    const Format& format;
    Bytes bytes;
    size_t entries;
  };
  const SkeletonCase cases[] = {
      {kIt,
       MakeIt({.samples = {{.frames = 0, .flags = 1},
                           {.frames = 500, .flags = 1, .data = Pattern(500, 2)},
                           {.frames = 150, .flags = 1 | 2, .data = Pattern(300, 3)}},
               .reverseData = true}),
       3},
      {kS3m,
       MakeS3m({.instruments = {{.type = 0},
                                {.length = 500, .data = Pattern(500, 2)},
                                {.length = 150, .flags = 4, .data = Pattern(300, 3)}}}),
       3},
      {kXm, MakeXm(xm), 5},
  };
  for (const SkeletonCase& c : cases) {
    SCOPED_TRACE(c.format.name);
    std::unique_ptr<FormatHandler> handler = c.format.handler();
    SampleTable table;
    ASSERT_TRUE(handler->GetSampleTable(c.bytes, table));
    ASSERT_EQ(table.size(), c.entries);
    std::optional<Skeleton> skeleton = CutSamples(c.bytes, table);
    ASSERT_TRUE(skeleton);
    SampleTable fromSkeleton;
    ASSERT_TRUE(handler->GetSkeletonSampleTable(skeleton->data, fromSkeleton));
    ASSERT_EQ(fromSkeleton.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fromSkeleton[i].offset, table[i].offset);
      EXPECT_EQ(fromSkeleton[i].byteLength, table[i].byteLength);
    }
  }
}

}  // namespace
}  // namespace zpk
