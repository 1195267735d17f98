// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The library file written as it grows must be byte for byte the file the
// one-shot writer makes of the same entries, whatever it started from.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/durable_steps.h"
#include "common/input_file.h"
#include "fixtures.h"
#include "library/sample_signature.h"
#include "library/mapped_library.h"
#include "library/streaming_library.h"

namespace zpk::test {
namespace {

void AppendAll(StreamingLibrary& library, const std::vector<LibrarySample>& entries) {
  for (const LibrarySample& entry : entries)
    ASSERT_NE(library.Append(entry.data, entry.signature, nullptr), kNotFound);
}

struct FormCase {
  const char* name;
  LibraryWriteOptions existingForm;
  LibraryWriteOptions newForm;
  bool inPlace;  // the same form: grown where it is
};

// The file's inode: the same one when a file was grown in place, another
// when it was replaced.
ino_t InodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// The entry count a library file's header holds.
uint32_t CountIn(ByteView file) { return ByteReader(file.subspan(kLibraryCountOffset, 4)).U32(); }

TEST(StreamingLibrary, GrowsAnExistingFileIntoTheFileTheWriterMakes) {
  const std::vector<LibrarySample> before = Entries({Pattern(300, 1), Pattern(5, 2), {}});
  const std::vector<LibrarySample> added = Entries({Pattern(700, 3), Pattern(64, 4)});
  std::vector<LibrarySample> all = before;
  all.insert(all.end(), added.begin(), added.end());
  const FormCase cases[] = {
      {"plain, grown", {0, false}, {0, false}, true},
      {"compressed, grown", {0, true}, {0, true}, true},
      {"scrambled, grown", {23, false}, {23, false}, true},
      {"plain to compressed", {0, false}, {0, true}, false},
      {"compressed to plain", {0, true}, {0, false}, false},
      {"compressed scrambled to plain scrambled", {-7, true}, {-7, false}, false},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    Bytes existing = *LibraryFileOf(before, c.existingForm);
    WriteFile(path, existing);
    const ino_t inode = InodeOf(path);
    std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, c.newForm, existing);
    ASSERT_TRUE(library);
    EXPECT_EQ(library->entryCount(), before.size());
    AppendAll(*library, added);
    ASSERT_TRUE(library->Complete());
    // Until the commit the file holds the old library: its bytes, and any
    // more only past its count.
    const Bytes completed = ReadFile(path);
    ASSERT_GE(completed.size(), existing.size());
    EXPECT_TRUE(SameBytes(ByteView(completed).first(existing.size()), existing));
    ASSERT_TRUE(library->Commit());
    EXPECT_TRUE(ReadFile(path) == *LibraryFileOf(all, c.newForm));
    EXPECT_EQ(InodeOf(path) == inode, c.inPlace) << "grown where it is, or replaced";
  }
}

// A library grown in place keeps every byte it had but its count, holds the
// new entries right after the old ones, and loses the bytes a crashed run
// left past its count.  The count is the last thing written: until Commit
// the file differs from the committed one only there.
TEST(StreamingLibrary, GrowingInPlaceAppendsTheNewEntriesAndWritesTheCountLast) {
  const std::vector<LibrarySample> before = Entries({Pattern(300, 1), Pattern(70000, 2), {}});
  const std::vector<LibrarySample> added = Entries({Pattern(90000, 3), Pattern(64, 4)});
  struct LeftoverCase {
    const char* name;
    Bytes leftover;  // past the last counted entry
  };
  Bytes crashedEntry = *LibraryFileOf(Entries({Pattern(5000, 9)}), {});
  crashedEntry.erase(crashedEntry.begin(), crashedEntry.begin() + kLibraryHeaderSize);
  const LeftoverCase cases[] = {
      {"nothing past the count", {}},
      {"a crashed run's entry past the count", crashedEntry},
      {"a few bytes past the count", Text("partial")},
  };
  for (const LibraryWriteOptions& form : {LibraryWriteOptions{0, false}, LibraryWriteOptions{9, true}}) {
    for (const LeftoverCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (form.compressed ? ", compressed" : ", plain"));
      TempDir dir;
      const std::string path = dir.File("samples.zrb");
      const Bytes old = *LibraryFileOf(before, form);
      Bytes existing = old;
      existing.insert(existing.end(), c.leftover.begin(), c.leftover.end());
      WriteFile(path, existing);
      const ino_t inode = InodeOf(path);
      std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, form, existing);
      ASSERT_TRUE(library);
      EXPECT_EQ(library->size(), old.size()) << "the leftover is cut";
      for (uint32_t i = 0; i < before.size(); ++i)
        EXPECT_TRUE(library->CopyEntry(i) == before[i].data) << i;
      AppendAll(*library, added);
      ASSERT_TRUE(library->Complete());
      const Bytes completed = ReadFile(path);
      ASSERT_TRUE(library->Commit());
      const Bytes committed = ReadFile(path);
      EXPECT_EQ(InodeOf(path), inode);

      // The old bytes but the count, then exactly the new entries' frames.
      ASSERT_GE(committed.size(), old.size());
      const ByteView kept = ByteView(committed).first(old.size());
      EXPECT_TRUE(SameBytes(kept.first(kLibraryCountOffset), ByteView(old).first(kLibraryCountOffset)));
      EXPECT_TRUE(SameBytes(kept.subspan(kLibraryHeaderSize), ByteView(old).subspan(kLibraryHeaderSize)));
      EXPECT_EQ(CountIn(committed), before.size() + added.size());
      const Bytes addedFile = *LibraryFileOf(added, form);
      EXPECT_TRUE(SameBytes(ByteView(committed).subspan(old.size()),
                            ByteView(addedFile).subspan(kLibraryHeaderSize)));
      // Completed, the file had every new byte and the old count; Commit
      // wrote the count alone.
      ASSERT_EQ(completed.size(), committed.size());
      EXPECT_EQ(CountIn(completed), before.size());
      Bytes recounted = completed;
      std::copy_n(committed.begin() + kLibraryCountOffset, 4, recounted.begin() + kLibraryCountOffset);
      EXPECT_TRUE(recounted == committed);
    }
  }
}

// A library that is not a plain file of its own is rewritten into one, and
// whatever it shares its bytes with is left as it was: a symbolic link's
// target (which may lie outside the folder whose lock the writer holds), a
// hard link's other name, and a file at the path that is not the library
// the caller read (its frames differ).
TEST(StreamingLibrary, ALibraryThatIsNotAFileOfItsOwnIsRewrittenNotGrown) {
  const std::vector<LibrarySample> before = Entries({Pattern(300, 1), Pattern(40, 2)});
  const std::vector<LibrarySample> added = Entries({Pattern(500, 3)});
  std::vector<LibrarySample> all = before;
  all.insert(all.end(), added.begin(), added.end());
  const Bytes existing = *LibraryFileOf(before, {});
  const Bytes other = *LibraryFileOf(Entries({Pattern(300, 5), Pattern(40, 6)}), {});
  struct ShareCase {
    const char* name;
    // Makes path the library, sharing its bytes with shared; returns what
    // shared must still hold.
    std::function<Bytes(const std::string& path, const std::string& shared)> make;
  };
  const ShareCase cases[] = {
      {"a symbolic link",
       [&](const std::string& path, const std::string& shared) {
         WriteFile(shared, existing);
         std::filesystem::create_symlink(shared, path);
         return existing;
       }},
      {"a hard link",
       [&](const std::string& path, const std::string& shared) {
         WriteFile(shared, existing);
         std::filesystem::create_hard_link(shared, path);
         return existing;
       }},
      {"another library of the same header",
       [&](const std::string& path, const std::string& shared) {
         WriteFile(path, other);
         WriteFile(shared, other);
         return other;
       }},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("samples.zrb"), shared = dir.File("shared.zrb");
    const Bytes sharedBytes = c.make(path, shared);
    std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, {}, existing);
    ASSERT_TRUE(library);
    EXPECT_FALSE(library->growsInPlace());
    AppendAll(*library, added);
    ASSERT_TRUE(library->Commit());
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(ReadFile(path) == *LibraryFileOf(all, {}));
    EXPECT_TRUE(ReadFile(shared) == sharedBytes) << "left as it was";
  }
}

// The state of the file existing was read from stands for its frames: the
// same file, unchanged, is grown in place; another put at its path since,
// of the same header, is told by its state, and rewritten as when no state
// is given.
TEST(StreamingLibrary, TheStateOfTheFileReadTellsWhetherItIsStillThere) {
  const std::vector<LibrarySample> before = Entries({Pattern(300, 1), Pattern(40, 2)});
  const std::vector<LibrarySample> added = Entries({Pattern(500, 3)});
  std::vector<LibrarySample> all = before;
  all.insert(all.end(), added.begin(), added.end());
  const Bytes other = *LibraryFileOf(Entries({Pattern(300, 5), Pattern(40, 6)}), {});
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another file put in its place" : "the same file");
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    WriteFile(path, *LibraryFileOf(before, {}));
    Result<InputFile, FileError> read = InputFile::Open(path);
    ASSERT_TRUE(read);
    if (replaced) {
      WriteFile(dir.File("new.zrb"), other);
      std::filesystem::rename(dir.File("new.zrb"), path);
    }
    std::optional<StreamingLibrary> library =
        StreamingLibrary::Begin(path, {}, read->bytes(), read->state());
    ASSERT_TRUE(library);
    EXPECT_EQ(library->growsInPlace(), !replaced);
    AppendAll(*library, added);
    ASSERT_TRUE(library->Commit());
    EXPECT_TRUE(ReadFile(path) == *LibraryFileOf(all, {}));
  }
}

// The durable steps of a commit in place: the new entries flushed (unless
// the caller synced the file system), then the count written, then it
// flushed too; nothing renamed.
TEST(StreamingLibrary, ACommitInPlaceSyncsTheEntriesBeforeTheCountAndTheCountBeforeItReturns) {
  class Steps final : public DurableStepObserver {
   public:
    void Took(DurableStep step, std::string_view) override { steps.push_back(step); }
    std::vector<DurableStep> steps;
  };
  using enum DurableStep;
  for (bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "the file system synced by the caller" : "synced here");
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    const Bytes existing = *LibraryFileOf(Entries({Pattern(300, 1)}), {});
    WriteFile(path, existing);
    std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, {}, existing);
    ASSERT_TRUE(library);
    AppendAll(*library, Entries({Pattern(200, 2)}));
    ASSERT_TRUE(library->Complete());
    Steps steps;
    ObserveDurableStepsForTesting(&steps);
    const bool committed = library->Commit(onDisk);
    ObserveDurableStepsForTesting(nullptr);
    ASSERT_TRUE(committed);
    const std::vector<DurableStep> expected =
        onDisk ? std::vector{Rewritten, FileSynced} : std::vector{FileSynced, Rewritten, FileSynced};
    EXPECT_EQ(steps.steps, expected);
  }
}

// Another process opening the library while it is grown in place, commit
// after commit, sees a whole library each time: the entries its count gave
// when it opened the file, none damaged, as many as before or more.
TEST(MappedLibrary, OpenedWhileTheLibraryGrowsInPlaceGivesTheEntriesOfOneCount) {
  TempDir dir;
  const std::string path = dir.File("samples.zrb");
  constexpr uint32_t kCommits = 400;
  std::vector<LibrarySample> entries;
  for (uint32_t i = 0; i <= kCommits; ++i)
    entries.push_back(Entries({Pattern(200 + i, uint8_t(i))})[0]);
  WriteFile(path, *LibraryFileOf(std::span(entries).first(1), {}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t i = 1; i <= kCommits; ++i) {
      std::optional<InputFile> file = InputFile::Open(path);
      if (!file) break;
      std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, {}, file->bytes());
      // The count written right after the entry, without a sync between
      // (the caller's sync of the file system stands for it).
      if (!library || !library->growsInPlace() ||
          library->Append(entries[i].data, entries[i].signature, nullptr) != i ||
          !library->Complete() || !library->Commit(/*onDisk=*/true))
        break;
    }
    done = true;
  });
  uint32_t seen = 1, opened = 0;
  while (!done) {
    std::optional<MappedLibrary> library = MappedLibrary::Open(path, 0);
    ASSERT_TRUE(library);
    ASSERT_FALSE(library->damage()) << "at " << library->entryCount() << " entries";
    ASSERT_GE(library->entryCount(), seen);
    seen = library->entryCount();
    ASSERT_TRUE(library->CopyEntry(seen - 1) == entries[seen - 1].data) << seen - 1;
    ++opened;
  }
  writer.join();
  EXPECT_EQ(MappedLibrary::Open(path, 0)->entryCount(), kCommits + 1) << "every commit done";
  EXPECT_GT(opened, 0u);
}

// Readers that took the file's size while a killed run's bytes followed
// the counted entries, and read them only once a pack has cut those bytes
// back and grown the file by fewer: the entries of the count they read come
// whole, by the walk of their heads and by the spans of a known index, and
// the bytes past them, read ahead or gone, fail nothing.
TEST(MappedLibrary, ReadsTheEntriesItCountedAfterAPackCutsBackTheBytesPastThem) {
  const std::vector<LibrarySample> before = Entries({Pattern(300, 1), Pattern(40, 2), Pattern(70, 3)});
  const std::vector<LibrarySample> added = Entries({Pattern(20, 4)});
  const Bytes killedRun(8000, std::byte{0x5a});  // more than a first read ahead takes
  for (const LibraryWriteOptions& form : {LibraryWriteOptions{0, false}, LibraryWriteOptions{9, true}}) {
    SCOPED_TRACE(form.compressed ? "compressed" : "plain");
    TempDir dir;
    const std::string path = dir.File("samples.zrb");
    Bytes existing = *LibraryFileOf(before, form);
    existing.insert(existing.end(), killedRun.begin(), killedRun.end());
    WriteFile(path, existing);
    Result<PositionedFile, FileError> file = PositionedFile::Open(path, kLibraryHeaderSize);
    ASSERT_TRUE(file);
    std::optional<KnownLibraryIndex> known = MappedLibrary::Open(path, 9)->IndexToKeep();
    ASSERT_TRUE(known);
    Result<MappedLibrary, LibraryError> byIndex = MappedLibrary::Open(path, 9, *known);
    ASSERT_TRUE(byIndex);

    std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, form, existing);
    ASSERT_TRUE(library && library->growsInPlace());
    AppendAll(*library, added);
    ASSERT_TRUE(library->Commit());
    ASSERT_LT(std::filesystem::file_size(path), existing.size()) << "shorter than the size taken";

    std::vector<EntryPlace> places;
    Result<LibraryWalk, LibraryError> walk = IndexLibraryEntries(
        *file, [&](const EntryPlace& place) { places.push_back(place); }, CountLimitOf(file->lead()));
    ASSERT_TRUE(walk) << int(walk.error().reason);
    EXPECT_FALSE(walk->damage);
    ASSERT_EQ(places.size(), before.size());
    for (uint32_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(places[i].signature, before[i].signature) << i;
      EXPECT_TRUE(byIndex->CopyEntry(i) == before[i].data) << i;
    }
    EXPECT_EQ(MappedLibrary::Open(path, 9)->entryCount(), before.size() + added.size());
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

// Neither a new file nor a library grown in place: a library dropped
// without a commit, or after a failed write, is cut back to what it was.
TEST(StreamingLibrary, NothingIsLeftBehindWithoutACommitOrAfterAFailedWrite) {
  TempDir dir;
  const std::string path = dir.File("samples.zrb");
  Bytes existing = *LibraryFileOf(Entries({Pattern(100, 1)}), {});
  WriteFile(path, existing);
  {
    std::optional<StreamingLibrary> library = StreamingLibrary::Begin(path, {}, existing);
    ASSERT_TRUE(library);
    // More than is gathered in memory: it reaches the file.
    AppendAll(*library, Entries({Pattern(100, 2), Pattern(200000, 3)}));
    ASSERT_GT(std::filesystem::file_size(path), existing.size());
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
