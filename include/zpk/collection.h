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
 */
#ifndef ZPK_COLLECTION_H
#define ZPK_COLLECTION_H

#include <cstddef>
#include <cstdint>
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
 *   ModRefusal: code why a .mod file is not read as a module. */
struct Cause {
  enum class Kind : uint8_t {
    None, System, File, Library, LibraryDamage, Tune, Decode, Catalogue, Rows, Store, ModRefusal,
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
  LibraryNameRefused,       /* the library name is no library's: first 1 for a module's or tune's extension (name) */
  LibraryUnreadable,        /* the library cannot be read (cause) */
  LibraryNotGrown,          /* the library is no readable library file, or cause says why it cannot be grown */
  LibraryScrambled,         /* the library is scrambled: give its password */
  LibraryNotScrambled,      /* the library is not scrambled: pack without a password */
  PasswordNotLibrarys,      /* the password is not the library's */
  PasswordUnknown,          /* no entry of the library tells whether the password fits */
  LibraryFormChanged,       /* note: entries stored compressed (count 1) or not (0) from now on */
  LibraryNotWritten,        /* the library cannot be written (cause); the tunes of the run need it */
  FilesNotFlushed,          /* the written files cannot be flushed to the disk (cause) */
  FolderNotFlushed,         /* the folder cannot be flushed to the disk (cause) */
  FolderNotMade,            /* the folder cannot be made (cause) */
  FolderLocked,             /* another pack holds the folder: count 1 when the run fails at once */
  StaleTemporariesRemoved,  /* note: count temporary files of dead runs removed from path */
  InsideOutputFolder,       /* path lies inside the output folder name: not packed (count: files) */
  ModuleFailed,             /* the module cannot be packed (cause) */
  ModuleRefused,            /* note: not a module its handler takes (cause): kept as an other file, or left out (count 1) */
  TunePacked,               /* detail: path packed into name, first samples, second of them new */
  TuneNotPublished,         /* the tune cannot take its name (cause), or the library it needs is not in place */
  CatalogueFailed,          /* the catalogue cannot be read or written (cause) */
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
  /* Listing and rebuilding. */
  /* Unpacking. */
  /* Verifying. */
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
  /* The run is about to make temporary files in folder, which an
   * interrupted process should remove (see RemoveOwnTemporaryFiles).  Told
   * once per folder, before the first is made. */
  virtual void WritesInto(const std::string& folder);
};

/* ---- Packing ------------------------------------------------------------ */

/* ---- Listing and rebuilding --------------------------------------------- */

/* ---- Unpacking ---------------------------------------------------------- */

/* ---- Verifying ---------------------------------------------------------- */

}  // namespace zpk::collection

#endif
