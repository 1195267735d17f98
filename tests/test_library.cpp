// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.h"
#include "library/library_file.h"
#include "library/sample_library.h"
#include "library/sample_signature.h"

namespace zpk::test {
namespace {

SampleSignature Signature(uint8_t seed) {
  SampleSignature signature{};
  for (size_t i = 0; i < signature.size(); ++i) signature[i] = uint8_t(seed + 3 * i);
  return signature;
}

// n entries with distinct signatures and data of distinct lengths.
std::vector<LibraryEntry> Entries(size_t n) {
  std::vector<LibraryEntry> entries;
  for (size_t i = 0; i < n; ++i)
    entries.push_back({Signature(uint8_t(10 * i + 1)), Pattern(20 + 7 * i, uint8_t(i))});
  return entries;
}

struct LayoutCase {
  uint8_t version, revision;
  bool readable;
  size_t headerSize;  // where the first entry starts
};

TEST(LibraryFileReader, AcceptsEveryReadableLayout) {
  const LayoutCase cases[] = {
      {0, 0, true, 11},   {0, 200, true, 11}, {1, 0, true, 11},   {1, 22, true, 11},
      {1, 23, true, 12},  {1, 24, true, 12},  {1, 25, false, 0},  {1, 255, false, 0},
      {2, 0, false, 0},   {255, 24, false, 0},
  };
  for (const LayoutCase& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " revision "
                                      << int(c.revision) << " compressed " << compressed);
      LibraryFile file{c.version, c.revision, false, compressed, 0, Entries(2)};
      Bytes bytes = MakeLibraryFile(file);
      std::optional<LibraryContents> contents = ReadLibraryFile(bytes, std::nullopt, 0);
      ASSERT_EQ(contents.has_value(), c.readable);
      if (!contents) continue;
      EXPECT_EQ(contents->header.compressed, compressed);
      EXPECT_EQ(uint8_t(bytes[c.headerSize - 5]), compressed ? 1 : 0)
          << "the compressed flag sits just before the entry count";
      ASSERT_EQ(contents->entries.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(contents->entries[i].signature, file.entries[i].signature);
        EXPECT_TRUE(contents->entries[i].data == file.entries[i].data);
        EXPECT_EQ(contents->entries[i].storedLength, file.entries[i].data.size());
      }
    }
  }
}

// The header length follows from the revision alone: built by hand here so
// the test does not lean on the fixture's idea of the layout.
TEST(LibraryFileReader, HeaderIsElevenBytesBeforeRevision23AndTwelveFrom23) {
  auto header = [](uint8_t revision, std::initializer_list<uint8_t> flags) {
    Bytes out;
    ByteWriter writer(out);
    writer.Append(AsBytes("ZRB1"));
    writer.U8(1);
    writer.U8(revision);
    for (uint8_t flag : flags) writer.U8(flag);
    writer.U32(1);
    SampleSignature signature = Signature(77);
    writer.Append({reinterpret_cast<const std::byte*>(signature.data()), 30});
    writer.U32(3);
    writer.Append(Text("abc"));
    return out;
  };
  std::optional<LibraryContents> old = ReadLibraryFile(header(22, {0}), std::nullopt, 0);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->header.scrambled);
  EXPECT_TRUE(old->entries[0].data == Text("abc"));
  EXPECT_EQ(old->entries[0].signature, Signature(77));

  std::optional<LibraryContents> flagged = ReadLibraryFile(header(23, {1, 0}), std::nullopt, 0);
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->header.scrambled);
  EXPECT_TRUE(flagged->entries[0].data == Text("abc"));

  EXPECT_FALSE(ReadLibraryFile(header(22, {0, 0}), std::nullopt, 0))
      << "a twelfth header byte in revision 22 misaligns the entry";
  EXPECT_FALSE(ReadLibraryFile(header(23, {0}), std::nullopt, 0))
      << "revision 23 without its scrambled byte misaligns the entry";
}

struct ScrambleCase {
  int32_t amount;
  uint8_t stored, loaded;
};

TEST(LibraryFileReader, DescramblesByTheAmountExpandedBytesIncluded) {
  const ScrambleCase cases[] = {
      {0, 0x05, 0x05},  {23, 0x05, 0xEE}, {-7, 0xFE, 0x05},
      {-7, 0x05, 0x0C}, {49, 0x00, 0xCF}, {-49, 0xFF, 0x30},
  };
  for (const ScrambleCase& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "amount " << c.amount << " compressed " << compressed);
      // Stored bytes exactly as given: scrambled flag set, nothing added.
      Bytes stored(64, std::byte{c.stored});
      LibraryFile file{1, 24, true, compressed, 0, {{Signature(1), stored}}};
      std::optional<LibraryContents> contents =
          ReadLibraryFile(MakeLibraryFile(file), std::nullopt, c.amount);
      ASSERT_TRUE(contents);
      EXPECT_TRUE(contents->header.scrambled);
      EXPECT_TRUE(contents->entries[0].data == Bytes(64, std::byte{c.loaded}));
    }
  }
}

TEST(LibraryFileReader, FilesWithoutTheScrambledFlagAreNeverDescrambled) {
  const Bytes data = Pattern(50, 3);
  for (uint8_t revision : {0, 22}) {
    LibraryFile file{1, revision, false, false, 0, {{Signature(1), data}}};
    std::optional<LibraryContents> contents = ReadLibraryFile(MakeLibraryFile(file), std::nullopt, 23);
    ASSERT_TRUE(contents);
    EXPECT_TRUE(contents->entries[0].data == data) << int(revision);
  }
  LibraryFile unflagged{1, 24, false, false, 0, {{Signature(1), data}}};
  EXPECT_TRUE(ReadLibraryFile(MakeLibraryFile(unflagged), std::nullopt, 23)->entries[0].data == data);
}

TEST(LibraryFileReader, WantedListGivesDataOnlyToTheEntriesItNames) {
  const std::vector<LibraryEntry> entries = Entries(5);
  struct Case {
    const char* what;
    std::optional<std::vector<uint32_t>> wanted;
    std::vector<bool> hasData;
  };
  const Case cases[] = {
      {"2, 2, 7", std::vector<uint32_t>{2, 2, 7}, {false, false, true, false, false}},
      {"empty list", std::vector<uint32_t>{}, {false, false, false, false, false}},
      {"no list", std::nullopt, {true, true, true, true, true}},
      {"4, 0", std::vector<uint32_t>{4, 0}, {true, false, false, false, true}},
  };
  for (const Case& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << " compressed " << compressed);
      Bytes bytes = MakeLibraryFile({1, 24, false, compressed, 0, entries});
      std::optional<std::span<const uint32_t>> wanted;
      if (c.wanted) wanted = std::span<const uint32_t>(*c.wanted);
      std::optional<LibraryContents> contents = ReadLibraryFile(bytes, wanted, 0);
      ASSERT_TRUE(contents);
      ASSERT_EQ(contents->entries.size(), 5u);
      for (size_t i = 0; i < 5; ++i) {
        const LibrarySample& entry = contents->entries[i];
        EXPECT_EQ(entry.signature, entries[i].signature) << i;
        EXPECT_EQ(entry.storedLength, entries[i].data.size()) << i;
        EXPECT_TRUE(entry.data == (c.hasData[i] ? entries[i].data : Bytes{})) << i;
        EXPECT_EQ(HasData(entry), c.hasData[i]) << i;
      }
    }
  }
}

TEST(LibraryFileReader, RefusesEveryTruncationAndEveryDamagedEntry) {
  for (bool compressed : {false, true}) {
    const std::vector<LibraryEntry> entries = Entries(3);
    Bytes whole = MakeLibraryFile({1, 24, true, compressed, 5, entries});
    ASSERT_TRUE(ReadLibraryFile(whole, std::nullopt, 5));
    // Where each entry ends: the file of the entries before it.
    std::vector<size_t> ends;
    for (size_t k = 1; k <= entries.size(); ++k)
      ends.push_back(MakeLibraryFile({1, 24, true, compressed, 5, {entries.begin(), entries.begin() + ptrdiff_t(k)}}).size());
    for (size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(testing::Message() << "compressed " << compressed << ", cut to " << length);
      ByteView prefix(whole.data(), length);
      EXPECT_FALSE(ReadLibraryFile(prefix, std::nullopt, 5)) << "every entry is wanted";
      // Wanting none, the entries before the cut stay readable.
      auto some = ReadLibraryFile(prefix, std::vector<uint32_t>{}, 5);
      ASSERT_EQ(bool(some), length >= 12);
      if (!some) continue;
      const uint32_t intact = uint32_t(std::upper_bound(ends.begin(), ends.end(), length) - ends.begin());
      EXPECT_EQ(some->entries.size(), intact);
      ASSERT_TRUE(some->damage);
      EXPECT_EQ(some->damage->firstEntry, intact);
      EXPECT_EQ(some->damage->declaredCount, 3u);
      EXPECT_EQ(some->damage->offset, intact == 0 ? 12 : ends[intact - 1]);
      // Wanting an entry past the cut fails, naming it.
      auto past = ReadLibraryFile(prefix, std::vector<uint32_t>{2}, 5);
      ASSERT_FALSE(past);
      EXPECT_EQ(past.error().reason, LibraryError::Reason::DamagedEntry);
      EXPECT_EQ(past.error().entry, 2u);
    }
  }

  // An entry count that the bytes cannot hold.
  Bytes huge = MakeLibraryFile({1, 24, false, false, 0, Entries(1)});
  huge[8] = std::byte{0xFF};
  huge[9] = std::byte{0xFF};
  huge[10] = std::byte{0xFF};
  huge[11] = std::byte{0xFF};
  EXPECT_FALSE(ReadLibraryFile(huge, std::nullopt, 0));

  // A compressed entry claiming more bytes than its stream expands to, or
  // fewer: both refused when wanted.
  LibraryFile file{1, 24, false, true, 0, Entries(1)};
  Bytes bytes = MakeLibraryFile(file);
  const size_t sizeField = bytes.size() - 4;
  for (uint32_t claimed : {uint32_t(file.entries[0].data.size() + 1),
                           uint32_t(file.entries[0].data.size() - 1)}) {
    Bytes wrong = bytes;
    wrong[sizeField] = std::byte(claimed & 0xFF);
    wrong[sizeField + 1] = std::byte(claimed >> 8);
    EXPECT_FALSE(ReadLibraryFile(wrong, std::nullopt, 0)) << claimed;
  }
  // A damaged stream.
  Bytes damaged = bytes;
  damaged[12 + 30 + 4] = std::byte{0xFF};
  EXPECT_FALSE(ReadLibraryFile(damaged, std::nullopt, 0));
  // Not a library at all.
  EXPECT_FALSE(ReadLibraryFile(Text("ZRB2\x01\x18\x00\x00\x00\x00\x00\x00"), std::nullopt, 0));
}

struct WriterCase {
  int32_t amount;
  bool compressed;
};

TEST(LibraryFileWriter, IsTheExactInverseOfTheReader) {
  const WriterCase cases[] = {{0, false}, {0, true}, {23, false}, {23, true}, {-7, false},
                              {-7, true}, {49, true}};
  std::vector<LibrarySample> entries;
  for (const LibraryEntry& e : Entries(4)) {
    LibrarySample& entry = entries.emplace_back();
    entry.data = e.data;
    entry.storedLength = entry.length();
    entry.signature = e.signature;
  }
  entries.emplace_back().signature = Signature(200);  // an empty sample
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "amount " << c.amount << " compressed " << c.compressed);
    std::optional<Bytes> written = LibraryFileOf(entries, {c.amount, c.compressed});
    ASSERT_TRUE(written);
    const Bytes& bytes = *written;
    EXPECT_TRUE(Bytes(bytes.begin(), bytes.begin() + 4) == Text("ZRB1"));
    EXPECT_EQ(uint8_t(bytes[4]), 1);
    EXPECT_EQ(uint8_t(bytes[5]), 24);
    EXPECT_EQ(uint8_t(bytes[6]), c.amount != 0 ? 1 : 0);
    EXPECT_EQ(uint8_t(bytes[7]), c.compressed ? 1 : 0);

    // The same bytes as an independent build of the layout.
    LibraryFile expected{1, 24, c.amount != 0, c.compressed, c.amount, {}};
    for (const LibrarySample& entry : entries) expected.entries.push_back({entry.signature, entry.data});
    EXPECT_TRUE(bytes == MakeLibraryFile(expected));

    std::optional<LibraryContents> read = ReadLibraryFile(bytes, std::nullopt, c.amount);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_TRUE(read->entries[i].data == entries[i].data) << i;
      EXPECT_EQ(read->entries[i].signature, entries[i].signature) << i;
    }
    if (c.amount != 0 && !c.compressed) {
      // Stored bytes really are scrambled: read without the amount they differ.
      std::optional<LibraryContents> raw = ReadLibraryFile(bytes, std::nullopt, 0);
      EXPECT_FALSE(raw->entries[0].data == entries[0].data);
    }
  }
}

TEST(LibraryFileWriter, WritesBackTheFileItsEntriesWereReadFrom) {
  Bytes file = MakeLibraryFile({1, 24, false, false, 0, Entries(3)});
  std::optional<LibraryContents> whole = ReadLibraryFile(file, std::nullopt, 0);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(LibraryFileOf(whole->entries) == file);
}

TEST(SampleLibrary, ScrambleAmountIsThePasswordSumModulo50WithItsSign) {
  const std::pair<int32_t, int32_t> cases[] = {{123, 23}, {100, 0}, {-7, -7}, {-123, -23},
                                               {0, 0},    {49, 49}, {50, 0},  {-532, -32}};
  for (auto [sum, amount] : cases) EXPECT_EQ(ScrambleAmountOf(sum), amount) << sum;
  // Applied on reading: a file scrambled by 23 reads back with sum 73 too.
  Bytes data = Pattern(40, 1);
  Bytes file = MakeLibraryFile({1, 24, true, false, 23, {{Signature(1), data}}});
  SampleLibrary library;
  ASSERT_TRUE(TakeFile(library, file, 73));
  EXPECT_TRUE(library.scrambled());
  EXPECT_TRUE(library.Entry(0)->data == data);
}

TEST(SampleLibrary, FileWithoutEntriesLoads) {
  SampleLibrary library;
  ASSERT_TRUE(TakeFile(library, MakeLibraryFile({1, 24, false, false, 0, {}})));
  EXPECT_TRUE(library.loaded());
  EXPECT_EQ(library.entryCount(), 0u);
  EXPECT_FALSE(library.Entry(0));
  EXPECT_EQ(library.FindBySignature(Signature(1)), kNotFound);
  EXPECT_TRUE(library.Clear()) << "a loaded empty file still counts as loaded";
}

TEST(SampleLibrary, AddAfterLoadAppendsAndClearFreesAll) {
  SampleLibrary library;
  EXPECT_FALSE(library.Clear()) << "nothing to clear yet";
  ASSERT_TRUE(TakeFile(library, MakeLibraryFile({1, 24, false, false, 0, Entries(10)})));
  EXPECT_EQ(library.AddEntry(Text("first added"), Signature(250)), 10u);
  EXPECT_EQ(library.AddEntry(Text("second added"), Signature(251)), 11u);
  EXPECT_EQ(library.entryCount(), 12u);
  EXPECT_TRUE(library.Entry(11)->data == Text("second added"));
  EXPECT_EQ(library.Entry(11)->storedLength, 12u);
  EXPECT_TRUE(library.Clear());
  EXPECT_EQ(library.entryCount(), 0u);
  EXPECT_FALSE(library.loaded());
  EXPECT_FALSE(library.Clear());
  EXPECT_EQ(library.FindBySignature(Signature(250)), kNotFound) << "the index went with them";
  EXPECT_EQ(library.AddEntry(Text("again"), Signature(250)), 0u);
  EXPECT_EQ(library.FindBySignature(Signature(250)), 0u);
}

TEST(SampleLibrary, FindBySignatureGivesTheLowestOfEqualSignatures) {
  std::vector<LibraryEntry> entries = Entries(4);
  entries[1].signature = entries[3].signature;
  SampleLibrary library;
  ASSERT_TRUE(TakeFile(library, MakeLibraryFile({1, 24, false, false, 0, entries})));
  EXPECT_EQ(library.FindBySignature(entries[3].signature), 1u);
  EXPECT_EQ(library.FindBySignature(entries[2].signature), 2u);
  EXPECT_EQ(library.FindBySignature(Signature(99)), kNotFound);
  // Entries added after a search are found by the next one.
  EXPECT_EQ(library.AddEntry(Text("x"), Signature(99)), 4u);
  EXPECT_EQ(library.AddEntry(Text("y"), Signature(99)), 5u);
  EXPECT_EQ(library.FindBySignature(Signature(99)), 4u);
  EXPECT_EQ(library.FindBySignature(entries[3].signature), 1u);

  // Skipped entries are found by signature like any other.
  SampleLibrary partial;
  ASSERT_TRUE(TakeFile(partial, MakeLibraryFile({1, 24, false, false, 0, entries}), 0,
                       std::vector<uint32_t>{}));
  EXPECT_EQ(partial.FindBySignature(entries[3].signature), 1u);
}

TEST(SampleLibrary, FindSampleNeedsTheVerySample) {
  // Under 30 bytes every sample has the all-zero byte-wise signature.
  const Bytes drum = Text("short drum hit"), click = Text("a click sound!");
  ASSERT_EQ(drum.size(), click.size());
  const SampleSignature drumSignature = ComputeSignature(drum, 1, 8, uint32_t(drum.size()));
  ASSERT_EQ(drumSignature, ComputeSignature(click, 1, 8, uint32_t(click.size())));

  SampleLibrary library;
  EXPECT_EQ(library.FindSample(drumSignature, drum), kNotFound) << "empty library";
  EXPECT_EQ(library.AddEntry(drum, drumSignature), 0u);
  EXPECT_EQ(library.FindSample(drumSignature, drum), 0u);
  EXPECT_EQ(library.FindSample(drumSignature, click), kNotFound)
      << "equal signatures, different samples";
  EXPECT_EQ(library.AddEntry(click, drumSignature), 1u);
  EXPECT_EQ(library.FindSample(drumSignature, click), 1u);
  EXPECT_EQ(library.FindSample(drumSignature, drum), 0u);
  EXPECT_EQ(library.FindSample(Signature(5), drum), kNotFound) << "equal data, other signature";
  EXPECT_EQ(library.FindBySignature(drumSignature), 0u) << "signature search stays loose";
}

TEST(SampleLibrary, SkippedEntriesAreNeverFound) {
  std::vector<LibraryEntry> entries = Entries(3);
  entries[2].signature = entries[0].signature;  // same signature, other size
  SampleLibrary library;
  ASSERT_TRUE(TakeFile(library, MakeLibraryFile({1, 24, false, false, 0, entries}), 0,
                       std::vector<uint32_t>{1}));
  ASSERT_FALSE(HasData(*library.Entry(0)));
  const SampleSignature& signature = entries[0].signature;
  EXPECT_EQ(library.FindSample(signature, entries[0].data), kNotFound)
      << "its very bytes, but not in memory";
  EXPECT_EQ(library.FindSample(signature, entries[2].data), kNotFound);
  EXPECT_EQ(library.FindSample(signature, Pattern(entries[0].data.size(), 99)), kNotFound)
      << "same signature and size";
  // Entry 1 has its data: found by its bytes only.
  EXPECT_EQ(library.FindSample(entries[1].signature, entries[1].data), 1u);
  EXPECT_EQ(library.FindSample(entries[1].signature, Pattern(entries[1].data.size(), 99)),
            kNotFound);
  // Added after the skipped one, the same sample is found there.
  EXPECT_EQ(library.AddEntry(entries[0].data, signature), 3u);
  EXPECT_EQ(library.FindSample(signature, entries[0].data), 3u);
}

}  // namespace
}  // namespace zpk::test
