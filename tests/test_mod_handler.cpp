#include <gtest/gtest.h>

#include "fixtures.h"
#include "library/sample_library.h"
#include "module/tracker_handlers.h"
#include "packed/splice.h"
#include "packed/zpk_handler.h"

namespace zpk {
namespace {

using test::MakeMod;
using test::ModModule;
using test::ModSample;
using test::Pattern;

// The module rebuilt from its packed tune, the samples stored in library.
std::optional<Bytes> RoundTrip(ByteView bytes, SampleLibrary& library) {
  ModuleImage image;
  image.type = FileType::Mod;
  if (!ModHandler().Load(bytes, image)) return std::nullopt;
  std::optional<PreparedTune> prepared = PrepareTune(image);
  if (!prepared || !AssignLibraryIndices(*prepared, image, library)) return std::nullopt;
  prepared->tune.libraryName = "lib.zrb";
  std::optional<PackedTune> tune = ReadPackedTune(WritePackedTune(prepared->tune));
  if (!tune) return std::nullopt;
  return RebuildModule(*tune, library);
}

ModModule ThreeSamples(std::string tag, uint32_t channels) {
  ModModule module;
  module.tag = std::move(tag);
  module.channels = channels;
  module.songLength = 2;
  module.orders = {0, 1, 0, 2};  // pattern 2 lies past the song length, stored all the same
  module.samples = {{.words = 50}, {}, {.words = 150}, {.words = 1}};
  return module;
}

struct LayoutCase {
  const char* what;
  ModModule module;
  uint32_t channels, patterns, headerSize;
  std::vector<uint32_t> lengths;  // of the samples with data, in order
};

TEST(ModHandler, EveryLayoutLocatesItsSamplesAndRoundTrips) {
  const std::vector<uint32_t> three = {100, 300, 2};
  std::vector<LayoutCase> cases = {
      {"M.K.", ThreeSamples("M.K.", 4), 4, 3, 1084, three},
      {"M!K!", ThreeSamples("M!K!", 4), 4, 3, 1084, three},
      {"M&K!", ThreeSamples("M&K!", 4), 4, 3, 1084, three},
      {"FLT4", ThreeSamples("FLT4", 4), 4, 3, 1084, three},
      {"4CHN", ThreeSamples("4CHN", 4), 4, 3, 1084, three},
      {"6CHN", ThreeSamples("6CHN", 6), 6, 3, 1084, three},
      {"9CHN", ThreeSamples("9CHN", 9), 9, 3, 1084, three},
      {"10CH", ThreeSamples("10CH", 10), 10, 3, 1084, three},
      {"32CH", ThreeSamples("32CH", 32), 32, 3, 1084, three},
      {"CD81", ThreeSamples("CD81", 8), 8, 3, 1084, three},
      {"OKTA", ThreeSamples("OKTA", 8), 8, 3, 1084, three},
      {"OCTA", ThreeSamples("OCTA", 8), 8, 3, 1084, three},
      {"TDZ1", ThreeSamples("TDZ1", 1), 1, 3, 1084, three},
      {"TDZ9", ThreeSamples("TDZ9", 9), 9, 3, 1084, three},
      {"15 samples", ThreeSamples("", 4), 4, 3, 600, three},
      {"truncated last sample", ThreeSamples("M.K.", 4), 4, 3, 1084, {100, 300, 1}},
      {"last sample cut off whole", ThreeSamples("", 4), 4, 3, 600, {100, 300}},
      {"trailing bytes", ThreeSamples("M.K.", 4), 4, 3, 1084, three},
  };
  cases[15].module.cut = 1;
  cases[16].module.cut = 2;
  cases[17].module.trailer = test::Text("extra data");
  // FLT8: eight channels as pairs of four-channel patterns; the orders name
  // the first of each pair.
  ModModule flt8 = ThreeSamples("FLT8", 8);
  flt8.orders = {0, 2, 4};
  flt8.patterns = 3;
  cases.push_back({"FLT8", flt8, 8, 3, 1084, three});

  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = MakeMod(c.module);
    std::optional<ModLayout> layout = ModHandler::Layout(bytes);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->tag, c.module.tag);
    EXPECT_EQ(layout->channels, c.channels);
    EXPECT_EQ(layout->patterns, c.patterns);
    EXPECT_EQ(layout->byteLengths.size(), c.module.tag.empty() ? 15u : 31u);
    const uint64_t dataStart = c.headerSize + uint64_t(c.patterns) * 256 * c.channels;
    EXPECT_EQ(layout->sampleDataStart, dataStart);

    SampleTable table;
    ASSERT_TRUE(ModHandler().GetSampleTable(bytes, table));
    ASSERT_EQ(table.size(), layout->byteLengths.size());
    std::vector<uint32_t> lengths;
    uint64_t at = dataStart;
    for (const SampleLocation& sample : table) {
      EXPECT_EQ(sample.channels, 1);
      EXPECT_EQ(sample.bits, 8);
      EXPECT_EQ(sample.frames, sample.byteLength);
      if (sample.byteLength == 0) continue;
      EXPECT_EQ(sample.offset, at) << "data follow one another";
      at += sample.byteLength;
      lengths.push_back(sample.byteLength);
    }
    EXPECT_EQ(lengths, c.lengths);

    ModuleImage image;
    ASSERT_TRUE(ModHandler().Load(bytes, image));
    EXPECT_EQ(image.title, "fixture");
    EXPECT_TRUE(image.data == bytes);
    EXPECT_TRUE(image.samples[0].data == Pattern(100, 0));

    // The skeleton walk gives every sample with data the offset it had.
    std::optional<Skeleton> skeleton = CutSamples(bytes, table);
    ASSERT_TRUE(skeleton);
    SampleTable skeletonTable;
    ASSERT_TRUE(ModHandler().GetSkeletonSampleTable(skeleton->data, skeletonTable));
    ASSERT_EQ(skeletonTable.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i].byteLength != 0) {
        EXPECT_EQ(skeletonTable[i].offset, table[i].offset) << i;
      }

    SampleLibrary library;
    std::optional<Bytes> rebuilt = RoundTrip(bytes, library);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(*rebuilt == bytes);
  }
}

TEST(ModHandler, RefusesUnknownTagsAndOutOfRangeSoundtrackerFields) {
  struct RefusedCase {
    const char* what;
    ModModule module;
  };
  std::vector<RefusedCase> cases;
  for (const char* tag : {"2CHN", "3CHN", "09CH", "33CH", "TDZ0", "FEST", "m.k.", "FLT2"})
    cases.push_back({tag, ThreeSamples(tag, 4)});
  auto soundtracker = [](auto change) {
    ModModule module = ThreeSamples("", 4);
    change(module);
    return module;
  };
  cases.push_back({"volume 65", soundtracker([](ModModule& m) { m.samples[1].volume = 65; })});
  cases.push_back({"32769 words", soundtracker([](ModModule& m) {
                     m.samples[1] = {.words = 32769, .data = Bytes{}};
                   })});
  cases.push_back({"song length 0", soundtracker([](ModModule& m) { m.songLength = 0; })});
  cases.push_back({"song length 129", soundtracker([](ModModule& m) { m.songLength = 129; })});
  cases.push_back({"order 128 past the song", soundtracker([](ModModule& m) {
                     m.orders = {0, 1, 0, 0, 128};
                     m.patterns = 3;
                   })});
  cases.push_back({"patterns past the end", [] {
                     ModModule m = ThreeSamples("M.K.", 4);
                     m.orders = {0, 9};
                     m.patterns = 3;
                     m.samples.clear();
                     return m;
                   }()});
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = MakeMod(c.module);
    EXPECT_FALSE(ModHandler::Layout(bytes));
    ModuleImage image;
    EXPECT_FALSE(ModHandler().Load(bytes, image));
    EXPECT_TRUE(image.data.empty() && image.samples.empty());
  }
  // At the edge of each range a 15-sample module is still one.
  ModModule edge = soundtracker([](ModModule& m) {
    m.samples[1] = {.words = 32768, .volume = 64};
    m.songLength = 128;
    m.orders = {0, 1, 0, 2};
  });
  EXPECT_TRUE(ModHandler::Layout(MakeMod(edge)));
}

TEST(ModHandler, SampleStartingAtOrPastTheEndIsEmpty) {
  // Data: 100, 300 and 2 bytes.  Cut so the file ends inside or before each.
  struct CutCase {
    size_t cut;
    std::vector<uint32_t> lengths;
  };
  const CutCase cases[] = {
      {0, {100, 0, 300, 2}}, {2, {100, 0, 300, 0}}, {3, {100, 0, 299, 0}},
      {302, {100, 0, 0, 0}}, {402, {0, 0, 0, 0}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.cut);
    ModModule module = ThreeSamples("M.K.", 4);
    module.cut = c.cut;
    Bytes bytes = MakeMod(module);
    ModuleImage image;
    ASSERT_TRUE(ModHandler().Load(bytes, image));
    std::vector<uint32_t> lengths(image.sampleLengths.begin(), image.sampleLengths.begin() + 4);
    EXPECT_EQ(lengths, c.lengths);
    SampleLibrary library;
    std::optional<Bytes> rebuilt = RoundTrip(bytes, library);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(*rebuilt == bytes);
  }
}

// A MOD keeps no sample pointers and may end inside its samples: a prefix
// that ends before the sample data fails to load; a longer one loads with
// the bytes that are there and packs back to itself.
TEST(ModHandler, EveryPrefixFailsBeforeItsSamplesAndKeepsTheBytesAfter) {
  const std::pair<std::string, ModModule> layouts[] = {
      {"31 samples", {.samples = {{.words = 20}, {}, {.words = 12}}}},
      {"15 samples", {.tag = "", .samples = {{.words = 20}, {.words = 1}}}},
  };
  for (const auto& [name, layout] : layouts) {
    const Bytes module = MakeMod(layout);
    const size_t dataStart = (layout.tag.empty() ? 600 : 1084) + 1024;
    for (size_t length = 0; length <= module.size(); ++length) {
      const std::string what = name + " cut to " + std::to_string(length);
      const Bytes prefix(module.begin(), module.begin() + ptrdiff_t(length));
      ModuleImage image;
      image.type = FileType::Mod;
      ASSERT_EQ(ModHandler().Load(prefix, image), length >= dataStart) << what;
      if (length < dataStart) {
        EXPECT_TRUE(image.data.empty() && image.samples.empty()) << what;
        continue;
      }
      uint64_t kept = 0;
      for (uint32_t sampleLength : image.sampleLengths) kept += sampleLength;
      EXPECT_EQ(kept, length - dataStart) << what;
      std::optional<PreparedTune> prepared = PrepareTune(image);
      ASSERT_TRUE(prepared) << what;
      SampleLibrary library;
      ASSERT_TRUE(AssignLibraryIndices(*prepared, image, library)) << what;
      Result<Bytes, DecodeError> rebuilt = RebuildModule(prepared->tune, library);
      ASSERT_TRUE(rebuilt) << what;
      EXPECT_TRUE(*rebuilt == prefix) << what;
    }
  }
}

TEST(ModHandler, ModulesWithTheSameSampleStoreItOnce) {
  ModModule first = ThreeSamples("M.K.", 4), second = ThreeSamples("", 4);
  second.title = "other";
  second.samples = {{.words = 20}, {.words = 150, .data = Pattern(300, 2)}};
  SampleLibrary library;
  ASSERT_TRUE(RoundTrip(MakeMod(first), library));
  const uint32_t entries = library.entryCount();
  std::optional<Bytes> rebuilt = RoundTrip(MakeMod(second), library);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(*rebuilt == MakeMod(second));
  EXPECT_EQ(library.entryCount(), entries + 1) << "only the 40-byte sample is new";
}

TEST(ModHandler, CorpusModulesRoundTripOrAreRefused) {
  std::vector<std::filesystem::path> files = test::CorpusFiles(".mod");
  if (files.empty()) GTEST_SKIP() << "no corpus folder (../shared/corpus): skipped";
  int packed = 0, refused = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const Bytes bytes = test::ReadFile(file.string());
    SampleLibrary library;
    std::optional<Bytes> rebuilt = RoundTrip(bytes, library);
    if (!ModHandler::Layout(bytes)) {
      EXPECT_FALSE(rebuilt);
      ++refused;
      continue;
    }
    ASSERT_TRUE(rebuilt) << "accepted but not packed";
    EXPECT_TRUE(*rebuilt == bytes) << "rebuilt module differs";
    ++packed;
  }
  std::printf("[ corpus .mod ] %d round-tripped, %d refused\n", packed, refused);
  EXPECT_GT(packed, 0);
}

}  // namespace
}  // namespace zpk
