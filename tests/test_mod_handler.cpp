// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixtures.h"
#include "library/sample_library.h"
#include "module/tracker_handlers.h"
#include "packed/splice.h"
#include "convert/codec.h"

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

// A module's data as ModPlug stores an ADPCM-packed sample of length bytes:
// the magic, a table of 16 deltas, then two frames a byte.
Bytes Adpcm(uint32_t length, uint8_t seed) {
  Bytes data = test::Text("ADPCM");
  const Bytes packed = Pattern(16 + (length + 1) / 2, seed);
  data.insert(data.end(), packed.begin(), packed.end());
  return data;
}

// The module with its header fields changed as MakeMod does not.
Bytes WithRestart(Bytes bytes, uint8_t restart) {
  bytes[951] = std::byte{restart};
  return bytes;
}
Bytes WithFinetune(Bytes bytes, size_t sample, uint8_t finetune) {
  bytes[20 + 30 * sample + 24] = std::byte{finetune};
  return bytes;
}
// Digital Tracker's four header bytes after the tag.
Bytes WithDigitalTrackerHeader(Bytes bytes) {
  const Bytes extra = test::Text(std::string_view("\x00\x40\x00\x00", 4));
  bytes.insert(bytes.begin() + 1084, extra.begin(), extra.end());
  return bytes;
}
Bytes WithBytesAt(Bytes bytes, size_t at, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) bytes.at(at + i) = std::byte(text[i]);
  return bytes;
}

// Where one sample with data is cut.
struct Cut {
  uint32_t length;
  bool adpcm = false;
  bool operator==(const Cut&) const = default;
};

struct LayoutCase {
  const char* what;
  ModModule module;
  uint32_t channels, patterns, headerSize;
  std::vector<Cut> cuts;  // of the samples with data, in order
  std::function<Bytes(Bytes)> change = [](Bytes bytes) { return bytes; };
};

std::ostream& operator<<(std::ostream& out, const Cut& cut) {
  return out << cut.length << (cut.adpcm ? " ADPCM" : "");
}

TEST(ModHandler, EveryLayoutLocatesItsSamplesAndRoundTrips) {
  const std::vector<Cut> three = {{100}, {300}, {2}};
  std::vector<LayoutCase> cases = {
      {"M.K.", ThreeSamples("M.K.", 4), 4, 3, 1084, three},
      {"M!K!", ThreeSamples("M!K!", 4), 4, 3, 1084, three},
      {"M&K!", ThreeSamples("M&K!", 4), 4, 3, 1084, three},
      {"FLT4", ThreeSamples("FLT4", 4), 4, 3, 1084, three},
      {"His Master's Noise", ThreeSamples("FEST", 4), 4, 3, 1084, three},
      {"1CHN", ThreeSamples("1CHN", 1), 1, 3, 1084, three},
      {"2CHN", ThreeSamples("2CHN", 2), 2, 3, 1084, three},
      {"4CHN", ThreeSamples("4CHN", 4), 4, 3, 1084, three},
      {"6CHN", ThreeSamples("6CHN", 6), 6, 3, 1084, three},
      {"9CHN", ThreeSamples("9CHN", 9), 9, 3, 1084, three},
      {"10CH", ThreeSamples("10CH", 10), 10, 3, 1084, three},
      {"32CH", ThreeSamples("32CH", 32), 32, 3, 1084, three},
      {"99CH", ThreeSamples("99CH", 99), 99, 3, 1084, three},
      {"12CN", ThreeSamples("12CN", 12), 12, 3, 1084, three},
      {"Octalyser CD61", ThreeSamples("CD61", 6), 6, 3, 1084, three},
      {"CD81", ThreeSamples("CD81", 8), 8, 3, 1084, three},
      {"OKTA", ThreeSamples("OKTA", 8), 8, 3, 1084, three},
      {"OCTA", ThreeSamples("OCTA", 8), 8, 3, 1084, three},
      {"TDZ1", ThreeSamples("TDZ1", 1), 1, 3, 1084, three},
      {"TDZ9", ThreeSamples("TDZ9", 9), 9, 3, 1084, three},
      {"Digital Tracker FA04", ThreeSamples("FA04", 4), 4, 3, 1088, three,
       WithDigitalTrackerHeader},
      {"Digital Tracker FA06", ThreeSamples("FA06", 6), 6, 3, 1088, three,
       WithDigitalTrackerHeader},
      {"Digital Tracker FA08", ThreeSamples("FA08", 8), 8, 3, 1088, three,
       WithDigitalTrackerHeader},
      {"15 samples", ThreeSamples("", 4), 4, 3, 600, three},
      {"truncated last sample", ThreeSamples("M.K.", 4), 4, 3, 1084, {{100}, {300}, {1}}},
      {"last sample cut off whole", ThreeSamples("", 4), 4, 3, 600, {{100}, {300}}},
      {"trailing bytes", ThreeSamples("M.K.", 4), 4, 3, 1084, three},
  };
  cases[24].module.cut = 1;
  cases[25].module.cut = 2;
  cases[26].module.trailer = test::Text("extra data");
  // FLT8: eight channels as pairs of four-channel patterns; the orders name
  // the first of each pair.
  ModModule flt8 = ThreeSamples("FLT8", 8);
  flt8.orders = {0, 2, 4};
  flt8.patterns = 3;
  cases.push_back({"FLT8", flt8, 8, 3, 1084, three});

  // Mod's Grave: 8 channels under "M.K.", told by its fields and by the
  // 8-channel size fitting the file exactly.  Each look-alike is read as 4
  // channels, its first "sample" then beginning in the pattern cells.
  const auto modsGrave = [](Bytes bytes) { return WithRestart(std::move(bytes), 0); };
  cases.push_back({"Mod's Grave", ThreeSamples("M.K.", 8), 8, 3, 1084, three, modsGrave});
  ModModule trailed = ThreeSamples("M.K.", 8);
  trailed.trailer = test::Text("x");
  cases.push_back({"8-channel size not exact", trailed, 4, 3, 1084, three, modsGrave});
  cases.push_back({"restart 127", ThreeSamples("M.K.", 8), 4, 3, 1084, three});
  cases.push_back({"a finetune", ThreeSamples("M.K.", 8), 4, 3, 1084, three,
                   [](Bytes bytes) { return WithFinetune(WithRestart(bytes, 0), 2, 1); }});
  ModModule quiet = ThreeSamples("M.K.", 8);
  quiet.samples[2].volume = 63;
  cases.push_back({"a volume under 64", quiet, 4, 3, 1084, three, modsGrave});
  cases.push_back({"Mod's Grave fields under FLT4", ThreeSamples("FLT4", 8), 4, 3, 1084, three,
                   modsGrave});

  // Only the patterns the song plays are stored, while an entry past the
  // song length names pattern 40: the file fits exactly with the song's.
  for (const char* tag : {"M.K.", ""}) {
    ModModule songOnly = ThreeSamples(tag, 4);
    songOnly.orders = {0, 1, 0, 1, 0, 40};
    songOnly.patterns = 2;
    cases.push_back({"patterns of the song only", songOnly, 4, 2, *tag ? 1084u : 600u, three});
  }
  // Order entries of 128 and more name no pattern, in the song or not.
  ModModule stray = ThreeSamples("M.K.", 4);
  stray.orders = {0, 0xFF, 1, 0, 0x80, 2, 0, 0xFF};
  stray.patterns = 3;
  cases.push_back({"order entries 0xFF and 0x80", stray, 4, 3, 1084, three});

  // ModPlug ADPCM: a sample whose data begins with "ADPCM" is its packed form.
  ModModule adpcm = ThreeSamples("M.K.", 4);
  adpcm.samples[0].data = Adpcm(100, 7);
  adpcm.samples[3].data = Adpcm(2, 8);
  const std::vector<Cut> packed = {{71, true}, {300}, {22, true}};
  cases.push_back({"ADPCM", adpcm, 4, 3, 1084, packed});
  adpcm.cut = 5;
  cases.push_back({"ADPCM cut short", adpcm, 4, 3, 1084, {{71, true}, {300}, {17, true}}});
  // Plain data that begins with the magic: only the plain reading fits.
  ModModule plain = ThreeSamples("M.K.", 4);
  plain.samples[2].data = WithBytesAt(Pattern(300, 2), 0, "ADPCM");
  cases.push_back({"plain data beginning with ADPCM", plain, 4, 3, 1084, three});

  // An Ice Tracker tag at 1464 in the sample data of a module that fits.
  ModModule iceInData = ThreeSamples("TDZ1", 1);
  iceInData.orders = {0};
  iceInData.patterns = 1;
  iceInData.samples[2].data = WithBytesAt(Pattern(300, 2), 1464 - 1340 - 100, "IT10");
  cases.push_back({"IT10 in sample data", iceInData, 1, 1, 1084, three});
  // The first sample empty: its offset is where the data begins, not 0.
  ModModule firstEmpty = ThreeSamples("M.K.", 4);
  firstEmpty.samples.insert(firstEmpty.samples.begin(), ModSample{});
  cases.push_back({"first sample empty", firstEmpty, 4, 3, 1084, three});

  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = c.change(MakeMod(c.module));
    Result<ModLayout, ModRefusal> layout = ModHandler::Layout(bytes);
    ASSERT_TRUE(layout) << int(layout.error());
    EXPECT_EQ(layout->tag, c.module.tag);
    EXPECT_EQ(layout->channels, c.channels);
    EXPECT_EQ(layout->patterns, c.patterns);
    EXPECT_EQ(layout->headerSize, c.headerSize);
    EXPECT_EQ(layout->byteLengths.size(), c.module.tag.empty() ? 15u : 31u);
    const uint64_t dataStart = c.headerSize + uint64_t(c.patterns) * 256 * c.channels;
    EXPECT_EQ(layout->sampleDataStart, dataStart);

    SampleTable table;
    ASSERT_TRUE(ModHandler().GetSampleTable(bytes, table));
    ASSERT_EQ(table.size(), layout->byteLengths.size());
    std::vector<Cut> cuts;
    uint64_t at = dataStart;
    for (size_t i = 0; i < table.size(); ++i) {
      const SampleLocation& sample = table[i];
      // Every sample, with data or without, at the end of the data before.
      EXPECT_EQ(sample.offset, at) << "data follow one another";
      if (sample.byteLength == 0) continue;
      // ADPCM has no plain shape; its frames are those its header gives.
      const bool compressed = sample.bits == 0;
      EXPECT_EQ(sample.channels, compressed ? 0 : 1);
      EXPECT_EQ(sample.bits, compressed ? 0 : 8);
      EXPECT_EQ(sample.frames, compressed ? layout->byteLengths[i] : sample.byteLength);
      at += sample.byteLength;
      cuts.push_back({sample.byteLength, compressed});
    }
    EXPECT_EQ(cuts, c.cuts);

    ModuleImage image;
    ASSERT_TRUE(ModHandler().Load(bytes, image));
    EXPECT_EQ(image.title, "fixture");
    EXPECT_TRUE(image.data == bytes);
    // Read as it was written, each sample holds its fixture's bytes (or
    // those of them the file holds).
    if (c.channels == c.module.channels)
      for (size_t i = 0; i < c.module.samples.size(); ++i) {
        const ModSample& sample = c.module.samples[i];
        const Bytes written = sample.data.value_or(Pattern(2 * size_t(sample.words), uint8_t(i)));
        const Bytes& read = image.samples[i].data;
        EXPECT_TRUE(read.size() <= written.size() &&
                    std::equal(read.begin(), read.end(), written.begin()))
            << "sample " << i;
      }

    // The skeleton walk gives every sample with data the offset it had; a
    // skeleton no longer shows ADPCM, whose tunes rebuild from their stored
    // offsets.
    std::optional<Skeleton> skeleton = CutSamples(bytes, table);
    ASSERT_TRUE(skeleton);
    SampleTable skeletonTable;
    ASSERT_TRUE(ModHandler().GetSkeletonSampleTable(skeleton->data, skeletonTable));
    ASSERT_EQ(skeletonTable.size(), table.size());
    if (std::none_of(c.cuts.begin(), c.cuts.end(), [](const Cut& cut) { return cut.adpcm; })) {
      for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].byteLength != 0) {
          EXPECT_EQ(skeletonTable[i].offset, table[i].offset) << i;
        }
      }
    }

    SampleLibrary library;
    std::optional<Bytes> rebuilt = RoundTrip(bytes, library);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(*rebuilt == bytes);
  }
}

TEST(ModHandler, RefusesOtherLayoutsWithTheirReason) {
  struct RefusedCase {
    const char* what;
    Bytes bytes;
    ModRefusal reason;
  };
  using enum ModRefusal;
  std::vector<RefusedCase> cases;
  for (const char* tag : {"0CHN", "09CH", "05CN", "TDZ0", "m.k.", "FLT2", "FA05", "CD62"})
    cases.push_back({tag, MakeMod(ThreeSamples(tag, 4)), UnknownLayout});
  auto soundtracker = [](auto change) {
    ModModule module = ThreeSamples("", 4);
    change(module);
    return MakeMod(module);
  };
  cases.push_back({"volume 65", soundtracker([](ModModule& m) { m.samples[1].volume = 65; }),
                   UnknownLayout});
  cases.push_back({"32769 words", soundtracker([](ModModule& m) {
                     m.samples[1] = {.words = 32769, .data = Bytes{}};
                   }),
                   UnknownLayout});
  cases.push_back({"song length 0", soundtracker([](ModModule& m) { m.songLength = 0; }),
                   UnknownLayout});
  cases.push_back({"song length 129", soundtracker([](ModModule& m) { m.songLength = 129; }),
                   UnknownLayout});
  cases.push_back({"15 samples, order 128 past the song", soundtracker([](ModModule& m) {
                     m.orders = {0, 1, 0, 0, 128};
                     m.patterns = 3;
                   }),
                   UnknownLayout});
  ModModule pastEnd = ThreeSamples("M.K.", 4);
  pastEnd.orders = {0, 9};
  pastEnd.patterns = 3;
  pastEnd.samples.clear();
  cases.push_back({"patterns past the end", MakeMod(pastEnd), PatternsPastEnd});
  // The song's patterns fit, but not exactly: nothing tells the cut.
  ModModule songOnly = ThreeSamples("M.K.", 4);
  songOnly.orders = {0, 1, 0, 40};
  songOnly.patterns = 2;
  songOnly.trailer = test::Text("x");
  cases.push_back({"song's patterns with bytes after", MakeMod(songOnly), PatternsPastEnd});
  cases.push_back({"shorter than 15 samples' header", Bytes(599), Truncated});
  cases.push_back({"Digital Tracker header cut", [] {
                     Bytes bytes = MakeMod(ThreeSamples("FA08", 8));
                     bytes.resize(1086);
                     return bytes;
                   }(),
                   Truncated});
  // Ice Tracker's tag at 1464, in what a 15-sample reading takes for
  // pattern cells (order_of_death_ii.mod) or an invalid header.
  ModModule ice = ThreeSamples("", 4);
  ice.trailer = test::Text("more");
  cases.push_back({"IT10", WithBytesAt(MakeMod(ice), 1464, "IT10"), IceTracker});
  cases.push_back({"MTN", WithBytesAt(MakeMod(ice), 1464, std::string_view("MTN\0", 4)),
                   IceTracker});
  cases.push_back({"MTN, no valid header", WithBytesAt(soundtracker([](ModModule& m) {
                     m.samples[1].volume = 65;
                   }), 1464, std::string_view("MTN\0", 4)),
                   IceTracker});
  ModModule taggedIce = ThreeSamples("M.K.", 4);
  taggedIce.trailer = test::Text("more");
  cases.push_back({"IT10 under M.K., not fitting exactly",
                   WithBytesAt(MakeMod(taggedIce), 1464, "IT10"), IceTracker});

  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ModLayout, ModRefusal> layout = ModHandler::Layout(c.bytes);
    ASSERT_FALSE(layout);
    EXPECT_EQ(int(layout.error()), int(c.reason));
    ModuleImage image;
    EXPECT_FALSE(ModHandler().Load(c.bytes, image));
    EXPECT_TRUE(image.data.empty() && image.samples.empty());
  }
  // At the edge of each range a 15-sample module is still one.
  const Bytes edge = soundtracker([](ModModule& m) {
    m.samples[1] = {.words = 32768, .volume = 64};
    m.songLength = 128;
    m.orders = {0, 1, 0, 2};
  });
  EXPECT_TRUE(ModHandler::Layout(edge));
}

// Offsets never go back: a sample without data is stored at the offset
// where its data would begin.  Tunes packed with 0 there rebuild the same.
TEST(ModHandler, EmptySamplesAreStoredWhereTheirDataWouldBegin) {
  ModModule module = ThreeSamples("M.K.", 4);
  module.samples.insert(module.samples.begin(), ModSample{});
  module.cut = 1;  // the last sample cut short, the ones after it past the end
  const Bytes bytes = MakeMod(module);
  ModuleImage image;
  image.type = FileType::Mod;
  ASSERT_TRUE(ModHandler().Load(bytes, image));
  std::optional<PreparedTune> prepared = PrepareTune(image);
  ASSERT_TRUE(prepared);
  SampleLibrary library;
  ASSERT_TRUE(AssignLibraryIndices(*prepared, image, library));
  PackedTune& tune = prepared->tune;
  tune.libraryName = "lib.zrb";
  const std::vector<PackedSampleRecord>& records = tune.records;
  ASSERT_EQ(records.size(), 31u);
  EXPECT_EQ(records[0].sourceOffset, 1084u + 3 * 1024) << "the first sample, empty";
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].sourceOffset, records[i - 1].sourceOffset + records[i - 1].byteLength)
        << i;
  }
  EXPECT_EQ(records.back().sourceOffset, bytes.size());

  std::optional<PackedTune> read = ReadPackedTune(WritePackedTune(tune));
  ASSERT_TRUE(read);
  std::optional<Bytes> rebuilt = RebuildModule(*read, library);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(*rebuilt == bytes);
  for (PackedSampleRecord& record : tune.records)
    if (record.byteLength == 0) record.sourceOffset = 0;
  read = ReadPackedTune(WritePackedTune(tune));
  ASSERT_TRUE(read);
  rebuilt = RebuildModule(*read, library);
  ASSERT_TRUE(rebuilt) << "a tune with 0 offsets for empty samples";
  EXPECT_TRUE(*rebuilt == bytes);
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
    const std::vector<uint32_t> all = test::ByteLengthsOf(image);
    std::vector<uint32_t> lengths(all.begin(), all.begin() + 4);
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
      for (uint32_t sampleLength : test::ByteLengthsOf(image)) kept += sampleLength;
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

// The corpus modules of each variant, read as their trackers wrote them.
TEST(ModHandler, CorpusVariantsAreReadAsWrittenAndRoundTrip) {
  std::optional<std::filesystem::path> corpus = test::CorpusDirectory();
  if (!corpus) GTEST_SKIP() << "no corpus folder (../shared/corpus): skipped";
  struct Variant {
    const char* path;
    uint32_t channels, patterns, headerSize;
    uint32_t adpcmSamples = 0;
    bool fitsExactly = true;  // every sample whole, nothing after them
  };
  const Variant variants[] = {
      {"mod/Gaffeltruck.mod", 4, 34, 1084},
      {"f/play_hmn_bad_loop_index.mod", 4, 2, 1084},
      {"f/play_hmn_bad_megaarp.mod", 4, 1, 1084, 0, false},
      {"mod/pattern_jump_octalyser_break.mod", 6, 4, 1084},
      {"mod/pattern_loop_octalyser.mod", 6, 1, 1084},
      {"mod/pattern_loop_octalyser_breakjump.mod", 6, 4, 1084},
      {"mod/pattern_loop_dt_breakjump.mod", 4, 4, 1088},
      {"mod/pattern_loop_dt.mod", 6, 9, 1088},
      {"mod/essai_18.mod", 8, 9, 1088},
      {"f/load_mod_shift_base_finetune.mod", 2, 1, 1084},
      {"mod/dragonf.mod", 4, 16, 600},
      {"mod/crystals.mod", 8, 11, 1084},
      {"mod/fairli.mod", 4, 4, 1084, 7},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.path);
    const std::filesystem::path path = *corpus / v.path;
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "missing from the corpus";
      continue;
    }
    const Bytes bytes = test::ReadFile(path.string());
    Result<ModLayout, ModRefusal> layout = ModHandler::Layout(bytes);
    ASSERT_TRUE(layout) << int(layout.error());
    EXPECT_EQ(layout->channels, v.channels);
    EXPECT_EQ(layout->patterns, v.patterns);
    EXPECT_EQ(layout->headerSize, v.headerSize);
    EXPECT_EQ(uint32_t(std::count(layout->adpcm.begin(), layout->adpcm.end(), true)),
              v.adpcmSamples);
    SampleTable table;
    ASSERT_TRUE(ModHandler().GetSampleTable(bytes, table));
    uint64_t end = layout->sampleDataStart;
    bool whole = true;
    for (size_t i = 0; i < table.size(); ++i) {
      end += table[i].byteLength;
      const uint32_t length = layout->byteLengths[i];
      const uint32_t stored = layout->adpcm[i] ? 21 + length / 2 : length;
      whole = whole && table[i].byteLength == stored;
    }
    EXPECT_EQ(whole && end == bytes.size(), v.fitsExactly);
    SampleLibrary library;
    std::optional<Bytes> rebuilt = RoundTrip(bytes, library);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(*rebuilt == bytes);
  }
  // Ice Tracker modules, one read as 15 samples before.
  for (const char* path : {"mod/order_of_death_ii.mod", "f/load_ice_truncated.mod"}) {
    SCOPED_TRACE(path);
    Result<ModLayout, ModRefusal> layout = ModHandler::Layout(test::ReadFile((*corpus / path).string()));
    ASSERT_FALSE(layout);
    EXPECT_EQ(int(layout.error()), int(ModRefusal::IceTracker));
  }
}

}  // namespace
}  // namespace zpk
