// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The library of a packed folder copied with only the entries its kept
// tunes use, and those tunes made to name it: the files a prune publishes
// and the catalogue rows it records, made without touching either.
//
// A prune stopped at any moment must leave the folder as it was or as the
// prune made it, and a reader must see one or the other.  Every tune and
// the catalogue name their library, so the new library takes a new name
// and the new tunes new names, and the catalogue's commit is the one step
// that switches from the old files to the new.  The order:
//   1. Commit the new library (library.library.Commit()): under its new
//      name no recorded tune reads it yet.
//   2. Commit each new tune under a name of its own that no recorded file
//      has (Retarget its file first, then Commit(false), so that no file is
//      replaced); each names the new library and its new indices, so it
//      rebuilds whatever the catalogue says.
//   3. Sync the folder (the files and the names) to the disk.
//   4. Commit the catalogue: the module rows with their new tune names,
//      library, records and tune hashes; the old library's entry rows
//      renumbered under the new one (RenumberedEntries) with the heads of
//      PutEntryHeads; the dropped tunes' rows removed.
//   5. Remove the old tunes, the dropped tunes and the old library; sync.
// Stopped before 4, the folder is the old one plus files that no row
// names (the new library and tunes), which the next prune removes; stopped
// after it, the new one plus the old files, which it removes too.  A
// reader that holds the old catalogue finds the old files until 5, which
// a prune starts only once it holds the folder's lock alone.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/catalogue.h"
#include "collection/hashing.h"
#include "common/atomic_file.h"
#include "common/result.h"
#include "library/compact_library.h"
#include "packed/reindex_tune.h"

namespace zpk {
class Executor;
}

namespace zpk::collection {

// A kept tune as it must be written anew.
struct CompactedTune {
  std::string name;  // its file name in the folder now
  // Its new bytes in a temporary file beside name, closed: Commit (after a
  // Retarget, for a new name) puts it in place; dropped, it leaves nothing.
  AtomicFile file;
  uint64_t size = 0;               // of the new bytes
  Hash128 tuneHash{};              // of the new bytes (ModuleRow::tuneHash)
  std::vector<uint32_t> entries;   // the new index of each record (ModuleRow::entries)
};

// What a prune publishes and records for one library.
struct FolderCompaction {
  std::string libraryName;   // the new library's file name
  CompactedLibrary library;  // its file, the old-to-new indices, its index
  std::vector<CompactedTune> tunes;  // in the order given
  // The heads to record of the new library's entries (PutEntryHeads with
  // library.known.entryCount).
  std::vector<std::pair<uint32_t, uint64_t>> heads;
};

struct CompactFailure {
  enum class Reason : uint8_t {
    BadName,        // a library or tune name the folder cannot have (name),
                    // or the new library's name is the old one's
    TuneUnreadable, // the tune name cannot be read: file says why
    TuneChanged,    // the tune name changed between its two reads
    TuneRefused,    // the tune name is no readable tune, or names another
                    // library: reindex says why (NotMapped: it does)
    Library,        // the library cannot be compacted: library says why
    TuneNotWritten, // the new tune name cannot be written: error is the errno
  };
  Reason reason = Reason::BadName;
  std::string name;
  FileError file{};
  ReindexError reindex{};
  LibraryError library{};
  int error = 0;
};

// Reads each kept tune of dir (file names, each naming libraryName), keeps
// the union of the entries their records use, copies those entries of the
// library into a new file for newLibraryName (CompactLibrary; known, when
// given, the index the catalogue keeps of the old library) and writes each
// tune anew to name the new library and its new indices: the tunes on the
// threads of executor when given (each read, then each written, by tasks
// of it), else one after another.  Publishes nothing: see the order above.
Result<FolderCompaction, CompactFailure> CompactFolderLibrary(
    const std::string& dir, const std::string& libraryName, const std::string& newLibraryName,
    const std::vector<std::string>& keptTunes,
    const std::optional<KnownLibraryIndex>& known = std::nullopt, Executor* executor = nullptr);

// The entry rows of the old library as the new one's: each kept entry's
// row with its new index, under newLibrary, with the head offsets of heads
// (and none for the others), in the new order; the dropped entries' rows
// left out.
std::vector<EntryRow> RenumberedEntries(const std::vector<EntryRow>& old,
                                        const std::vector<uint32_t>& newIndexOf,
                                        const std::string& newLibrary,
                                        const std::vector<std::pair<uint32_t, uint64_t>>& heads);

}  // namespace zpk::collection
