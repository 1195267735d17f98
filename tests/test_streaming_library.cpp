// The library file written as it grows must be byte for byte the file the
// one-shot writer makes of the same entries, whatever it started from.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/atomic_file.h"
#include "fixtures.h"
#include "library/sample_signature.h"
#include "library/mapped_library.h"
#include "library/streaming_library.h"

namespace zpk::test {
namespace {

std::vector<LibrarySample> Entries(std::initializer_list<Bytes> samples) {
  std::vector<LibrarySample> entries;
  for (const Bytes& data : samples) {
    LibrarySample& entry = entries.emplace_back();
    entry.data = data;
    entry.storedLength = entry.length();
    entry.signature = ComputeSignature(data, 1, 8, entry.length());
  }
  return entries;
}

void AppendAll(StreamingLibrary& library, const std::vector<LibrarySample>& entries) {
  for (const LibrarySample& entry : entries)
    ASSERT_NE(library.Append(entry.data, entry.signature, nullptr), kNotFound);
}

struct FormCase {
  const char* name;
  LibraryWriteOptions existingForm;
  LibraryWriteOptions newForm;
};

TEST(StreamingLibrary, GrowsAnExistingFileIntoTheFileTheWriterMakes) {
  const std::vector<LibrarySample> before = Entries({Pattern(300, 1), Pattern(5, 2), {}});
  const std::vector<LibrarySample> added = Entries({Pattern(700, 3), Pattern(64, 4)});
  std::vector<LibrarySample> all = before;
  all.insert(all.end(), added.begin(), added.end());
  const FormCase cases[] = {
      {"plain, copied", {0, false}, {0, false}},
      {"compressed, copied", {0, true}, {0, true}},
      {"scrambled, copied", {23, false}, {23, false}},
      {"plain to compressed", {0, false}, {0, true}},
      {"compressed to plain", {0, true}, {0, false}},
      {"compressed scrambled to plain scrambled", {-7, true}, {-7, false}},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    Bytes existing = *LibraryFileOf(before, c.existingForm);
    WriteFile(path, existing);
    std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, c.newForm, existing);
    ASSERT_TRUE(library);
    EXPECT_EQ(library->entryCount(), before.size());
    AppendAll(*library, added);
    EXPECT_TRUE(ReadFile(path) == existing) << "the old file stays until the commit";
    ASSERT_TRUE(library->Commit());
    EXPECT_TRUE(ReadFile(path) == *LibraryFileOf(all, c.newForm));
  }
}

TEST(StreamingLibrary, AnOlderLayoutIsRewrittenInTheCurrentOne) {
  LibraryFile old;
  old.version = 1;
  old.revision = 22;  // no scrambled flag
  const std::vector<LibrarySample> entries = Entries({Pattern(40, 1)});
  old.entries = {{entries[0].signature, entries[0].data}};
  TempDir dir;
  const std::string path = dir.File("old.zrb");
  Bytes existing = MakeLibraryFile(old);
  std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, {}, existing);
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->Commit());
  EXPECT_TRUE(ReadFile(path) == *LibraryFileOf(entries, {}));
}

TEST(StreamingLibrary, FindsASampleOnlyWhenItsDataIsEqual) {
  TempDir dir;
  std::optional<StreamingLibrary> library =
      StreamingLibrary::Begin(dir.File("s.zrb"), {11, true}, std::nullopt);
  ASSERT_TRUE(library);
  // Samples under 30 bytes all share the all-zero signature.
  Bytes a = Pattern(20, 1), b = Pattern(20, 2), c = Pattern(21, 3);
  SampleSignature zero = ComputeRawSignature(a);
  ASSERT_EQ(zero, ComputeRawSignature(b));
  EXPECT_EQ(library->FindSample(zero, a), kNotFound);
  EXPECT_EQ(library->Append(a, zero, nullptr), 0u);
  EXPECT_EQ(library->Append(b, zero, nullptr), 1u);
  EXPECT_EQ(library->FindSample(zero, a), 0u);
  EXPECT_EQ(library->FindSample(zero, b), 1u);
  EXPECT_EQ(library->FindSample(zero, c), kNotFound);
  EXPECT_TRUE(library->CopyEntry(1) == b);
  EXPECT_FALSE(library->CopyEntry(2));
  EXPECT_FALSE(library->failed());
}

// Read-backs of entries still in the write buffer and of entries long on
// disk, in every storage form: each finds exactly its own data, and the
// committed file is the one the one-shot writer makes.
TEST(StreamingLibrary, ReadBacksBetweenAppendsFindEachSampleAndChangeNoByte) {
  const LibraryWriteOptions forms[] = {{0, false}, {0, true}, {23, false}, {-7, true}};
  std::vector<LibrarySample> entries;
  for (uint8_t i = 0; i < 40; ++i) {
    // Every fourth sample a twin of the one before but for its last byte.
    Bytes data = Pattern(i % 4 == 0 ? 20 : 3000 + 500 * i, i % 4 == 3 ? i - 1 : i);
    if (i % 4 == 3) data.back() ^= std::byte{1};
    entries.push_back(Entries({data})[0]);
  }
  for (const LibraryWriteOptions& form : forms) {
    SCOPED_TRACE(testing::Message() << form.scrambleAmount << (form.compressed ? " compressed" : ""));
    TempDir dir;
    std::optional<StreamingLibrary> library =
        StreamingLibrary::Begin(dir.File("s.zrb"), form, std::nullopt);
    ASSERT_TRUE(library);
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const LibrarySample& entry = entries[i];
      ASSERT_EQ(library->FindSample(entry.signature, entry.data), kNotFound) << i;
      ASSERT_EQ(library->Append(entry.data, entry.signature, nullptr), i);
      ASSERT_EQ(library->FindSample(entry.signature, entry.data), i) << "just written " << i;
      ASSERT_EQ(library->FindSample(entries[i / 2].signature, entries[i / 2].data), i / 2);
    }
    EXPECT_FALSE(library->failed());
    ASSERT_TRUE(library->Commit());
    EXPECT_TRUE(ReadFile(dir.File("s.zrb")) == *LibraryFileOf(entries, form));
  }
}

TEST(StreamingLibrary, AnEntryEncodedAheadIsStoredAsGiven) {
  TempDir dir;
  LibraryWriteOptions options{5, true, true};
  std::optional<StreamingLibrary> library =
      StreamingLibrary::Begin(dir.File("s.zrb"), options, std::nullopt);
  ASSERT_TRUE(library);
  Bytes data = Pattern(1000, 9);
  SampleSignature signature = ComputeSignature(data, 1, 8, 1000);
  EncodedEntry encoded = *EncodeEntry(signature, data, options);
  EXPECT_EQ(library->Append(data, signature, &encoded), 0u);
  EXPECT_TRUE(library->CopyEntry(0) == data);
  ASSERT_TRUE(library->Commit());
  std::optional<LibraryContents> read = ReadLibraryFile(ReadFile(dir.File("s.zrb")), std::nullopt, 5);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->entries.at(0).data == data);
}

// Given the sample's encoding, a match compares stored bytes; entries copied
// from an existing file (maybe encoded elsewhere) are compared by their data.
TEST(StreamingLibrary, MatchesByEncodingOrByDataAlike) {
  const LibraryWriteOptions options{3, true};
  Bytes a = Pattern(20, 1), b = Pattern(20, 2);  // both the all-zero signature
  const SampleSignature zero = ComputeRawSignature(a);
  EncodedEntry encodedA = *EncodeEntry(zero, a, options), encodedB = *EncodeEntry(zero, b, options);
  TempDir dir;
  Bytes existing = *LibraryFileOf(Entries({a}), options);
  std::optional<StreamingLibrary> library =
      StreamingLibrary::Begin(dir.File("s.zrb"), options, existing);
  ASSERT_TRUE(library);
  EXPECT_EQ(library->FindSample(zero, a, &encodedA), 0u) << "a copied entry, by its data";
  EXPECT_EQ(library->FindSample(zero, b, &encodedB), kNotFound);
  EXPECT_EQ(library->Append(b, zero, &encodedB), 1u);
  EXPECT_EQ(library->FindSample(zero, b, &encodedB), 1u) << "an entry written here, by encoding";
  EXPECT_EQ(library->FindSample(zero, b), 1u);
  EXPECT_FALSE(library->failed());
}

TEST(StreamingLibrary, NothingIsLeftBehindWithoutACommitOrAfterAFailedWrite) {
  TempDir dir;
  const std::string path = dir.File("samples.zrb");
  Bytes existing = *LibraryFileOf(Entries({Pattern(100, 1)}), {});
  WriteFile(path, existing);
  {
    std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, {}, existing);
    ASSERT_TRUE(library);
    AppendAll(*library, Entries({Pattern(100, 2)}));
  }  // dropped without a commit
  {
    std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, {}, existing);
    ASSERT_TRUE(library);
    SetWriteFailureAfterForTesting(library->size() + 10);
    Bytes data = Pattern(100, 3);
    EXPECT_EQ(library->Append(data, ComputeRawSignature(data), nullptr), kNotFound);
    SetWriteFailureAfterForTesting(std::nullopt);
    EXPECT_TRUE(library->failed());
    EXPECT_FALSE(library->Commit());
  }
  EXPECT_TRUE(ReadFile(path) == existing);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "no temporary file is left";
}

TEST(StreamingLibrary, RefusesADamagedExistingFile) {
  TempDir dir;
  Bytes existing = *LibraryFileOf(Entries({Pattern(100, 1), Pattern(50, 2)}), {});
  existing.resize(existing.size() - 1);
  EXPECT_FALSE(StreamingLibrary::Begin(dir.File("s.zrb"), {}, existing));
  Bytes notALibrary = Text("ZPK1 not a library");
  EXPECT_FALSE(StreamingLibrary::Begin(dir.File("s.zrb"), {}, notALibrary));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace zpk::test

namespace zpk::test {
namespace {

// Read in place: every entry's data on demand, descrambled, for every form.
TEST(MappedLibrary, GivesEachEntryAsTheReaderDoes) {
  const std::vector<LibrarySample> entries = Entries({Pattern(300, 1), {}, Pattern(45, 2)});
  for (LibraryWriteOptions form : {LibraryWriteOptions{0, false}, LibraryWriteOptions{-7, true},
                                   LibraryWriteOptions{23, false}}) {
    TempDir dir;
    const std::string path = dir.File("lib.zrb");
    WriteFile(path, *LibraryFileOf(entries, form));
    std::optional<MappedLibrary> library = MappedLibrary::Open(path, form.scrambleAmount + (form.scrambleAmount < 0 ? -100 : 100));
    ASSERT_TRUE(library);
    ASSERT_EQ(library->entryCount(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(library->CopyEntry(i) == entries[i].data) << i;
      EXPECT_EQ(library->SignatureOf(i), entries[i].signature);
    }
    EXPECT_FALSE(library->CopyEntry(3));
  }
}

TEST(MappedLibrary, RefusesWhatIsNotALibraryFileAndOpensADamagedOneWithItsIntactEntries) {
  TempDir dir;
  Bytes file = *LibraryFileOf(Entries({Pattern(100, 1)}), {});
  file.pop_back();
  WriteFile(dir.File("short.zrb"), file);
  auto shortFile = MappedLibrary::Open(dir.File("short.zrb"), 0);
  ASSERT_TRUE(shortFile);
  EXPECT_EQ(shortFile->entryCount(), 0u);
  EXPECT_EQ(shortFile->damage(), (LibraryDamage{0, 1, 12}));
  EXPECT_FALSE(shortFile->CopyEntry(0));
  file.resize(11);
  WriteFile(dir.File("header.zrb"), file);
  EXPECT_FALSE(MappedLibrary::Open(dir.File("header.zrb"), 0));
  EXPECT_FALSE(MappedLibrary::Open(dir.File("missing.zrb"), 0));
}

}  // namespace
}  // namespace zpk::test
