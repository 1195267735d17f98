// What every tracker handler does alike, one row per format: a module
// without sample data, data cut short, the title field, and the skeleton
// walk.  Each format's own layouts are in test_<format>_handler.cpp.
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
    EXPECT_TRUE(image.sampleLengths.empty());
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
