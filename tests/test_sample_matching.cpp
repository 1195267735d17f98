// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Matching a sample against a library's entries: the entry found is the
// lowest one holding the sample's signature and its very bytes, in every
// library and storage form, and finding it costs a few comparisons however
// many entries share the signature.
#include <gtest/gtest.h>

#include <optional>

#include "convert/codec.h"
#include "fixtures.h"
#include "library/sample_library.h"
#include "library/sample_signature.h"
#include "library/streaming_library.h"
#include "module/format_handler.h"

namespace zpk::test {
namespace {

struct Sample {
  SampleSignature signature{};
  Bytes data;
};

Sample Signed(Bytes data) {
  const SampleSignature signature = ComputeSignature(data, 1, 8, uint32_t(data.size()));
  return {signature, std::move(data)};
}

// Distinct for every id: 16 bytes, so with the zero signature.
Bytes ShortBytes(uint32_t id) {
  Bytes data = Pattern(16, uint8_t(id));
  for (int i = 0; i < 4; ++i) data[i] = std::byte(uint8_t(id >> (8 * i)));
  return data;
}

std::vector<Sample> ShortSamples(uint32_t from, uint32_t count) {
  std::vector<Sample> samples;
  for (uint32_t id = from; id < from + count; ++id) samples.push_back(Signed(ShortBytes(id)));
  return samples;
}

// Every sample, then every one again in the opposite order, then a new one.
std::vector<Sample> TwiceAndOneMore(std::vector<Sample> samples, Sample more) {
  std::vector<Sample> all = samples;
  all.insert(all.end(), samples.rbegin(), samples.rend());
  all.push_back(std::move(more));
  return all;
}

struct MatchCase {
  std::string name;
  std::vector<Sample> existing;  // the library file's entries
  std::vector<Sample> packed;    // looked up in turn, added when not found
};

std::vector<MatchCase> Cases() {
  std::vector<MatchCase> cases;
  const Sample unseen = Signed(ShortBytes(1000000));
  // Chains below, at and past the length searched by comparing every entry.
  for (uint32_t count : {3u, SignatureIndex::kCompareLimit, SignatureIndex::kCompareLimit + 1, 300u})
    cases.push_back({std::to_string(count) + " distinct short samples", {},
                     TwiceAndOneMore(ShortSamples(0, count), unseen)});
  // A library of 40 short samples, then 80 of which half are those.
  cases.push_back({"short samples, half of them in the library", ShortSamples(0, 40),
                   TwiceAndOneMore(ShortSamples(20, 80), unseen)});

  // One sample stored many times (as other writers may have), among others:
  // the lowest copy is the one.
  MatchCase equal{"equal short samples in the library", {}, {}};
  for (uint32_t i = 0; i < 60; ++i) equal.existing.push_back(Signed(ShortBytes(i % 3 == 0 ? 7 : i)));
  equal.packed = TwiceAndOneMore(ShortSamples(0, 12), unseen);
  cases.push_back(equal);

  // A constant sample has one signature for every value at one length.
  MatchCase constant{"constant samples of one length", {}, {}};
  for (uint32_t value = 0; value < 50; ++value) {
    Sample sample = Signed(Bytes(100, std::byte(uint8_t(value))));
    if (!constant.packed.empty()) {
      EXPECT_EQ(sample.signature, constant.packed[0].signature);
    }
    (value % 2 ? constant.existing : constant.packed).push_back(sample);
  }
  constant.packed = TwiceAndOneMore(constant.packed, Signed(Bytes(101, std::byte{3})));
  cases.push_back(constant);

  // Signatures forced equal across lengths, and the same bytes under
  // another signature: neither the size nor the bytes alone match.
  MatchCase forced{"one signature for samples of several lengths", {}, {}};
  SampleSignature shared{};
  shared.fill(0x5A);
  for (uint32_t i = 0; i < 40; ++i) {
    Sample sample{shared, Pattern(30 + i % 4, uint8_t(i))};
    (i % 3 == 0 ? forced.existing : forced.packed).push_back(sample);
    if (i % 2 == 0) {  // enough twins for a chain searched by bytes
      sample.signature[0] ^= 1;
      forced.packed.push_back(sample);
    }
  }
  forced.packed = TwiceAndOneMore(forced.packed, Sample{shared, Pattern(31, 250)});
  cases.push_back(forced);
  return cases;
}

// The search that is right by definition: every entry in turn.
struct Reference {
  struct Entry {
    Sample sample;
    bool held = true;  // its data is there to compare
  };
  std::vector<Entry> entries;
  uint32_t Find(const Sample& sample) const {
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      if (entry.held && entry.sample.signature == sample.signature &&
          SameBytes(entry.sample.data, sample.data))
        return i;
    }
    return kNotFound;
  }
};

Bytes LibraryFileOf(const std::vector<Sample>& samples, const LibraryWriteOptions& form) {
  std::vector<LibrarySample> entries;
  for (const Sample& sample : samples)
    entries.push_back({sample.signature, sample.data, uint32_t(sample.data.size())});
  return *test::LibraryFileOf(entries, form);
}

// Packs case.packed into library as a pack run does, expecting at each step
// the entry the reference finds.
void PackAgainstReference(const MatchCase& c, SampleIndex& library, Reference reference,
                          const std::optional<LibraryWriteOptions>& encodeAs) {
  ASSERT_EQ(library.entryCount(), reference.entries.size());
  for (size_t n = 0; n < c.packed.size(); ++n) {
    const Sample& sample = c.packed[n];
    std::optional<EncodedEntry> encoded;
    if (encodeAs) encoded = EncodeEntry(sample.signature, sample.data, *encodeAs);
    const uint32_t expected = reference.Find(sample);
    ASSERT_EQ(library.FindSample(sample.signature, sample.data, encoded ? &*encoded : nullptr),
              expected)
        << "sample " << n;
    if (expected == kNotFound) {
      ASSERT_EQ(library.Append(sample.data, sample.signature, encoded ? &*encoded : nullptr),
                reference.entries.size());
      reference.entries.push_back({sample});
    }
  }
}

TEST(SampleMatching, SampleLibraryFindsWhatTheReferenceFinds) {
  for (const MatchCase& c : Cases()) {
    for (bool partial : {false, true}) {
      SCOPED_TRACE(c.name + (partial ? ", every third entry loaded" : ""));
      Reference reference;
      std::vector<uint32_t> wanted;
      for (uint32_t i = 0; i < c.existing.size(); ++i) {
        reference.entries.push_back({c.existing[i], !partial || i % 3 == 0});
        if (i % 3 == 0) wanted.push_back(i);
      }
      SampleLibrary library;
      const Bytes file = LibraryFileOf(c.existing, {});
      ASSERT_TRUE(partial ? TakeFile(library, file, 0, wanted) : TakeFile(library, file));
      PackAgainstReference(c, library, reference, std::nullopt);
    }
  }
}

TEST(SampleMatching, StreamingLibraryFindsWhatTheReferenceFinds) {
  struct Form {
    const char* name;
    LibraryWriteOptions existing, grown;
  };
  const Form forms[] = {
      {"plain", {0, false}, {0, false}},
      {"compressed", {0, true}, {0, true}},
      {"scrambled", {23, false}, {23, false}},
      {"plain, grown compressed and scrambled", {0, false}, {-7, true}},
  };
  for (const MatchCase& c : Cases()) {
    for (const Form& form : forms) {
      for (bool encodeAhead : {false, true}) {
        SCOPED_TRACE(c.name + ", " + form.name + (encodeAhead ? ", encoded ahead" : ""));
        Reference reference;
        for (const Sample& sample : c.existing) reference.entries.push_back({sample});
        TempDir dir;
        const Bytes existing = LibraryFileOf(c.existing, form.existing);
        std::optional<StreamingLibrary> library =
            StreamingLibrary::Begin(dir.File("s.zrb"), form.grown, existing);
        ASSERT_TRUE(library);
        PackAgainstReference(c, *library, reference,
                             encodeAhead ? std::optional(form.grown) : std::nullopt);
        EXPECT_FALSE(library->failed());
      }
    }
  }
}

// A module of count distinct 16-byte samples.
ModuleImage ShortSampleModule(uint32_t count) {
  ItModule module;
  for (uint32_t id = 0; id < count; ++id)
    module.samples.push_back({.frames = 16, .flags = 1, .data = ShortBytes(id)});
  ModuleImage image;
  image.type = FileType::ImpulseTracker;
  EXPECT_TRUE(CreateHandler(image.type)->Load(MakeIt(module), image));
  return image;
}

// Packs image as the tool does (entries encoded ahead for a streaming
// library) and checks that sample i got entry i.
void PackInOrder(const ModuleImage& image, SampleIndex& library,
                 const std::optional<LibraryWriteOptions>& encodeAs) {
  Result<PreparedTune, EncodeError> prepared = PrepareTune(image);
  ASSERT_TRUE(prepared);
  if (encodeAs) {
    ASSERT_TRUE(EncodeLibraryEntries(*prepared, image, *encodeAs));
  }
  ASSERT_TRUE(AssignLibraryIndices(*prepared, image, library));
  for (uint32_t i = 0; i < prepared->tune.records.size(); ++i)
    ASSERT_EQ(prepared->tune.records[i].libraryIndex, i);
}

// However many samples share the zero signature, each is compared with
// about one entry and each entry's bytes are hashed once: the cost grows
// with the samples, not with their square.
TEST(SampleMatching, PackingManyDistinctShortSamplesComparesEachWithAboutOneEntry) {
  for (uint32_t count : {2000u, 8000u}) {
    SCOPED_TRACE(count);
    const ModuleImage image = ShortSampleModule(count);
    ASSERT_EQ(image.sampleCount(), count);
    auto check = [&](SampleIndex& library, auto countsOf,
                     const std::optional<LibraryWriteOptions>& encodeAs) {
      PackInOrder(image, library, encodeAs);
      const SignatureIndex::Counts first = countsOf();
      EXPECT_LE(first.compared, count) << "all new";
      PackInOrder(image, library, encodeAs);  // every sample found now
      const SignatureIndex::Counts second = countsOf();
      EXPECT_LE(second.compared - first.compared, count) << "all found";
      EXPECT_LE(second.hashed, count) << "each entry hashed once";
    };
    SampleLibrary memory;
    check(memory, [&] { return memory.searchCounts(); }, std::nullopt);
    TempDir dir;
    const LibraryWriteOptions form{0, true};
    std::optional<StreamingLibrary> file =
        StreamingLibrary::Begin(dir.File("s.zrb"), form, std::nullopt);
    ASSERT_TRUE(file);
    check(*file, [&] { return file->searchCounts(); }, form);
    EXPECT_FALSE(file->failed());
  }
}

// Entries whose signatures tell them apart are never hashed: growing a
// library of long samples reads no entry back to index it.
TEST(SampleMatching, EntriesOfDistinctSignaturesAreNeverHashed) {
  std::vector<Sample> existing;
  for (uint8_t i = 0; i < 100; ++i) existing.push_back(Signed(Pattern(2000 + i, i)));
  TempDir dir;
  std::optional<StreamingLibrary> library = StreamingLibrary::Begin(
      dir.File("s.zrb"), {0, false}, LibraryFileOf(existing, {0, false}));
  ASSERT_TRUE(library);
  for (uint32_t i = 0; i < existing.size(); i += 7)
    ASSERT_EQ(library->FindSample(existing[i].signature, existing[i].data), i);
  const Sample fresh = Signed(Pattern(5000, 1));
  EXPECT_EQ(library->FindSample(fresh.signature, fresh.data), kNotFound);
  EXPECT_EQ(library->searchCounts().hashed, 0u);
}

}  // namespace
}  // namespace zpk::test
