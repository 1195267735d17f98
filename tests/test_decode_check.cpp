// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A decode returns a module only when every rebuilt sample gives the
// signature stored with the library entry it came from, computed as the
// encoder computes it: wrong bytes from a wrong password or from another
// collection's library fail, naming the sample and its entry, while every
// correct decode of every sample shape passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixtures.h"
#include "library/sample_library.h"
#include "module/format_handler.h"
#include "common/block_compression.h"
#include "packed/packed_tune.h"
#include "packed/splice.h"
#include "convert/codec.h"
#include "session/converter_session.h"

namespace zpk::test {
namespace {

// A module packed in memory: its tune and its library file.
struct PackedModule {
  PackedTune tune;
  Bytes library;
};

PackedModule Pack(FileType type, const Bytes& module, int32_t amount = 0,
                  bool compressed = false) {
  ModuleImage image;
  image.type = type;
  EXPECT_TRUE(CreateHandler(type)->Load(module, image));
  std::optional<PreparedTune> prepared = PrepareTune(image);
  EXPECT_TRUE(prepared);
  SampleLibrary library;
  EXPECT_TRUE(AssignLibraryIndices(*prepared, image, library));
  prepared->tune.libraryName = "samples.zrb";
  return {prepared->tune, *LibraryFileOf(library.added(), {ScrambleAmountOf(amount), compressed})};
}

Result<Bytes, DecodeError> Decode(const PackedTune& tune, const Bytes& libraryFile,
                                  int32_t amount) {
  SampleLibrary library;
  EXPECT_TRUE(TakeFile(library, libraryFile, amount));
  return RebuildModule(tune, library);
}

struct ShapeCase {
  const char* what;
  FileType type;
  Bytes module;
};

std::vector<ShapeCase> Shapes() {
  return {
      {"IT 8-bit mono", FileType::ImpulseTracker,
       MakeIt({.samples = {{.frames = 300, .flags = 1, .data = Pattern(300, 1)}}})},
      {"IT 16-bit", FileType::ImpulseTracker,
       MakeIt({.samples = {{.frames = 200, .flags = 1 | 2, .data = Pattern(400, 2)}}})},
      {"IT 16-bit stereo", FileType::ImpulseTracker,
       MakeIt({.samples = {{.frames = 100, .flags = 1 | 2 | 4, .data = Pattern(400, 3)}}})},
      {"IT 8-bit stereo", FileType::ImpulseTracker,
       MakeIt({.samples = {{.frames = 90, .flags = 1 | 4, .data = Pattern(180, 4)}}})},
      {"IT compressed", FileType::ImpulseTracker,
       MakeIt({.samples = {{.frames = 500, .flags = 1 | 8, .data = Pattern(120, 5)}}})},
      {"IT empty and short samples", FileType::ImpulseTracker,
       MakeIt({.samples = {{.frames = 0, .flags = 0},
                           {.frames = 12, .flags = 1, .data = Pattern(12, 6)},
                           {.frames = 64, .flags = 1, .data = Pattern(64, 7)}}})},
      {"S3M 16-bit stereo", FileType::ScreamTracker3,
       MakeS3m({.instruments = {{.length = 80, .flags = 2 | 4, .data = Pattern(320, 8)},
                                {.type = 0},
                                {.length = 48, .data = Pattern(48, 9)}}})},
      {"XM 8 and 16-bit", FileType::ExtendedModule,
       MakeXm({.patterns = {{.headerLength = 9, .packedData = Pattern(16, 6)}},
               .instruments = {{.samples = {{.length = 150}, {.length = 100, .type = 16}}}}})},
  };
}

TEST(DecodeCheck, EveryCorrectDecodeOfEverySampleShapePasses) {
  for (const ShapeCase& c : Shapes()) {
    for (int32_t amount : {0, 23, -7}) {
      for (bool compressed : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.what << " amount " << amount << " compressed "
                                        << compressed);
        PackedModule packed = Pack(c.type, c.module, amount, compressed);
        Result<Bytes, DecodeError> rebuilt = Decode(packed.tune, packed.library, amount);
        ASSERT_TRUE(rebuilt) << "reason " << int(rebuilt.error().reason);
        EXPECT_TRUE(*rebuilt == c.module);
      }
    }
  }
}

// Two samples: 8-bit mono, then 400 bytes of 16-bit mono or 8-bit stereo.
Bytes TwoSampleIt(uint8_t secondSeed, bool secondStereo8 = false) {
  const uint8_t secondFlags = secondStereo8 ? (1 | 4) : (1 | 2);
  return MakeIt({.samples = {{.frames = 120, .flags = 1, .data = Pattern(120, 1)},
                             {.frames = 200, .flags = secondFlags, .data = Pattern(400, secondSeed)}}});
}

// The signature is all a library holds to check a sample by, so what a
// check can catch is bytes changed since the entry was signed (a wrong
// amount, damage) and entries signed for another shape (another
// collection's library); an entry of another collection with this very
// shape and length is indistinguishable.
struct MismatchCase {
  const char* what;
  int32_t packedAmount;  // the libraries' scramble amount
  int32_t decodeAmount;  // the amount the decode uses
  std::function<Bytes(const PackedModule& tune)> library;
  uint32_t sample;  // the sample that must fail
  bool scrambled;
};

TEST(DecodeCheck, WrongBytesFailNamingTheSampleItsEntryAndWhetherThePasswordIsToBlame) {
  auto own = [](const PackedModule& tune) { return tune.library; };
  auto otherShape = [](int32_t amount) {
    return [amount](const PackedModule&) {
      return Pack(FileType::ImpulseTracker, TwoSampleIt(9, true), amount).library;
    };
  };
  auto damaged = [](const PackedModule& tune) {
    Bytes library = tune.library;  // plain: entry 1's data ends the file
    std::fill(library.end() - 150, library.end(), std::byte{0});
    return library;
  };
  const MismatchCase cases[] = {
      {"no password for a scrambled library", 23, 0, own, 0, true},
      {"another amount", 23, 24, own, 0, true},
      {"a negative amount for a positive one", 23, -23, own, 0, true},
      {"another collection's library", 0, 0, otherShape(0), 1, false},
      {"another scrambled collection's library", 5, 5, otherShape(5), 1, true},
      {"entry data damaged in the file", 0, 0, damaged, 1, false},
  };
  const Bytes module = TwoSampleIt(2);
  for (const MismatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    PackedModule tune = Pack(FileType::ImpulseTracker, module, c.packedAmount);
    Result<Bytes, DecodeError> rebuilt = Decode(tune.tune, c.library(tune), c.decodeAmount);
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().reason, DecodeError::Reason::SignatureMismatch);
    EXPECT_EQ(rebuilt.error().sample, c.sample);
    EXPECT_EQ(rebuilt.error().entry, tune.tune.records[c.sample].libraryIndex);
    EXPECT_EQ(rebuilt.error().scrambled, c.scrambled);
  }
}

// Entries are read into the module once it is laid out, yet a decode
// still tells the first record whose entry fails, before later records'
// failures and before the module's own (its layout).
TEST(DecodeCheck, TheFirstFailingEntryIsToldBeforeLaterOnesAndTheLayout) {
  PackedModule packed = Pack(FileType::ImpulseTracker, TwoSampleIt(2));
  SampleLibrary withoutFirst;  // entry 0 taken without its data
  ASSERT_TRUE(TakeFile(withoutFirst, packed.library, 0, std::vector<uint32_t>{1}));
  SampleLibrary whole;
  ASSERT_TRUE(TakeFile(whole, packed.library));
  const Bytes notASkeleton(200);
  struct Case {
    const char* name;
    const SampleLibrary& library;
    uint32_t secondEntry;  // the library index of the second record
    bool laidOut;          // the tune's own skeleton, else one without placeholders
    std::optional<DecodeError::Reason> reason;
    uint32_t sample;
  };
  using Reason = DecodeError::Reason;
  const Case cases[] = {
      {"intact", whole, 1, true, std::nullopt, 0},
      {"first entry without data", withoutFirst, 1, true, Reason::LengthMismatch, 0},
      {"and the second missing", withoutFirst, 7, true, Reason::LengthMismatch, 0},
      {"and no layout", withoutFirst, 1, false, Reason::LengthMismatch, 0},
      {"only the second missing", whole, 7, true, Reason::MissingEntry, 1},
      {"only no layout", whole, 1, false, Reason::Layout, 0},
  };
  for (const Case& c : cases) {
    PackedTune tune = packed.tune;
    ASSERT_EQ(tune.records.size(), 2u);
    tune.records[1].libraryIndex = c.secondEntry;
    Result<Bytes, DecodeError> skeleton = ExpandSkeleton(tune);
    ASSERT_TRUE(skeleton);
    Result<Bytes, DecodeError> rebuilt =
        RebuildModule(tune, c.laidOut ? *skeleton : notASkeleton, c.library);
    if (!c.reason) {
      EXPECT_TRUE(rebuilt) << c.name;
      continue;
    }
    ASSERT_FALSE(rebuilt) << c.name;
    EXPECT_EQ(rebuilt.error().reason, *c.reason) << c.name;
    EXPECT_EQ(rebuilt.error().sample, c.sample) << c.name;
  }
}

TEST(DecodeCheck, TheEntryNamedIsTheOneTheSampleCameFrom) {
  // The tune's second sample names entry 3 of a grown library.
  const Bytes module = TwoSampleIt(2);
  PackedModule packed = Pack(FileType::ImpulseTracker, module);
  SampleLibrary library;
  ASSERT_TRUE(TakeFile(library, packed.library));
  const LibrarySample second = *library.Entry(1);
  library.AddEntry(Pattern(10, 1), {});
  library.AddEntry(second.data, second.signature);
  PackedTune tune = packed.tune;
  tune.records[1].libraryIndex = 3;
  ASSERT_TRUE(RebuildModule(tune, library));
  // Entry 2 has another length, entry 0 another signature.
  tune.records[1].libraryIndex = 2;
  Result<Bytes, DecodeError> shorter = RebuildModule(tune, library);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().reason, DecodeError::Reason::LengthMismatch);
  EXPECT_EQ(shorter.error().entry, 2u);
  tune.records[1].libraryIndex = 7;
  Result<Bytes, DecodeError> missing = RebuildModule(tune, library);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, DecodeError::Reason::MissingEntry);
  EXPECT_EQ(missing.error().sample, 1u);
  EXPECT_EQ(missing.error().entry, 7u);
}

TEST(DecodeCheck, TheSessionsDecodeChecksToo) {
  TempDir dir;
  const Bytes module = TwoSampleIt(2);
  PackedModule packed = Pack(FileType::ImpulseTracker, module, 23);
  WriteFile(dir.File("song.zpk"), WritePackedTune(packed.tune));
  WriteFile(dir.File("samples.zrb"), packed.library);
  for (auto [sum, decodes] : {std::pair{123, true}, std::pair{0, false}, std::pair{124, false}}) {
    ConverterSession session;
    session.SetScrambleAmount(sum);
    ASSERT_TRUE(session.Load(dir.File("song.zpk"))) << sum;
    Bytes out;
    EXPECT_EQ(session.Convert(out, false), decodes) << sum;
    EXPECT_EQ(out == module, decodes) << sum;
  }
}

// Counts the entries a decode copies, to show a refusal copies none.
class CountingStore final : public SampleSource {
 public:
  explicit CountingStore(const SampleLibrary& library) : library_(library) {}
  uint32_t entryCount() const override { return library_.entryCount(); }
  std::optional<Bytes> CopyEntry(uint32_t index) const override {
    ++copies;
    return library_.CopyEntry(index);
  }
  const SampleSignature& SignatureOf(uint32_t index) const override {
    return library_.SignatureOf(index);
  }
  uint32_t StoredLengthOf(uint32_t index) const override { return library_.StoredLengthOf(index); }
  bool scrambled() const override { return false; }
  mutable uint32_t copies = 0;

 private:
  const SampleLibrary& library_;
};

// A tune of count records that all name one entry of entrySize bytes, its
// skeleton nothing but their placeholders.
PackedTune ManyRecordsOfOneEntry(uint32_t count, uint32_t entrySize) {
  Bytes skeleton;
  for (uint32_t i = 0; i < count; ++i)
    for (char c : kPlaceholder) skeleton.push_back(std::byte(c));
  std::optional<PackedTune> tune = ReadPackedTune(MakePackedTune({.skeleton = skeleton}));
  tune->compressedSkeleton = *CompressBlock(skeleton);
  for (uint32_t i = 0; i < count; ++i) tune->records.push_back({0, entrySize, 4 * i});
  return *tune;
}

TEST(DecodeLimits, AModuleOverTheLimitFailsBeforeAnyEntryIsCopied) {
  SampleLibrary library;
  library.AddEntry(Pattern(698000, 1), {});
  struct Case {
    const char* what;
    uint32_t records;
    uint64_t limit;
  };
  const Case cases[] = {
      {"20,000 records of a 698 kB entry: 13.96 GB", 20000, kMaxModuleSize},
      {"100 records under a 64 MiB limit", 100, 64u << 20},
      {"one byte over a limit", 10, 10 * 698000ull - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackedTune tune = ManyRecordsOfOneEntry(c.records, 698000);
    EXPECT_EQ(RebuiltModuleSize(tune), uint64_t(c.records) * 698000);
    CountingStore store(library);
    Result<Bytes, DecodeError> rebuilt = RebuildModule(tune, store, c.limit);
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().reason, DecodeError::Reason::TooLarge);
    EXPECT_EQ(store.copies, 0u);
  }
  // At the limit the decode goes on (and fails later: the skeleton is no module).
  PackedTune tune = ManyRecordsOfOneEntry(10, 698000);
  CountingStore store(library);
  Result<Bytes, DecodeError> atLimit = RebuildModule(tune, store, 10 * 698000ull);
  ASSERT_FALSE(atLimit);
  EXPECT_NE(atLimit.error().reason, DecodeError::Reason::TooLarge);
  EXPECT_EQ(store.copies, 10u);
}

TEST(DecodeLimits, RecordsThatCannotFitTheSkeletonHaveNoSize) {
  PackedTune tune = ManyRecordsOfOneEntry(3, 100);
  tune.skeletonSize = 11;  // three placeholders need 12 bytes
  EXPECT_EQ(RebuiltModuleSize(tune), std::nullopt);
  tune.records.push_back({0, 0, 0});  // a sample without data has none
  tune.skeletonSize = 12;
  EXPECT_EQ(RebuiltModuleSize(tune), 300u);
  SampleLibrary library;
  tune.skeletonSize = 11;
  Result<Bytes, DecodeError> rebuilt = RebuildModule(tune, library);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().reason, DecodeError::Reason::Layout);
}

namespace amounts {

// A square wave: every value is the minimum or the maximum, so its
// signature is the same whatever amount shifts its bytes.
Bytes Square(size_t length) {
  Bytes data(length);
  for (size_t i = 0; i < length; ++i) data[i] = std::byte((i / 8) % 2 ? 0xE0 : 0x20);
  return data;
}

Bytes SquareIt() {
  return MakeIt({.samples = {{.frames = 256, .flags = 1, .data = Square(256)},
                             {.frames = 20, .flags = 1, .data = Pattern(20, 3)}}});
}

// A library that holds the given modules' samples, scrambled by amount.
PackedModule PackAll(const std::vector<std::pair<FileType, Bytes>>& modules, int32_t amount) {
  SampleLibrary library;
  PackedModule first;
  for (const auto& [type, module] : modules) {
    ModuleImage image;
    image.type = type;
    EXPECT_TRUE(CreateHandler(type)->Load(module, image));
    std::optional<PreparedTune> prepared = PrepareTune(image);
    EXPECT_TRUE(prepared && AssignLibraryIndices(*prepared, image, library));
    if (first.tune.records.empty()) first.tune = prepared->tune;
  }
  first.tune.libraryName = "samples.zrb";
  first.library = *LibraryFileOf(library.added(), {ScrambleAmountOf(amount), false});
  return first;
}

struct WitnessCase {
  const char* what;
  FileType type;
  Bytes module;  // packed after the square wave: its samples are witnesses
};

TEST(ScrambleAmount, EveryShapeOfWitnessConfirmsTheRightAmountAndRefutesOthers) {
  const WitnessCase cases[] = {
      {"IT 8-bit", FileType::ImpulseTracker,
       MakeIt({.samples = {{.frames = 300, .flags = 1, .data = Pattern(300, 1)}}})},
      {"IT 16-bit stereo", FileType::ImpulseTracker,
       MakeIt({.samples = {{.frames = 100, .flags = 1 | 2 | 4, .data = Pattern(400, 2)}}})},
      {"S3M 16-bit", FileType::ScreamTracker3,
       MakeS3m({.instruments = {{.length = 80, .flags = 4, .data = Pattern(160, 8)}}})},
      {"XM, byte-wise", FileType::ExtendedModule,
       MakeXm({.patterns = {{.headerLength = 9, .packedData = Pattern(16, 6)}},
               .instruments = {{.samples = {{.length = 150}}}}})},
  };
  for (const WitnessCase& c : cases) {
    SCOPED_TRACE(c.what);
    PackedModule packed = PackAll({{FileType::ImpulseTracker, SquareIt()}, {c.type, c.module}}, 23);
    for (int32_t amount : {23, 0, 24, -23, 22}) {
      SampleLibrary library;
      ASSERT_TRUE(TakeFile(library, packed.library, amount));
      EXPECT_EQ(CheckScrambleAmount(library),
                amount == 23 ? AmountCheck::Confirmed : AmountCheck::Refuted)
          << amount;
      // The square wave's tune gives its signatures under any amount; the
      // library's other entries decide.
      Result<Bytes, DecodeError> rebuilt = RebuildModule(packed.tune, library);
      ASSERT_EQ(bool(rebuilt), amount == 23) << amount;
      if (rebuilt) {
        EXPECT_TRUE(*rebuilt == SquareIt());
      } else {
        EXPECT_EQ(rebuilt.error().reason, DecodeError::Reason::WrongPassword);
        EXPECT_TRUE(rebuilt.error().scrambled);
      }
    }
  }
}

TEST(ScrambleAmount, ALibraryOfSamplesThatCannotTellAmountsIsUnknown) {
  PackedModule packed = PackAll({{FileType::ImpulseTracker, SquareIt()}}, 23);
  SampleLibrary library;
  ASSERT_TRUE(TakeFile(library, packed.library));
  EXPECT_EQ(CheckScrambleAmount(library), AmountCheck::Unknown);
}

TEST(ScrambleAmount, TheSessionsDecoderLoadsTheWitnessesOfAScrambledLibrary) {
  TempDir dir;
  PackedModule packed = PackAll({{FileType::ImpulseTracker, SquareIt()},
                                 {FileType::ImpulseTracker, TwoSampleIt(2)}},
                                23);
  WriteFile(dir.File("square.zpk"), WritePackedTune(packed.tune));
  WriteFile(dir.File("samples.zrb"), packed.library);
  for (auto [sum, decodes] : {std::pair{123, true}, std::pair{0, false}, std::pair{-23, false}}) {
    ConverterSession session;
    session.SetScrambleAmount(sum);
    ASSERT_TRUE(session.Load(dir.File("square.zpk"))) << sum;
    Bytes out;
    EXPECT_EQ(session.Convert(out, false), decodes) << sum;
  }
}

}  // namespace amounts

}  // namespace
}  // namespace zpk::test
