// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
/*
 * zpk/collection.h - packed folders, for C++ programs.
 *
 * A packed folder holds a collection of tracker modules as packed tunes that
 * share one sample library, the collection's other files in a store, and a
 * catalogue that records every file and folder under the path it was packed
 * from, with its size, permission bits and modification time.  This header
 * is all a program needs to pack PATHs into a folder (and grow it later), to
 * list what a folder records, to rebuild one recorded path or all of them,
 * and to verify a folder.  The command-line tool zpk is built on it.
 *
 * Every operation is synchronous and may use worker threads of its own
 * (PackSettings::threads); it returns once they are done.  Operations on
 * different folders may run at once on several threads; two packs of one
 * folder (also in two processes) take turns on its lock.
 *
 * What happens on the way is told to an EventSink: typed events, each with
 * the path it concerns and the reason the library gave, never text.  The
 * sink is called on the thread that called the operation, in the order the
 * run meets things, so a program's messages come out as for one thread.
 *
 * Every folder read is untrusted: a catalogue, tune or library from a
 * stranger can make an operation fail (each failure an event), never write
 * outside the folder it is given, follow a link it planted, or read past a
 * buffer.
 *
 * Paths are the platform's (UTF-8 on POSIX).  Recorded paths are relative,
 * '/'-separated, and never absolute, empty, "." or "..".
 *
 * Failures are told as events and given in results, not thrown (only
 * std::bad_alloc is, when memory runs out); the sink's functions must not
 * throw.  Nothing a function returns points into
 * the library: results are values the program owns.
 *
 * A program links libzpkcollection (pkg-config zpkcollection; CMake
 * find_package(zpkcollection) and zpkcollection::zpkcollection), which
 * exports what this header marks ZPK_COLLECTION_API, under the symbol
 * version ZPKCOLLECTION_1, and nothing else.  The interface is C++ (C++17
 * or later): the program and the library must share one C++ standard
 * library ABI (on GNU/Linux, libstdc++'s, which g++ and clang++ both use).
 * Its version is the project's (ZPK_VERSION_* in zpkdll.h); the SONAME
 * changes with the major one.
 */
#ifndef ZPK_COLLECTION_H
#define ZPK_COLLECTION_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#define ZPK_COLLECTION_API
#else
#define ZPK_COLLECTION_API __attribute__((visibility("default")))
#endif

namespace zpk::collection {

/* ---- Events -------------------------------------------------------------- */

/* How much an event weighs for the run: a failure makes the run's outcome a
 * partial one (the operation's result says so too); a note is worth saying;
 * a detail is one line per file, for a verbose listing. */
enum class Severity : uint8_t { Failure, Note, Detail };

/* The reason the core gave, as numbers: which family of reason (kind), its
 * code within the family, and the values that go with it.  A program words
 * it, or shows the numbers; zpk's words are in its messages.
 *   System:     errno in systemError.
 *   File:       code a file reason (open, not regular, too large, read,
 *               changed while read), errno in systemError.
 *   Library:    code a library reason (cannot read, not a library, damaged
 *               entry first, damaged from entry first, cannot write,
 *               stopped); for cannot read or write, fileCode and systemError.
 *   LibraryDamage: damaged from entry first (first also the number of intact
 *               entries) of second declared, at byte offset third.
 *   Tune:       code a tune reason; first and second the version and
 *               revision of a newer layout.
 *   Decode:     code a decode reason; first the sample, second the library
 *               entry, third whether the library is scrambled.
 *   Catalogue:  code a catalogue reason; path of the catalogue or record,
 *               text SQLite's own message, first a number (a version, an
 *               application id), systemError errno.
 *   Rows:       code a row problem; text its table, detail its key (", "-
 *               separated, blobs in hex), path its path when second is 1,
 *               first a count.
 *   Store:      code a store reason; path the stored or source file,
 *               systemError errno, fileCode a file reason.
 *   ModRefusal: code why a .mod file is not read as a module.
 *   CraftedName: code what a catalogue's row names (tune, library, path)
 *               by path, a name no pack gives. */
struct Cause {
  enum class Kind : uint8_t {
    None, System, File, Library, LibraryDamage, Tune, Decode, Catalogue, Rows, Store, ModRefusal,
    CraftedName,
  };
  Kind kind = Kind::None;
  uint8_t code = 0;
  uint8_t fileCode = 0;
  int systemError = 0;
  uint64_t first = 0, second = 0, third = 0;
  std::string path, text, detail;
};

/* What the event is about.  Each names the values of Event it fills. */
enum class Topic : uint16_t {
  /* Packing (path: the module, tune, library or folder concerned). */
  LibraryNameRefused,       /* path is no library's name: first 1 for a module's or tune's extension (name), 0 for a name pack gives its own files */
  LibraryUnreadable,        /* the library cannot be read (cause: File or Library) */
  LibraryNotGrown,          /* the library is not grown: it is no readable library file, or cause says why */
  LibraryScrambled,         /* the library is scrambled: give its password */
  LibraryNotScrambled,      /* the library is not scrambled: pack without a password */
  PasswordNotLibrarys,      /* the password is not the library's: it is not grown */
  PasswordUnknown,          /* no entry of the library tells whether the password fits: it is not grown */
  LibraryFormChanged,       /* note: its entries are stored compressed (count 1) or not (0) from now on */
  LibraryNotWritten,        /* the library cannot be written (cause: System, Library, or none); first 1: the tunes of the run need it */
  LibraryEntryDamaged,      /* entry first of the library is damaged: it is not recorded */
  FilesNotFlushed,          /* the files written in the folder cannot be flushed to the disk (cause: System) */
  FolderNotFlushed,         /* the folder cannot be flushed to the disk (cause: System) */
  FolderNotMade,            /* the folder cannot be made (cause: System) */
  FolderNotLocked,          /* the folder cannot be locked (cause: System), or name, its lock file, is a symbolic link */
  FolderLocked,             /* another pack holds the folder: a failure when the run does not wait, else a note before it waits */
  StaleTemporariesRemoved,  /* note: count temporary files of runs that did not finish removed from path */
  InsideOutputFolder,       /* the PATH path lies inside the output folder name: its files are not packed (a note while other PATHs are packed) */
  FilesInsideOutputFolder,  /* note: count files found lie inside the output folder name: they are not packed */
  PathsInsideOutputFolder,  /* every PATH is the output folder path or lies inside it (name: the first PATH): nothing to pack, refused before anything is written */
  DefaultOutputInPath,      /* the output folder path, the default, is the PATH name (first 0) or lies inside that folder PATH (first 1): refused before anything is written */
  SameRelativePath,         /* another file of the run is recorded as name: this one is left out */
  CatalogueFailed,          /* the catalogue cannot be read or written (cause: Catalogue or Rows) */
  CatalogueMissing,         /* the catalogue is missing or empty, though the record of its rows says it was made */
  CatalogueCrafted,         /* the catalogue records a name no pack gives (cause: CraftedName): nothing is packed into name */
  CatalogueNotGrown,        /* the catalogue of the folder path is not the one packed: it is not grown */
  TunesRecordedAnew,        /* note: the folder path has no catalogue: its tunes are recorded in name */
  NameTaken,                /* note: the module's tune name is taken: it is packed as name */
  ModuleUnreadable,         /* the module cannot be read (cause: File) */
  ModuleOutOfMemory,        /* not enough memory to pack the module */
  ModuleRefused,            /* note: not a module its handler takes: cause (ModRefusal), or first 1 not a valid module of type second (a FileType), 2 its samples cannot be cut out; consequence KeptAsOtherFile or LeftOut */
  ModuleNotVerified,        /* its tune does not rebuild it (cause: Decode), or not byte for byte (no cause): the tune is not written */
  ModuleNotPacked,          /* the module is not packed: first 0 its library cannot be written, 1 its library could not be written, 2 the written files could not be flushed (cause: System) */
  TuneNotWritten,           /* the tune cannot be written (cause: System) */
  TuneNameTaken,            /* a file took the tune's name while packing: it is kept */
  TuneNotPublished,         /* the tune cannot take its name (cause: System) */
  TunePacked,               /* detail: path packed into name, first samples, second of them new */
  OtherNotStored,           /* the other file cannot be stored (cause: Store) */
  /* Finding the files of PATHs (path: the file or folder). */
  InputUnreadable,          /* it cannot be read (cause: System) */
  InputNotRegular,          /* not a regular file, refused: first a NotRegularKind */
  FolderUnreadable,         /* the folder cannot be listed (cause: System) */
  NotTakenByExtension,      /* not a file the operation takes, by its extension */
  RootRenamed,              /* note: the folder PATH is recorded as name (another folder has its name) */
  /* Rebuilding a tune (path: the tune). */
  TuneUnreadable,           /* it cannot be read (cause: File) */
  TuneRefused,              /* not a packed tune, or a damaged one (cause: Tune) */
  TuneLibraryNameRefused,   /* its library name (name) is none a folder holds */
  TuneLibraryUnreadable,    /* its library at name cannot be read (cause: Library) */
  ModuleNotRebuilt,         /* its module cannot be rebuilt (cause: Decode) */
  RebuildOutOfMemory,       /* not enough memory to rebuild its module */
  /* Reading a packed folder to list, unpack, verify or rebuild from it
   * (path: the catalogue, or the folder when said); also CatalogueFailed
   * (cause: Catalogue, or Rows for each way its rows are not those sealed)
   * and CatalogueMissing above. */
  NoCatalogue,              /* path (the folder) holds no catalogue: packed without one, or no packed folder */
  RecordedNameCrafted,      /* it records a name no pack gives (cause: CraftedName) */
  RecordedLibraryNotRead,   /* it records a library name no pack gives (cause: CraftedName): it is not read */
  RecordedPathOutside,      /* it records a path that does not stay below the output folder (cause: CraftedName): not written */
  FolderDamaged,            /* path (the folder): its catalogue cannot be trusted, nothing is taken from it */
  RecordedTuneMissing,      /* path (a tune) is recorded but missing; name the module's recorded path, when first is 1 */
  ModuleNotAsRecorded,      /* path (a tune) rebuilds to a module of another size or hash than recorded; verify: name the recorded paths of its module (count of them, ", "-separated) */
  RecordedPathUnknown,      /* path (the folder) records no file at name */
  StoredFileUnreadable,     /* path (a recorded path): its stored copy cannot be had (cause: Store) */
  /* Unpacking (path: the file or folder written; also FolderNotMade above). */
  OutputLinkRefused,        /* a symbolic link on the way: not followed, nothing written through it */
  OutputNameTaken,          /* a file of that name is there: kept (without force) */
  ExistingFileKept,         /* path is there already and is left as it is (skipExisting): first 1, a note, it is not the file recorded (other bytes, or no regular file); 0, a detail, it is */
  OutputNameAppeared,       /* a file took the name while it was written: kept (without force) */
  OutputNotWritten,         /* it cannot be written (cause: System) */
  PackedFileKept,           /* unpacking into the packed folder itself, it would land on one of its own files */
  TuneNotUnpacked,          /* path (a tune): the catalogue of its folder cannot be used */
  ModuleUnpacked,           /* detail: path (a tune) written as name */
  OtherRestored,            /* detail: path (the recorded path) written as name */
  FolderAttributesNotSet,   /* the folder cannot be given its mode and time (cause: System) */
  /* Verifying (path: the tune, library, file or folder checked; name the
   * packed folder, other the folder it is compared with, when said; also
   * LibraryUnreadable above). */
  VerifyFolderUnreadable,   /* path (the folder) cannot be verified (cause: System) */
  NoPackedTunes,            /* path (the folder) holds no packed tunes and no catalogue */
  LibraryDamageFound,       /* the library is damaged (cause: LibraryDamage) */
  TuneBytesDiffer,          /* the tune's bytes are not those recorded, though its module rebuilds; name the recorded paths of its module (count of them) */
  EntryUnchecked,           /* entry first of the library cannot be checked: not enough memory */
  LibraryHeaderDamaged,     /* its header says scrambled, but its entries read as packed without a password */
  LibraryPasswordWrong,     /* no entry has its recorded bytes: a wrong or missing password, or damage */
  EntryDamaged,             /* entry first differs from the one packed; used by the tunes in name (count of them) */
  OriginalUnreadable,       /* a file of the compared folder cannot be read (cause: File) */
  SameAsOriginal,           /* detail: path (a tune) rebuilds to the file name */
  TuneDecodes,              /* detail: path (a tune) rebuilds, no file compared */
  DiffersFromOriginal,      /* path (a tune) rebuilds to other bytes than the file name */
  RecordedOriginalMissing,  /* path (a tune) is the tune of the recorded path name, not in other */
  OriginalWithoutTune,      /* path (a compared file) has no tune in name */
  AttributeDiffers,         /* path's (a file's or folder's) modification time (first 0) or permission bits (1) differ from name's record */
  OtherDiffers,             /* path (a compared file) differs from the file kept in name */
  RecordedNotInSource,      /* path is recorded in name, but not in other */
  NotRecordedInFolder,      /* path (a compared file) is not in name: no file recorded as other */
  EmptyFolderNotRecorded,   /* path (a compared folder) is empty and not recorded in name */
  FolderNotRecorded,        /* path (a compared folder, not empty) is not recorded in name */
  /* Choosing recorded paths (unpack's only). */
  PatternMatchesNothing,    /* path (a pattern) matches no path recorded in the folders read */
  /* Pruning (path: the packed folder, or the file said; also FolderLocked,
   * FolderNotLocked, StaleTemporariesRemoved, CatalogueFailed,
   * CatalogueCrafted, NoCatalogue, FolderDamaged, FilesNotFlushed,
   * FolderNotFlushed, TuneUnreadable and TuneRefused above). */
  KeepRefused,              /* keep is 0: at least the latest run is kept */
  PruneLeftoversRemoved,    /* note: count files of a prune that did not finish removed from path */
  LibraryNotCompacted,      /* path (a library) cannot be written anew with the entries kept (cause: Library) */
  TuneNotRewritten,         /* path (a tune) cannot be written anew for the library kept: cause System (written), Tune (read), or none (it changed while read, or names another library or an entry it lacks) */
  PrunedFileNotRemoved,     /* path (a file no kept run needs) cannot be removed (cause: System): the next prune or pack removes it */
};


/* What a file that is not a regular one is (InputNotRegular). */
enum class NotRegularKind : uint8_t { Other, Fifo, CharacterDevice, BlockDevice, Socket };

/* What follows from the event for the file, when the topic leaves it open
 * (a tune that fails to rebuild while a folder's tunes are imported is not
 * recorded; a refused module is left out, or kept as an other file). */
enum class Consequence : uint8_t { None, NotRecorded, LeftOut, KeptAsOtherFile };

struct Event {
  Severity severity = Severity::Failure;
  Topic topic{};
  Consequence consequence = Consequence::None;
  std::string path;      /* the file or folder it concerns */
  std::string name;      /* a second path or name, when the topic says so */
  std::string other;     /* a third, when the topic says so */
  uint64_t count = 0, first = 0, second = 0;
  Cause cause;
};

/* Where a run tells what it does.  Every function is called on the thread
 * that called the operation.  Only Report must be given. */
class ZPK_COLLECTION_API EventSink {
 public:
  virtual ~EventSink();
  virtual void Report(const Event& event) = 0;
  /* The run's work is files files of bytes bytes in all; each is Advanced
   * once it is done (path: the file just done), then EndProgress. */
  virtual void StartProgress(uint64_t files, uint64_t bytes);
  virtual void Advance(uint64_t bytes, std::string_view path);
  virtual void EndProgress();
  /* The run is about to make temporary files in folder (each named
   * ".NAME.zpk-tmp-PID-N", PID this process's id).  A program that ends the
   * process on a signal removes its own from the folders told; any run that
   * writes into the folder later removes those of processes that no longer
   * run.  Told once per folder, before the first is made. */
  virtual void WritesInto(const std::string& folder);
};

/* ---- Packing ------------------------------------------------------------ */

/* What Pack packs, and how.  The modules under the PATHs become tunes in
 * outputDir that share the library libraryName there (grown when it is
 * there, made when not); their other files go into the folder's store;
 * everything is recorded in its catalogue.  A folder packed before is grown:
 * modules recorded as they are now are not packed again. */
struct PackSettings {
  std::string outputDir = ".";
  /* outputDir is the default, not chosen: it may not be a PATH nor lie
   * inside a folder PATH (a chosen one inside a folder PATH is left out of
   * it, as it would be of any pack). */
  bool outputDefaulted = false;
  std::string libraryName = "samples.zrb";
  int32_t passwordSum = 0;  /* of the password the library's entries are scrambled with; 0: none */
  /* Library entries: a new library's are LZO-compressed, a grown library
   * keeps its form, unless one of these says otherwise. */
  bool compress = false;    /* LZO-compressed library entries */
  bool best = false;        /* LZO1X-999 for the skeletons and the library entries */
  bool plain = false;       /* uncompressed library entries */
  bool noWait = false;      /* fail at once when another pack holds the folder */
  unsigned threads = 0;     /* 0: one per core */
  bool verify = false;      /* each tune rebuilt and compared with its module before it is written */
  bool force = false;       /* every module packed again, over files of the tunes' names */
  bool modulesOnly = false; /* other files are neither stored nor recorded */
  std::vector<std::string> paths;  /* files and folders */
};

/* What a run did.  Every failure was told to the sink as it happened. */
struct PackResult {
  /* The run got as far as recording: the figures below are filled.  False
   * when it stopped before (a name no library may have, or the folder, its
   * lock, its library or its catalogue could not be had; the failure says
   * which). */
  bool completed = false;
  uint64_t failures = 0;  /* events of Severity::Failure */
  uint64_t modulesPacked = 0, modulesUpdated = 0, modulesUnchanged = 0;
  /* The other files (relative paths), once the run got to them
   * (othersCounted): stored now, recorded as they are, or left out
   * (modulesOnly). */
  bool othersCounted = false;
  std::vector<std::string> othersStored, othersUnchanged, othersLeftOut;
  uint64_t folderBytes = 0, collectionBytes = 0;  /* of the whole packed folder and collection */
  uint64_t inputBytes = 0, tuneBytes = 0;         /* of the modules packed and their tunes */
  std::string libraryPath;
  bool libraryPresent = false;  /* whether there is a library file at libraryPath now */
  uint64_t libraryBytesBefore = 0, libraryBytes = 0;
  uint32_t entriesBefore = 0, entriesAfter = 0;   /* of the library file in place */
  uint64_t records = 0;  /* sample records of the tunes packed */
  unsigned threads = 0;  /* used */
  /* The run recorded (0 when the run wrote nothing: nothing had changed)
   * and the files (modules and other files) it added, changed (other
   * bytes at a path), moved (the bytes of a file gone, at a new path) and
   * removed (gone from a folder PATH), as its row in the catalogue's runs. */
  uint64_t run = 0;
  uint64_t filesAdded = 0, filesChanged = 0, filesMoved = 0, filesRemoved = 0;
};

/* The event of why name cannot be a library's (a name a tune, a module or
 * one of the folder's own files has); nothing when it can. */
ZPK_COLLECTION_API std::optional<Event> LibraryNameRefusal(const std::string& name);

/* The event of why settings.paths cannot be packed into settings.outputDir
 * (PathsInsideOutputFolder, DefaultOutputInPath); nothing when they can.
 * Pack refuses them too, before it makes or writes anything. */
ZPK_COLLECTION_API std::optional<Event> OutputFolderRefusal(const PackSettings& settings);

/* Packs settings.paths into settings.outputDir (see PackSettings), taking
 * its lock: a folder in which every named tune has its library entries and
 * whose catalogue names only files in place, at every moment. */
ZPK_COLLECTION_API PackResult Pack(const PackSettings& settings, EventSink& sink);

/* ---- Pruning ------------------------------------------------------------ */

/* What Prune keeps of a packed folder's history. */
struct PruneSettings {
  std::string dir;        /* the packed folder */
  uint64_t keep = 1;      /* the latest runs kept, at least 1 */
  bool noWait = false;    /* fail at once when a pack holds the folder */
  /* By default every library with an entry no kept tune uses is written
   * anew (with its tunes) without those entries.  With lazy, only once
   * such entries are at least 1 in kCompactShare of its entries; below,
   * they stay in it, unused, until a later prune finds that share (so no
   * library keeps more than that share unused for long), and the prune
   * costs what it removes. */
  bool lazy = false;
};

/* The share of a library's entries (1 in kCompactShare) that must be unused
 * by every kept tune before a lazy prune writes it anew. */
inline constexpr uint64_t kCompactShare = 10;

struct PruneResult {
  /* The prune got as far as its end (the figures are filled); false when it
   * stopped before, told, leaving the folder as it was. */
  bool completed = false;
  uint64_t failures = 0;  /* events of Severity::Failure */
  uint64_t runsKept = 0, runsRemoved = 0;
  uint64_t tunesRemoved = 0;       /* tunes no kept run needs */
  uint64_t tunesRewritten = 0;     /* kept tunes written anew for the library kept */
  uint64_t storedFilesRemoved = 0; /* stored other files no kept run needs */
  uint64_t entriesDropped = 0;     /* library entries no kept tune uses, dropped */
  uint64_t entriesLeft = 0;        /* such entries left in a library not written anew */
  uint64_t bytesFreed = 0;         /* the folder's files removed, less those written */
  std::vector<std::string> libraries; /* the library files the kept tunes use now */
};

/* Deletes from settings.dir what no kept run needs: the tunes and stored
 * files only older runs' trees use, their catalogue rows and those runs'
 * rows (the kept runs keep their numbers), and the library entries no kept
 * tune uses (the library is then written anew under a new name, with the
 * kept tunes naming its entries).  Takes the folder's lock as Pack does.
 * Stopped at any moment, it leaves the folder as it was or as it makes it:
 * what a stopped prune left is removed by the next prune or pack.  Writes
 * nothing when there is nothing to delete. */
ZPK_COLLECTION_API PruneResult Prune(const PruneSettings& settings, EventSink& sink);

/* ---- Listing and rebuilding --------------------------------------------- */

/* One file or folder that a packed folder records, as it was when packed. */
struct Record {
  enum class Kind : uint8_t { Module, OtherFile, Folder };
  Kind kind = Kind::Module;
  /* The recorded path (see the top of this header).  Empty only for a module
   * whose tune was found in the folder without a record of its source: tune
   * names it, and it has no path to be rebuilt under. */
  std::string path;
  uint64_t size = 0;              /* bytes of the module or file; 0 for a folder */
  std::optional<uint32_t> mode;   /* st_mode & 07777; none where an older catalogue lacks it */
  std::optional<int64_t> mtimeNs; /* nanoseconds since the epoch; none as for mode (folders) */
  /* XXH3-128 of the module's or file's bytes, canonical (big-endian) form;
   * all zero for a folder. */
  std::array<uint8_t, 16> hash{};
  /* A module: */
  std::string tune;           /* its packed tune, a file name in the folder */
  std::string type;           /* "IT", "XM", "S3M" or "MOD" */
  std::string library;        /* the library file its tune names, in the folder */
  uint64_t tuneSize = 0;      /* bytes of the tune */
  uint64_t packedSize = 0;    /* the tune and the library bytes its packing added */
  uint64_t samples = 0;       /* its sample records */
  uint64_t sharedSamples = 0; /* of them, those whose library entry another tune uses too */
  std::string title;                /* as the module gives it, trailing spaces and NULs cut */
  std::optional<uint32_t> channels; /* that the module has; none where not recorded */
  /* An other file: */
  uint64_t storedSize = 0;    /* bytes of it in the folder's store */
};

/* Every file and folder that the packed folder dir records, by path (in
 * byte order), the modules without a path last, by tune.  The catalogue's
 * rows are read, which record each module's title and channels; only of a
 * tune packed by a zpk that recorded none is the header of its module read
 * for them (left empty where the tune cannot be read): no sample is
 * decoded, nothing is written.  May use worker threads of its own for those
 * tunes; lists of different folders may run at once.  A pack of dir that commits while the
 * list is read may leave it rows of that commit and of the one before.
 * Nothing, with failure events told to sink, when there is no list to trust:
 *   NoCatalogue          dir holds no catalogue (or is no folder);
 *   CatalogueFailed      the catalogue cannot be opened or read (cause:
 *                        Catalogue; path the catalogue);
 *   CatalogueMissing     the catalogue is missing though its record says it
 *                        held rows, then FolderDamaged;
 *   CatalogueFailed      (cause: Rows) one for each way the rows are not as
 *                        sealed, then FolderDamaged;
 *   RecordedNameCrafted  one for each tune, library or path name that no
 *                        pack gives (absolute, "..", a folder's own file),
 *                        then FolderDamaged.
 * A folder packed empty lists as an empty vector. */
ZPK_COLLECTION_API std::optional<std::vector<Record>> ListRecords(const std::string& dir,
                                                                  EventSink& sink);
/* The same of the tree of run (see ListRuns) instead of the latest one;
 * CatalogueFailed (cause: Catalogue) too when dir records no such run. */
ZPK_COLLECTION_API std::optional<std::vector<Record>> ListRecordsOfRun(const std::string& dir,
                                                                       uint64_t run,
                                                                       EventSink& sink);

/* One pack that wrote a packed folder: each pack that changes anything is
 * a run, numbered from 1, recording the tree of its folder PATHs as it was
 * then; every run's tree stays in the folder (unpack's run).  A folder
 * packed before runs were recorded holds one run, 1, without a time. */
struct Run {
  uint64_t number = 0;
  std::optional<int64_t> timeNs; /* when it committed, nanoseconds since the epoch */
  /* Files (modules and other files) it added, changed (other bytes at a
   * path), moved (the bytes of a file gone, at a new path) and removed. */
  uint64_t added = 0, changed = 0, moved = 0, removed = 0;
  uint64_t bytesAdded = 0; /* to the folder: tunes, library and stored files */
};
/* The runs of the packed folder dir, by number; nothing, told as for
 * ListRecords, when they cannot be read or trusted. */
ZPK_COLLECTION_API std::optional<std::vector<Run>> ListRuns(const std::string& dir,
                                                            EventSink& sink);

/* How one recorded path is rebuilt into a folder. */
struct RebuildSettings {
  bool force = false;       /* replace a file of that name (else it is kept, and the rebuild fails) */
  int32_t passwordSum = 0;  /* of the library's password; 0 for none */
};

/* Rebuilds the file the packed folder dir records at recordedPath (a module
 * from its tune, checked against the size and hash recorded, or an other
 * file from the store) into toFolder at that same path below it, with the
 * recorded mode and time; toFolder and the folders on the way are made, none
 * below toFolder reached through a symbolic link.  Whether it was written.  Every recorded path at
 * once: Unpack of dir with toFolder as its output folder. */
ZPK_COLLECTION_API bool RebuildRecorded(const std::string& dir, const std::string& recordedPath,
                                        const std::string& toFolder,
                                        const RebuildSettings& settings, EventSink& sink);

/* The bytes of the file dir records at recordedPath, rebuilt as
 * RebuildRecorded does, in memory; nothing (told) when they cannot be. */
ZPK_COLLECTION_API std::optional<std::vector<std::byte>> RebuildToMemory(
    const std::string& dir, const std::string& recordedPath, int32_t passwordSum, EventSink& sink);

/* ---- Unpacking ---------------------------------------------------------- */

struct UnpackSettings {
  /* Tunes, and folders of them (walked); a folder also gives back the other
   * files and folders its catalogue records. */
  std::vector<std::string> paths;
  /* The folder everything is written into; none: beside each tune. */
  std::optional<std::string> outputDir;
  bool force = false;        /* replace files of the names written */
  /* leave each file already there as it is (not with force): counted in
   * filesKept, told when it is not the file recorded (ExistingFileKept) */
  bool skipExisting = false;
  bool modulesOnly = false;  /* leave out the other files */
  int32_t passwordSum = 0;
  unsigned threads = 0;      /* rebuilding threads at most; 0: as the work is worth */
  /* Patterns of recorded paths (PathMatches); when given, only the files
   * one matches are rebuilt, with the recorded folders they lie in and the
   * recorded folders one matches: each folder of tunes met is then read
   * whole for its rows, but only the tunes and library entries of those
   * files are.  A tune without a recorded path matches none.  Each pattern
   * that matches nothing is a failure (PatternMatchesNothing). */
  std::vector<std::string> only;
  /* The run whose tree comes back (see ListRuns); none: the latest.  A
   * folder that records no such run gives nothing (CatalogueFailed). */
  std::optional<uint64_t> run;
};

struct UnpackResult {
  bool ran = false;  /* false: the output folder could not be made (told), nothing was done */
  uint64_t modulesRebuilt = 0;
  uint64_t tuneBytes = 0, moduleBytes = 0;  /* read and written for them */
  uint64_t libraryBytes = 0;  /* of library entries read for them (each time a sample uses one) */
  /* The other files the catalogues met record, and how many were restored
   * (none with modulesOnly). */
  std::vector<std::string> otherPaths;
  uint64_t othersRestored = 0;
  /* With skipExisting: the files (modules and others) already there, left
   * as they are, and how many of them are not the files recorded. */
  uint64_t filesKept = 0, keptDiffering = 0;
  uint64_t failures = 0;  /* events of Severity::Failure told */
};

/* Rebuilds every tune of settings.paths into its module: a recorded one at
 * its recorded path with its recorded mode and time, checked against its
 * recorded hash; any other named after its tune.  The other files and
 * folders of each catalogue met follow, then the folders' modes and times.
 * Nothing is written through a link below the output folder, nor over one
 * of the packed folder's own files when it is the output folder. */
ZPK_COLLECTION_API UnpackResult Unpack(const UnpackSettings& settings, EventSink& sink);

/* ---- Verifying ---------------------------------------------------------- */

struct VerifySettings {
  std::string dir;                     /* the packed folder */
  std::optional<std::string> against;  /* the folder it was packed from, to compare */
  int32_t passwordSum = 0;
};

struct VerifyResult {
  bool ran = false;  /* false: dir is no folder (told) */
  uint64_t tunesDecoded = 0;
  uint64_t sameAsOriginals = 0;  /* with against: tunes whose module is the file there */
  uint64_t rebuiltBytes = 0;
  uint64_t failures = 0;  /* events of Severity::Failure told */
};

/* Checks that every tune of dir rebuilds, and with a catalogue that every
 * library entry, stored file and rebuilt module is as recorded (a damaged
 * entry told with the tunes that use it); with against, that dir holds
 * exactly the tree under it, file for file, with the same modes and times. */
ZPK_COLLECTION_API VerifyResult Verify(const VerifySettings& settings, EventSink& sink);

/* ---- One file, or some, out -------------------------------------------- */

/* Whether pattern matches recordedPath (see the top of this header), or a
 * folder that it lies in (so a folder's pattern takes everything below
 * it).  '*' matches any bytes within one name (no '/'), '**' any bytes
 * across names, and a whole name "**" with its '/' any folders or none (the
 * names a, "**" and b joined by '/' take "a/b" and "a/x/y/b"); '?' matches
 * one byte other than '/', and a backslash makes the byte after it stand
 * for itself; every other byte stands for itself, and the pattern must
 * match the whole path.  Case counts. */
ZPK_COLLECTION_API bool PathMatches(std::string_view pattern, std::string_view recordedPath);

/* Gives consume the bytes of the file the packed folder dir records at
 * recordedPath, as RebuildRecorded rebuilds them: a module at once, once it
 * is rebuilt and checked against its recorded size and hash; an other file
 * a piece at a time as its store gives it, checked at its end (a damaged
 * one fails after its pieces before the damage were given).  Only the
 * catalogue rows of that path (checked against the seal) and the tune and
 * library entries it needs are read.  Whether every byte was given; when
 * consume returns false, it stops at once and nothing more is told (the
 * caller knows why).  RecordedPathUnknown when dir records no file there. */
ZPK_COLLECTION_API bool ReadRecorded(const std::string& dir, const std::string& recordedPath,
                                     int32_t passwordSum,
                                     const std::function<bool(const std::byte* data, size_t size)>& consume,
                                     EventSink& sink);
/* The same of the tree of run (see ListRuns) instead of the latest one.
 * That run's rows are read whole (they have no index by path) and checked
 * as Unpack's run checks them: each call costs a read of the catalogue
 * (a RecordedReader of the run reads it once, and finds a path by an index
 * of them).
 * CatalogueFailed (cause: Catalogue) when dir records no such run. */
ZPK_COLLECTION_API bool ReadRecordedOfRun(
    const std::string& dir, uint64_t run, const std::string& recordedPath, int32_t passwordSum,
    const std::function<bool(const std::byte* data, size_t size)>& consume, EventSink& sink);

/* ReadRecorded (or ReadRecordedOfRun) of many paths of one packed folder:
 * the catalogue is opened at the first read and kept, and so are the
 * libraries opened, so that a read costs the rebuild of its one file.  The
 * first read reads the rows of its path alone; the second reads the latest
 * run's tree whole (a run's is read whole at the first), checked as unpack
 * checks it, and from then on a read finds its row there with no lock: its
 * rows are those the catalogue recorded then (a file packed anew since is
 * given as it was), but for a path they lack, read as at the first read.
 * A catalogue whose tree is not all as sealed is read a path at a time at
 * every read.  Each Read gives and tells exactly what ReadRecorded would of
 * those rows and of the files it reads (a tune, library or stored file
 * changed after a read is read anew; a library already opened is kept
 * open).  A failure of the catalogue itself is tried again at the next
 * read.  Read may be called from several threads at once, each with its
 * own sink. */
class RecordedOtherFile;
class ZPK_COLLECTION_API RecordedReader {
 public:
  RecordedReader(const std::string& dir, int32_t passwordSum);
  RecordedReader(const std::string& dir, uint64_t run, int32_t passwordSum);
  ~RecordedReader();
  RecordedReader(const RecordedReader&) = delete;
  RecordedReader& operator=(const RecordedReader&) = delete;
  bool Read(const std::string& recordedPath,
            const std::function<bool(const std::byte* data, size_t size)>& consume,
            EventSink& sink);
  /* The other file (not a module) recorded at recordedPath, opened to be
   * read by ranges (RecordedOtherFile); nothing, told as Read tells it,
   * when it cannot be: RecordedPathUnknown also when a module is recorded
   * there (Read reads those), StoredFileUnreadable (cause: Store) when its
   * stored copy is damaged as it is opened.  It stays readable after the
   * reader goes. */
  std::unique_ptr<RecordedOtherFile> OpenOther(const std::string& recordedPath, EventSink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/* An other file of a packed folder, read by ranges without being read
 * whole: a range costs the frames of the store that hold it (1 MiB each),
 * each checked by its own checksum; a few stay expanded.  Unlike Read, no
 * range read checks the whole file's recorded hash: a file stored as it
 * is (not compressed) is checked for its size, and when small (8 MiB) for
 * its hash as it is opened; verify and Read find damage in a larger one.
 * A file of an older folder stored as one LZO1X stream is read whole and
 * checked as it is opened.  ReadAt may be called from several threads at
 * once, each with its own sink. */
class ZPK_COLLECTION_API RecordedOtherFile {
 public:
  ~RecordedOtherFile();
  RecordedOtherFile(const RecordedOtherFile&) = delete;
  RecordedOtherFile& operator=(const RecordedOtherFile&) = delete;
  uint64_t size() const;                    /* as recorded, and as stored */
  const std::array<uint8_t, 16>& hash() const; /* as recorded (see Record) */
  /* Copies the bytes from offset to data, size of them or those before the
   * end of the file: how many (0 from the end on); nothing, told
   * (StoredFileUnreadable, cause: Store), when the frames that hold them
   * are damaged or cannot be read. */
  std::optional<size_t> ReadAt(uint64_t offset, std::byte* data, size_t size, EventSink& sink);

 private:
  friend class RecordedReader;
  struct State;
  explicit RecordedOtherFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zpk::collection

#endif
