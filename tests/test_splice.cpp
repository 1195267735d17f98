// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include "fixtures.h"
#include "module/tracker_handlers.h"
#include "packed/splice.h"

namespace zpk {
namespace {

using test::Pattern;
using test::Text;

const Bytes kModule = Pattern(100, 5);

ByteView Slice(const Bytes& bytes, size_t begin, size_t end) {
  return ByteView(bytes).subspan(begin, end - begin);
}
const ByteView kMark = AsBytes(kPlaceholder);

Bytes Join(std::initializer_list<ByteView> pieces) {
  Bytes out;
  for (ByteView piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

SampleLocation At(uint32_t offset, uint32_t byteLength) { return {offset, byteLength, 0, 0, 0}; }

// A handler that answers the skeleton table from a given table and counts
// how often it was asked.
class TableHandler : public FormatHandler {
 public:
  explicit TableHandler(std::optional<SampleTable> answer = std::nullopt)
      : answer_(std::move(answer)) {}
  bool Load(ByteView, ModuleImage&) override { return false; }
  bool GetSampleTable(ByteView, SampleTable& table) override {
    ++calls;
    if (!answer_) return false;
    table = *answer_;
    return true;
  }
  int calls = 0;

 private:
  std::optional<SampleTable> answer_;
};

// What a packed tune decodes to: the skeleton and the records' data, with
// the source offsets when the tune stores them.
DecodedTune DecodedImage(const Bytes& module, const Bytes& skeleton, const SampleTable& table,
                         bool storeOffsets) {
  DecodedTune image;
  image.skeleton = skeleton;
  for (const SampleLocation& sample : table) {
    ByteView data = Slice(module, sample.offset, sample.offset + sample.byteLength);
    image.samples.push_back(data);  // module outlives the image
    if (storeOffsets) image.offsets.push_back(sample.offset);
  }
  return image;
}

// One replacement: source[0, offset) + insert + source[offset + cutLength, end).
std::optional<Bytes> SpliceBytes(ByteView source, uint32_t offset, uint32_t cutLength,
                                 ByteView insert) {
  const Replacement one{offset, cutLength, insert};
  return ReplaceRegions(source, {&one, 1});
}

TEST(ReplaceRegions, ReplacesOneRegion) {
  const Bytes source = Text("abcdefgh");
  struct SpliceCase {
    uint32_t offset, cutLength;
    const char* insert;
    std::optional<std::string> result;
  };
  const SpliceCase cases[] = {
      {3, 2, "XYZ", "abcXYZfgh"},
      {0, 0, "XY", "XYabcdefgh"},
      {8, 0, "XY", "abcdefghXY"},
      {6, 2, "", "abcdef"},
      {0, 8, "Z", "Z"},
      {2, 0, "", "abcdefgh"},
      {7, 2, "X", std::nullopt},
      {9, 0, "X", std::nullopt},
      {0xFFFFFFFF, 2, "X", std::nullopt},
      {2, 0xFFFFFFFF, "X", std::nullopt},
  };
  for (const SpliceCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.cutLength << " <- " << c.insert);
    std::optional<Bytes> result = SpliceBytes(source, c.offset, c.cutLength, AsBytes(c.insert));
    ASSERT_EQ(result.has_value(), c.result.has_value());
    if (c.result) {
      EXPECT_EQ(*result, Text(*c.result));
    }
  }
  EXPECT_EQ(SpliceBytes({}, 0, 0, kMark), Text("ZPK_"));
}

struct CutCase {
  const char* what;
  SampleTable table;
  Bytes skeleton;
};

TEST(CutSamples, PutsThePlaceholderInPlaceOfEveryRegionWithData) {
  const Bytes& m = kModule;
  const CutCase cases[] = {
      {"no samples", {}, m},
      {"four bytes", {At(10, 4)}, Join({Slice(m, 0, 10), kMark, Slice(m, 14, 100)})},
      {"one byte, then a later sample",
       {At(10, 1), At(50, 20)},
       Join({Slice(m, 0, 10), kMark, Slice(m, 11, 50), kMark, Slice(m, 70, 100)})},
      {"zero lengths anywhere, their offsets unused",
       {At(0xFFFFFFFF, 0), At(10, 5), At(12, 0), At(30, 10), At(200, 0)},
       Join({Slice(m, 0, 10), kMark, Slice(m, 15, 30), kMark, Slice(m, 40, 100)})},
      {"runs to the last byte", {At(90, 10)}, Join({Slice(m, 0, 90), kMark})},
      {"the whole module", {At(0, 100)}, Text("ZPK_")},
      {"adjacent regions",
       {At(10, 10), At(20, 10)},
       Join({Slice(m, 0, 10), kMark, kMark, Slice(m, 30, 100)})},
      {"data out of table order",
       {At(60, 20), At(10, 30)},
       Join({Slice(m, 0, 10), kMark, Slice(m, 40, 60), kMark, Slice(m, 80, 100)})},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Skeleton> skeleton = CutSamples(m, c.table);
    ASSERT_TRUE(skeleton);
    EXPECT_EQ(skeleton->data, c.skeleton);
    EXPECT_EQ(int64_t(skeleton->data.size()), int64_t(m.size()) + skeleton->sizeChange);

    // ... and the decoder's restore, from the stored offsets, undoes it.
    DecodedTune image = DecodedImage(m, skeleton->data, c.table, true);
    TableHandler handler;
    Bytes out;
    ASSERT_TRUE(RestoreSamples(out, handler, image));
    EXPECT_EQ(out, m);
    EXPECT_EQ(handler.calls, 0);
  }
}

TEST(CutSamples, EqualSamplesInTwoPlacesAreEachCutAndRestored) {
  Bytes module = kModule;
  std::copy(module.begin() + 10, module.begin() + 30, module.begin() + 60);
  SampleTable table{At(10, 20), At(60, 20)};
  std::optional<Skeleton> skeleton = CutSamples(module, table);
  ASSERT_TRUE(skeleton);
  EXPECT_EQ(skeleton->data, Join({Slice(module, 0, 10), kMark, Slice(module, 30, 60), kMark,
                                  Slice(module, 80, 100)}));
  EXPECT_EQ(skeleton->sizeChange, -32);
  DecodedTune image = DecodedImage(module, skeleton->data, table, true);
  ASSERT_TRUE(SameBytes(image.samples[0], image.samples[1]));
  TableHandler handler;
  Bytes out;
  ASSERT_TRUE(RestoreSamples(out, handler, image));
  EXPECT_EQ(out, module);
}

TEST(CutSamples, FailsOnOverlappingOrOutsideRegions) {
  const std::pair<const char*, SampleTable> cases[] = {
      {"overlap", {At(10, 20), At(25, 10)}},
      {"overlap out of table order", {At(25, 10), At(10, 20)}},
      {"same start", {At(10, 5), At(10, 5)}},
      {"one inside another", {At(10, 50), At(20, 5)}},
      {"runs past the end", {At(95, 10)}},
      {"starts past the end", {At(101, 1)}},
      {"offset wraps 32 bits", {At(0xFFFFFFFF, 2)}},
  };
  for (const auto& [what, table] : cases)
    EXPECT_FALSE(CutSamples(kModule, table)) << what;
}

TEST(RestoreSamples, NoSamplesGivesTheSkeletonBackWithoutAskingTheHandler) {
  DecodedTune image;
  image.skeleton = kModule;
  TableHandler handler;
  Bytes out = Text("old contents");
  ASSERT_TRUE(RestoreSamples(out, handler, image));
  EXPECT_EQ(out, kModule);
  EXPECT_EQ(handler.calls, 0);
}

TEST(RestoreSamples, UsesStoredOffsetsAlsoWhenTheFirstIsZero) {
  // The handler's answer is wrong on purpose: it must not be asked.
  const SampleTable tables[] = {{At(0, 0), At(40, 10)}, {At(0, 10), At(40, 10)}};
  for (const SampleTable& table : tables) {
    std::optional<Skeleton> skeleton = CutSamples(kModule, table);
    ASSERT_TRUE(skeleton);
    DecodedTune image = DecodedImage(kModule, skeleton->data, table, true);
    TableHandler handler(SampleTable{At(0, 0), At(20, 10)});
    Bytes out;
    ASSERT_TRUE(RestoreSamples(out, handler, image));
    EXPECT_EQ(out, kModule);
    EXPECT_EQ(handler.calls, 0);
  }
}

TEST(RestoreSamples, AsksTheHandlerWhenNoOffsetsAreStored) {
  SampleTable table{At(10, 20), At(40, 0), At(50, 5)};
  std::optional<Skeleton> skeleton = CutSamples(kModule, table);
  ASSERT_TRUE(skeleton);
  DecodedTune image = DecodedImage(kModule, skeleton->data, table, false);
  TableHandler handler(table);
  Bytes out;
  ASSERT_TRUE(RestoreSamples(out, handler, image));
  EXPECT_EQ(out, kModule);
  EXPECT_EQ(handler.calls, 1);
}

TEST(RestoreSamples, EachTrackerHandlerFindsThePlaceholdersOfItsSkeleton) {
  test::ItModule it;
  it.samples.resize(3);
  it.samples[0].pointer = 0;  // empty
  it.samples[1].frames = 100;
  it.samples[1].flags = 1 | 2;
  it.samples[1].data = Pattern(200, 1);
  it.samples[2].frames = 50;
  it.samples[2].data = Pattern(50, 2);
  it.reverseData = true;
  test::S3mModule s3m;
  s3m.instruments.resize(4);
  s3m.instruments[0].length = 64;
  s3m.instruments[0].data = Pattern(64, 1);
  s3m.instruments[1].type = 0;
  s3m.instruments[2].length = 1;  // counts as empty
  s3m.instruments[3].length = 33;
  s3m.instruments[3].flags = 4;
  s3m.instruments[3].data = Pattern(66, 2);
  test::XmModule xm;
  xm.patterns = {{9, Pattern(30, 1)}};
  xm.instruments.resize(4);
  xm.instruments[0].samples = {{0, 0, {}}, {500, 0, {}}, {300, 16, {}}};
  xm.instruments[2].samples = {{3, 0, {}}};
  xm.instruments[3].samples = {{1000, 48, {}}, {2, 0, {}}};
  struct HandlerCase {
    const char* what;
    Bytes module;
    std::unique_ptr<FormatHandler> handler;
  };
  HandlerCase cases[] = {
      {"IT, data out of header order, empty first sample at 0", test::MakeIt(it),
       std::make_unique<ItHandler>()},
      {"S3M", test::MakeS3m(s3m), std::make_unique<S3mHandler>()},
      {"XM, several instruments", test::MakeXm(xm), std::make_unique<XmHandler>()},
  };
  for (HandlerCase& c : cases) {
    SCOPED_TRACE(c.what);
    SampleTable table;
    ASSERT_TRUE(c.handler->GetSampleTable(c.module, table));
    std::optional<Skeleton> skeleton = CutSamples(c.module, table);
    ASSERT_TRUE(skeleton);
    DecodedTune image = DecodedImage(c.module, skeleton->data, table, false);
    Bytes out;
    ASSERT_TRUE(RestoreSamples(out, *c.handler, image));
    EXPECT_EQ(out, c.module);
  }
}

TEST(RestoreSamples, FailsWhenThePlaceholdersAreNotWhereThePositionsSay) {
  const SampleTable table{At(10, 20), At(50, 5)};
  const Bytes skeleton = CutSamples(kModule, table)->data;
  struct BadCase {
    const char* what;
    std::vector<uint32_t> storedOffsets;  // none: ask the handler
    std::optional<SampleTable> handlerAnswer;
  };
  const BadCase cases[] = {
      {"placeholder missing", {11, 50}, {}},
      {"second placeholder missing", {10, 49}, {}},
      {"position outside the skeleton", {10, 200}, {}},
      {"placeholder runs past the end", {10, 96}, {}},
      {"overlapping regions", {10, 25}, {}},
      {"handler fails", {}, std::nullopt},
      {"handler gives too few entries", {}, SampleTable{At(10, 20)}},
      {"handler gives wrong positions", {}, SampleTable{At(10, 20), At(60, 5)}},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedTune image = DecodedImage(kModule, skeleton, table, false);
    image.offsets = c.storedOffsets;
    TableHandler handler(c.handlerAnswer);
    Bytes out = Text("old contents");
    EXPECT_FALSE(RestoreSamples(out, handler, image));
    EXPECT_EQ(out, Text("old contents"));
  }
}

}  // namespace
}  // namespace zpk
