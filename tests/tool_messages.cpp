// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The tool's text for the core's failure reasons.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "words/collection_words.h"

namespace zpk {
namespace {

TEST(Messages, FileReasonsReadAsTheirText) {
  EXPECT_EQ(DescribeFileError({FileError::Reason::NotRegular, 0}), "not a regular file");
  EXPECT_EQ(DescribeFileError({FileError::Reason::CannotOpen, ELOOP}),
            "Too many levels of symbolic links");
  EXPECT_EQ(DescribeFileError({FileError::Reason::CannotOpen, ENOENT}),
            "No such file or directory");
  EXPECT_EQ(DescribeFileError({FileError::Reason::TooLarge, 0}), "too large to read");
  EXPECT_EQ(DescribeFileError({FileError::Reason::CannotRead, 0}), "it changed while it was read");
}

TEST(Messages, LibraryReasonsReadAsTheirText) {
  using Reason = LibraryError::Reason;
  EXPECT_EQ(DescribeLibraryError({Reason::DamagedTail, {}, 7}),
            "the library is damaged from entry 7 on");
  EXPECT_EQ(DescribeLibraryError({Reason::DamagedEntry, {}, 12}), "library entry 12 is damaged");
  EXPECT_EQ(DescribeLibraryError({Reason::NotLibrary}), "not a readable library file");
  EXPECT_EQ(DescribeLibraryError({Reason::CannotWrite, {FileError::Reason::CannotOpen, ENOSPC}}),
            "No space left on device");
  EXPECT_EQ(DescribeLibraryDamage({12, 20, 5126773}),
            "damaged from entry 12 on (byte 5126773): only 12 of its 20 entries can be read");
}

TEST(Messages, DecodeReasonsReadAsTheirText) {
  using Reason = DecodeError::Reason;
  EXPECT_EQ(DescribeDecodeError({Reason::SignatureMismatch, 3, 17, true}),
            "sample 3 (library entry 17) does not match its library entry: "
            "wrong or missing password");
  EXPECT_EQ(DescribeDecodeError({Reason::SignatureMismatch, 0, 2, false}),
            "sample 0 (library entry 2) does not match its library entry: "
            "the library does not belong to the tune");
  EXPECT_EQ(DescribeDecodeError({Reason::MissingEntry, 1, 9}),
            "sample 1 (library entry 9): the library has no such entry");
}

TEST(Messages, TuneReasonsReadAsTheirText) {
  using Reason = TuneError::Reason;
  EXPECT_EQ(DescribeTuneError({Reason::Truncated}), "not a packed tune: shorter than its header");
  EXPECT_EQ(DescribeTuneError({Reason::NotTune}), "not a packed tune");
  EXPECT_EQ(DescribeTuneError({Reason::NewerLayout, 2, 0}),
            "a packed tune of a newer layout (version 2 revision 0)");
  EXPECT_EQ(DescribeTuneError({Reason::Damaged}), "a damaged packed tune: it is cut short");
  EXPECT_EQ(DescribeLibraryName("../samples.zrb"),
            "it names a library outside its folder: ../samples.zrb");
  EXPECT_EQ(DescribeLibraryName(""), "it names no library");
  EXPECT_EQ(DescribeLibraryName("catalogue.sqlite"),
            "damaged or crafted: it names one of its folder's own files as its library: "
            "catalogue.sqlite");
}

// A catalogue that did not open is named first; a failure of one already
// open is SQLite's message alone.
TEST(Messages, CatalogueReasonsReadAsTheirText) {
  using Reason = collection::CatalogueError::Reason;
  auto error = [](Reason reason, std::string path, int64_t number = 0, int system = 0) {
    collection::CatalogueError made;
    made.reason = reason;
    made.path = std::move(path);
    made.message = "database is locked";
    made.number = number;
    made.error = system;
    return made;
  };
  const struct {
    collection::CatalogueError error;
    const char* text;
  } cases[] = {
      {error(Reason::Sqlite, ""), "database is locked"},
      {error(Reason::Sqlite, "d/catalogue.sqlite"), "d/catalogue.sqlite: database is locked"},
      {error(Reason::NotACatalogue, "d/catalogue.sqlite"),
       "d/catalogue.sqlite: not a zpk catalogue"},
      {error(Reason::OtherVersion, "d/catalogue.sqlite", 4),
       "d/catalogue.sqlite: made by another zpk (catalogue version 4)"},
      {error(Reason::OtherApplication, "d/catalogue.sqlite", -1),
       "d/catalogue.sqlite: not a zpk catalogue: the database of another program "
       "(application_id 0xFFFFFFFF)"},
      {error(Reason::RecordNotWritten, "d/.catalogue.rows", 0, ENOSPC),
       "d/.catalogue.rows: cannot write it: No space left on device"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeCatalogueError(c.error), c.text);
}

TEST(Messages, RowProblemsReadAsTheirText) {
  using Kind = collection::RowProblem::Kind;
  collection::RowProblem row;
  row.kind = Kind::RowDeleted;
  row.table = "modules";
  row.key = "a.zpk";
  row.path = "music/a.it";
  EXPECT_EQ(DescribeRowProblem(row),
            "its row a.zpk of table modules (path music/a.it) was deleted since it was packed");
  collection::RowProblem more;
  more.kind = Kind::MoreRows;
  more.count = 3;
  EXPECT_EQ(DescribeRowProblem(more), "and 3 more rows changed, added or deleted");
  // From version 5 on, told by their bucket (none for a table of one).
  const struct {
    Kind kind;
    const char* table;
    const char* key;
    uint64_t count;
    const char* text;
  } buckets[] = {
      {Kind::RowsChanged, "modules", "id 0 to 63", 0,
       "its rows of table modules with id 0 to 63 changed since it was packed"},
      {Kind::RowsAdded, "entries", "library 1, entry 64 to 127", 2,
       "its rows of table entries with library 1, entry 64 to 127: 2 were added since it was "
       "packed"},
      {Kind::RowsDeleted, "others", "", 1,
       "its rows of table others: 1 was deleted since it was packed"},
      {Kind::MoreBuckets, "", "", 4, "and 4 more buckets of rows changed, added or deleted"},
  };
  for (const auto& c : buckets) {
    collection::RowProblem problem;
    problem.kind = c.kind;
    problem.table = c.table;
    problem.key = c.key;
    problem.count = c.count;
    EXPECT_EQ(DescribeRowProblem(problem), c.text);
  }
}

// Every topic of a pack run, worded as pack has always worded it: for a
// failure the text after "PATH: ", for a note or a detail the whole line.
TEST(Messages, PackingEventsReadAsPackWordsThem) {
  using collection::Cause;
  using collection::CauseOf;
  using collection::CauseOfSystem;
  using collection::Consequence;
  using collection::Event;
  using collection::Severity;
  using collection::Topic;
  auto event = [](Topic topic, Severity severity = Severity::Failure, std::string name = {},
                  uint64_t first = 0, Cause cause = {}) {
    Event made;
    made.topic = topic;
    made.severity = severity;
    made.path = "out";
    made.name = std::move(name);
    made.first = first;
    made.count = first;
    made.second = 2;
    made.cause = std::move(cause);
    return made;
  };
  const Severity F = Severity::Failure, N = Severity::Note;
  Event refusedHere = event(Topic::ModuleRefused, N, "", 1);
  refusedHere.second = uint64_t(FileType::ImpulseTracker);
  refusedHere.consequence = Consequence::KeptAsOtherFile;
  Event refusedMod = event(Topic::ModuleRefused, N, "", 0, CauseOf(ModRefusal::IceTracker));
  refusedMod.consequence = Consequence::LeftOut;
  collection::StoreFailure stored;
  stored.reason = collection::StoreFailure::Reason::CannotWrite;
  stored.error = ENOSPC;
  const struct {
    Event event;
    const char* text;
  } cases[] = {
      {event(Topic::LibraryNameRefused, F, ".it", 1),
       "not a library name: the extension .it is that of tunes and modules"},
      {event(Topic::LibraryNameRefused),
       "not a library name: the name is one that pack uses for its own files"},
      {event(Topic::LibraryUnreadable, F, "", 0,
             CauseOf(FileError{FileError::Reason::CannotOpen, EACCES})),
       "cannot read the library: Permission denied"},
      {event(Topic::LibraryNotGrown), "not a readable library file: it is not grown"},
      {event(Topic::LibraryNotGrown, F, "", 0,
             CauseOf(LibraryError{LibraryError::Reason::DamagedTail, {}, 4})),
       "the library is damaged from entry 4 on: it is not grown"},
      {event(Topic::LibraryScrambled), "the library is scrambled: give its password"},
      {event(Topic::LibraryNotScrambled), "the library is not scrambled: pack without a password"},
      {event(Topic::PasswordNotLibrarys), "the password is not the library's: it is not grown"},
      {event(Topic::PasswordUnknown),
       "no entry of the library tells whether the password is its own: it is not grown"},
      {event(Topic::LibraryFormChanged, N, "", 1),
       "out: its entries are stored LZO-compressed from now on (they were not)"},
      {event(Topic::LibraryFormChanged, N, "", 0),
       "out: its entries are stored uncompressed from now on (they were compressed)"},
      {event(Topic::LibraryNotWritten, F, "", 1, CauseOfSystem(ENOSPC)),
       "cannot write the library: No space left on device (the tunes of this run need it)"},
      {event(Topic::LibraryNotWritten, F, "", 1),
       "cannot write the library (the tunes of this run need it)"},
      {event(Topic::LibraryNotWritten, F, "", 0,
             CauseOf(LibraryError{LibraryError::Reason::CannotWrite,
                                  {FileError::Reason::CannotOpen, EROFS}})),
       "cannot write the library: Read-only file system"},
      {event(Topic::LibraryEntryDamaged, F, "", 7), "entry 7 is damaged (not recorded)"},
      {event(Topic::FilesNotFlushed, F, "", 0, CauseOfSystem(EIO)),
       "cannot flush the written files to the disk: Input/output error"},
      {event(Topic::FolderNotFlushed, F, "", 0, CauseOfSystem(EIO)),
       "cannot flush the folder to the disk: Input/output error"},
      {event(Topic::FolderNotMade, F, "", 0, CauseOfSystem(ENOTDIR)),
       "cannot make the folder: Not a directory"},
      {event(Topic::FolderNotLocked, F, "", 0, CauseOfSystem(EACCES)),
       "cannot lock the folder for packing: Permission denied"},
      {event(Topic::FolderNotLocked, F, "out/.zpk.lock"),
       "cannot lock the folder for packing: out/.zpk.lock is a symbolic link (not followed: the "
       "folder is damaged or crafted)"},
      {event(Topic::FolderLocked),
       "another pack of this folder is running (without --no-wait, pack waits for it)"},
      {event(Topic::FolderLocked, N), "waiting for another pack of out to finish"},
      {event(Topic::StaleTemporariesRemoved, N, "", 3),
       "out: removed 3 temporary files of an earlier run that did not finish"},
      {event(Topic::InsideOutputFolder, F, "packed"),
       "inside the output folder packed: the files in it are not packed"},
      {event(Topic::InsideOutputFolder, N, "packed"),
       "out: inside the output folder packed: the files in it are not packed"},
      {event(Topic::FilesInsideOutputFolder, N, "packed", 4),
       "4 files inside the output folder packed are not packed"},
      {event(Topic::PathsInsideOutputFolder, F, "packed/a.it"),
       "every PATH is the output folder or lies inside it (packed/a.it): nothing would be "
       "packed; give -o a folder outside them"},
      {event(Topic::DefaultOutputInPath, F, "music", 0),
       "the output folder (the current folder, as no -o is given) is the PATH music: the tunes "
       "would be written into the folder packed; give -o a folder outside it"},
      {event(Topic::DefaultOutputInPath, F, "..", 1),
       "the output folder (the current folder, as no -o is given) lies inside the PATH ..: the "
       "tunes would be written into the folder packed; give -o a folder outside it"},
      {event(Topic::SameRelativePath, F, "music/a.it"),
       "another file of this run is recorded as music/a.it (give the PATHs under folders of other "
       "names)"},
      {event(Topic::CatalogueMissing),
       "missing or empty, though .catalogue.rows beside it records the rows it held"},
      {event(Topic::CatalogueCrafted, F, "out", 0,
             CauseOf(collection::CraftedName{collection::CraftedName::What::Library, "../x.zrb"})),
       "damaged or crafted: it records the library \"../x.zrb\", which is not one zpk gives: "
       "nothing is packed into out"},
      {event(Topic::CatalogueNotGrown),
       "damaged: its catalogue is not the one packed, so it is not grown (remove catalogue.sqlite "
       "and .catalogue.rows to record its tunes anew)"},
      {event(Topic::TunesRecordedAnew, N, "out/catalogue.sqlite"),
       "out has no catalogue: recording its tunes in out/catalogue.sqlite"},
      {event(Topic::NameTaken, N, "song-2.zpk"), "out: name taken, packed as song-2.zpk"},
      {event(Topic::ModuleUnreadable, F, "", 0, CauseOf(FileError{FileError::Reason::TooLarge, 0})),
       "cannot read it: too large to read"},
      {event(Topic::ModuleOutOfMemory), "not enough memory to pack it"},
      {refusedHere, "out: not a valid Impulse Tracker Module (kept as it is, not packed)"},
      {refusedMod,
       "out: an Ice Tracker module (IT10 or MTN at offset 1464), which is not read (left out)"},
      {event(Topic::ModuleRefused, N, "", 2), "out: its samples cannot be cut out of it"},
      {event(Topic::ModuleNotVerified), "its tune does not rebuild it byte for byte: not written"},
      {event(Topic::ModuleNotVerified, F, "", 0,
             CauseOf(DecodeError{DecodeError::Reason::MissingEntry, 1, 9})),
       "its tune does not rebuild: sample 1 (library entry 9): the library has no such entry"},
      {event(Topic::ModuleNotPacked, F, "", 0), "not packed: its library cannot be written"},
      {event(Topic::ModuleNotPacked, F, "", 1), "not packed: its library could not be written"},
      {event(Topic::ModuleNotPacked, F, "", 2, CauseOfSystem(EIO)),
       "not packed: cannot flush the written files to the disk: Input/output error"},
      {event(Topic::TuneNotWritten, F, "", 0, CauseOfSystem(ENOSPC)),
       "cannot write the tune: No space left on device"},
      {event(Topic::TuneNameTaken),
       "a file of this name appeared while packing: kept (-f overwrites it)"},
      {event(Topic::TuneNotPublished, F, "", 0, CauseOfSystem(EXDEV)),
       "cannot put the tune in place: Invalid cross-device link"},
      {event(Topic::TunePacked, Severity::Detail, "out/a.zpk", 5),
       "out -> out/a.zpk (5 samples, 2 new)"},
      {event(Topic::OtherNotStored, F, "", 0, CauseOf(stored)),
       "cannot store it: No space left on device"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DescribeEvent(c.event), c.text) << "topic " << unsigned(c.event.topic);
}

// The words of the events of reading, unpacking and verifying a packed
// folder that put their values together.
TEST(Messages, FolderEventsReadAsTheirText) {
  using collection::Topic;
  auto event = [](Topic topic, std::string name = {}, uint64_t first = 0, uint64_t count = 0,
                  std::string other = {}, collection::Cause cause = {}) {
    collection::Event made = collection::FailureEvent(topic, "p", std::move(cause));
    made.name = std::move(name);
    made.first = first;
    made.count = count;
    made.other = std::move(other);
    return made;
  };
  struct Case {
    collection::Event event;
    const char* text;
  };
  const std::vector<Case> cases = {
      {event(Topic::ExistingFileKept, "", 1),
       "p: there already, and not the file packed: left as it is (-f overwrites it)"},
      {event(Topic::ExistingFileKept, "", 0), "p: there already: left as it is"},
      {event(Topic::EntryDamaged, "a.zpk, b.zpk", 7, 2),
       "entry 7 is damaged (its signature or sample bytes differ from those packed); used by "
       "a.zpk, b.zpk"},
      {event(Topic::EntryDamaged, "", 7, 0),
       "entry 7 is damaged (its signature or sample bytes differ from those packed); used by no "
       "recorded tune"},
      {event(Topic::RecordedTuneMissing, "m/a.it", 1),
       "missing, although the catalogue records it (the tune of m/a.it)"},
      {event(Topic::RecordedTuneMissing), "missing, although the catalogue records it"},
      {event(Topic::RecordedLibraryNotRead, {}, 0, 0, {},
             collection::CauseOf(
                 collection::CraftedName{collection::CraftedName::What::Library, "../x.zrb"})),
       "damaged or crafted: it records the library \"../x.zrb\", which is not one zpk gives: not "
       "read"},
      {event(Topic::RecordedPathOutside, {}, 0, 0, {},
             collection::CauseOf(
                 collection::CraftedName{collection::CraftedName::What::Path, "../x"})),
       "damaged or crafted: it records the path \"../x\", which is not one zpk gives (it does not "
       "stay below the output folder): not written"},
      {event(Topic::AttributeDiffers, "pk", 1),
       "its permission bits differs from the one recorded in pk"},
      {event(Topic::RecordedNotInSource, "pk", 0, 0, "src"), "recorded in pk, but not in src"},
      {event(Topic::NotRecordedInFolder, "pk", 0, 0, "src/x"),
       "not in pk (no file is recorded as src/x)"},
      {event(Topic::RecordedOriginalMissing, "src/a.it", 0, 0, "src"),
       "the tune of src/a.it, which is not in src"},
      {event(Topic::FolderNotRecorded, "pk"), "a folder not recorded in pk"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeEvent(c.event), c.text);
  // Every topic of these sections has words of its own.
  for (auto topic = uint16_t(Topic::RecordedNameCrafted);
       topic <= uint16_t(Topic::FolderNotRecorded); ++topic)
    EXPECT_FALSE(DescribeEvent(event(Topic(topic))).starts_with("event ")) << topic;
}

TEST(Messages, CountsOtherFilesByExtension) {
  EXPECT_EQ(CountByExtension({"a/x.MOD", "b.txt", "c.mod", "d.mdz", "e/f.mod", "g.Mdz", "README"}),
            "7 other files: 3 .mod, 2 .mdz, 1 .txt, 1 no extension");
  EXPECT_EQ(CountByExtension({"a.txt"}), "1 other file: 1 .txt");
  EXPECT_EQ(CountByExtension({}), "0 other files");
}

}  // namespace
}  // namespace zpk
