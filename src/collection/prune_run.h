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

}  // namespace zpk::collection
