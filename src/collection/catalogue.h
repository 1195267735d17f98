// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The catalogue of a packed folder: an SQLite database beside the library
// that records where every packed module and every other file came from
// (its path relative to the PATH it was found under), its size, time and
// XXH3-128 hash, and for every library entry the hash of its sample bytes.
// It is what lets unpack rebuild the tree, pack skip what is unchanged, and
// verify find any damaged byte.
//
// Schema version 7 (PRAGMA user_version), PRAGMA application_id 0x5A504B63
// ("ZPKc"; 0 in a catalogue older than it, which a writer then sets), pages
// of 1 KiB when made.  A writer moves an older catalogue to version 7 in its
// transaction (versions 1 and 2 first gain what version 3 added: folders,
// tune_hash and signature in version 2, the mode columns, folders.mtime_ns
// and roots in version 3; then each is moved to version 4, and version 5
// adds the nullable title and channels of modules and seals the rows anew;
// version 6 adds the runs, and records what the catalogue held as run 1;
// version 7 makes modules anew, keyed by path, each row as it was);
// a reader reads an older one as it is: its files come back without their
// recorded modes, its folders without their times, its entries without
// their offsets.
//   libraries(id INTEGER PK, name UNIQUE) each library file named
//   modules(id INTEGER PK AUTOINCREMENT, tune, path UNIQUE NULL,
//           size, mtime_ns, hash, library -> libraries.id, type, tune_size,
//           added_bytes, tune_hash NULL, mode NULL, records, title NULL,
//           channels NULL; index by tune, unique where path is NULL)
//                                        one row per packed module: modules
//                                        of the same bytes (size and hash)
//                                        at several paths name one tune, the
//                                        columns of the tune alike; path is
//                                        NULL for a tune found in the folder
//                                        without a record of its source (one
//                                        such row per tune);
//                                        tune_hash of the tune file's bytes;
//                                        mode the module's st_mode & 07777;
//                                        records the library index of each
//                                        sample record, 4 bytes
//                                        little-endian each; title (as
//                                        TitleText gives it) and channels
//                                        of the module, NULL where an older
//                                        zpk packed it
//   entries(library -> libraries.id, entry, hash, module NULL, signature
//           NULL, offset NULL; PK(library, entry)) WITHOUT ROWID
//                                        one row per library entry; module
//                                        the id of the one whose packing
//                                        added it (ids are never reused; a
//                                        tune's first row, when several);
//                                        signature its 30 bytes as stored;
//                                        offset that of its header in the
//                                        library file, of one entry in every
//                                        kLibraryAnchorStep (NULL for the
//                                        others)
//   others(path PK, size, mtime_ns, hash, stored, form, stored_size,
//          mode NULL) WITHOUT ROWID      every file that is not a module
//   folders(path PK, mode NULL, mtime_ns NULL) WITHOUT ROWID
//                                        every folder under a PATH (a
//                                        version 2 catalogue: only those with
//                                        nothing below them to record), so
//                                        that folders come back, empty ones
//                                        too, with their modes and times
//   roots(path PK, name UNIQUE) WITHOUT ROWID
//                                        each folder PATH packed: its
//                                        resolved absolute path and the name
//                                        its files are recorded under, which
//                                        a later pack gives it again
//   runs(id INTEGER PK, time_ns NULL, added, changed, moved, removed,
//        bytes_added)                   each pack that wrote the catalogue:
//                                        when it committed, the files it
//                                        added, changed, moved and removed,
//                                        and the bytes it added to the folder
//   modules, others and folders each have a column run: the run the row
//   appeared in (NULL: run 1).  A row a run removes, or replaces with other
//   bytes at its path or moves to another path, goes whole to
//   past_modules, past_others or past_folders (id INTEGER PK, the columns
//   of its table, run, removed: the run that removed it), so the present
//   tables hold the latest run's tree, and the tree of run N is the rows
//   with run <= N, past ones only when removed > N.  Tunes and stored files
//   are never removed: every run's tree comes back.  The tunes runs need
//   are those their rows name (TunesOfRuns), a tune kept while any row
//   names it.
// Versions 1 to 3 kept modules by tune (TEXT PK) with library a name, one
// records(tune, position, entry) row per sample record (and an index of
// them by entry), and entries(library TEXT, entry, hash, tune TEXT,
// signature).  Every read a run makes comes in the order of an index or by
// one (no sort: see sorts()), and sorts and transient tables stay in memory
// (temp_store), so that a run that changes nothing writes nothing.
// Sizes, times and hashes are those of the bytes read; times are
// nanoseconds since the epoch.
// Hashes are the 16-byte canonical (big-endian) form of XXH3-128.
// Each commit also seals every row of these tables (and of any other) by
// buckets in zpk_seal_buckets, zpk_seal_tables and zpk_row_set, with the
// set's hash in a record beside the catalogue: see catalogue_integrity.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/hashing.h"  // Hash128, HashBytes, StreamingHash: of the rows
#include "collection/names.h"
#include "common/bytes.h"
#include "common/signature.h"
#include "module/module_image.h"

struct sqlite3;

namespace zpk::collection {

struct RowChanges;  // catalogue_integrity.h
struct RowChangesDelete {
  void operator()(RowChanges* changes) const;
};

// PRAGMA application_id of a zpk catalogue ("ZPKc"), so that no other
// program's SQLite database is taken for one.  Older catalogues have 0.
inline constexpr int64_t kCatalogueApplicationId = 0x5A504B63;

// A file's size and modification time (nanoseconds since the epoch); nothing
// when it cannot be stat'ed.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> StampOf(const std::string& path);

struct ModuleRow {
  std::string tune;                 // the tune's file name in the folder
  std::optional<std::string> path;  // relative path of its module, '/'-separated
  FileStamp stamp;                  // of the module when packed
  Hash128 hash{};                   // of the module's bytes
  std::string library;              // the library file name the tune names
  std::string type;                 // "IT", "XM", "S3M", ...
  uint64_t tuneSize = 0;
  uint64_t addedBytes = 0;  // library bytes of the entries its packing added
  std::vector<uint32_t> entries;  // the library index of each sample record
  std::optional<Hash128> tuneHash;  // of the tune file; none when not recorded
  std::optional<uint32_t> mode;     // of the module (st_mode & 07777); none when not recorded
  // As TitleText gives the module's title field, and the channels its header
  // enables; none when not recorded (a tune's header then tells them).
  std::optional<std::string> title;
  std::optional<uint32_t> channels;
};

// The longest title a catalogue row is taken to hold (a module's title
// field is at most a few dozen bytes): a longer one is not recorded.
inline constexpr size_t kMaxRecordedTitle = 255;

struct EntryRow {
  std::string library;
  uint32_t index = 0;
  Hash128 hash{};    // of the sample bytes before scrambling
  std::string tune;  // whose packing added it; empty when not known
  std::optional<SampleSignature> signature;  // as stored; none when not recorded
  // Where the entry's header starts in its library file; none when not
  // recorded.
  std::optional<uint64_t> offset = std::nullopt;
};

// What a run needs of a module's row to tell whether it changed.
struct ModuleStamp {
  std::string path;
  FileStamp stamp;
  std::string tune;
  std::optional<uint32_t> mode;
  bool operator==(const ModuleStamp&) const = default;
};

// How an other file's bytes are stored (the form column: "plain", "zstd",
// or "lzo1x", which folders packed before zstd frames hold).
enum class StoredForm : uint8_t {
  Plain,  // as they are
  Zstd,   // one zstd frame
  Lzo1x,  // one LZO1X stream, nothing around it
};

struct OtherRow {
  std::string path;  // relative, as for modules
  FileStamp stamp;
  Hash128 hash{};
  std::string stored;  // where its bytes are, relative to the folder
  StoredForm form = StoredForm::Plain;
  uint64_t storedSize = 0;
  std::optional<uint32_t> mode;  // of the file (st_mode & 07777); none when not recorded
};

// A folder PATH packed: its resolved absolute path and the name its files
// are recorded under.
struct RootRow {
  std::string path, name;
  bool operator==(const RootRow&) const = default;
};

struct FolderRow {
  std::string path;  // relative, as for modules
  std::optional<uint32_t> mode;   // st_mode & 07777; none when not recorded
  std::optional<int64_t> mtimeNs;
  bool operator==(const FolderRow&) const = default;
};


// One line of `zpk ls`.
struct ListedModule {
  std::optional<std::string> path;
  std::string tune, type;
  uint64_t size = 0;
  uint64_t packedSize = 0;  // the tune plus the library bytes its packing added
  uint64_t samples = 0;
  uint64_t sharedSamples = 0;  // records whose entry another tune uses too
};

// One run of pack that wrote the catalogue.
struct RunRow {
  int64_t number = 0;
  std::optional<int64_t> timeNs;  // when it committed; none for the run of an older catalogue
  uint64_t added = 0, changed = 0, moved = 0, removed = 0;  // files
  uint64_t bytesAdded = 0;  // of tunes, library and stored files
  bool operator==(const RunRow&) const = default;
};

// One way in which a catalogue's rows are not those its last commit sealed.
struct RowProblem {
  enum class Kind {
    RowChanged,      // the row of table with key (and path, when it has one)
    RowAdded,
    RowDeleted,
    MoreRows,        // count rows more changed, added or deleted than told
    SetNotSealed,    // rows deleted or added: the set is not the one sealed
    RecordMissing,   // the record of its rows beside it is missing
    RecordDamaged,   // ... is damaged
    HashesGone,      // the row hashes are gone, though the record names a set
    NotRecordedSet,  // its rows are not the set the record names
    // From version 5 on rows are told by their bucket: key names its key
    // columns and the keys it spans (empty for a table of one bucket), or
    // for a count the part counted; count how many rows more or fewer.
    RowsChanged,
    RowsAdded,
    RowsDeleted,
    MoreBuckets,  // count buckets more than told
  };
  Kind kind = Kind::RowChanged;
  std::string table;
  std::string key;  // its primary key values, ", "-separated (blobs in hex)
  std::optional<std::string> path;
  uint64_t count = 0;
  bool operator==(const RowProblem&) const = default;
};

// Why a catalogue cannot be opened, read or written.
struct CatalogueError {
  enum class Reason {
    Sqlite,            // SQLite's own message in message
    OutOfMemory,       // SQLite could not even make a connection
    SymbolicLink,      // the catalogue is a symbolic link, not followed
    NotACatalogue,     // no schema (user_version 0)
    OtherVersion,      // a schema of another version, in number
    OtherApplication,  // another program's database: its application_id in number
    RecordNotWritten,  // the record of its rows (at path) not written: errno in error
    NoSuchRun,         // no run number recorded: its latest run in error (and in message
                       // "first to latest" when a prune forgot the first ones)
  };
  Reason reason = Reason::Sqlite;
  std::string path;  // of the catalogue that did not open, or of the record
  std::string message;
  int64_t number = 0;
  int error = 0;
};

// An open catalogue.  Every call returns false (or nothing) on an SQLite
// failure, with the reason in error().  Writes go into the transaction that
// Open(create) begins; a catalogue destroyed before Commit rolls it back.
class Catalogue {
 public:
  // Opens the catalogue of dir for reading, or with create for a run that
  // writes it: the catalogue is then made when there is none, and left in
  // the run's one transaction (Commit ends it).  Nothing, with the reason in
  // error, when it cannot be opened or has another schema.  A writer waits
  // up to a minute for another one; readers take only SQLite's lock of
  // each read.
  static std::optional<Catalogue> Open(const std::string& dir, bool create,
                                       CatalogueError& error);
  // Whether dir holds a catalogue: not when the file is missing or empty,
  // nor when it opens without tables (a first run was killed before its
  // commit, and opening rolls back what it had written).  True when it
  // cannot tell, so that Open says why.
  static bool Exists(const std::string& dir);
  Catalogue(Catalogue&&) noexcept;
  Catalogue& operator=(Catalogue&&) noexcept;
  ~Catalogue();

  const CatalogueError& error() const { return error_; }
  // The sorts and transient indexes the reads so far needed: rows that no
  // index gives in order, each a pass over them (and memory) of its own.
  uint64_t sorts() const { return sorts_; }
  bool created() const { return created_; }  // by this Open

  // The runs recorded, by number (an older catalogue's rows are run 1).
  std::optional<std::vector<RunRow>> Runs();
  // From now on Modules, Others, Folders and List read the tree of run
  // (the other reads: the latest run's).  False (NoSuchRun) for a run not
  // recorded.
  bool ReadRun(int64_t run);
  // The rows of modules in the trees of runs, each row once: what those
  // runs need kept.
  std::optional<std::vector<ModuleRow>> ModulesOfRuns(const std::vector<int64_t>& runs);
  // The tunes those rows name, each once, sorted: the tunes the runs need
  // kept (a tune may be named by several rows, of several runs).
  std::optional<std::vector<std::string>> TunesOfRuns(const std::vector<int64_t>& runs);
  // The tune of every module row of every run, in no order (a tune may come
  // more than once).
  std::optional<std::vector<std::string>> RecordedTunes();
  std::optional<std::vector<ModuleRow>> Modules();  // by path, path-less last
  std::optional<uint64_t> ModuleCount();            // the rows of modules, counted
  // The stamps of the modules that have a path, by path.
  std::optional<std::vector<ModuleStamp>> Stamps();
  // The one row of the module at path, or the first of tune (the row of
  // every module of the same bytes names it): nothing inside when there is
  // none.
  std::optional<std::optional<ModuleRow>> ModuleByPath(const std::string& path);
  std::optional<std::optional<ModuleRow>> ModuleByTune(const std::string& tune);
  // Every row that names tune, in the order they were first put.
  std::optional<std::vector<ModuleRow>> ModulesByTune(const std::string& tune);
  // The recorded offset of each of the entries indices of library, in their
  // order: nothing inside for an entry without one (not an anchor, or not
  // recorded).
  std::optional<std::vector<std::optional<uint64_t>>> EntryOffsets(
      const std::string& library, const std::vector<uint32_t>& indices);
  std::optional<std::vector<EntryRow>> Entries(const std::string& library);  // by index
  std::optional<std::vector<std::string>> Libraries();  // that entries name
  std::optional<std::vector<OtherRow>> Others();  // by path
  // The one row of the other file at path (nothing inside when there is
  // none), and CheckModuleByPath's check of it alone.
  std::optional<std::optional<OtherRow>> OtherByPath(const std::string& path);
  std::optional<std::vector<RowProblem>> CheckOtherByPath(const std::string& path);
  std::optional<std::vector<FolderRow>> Folders();  // by path
  std::optional<std::vector<RootRow>> Roots();      // by path
  std::optional<std::vector<ListedModule>> List();
  // The tunes whose records use entry index of library.
  std::optional<std::vector<std::string>> TunesUsing(const std::string& library, uint32_t index);
  // What the recorded files add up to.
  struct Totals {
    uint64_t tunes = 0;       // bytes of the tunes
    uint64_t stored = 0;      // bytes of the stored other files (each once)
    uint64_t collection = 0;  // bytes of every module and other file
    std::vector<std::string> libraries;  // that the tunes name
  };
  std::optional<Totals> Sizes();

  // Seals the rows (catalogue_integrity.h) and commits them, then leaves
  // the record beside the catalogue naming the new set alone.  With
  // syncFolder the folder's entries (names the rows need, taken since it
  // was last synced) reach the disk with the record's, before the commit.
  bool Commit(bool syncFolder = false);
  // Each way in which the rows are not those the last commit sealed (see
  // CheckRows in catalogue_integrity.h), read in a transaction
  // of its own: for a catalogue opened for reading.  Nothing on a failure.
  std::optional<std::vector<RowProblem>> CheckRows();
  // CheckRows for a command that reads the tree's rows alone (modules,
  // others, folders, roots, libraries and the runs' history, each whole)
  // and no entry: the entries' rows are not hashed again.
  std::optional<std::vector<RowProblem>> CheckTreeRows();
  // CheckRows for a command that reads one module's row alone (ModuleByPath),
  // or the rows of one tune (ModuleByTune, ModulesByTune): the buckets of
  // those rows and of their library's are hashed
  // again, and the seal's hashes that vouch for them checked (CheckRowsRead
  // in catalogue_integrity.h), not every row; when there is no such row,
  // every module's.  A catalogue sealed before version 5 is checked whole.
  std::optional<std::vector<RowProblem>> CheckModuleByPath(const std::string& path);
  std::optional<std::vector<RowProblem>> CheckModuleByTune(const std::string& tune);
  // CheckRows for a run that reads every row but the entries, of which it
  // only counts those of library (EntryCount); CheckEntries for when it
  // reads them too.  A catalogue older than version 5 is checked whole.
  std::optional<std::vector<RowProblem>> CheckRowsCountingEntries(const std::string& library);
  std::optional<std::vector<RowProblem>> CheckEntries();
  // The rows of entries of library.
  std::optional<uint64_t> EntryCount(const std::string& library);
  // Writes record the run that Open(create) began, numbered after the
  // latest one recorded; PutRun records the run itself.
  int64_t run() const { return run_; }
  // Whether this writer has changed any row yet.
  bool changed() const;
  bool PutRun(const RunRow& row);  // its number is run()
  // Records a module's row (replacing any row of the same path, module or
  // other file: a path has one record; a path-less row of its tune, whose
  // module it is, takes its path).  Rows of its tune at other paths stay:
  // modules of the same bytes share one tune.  A row replaced by other
  // bytes goes to the past.
  bool PutModule(const ModuleRow& row);
  // The row at path, gone from the run's tree, goes to the past.
  bool RemoveModule(const std::string& path);
  bool RemoveOther(const std::string& path);
  bool RemoveFolder(const std::string& path);
  // Names its tune by the module row put before it: a tune not put (or
  // removed since) reads back as not known.
  bool PutEntry(const EntryRow& row);
  // Records where the entries below entriesBefore of library lie once the
  // library was written anew: heads gives the offsets of some (by entry),
  // every other one of them gets none, so that no stale offset stays.
  bool PutEntryHeads(const std::string& library, uint32_t entriesBefore,
                     const std::vector<std::pair<uint32_t, uint64_t>>& heads);
  // Records an other file, replacing any row of the same path (the row of
  // a module, or of other bytes, going to the past).
  bool PutOther(const OtherRow& row);
  bool PutFolder(const FolderRow& row);  // updating a row of the same path
  bool PutRoot(const RootRow& row);      // replacing a row of the same path

  // For a prune.  The tune and library of every module row, present and
  // past (with the run that removed a past one), and the stored name of
  // every other file's row, in no order: what each run needs kept.
  struct NamedRow {
    std::string name;     // the tune, or the stored file
    std::string library;  // of a tune
    std::vector<uint32_t> entries;     // of a tune: its records
    std::optional<int64_t> removed;    // none: the row is in the latest run's tree
  };
  std::optional<std::vector<NamedRow>> TuneRows();
  std::optional<std::vector<NamedRow>> StoredRows();
  // Forgets the runs before firstKept: their rows of runs, and the past
  // rows no later run's tree holds (removed by firstKept or before).
  bool PruneRuns(int64_t firstKept);
  // Gives every row (present and past) of the tune old its rewritten tune:
  // its name, library, records, size and hash.
  bool RenameTune(const std::string& old, const std::string& name, const std::string& library,
                  const std::vector<uint32_t>& entries, uint64_t size, const Hash128& hash);
  // Moves the entry rows of library to newLibrary, each kept one at its
  // index newIndexOf gives (kNotFound: dropped), with the head offsets of
  // heads and none for the others; then forgets library when no row names
  // it.  With newIndexOf empty every entry row of library is dropped.
  bool MoveEntries(const std::string& library, const std::string& newLibrary,
                   const std::vector<uint32_t>& newIndexOf,
                   const std::vector<std::pair<uint32_t, uint64_t>>& heads);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  Catalogue() = default;
  bool Fail();
  bool Execute(const char* sql);
  bool Begin();
  std::optional<int64_t> Pragma(const char* name);  // PRAGMA name, an integer
  // Within the writer's transaction: the rows of a version 3 catalogue
  // moved into the tables of version 4.
  bool MoveToVersion4();
  std::optional<int64_t> LibraryId(const std::string& name);  // added when new
  std::optional<std::optional<ModuleRow>> ModuleWhere(bool byPath, const std::string& value);
  std::optional<std::vector<ListedModule>> ListBefore4();
  std::optional<std::vector<ListedModule>> ListOfRun();
  bool PastModules(const std::optional<std::string>& path, std::string_view tune,
                   const ModuleRow* row);
  bool PastOthers(const std::string& path, const OtherRow* row);
  bool PastFolder(const std::string& path, const FolderRow* row);
  std::optional<std::vector<RowProblem>> CheckModuleWhere(bool byPath, const std::string& value);
  struct Writes;  // the Put statements, prepared once per catalogue
  Writes& writes();
  // Before db_: what its triggers call while it is open.
  std::unique_ptr<RowChanges, RowChangesDelete> changes_;
  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<Writes> writes_;  // after db_: finalized before it closes
  struct EntryUsers;  // what TunesUsing read of one library
  std::unique_ptr<EntryUsers> users_;
  std::string dir_;  // the folder it is the catalogue of
  CatalogueError error_;
  bool created_ = false;
  int64_t version_ = 0;
  int64_t run_ = 0;              // that a writer records
  std::optional<int64_t> view_;  // the run whose tree is read, when not the latest
  bool inTransaction_ = false;
  uint64_t sorts_ = 0;
};

// The path of dir's catalogue file.
std::string CataloguePath(const std::string& dir);
// dir as the folder of the files found in it is written ("p" for "p/"), as
// a run knows folders.
std::string CatalogueFolderOf(const std::string& dir);

// A name a catalogue records that no pack gives: the folder is damaged or
// crafted.  (What is the CraftedName of Event::first.)
struct CraftedName {
  enum class What : uint8_t { Tune, Library, Path };
  What what = What::Path;
  std::string name;
};
// The first name in row that fails its check (IsTuneName, IsLibraryName,
// SafeRelativePath); nothing when all pass.
std::optional<CraftedName> CraftedNameIn(const ModuleRow& row);

}  // namespace zpk::collection
