// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// English text for the collection layer's failure reasons and events, for
// the tool and the C interface's packed folders; the reasons of the layers
// below are worded in words/reasons.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "words/reasons.h"
#include "collection/catalogue.h"
#include "collection/events.h"
#include "collection/names.h"
#include "collection/store.h"
#include "common/input_file.h"
#include "convert/codec.h"
#include "library/library_file.h"
#include "module/tracker_handlers.h"
#include "packed/packed_tune.h"

namespace zpk {

// Why a catalogue failed, with the path of the catalogue that did not open
// first: "DIR/catalogue.sqlite: not a zpk catalogue", "database is locked",
// "DIR/.catalogue.rows: cannot write it: No space left on device".
// "run 3: 2 files added, 1 changed, 0 moved, 4 removed", or that no run was
// recorded (nothing had changed).
std::string RunLine(const collection::PackResult& result);
std::string DescribeCatalogueError(const collection::CatalogueError& error);

// One way in which a catalogue's rows are not those sealed: "its row 3 of
// table entries changed since it was packed", ".catalogue.rows, the record
// of its rows beside it, is missing".
std::string DescribeRowProblem(const collection::RowProblem& problem);

// Why a name a catalogue records (a tune, library or path) is none a pack
// gives: "damaged or crafted: it records the tune \"../x.zpk\", which is not
// one zpk gives".
std::string DescribeCraftedName(const collection::CraftedName& crafted);

// Why a folder without a catalogue whose record names a sealed set is
// damaged.
std::string DescribeMissingCatalogue();

// Why an other file cannot be stored or had back from the store, without
// the file's own path: "cannot read it: Permission denied", "cannot store
// it: No space left on device", "DIR/files/HASH is damaged (its bytes
// differ from the catalogue's hash)"; empty when the caller's consumer
// refused a piece (the caller says why).
std::string DescribeStoreFailure(const collection::StoreFailure& failure);

// The words of a cause, as the Describe... function of its kind gives
// them; empty for none.
std::string DescribeCause(const collection::Cause& cause);

// The text of an event: for a failure, what follows "PATH: "; for a note or
// a detail, the whole line.
std::string DescribeEvent(const collection::Event& event);

// "14 other files: 9 .mod, 3 .mdz, 2 .txt": the count, then the count of
// each extension (lower case; most first, then by name).
std::string CountByExtension(const std::vector<std::string>& paths);

}  // namespace zpk
