// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A prune (Prune in zpk/collection.h): the runs before the kept ones
// forgotten, with the tunes, stored files and library entries only they
// needed.
//
// It publishes in the order compact_folder.h gives, with one step before:
// the names of every file it is about to put in place or remove are
// written to the prune record (kPruneRecordName) and synced first.  Until
// the catalogue's commit the new files are named by no row, after it the
// old ones; so whatever a prune stopped at any moment left is exactly the
// files its record lists that the catalogue does not name, which the next
// prune or pack removes (RemovePruneLeftovers) before it does anything else.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "zpk/collection.h"

namespace zpk::collection {

// What RemovePruneLeftovers removed.
struct LeftoversRemoved {
  uint64_t files = 0, bytes = 0;
};

// Removes the files dir's prune record lists that its catalogue names
// none of, then the record.  Only names a prune gives are removed (a tune's,
// a library's whose file is a library, a stored file's in the store), each
// a regular file directly in dir or its store, never through a link.
// False, told, when the catalogue cannot be read or trusted, or a file
// cannot be removed (the record then stays for the next run).  What it
// removed goes to removed when given, else it is told (a note).
bool RemovePruneLeftovers(const std::string& dir, EventSink& sink,
                          LeftoversRemoved* removed = nullptr);

// The tunes dir's prune record lists that its catalogue names none of:
// what a stopped prune left, which readers leave out as no tune of the
// folder's.  Empty (after a stat alone) when there is no record.
std::set<std::string> PruneLeftoverTunes(const std::string& dir);

// The library a pack of dir given the library name grows: name itself,
// unless no tune of the latest run names it and they name one library that
// a prune renamed it to ("name-N"), which is then grown under that name.
std::string LibraryAfterPrune(const std::string& dir, const std::string& name);

}  // namespace zpk::collection
