// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A sample library copied with only some of its entries: what dropping the
// entries no tune uses any more makes of it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "library/library_file.h"
#include "library/mapped_library.h"
#include "library/streaming_library.h"

namespace zpk {

// A library file holding the kept entries of another, written but not yet
// in place.
struct CompactedLibrary {
  // The new file, completed: Commit renames it to the path it was begun
  // for; dropped uncommitted, it leaves nothing.  Its entries are copied,
  // never read back through it (it does not know the scramble amount).
  StreamingLibrary library;
  // For each intact entry of the old file, its index in the new one;
  // kNotFound for an entry dropped.
  std::vector<uint32_t> newIndexOf;
  // The index to keep of the new file (anchors every kLibraryAnchorStep),
  // to open it again without the walk, as the catalogue keeps it.
  KnownLibraryIndex known;
};

// Copies the entries keep names (in any order, each any number of times)
// of the library file at sourcePath, in their index order, into a new file
// for targetPath (a temporary file beside it until Commit): each entry's
// bytes as stored, under the old file's compression and scrambling (in the
// current header's layout).  Reads and holds one entry at a time, and a few
// words per entry.  known, when given, is an index kept of the old file,
// checked as LibraryReader::Open checks it.  Fails when the old file cannot
// be read (CannotRead) or is no library (NotLibrary) or known does not fit
// it (IndexMismatch); when a kept index is no entry of it (IndexMismatch,
// entry says which) or a kept entry is damaged (DamagedEntry: in the file's
// damaged tail, or a compressed entry whose stream does not expand to its
// size); or when the new file cannot be written (CannotWrite).
Result<CompactedLibrary, LibraryError> CompactLibrary(
    const std::string& sourcePath, const std::string& targetPath, std::span<const uint32_t> keep,
    const std::optional<KnownLibraryIndex>& known = std::nullopt);

}  // namespace zpk
