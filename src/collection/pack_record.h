// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What a pack records in its folder's catalogue: the rows of its modules,
// its other files (stored) and its folders, and the sizes of the whole
// folder once it is recorded.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collection/catalogue.h"
#include "collection/found_files.h"
#include "collection/pack_known.h"
#include "collection/pack_plan.h"
#include "library/streaming_library.h"
#include "zpk/collection.h"

namespace zpk::collection {

// The head offset a catalogue keeps of entry index of library: that of an
// anchor (one in every kLibraryAnchorStep), none for the others.
std::optional<uint64_t> KeptHeadOf(const StreamingLibrary& library, uint32_t index);

// The entries a library held before a run, when it was written anew (its
// form changed, or it could not be grown in place) so that they lie
// elsewhere now: their count and the anchors' new heads.
struct MovedEntries {
  std::string library;
  uint32_t count = 0;
  std::vector<std::pair<uint32_t, uint64_t>> heads;
};
// Nothing when library grows in place or held no entries before.
std::optional<MovedEntries> MovedEntriesOf(const StreamingLibrary& library,
                                           const std::string& name, uint32_t entriesBefore);

// Puts the rows of the tunes published, of the new entries, the new heads
// of the entries moved and the rows of the modules planned unchanged,
// adopted or shared whose rows changed (one sharing a tune of packed: when
// that tune was published).  False when a row cannot be put
// (catalogue.error() says why).
bool PutRunRows(Catalogue& catalogue, const std::vector<ModuleRow>& packed,
                const std::vector<EntryRow>& entries, const std::vector<ModulePlan>& plans,
                const std::optional<MovedEntries>& moved = std::nullopt);

// Stores and records the other files of a run: a file recorded under its
// path with the same size, time and mode is unchanged; the rest are read,
// stored (see StoreOther) on up to threads workers (0: one per core; four
// at most) and recorded as read, in their order.  Files that cannot be read or stored are told.  The paths
// of those stored or unchanged.
struct OthersDone {
  std::vector<std::string> stored, unchanged;
  // Of those stored: whether a row had the path before, and the hash.
  std::vector<bool> storedOver;
  std::vector<Hash128> storedHashes;
  uint64_t storedBytes = 0;
  bool recorded = true;  // false: a row could not be put (catalogue.error() says why)
};
OthersDone RecordOthers(Catalogue& catalogue, const std::vector<FoundFile>& others,
                        const Known& known, const std::string& dir, unsigned threads,
                        EventSink& sink);

// Records the folders of a run, each with its mode and time, and the roots
// of its folder PATHs (by their resolved paths): a folder below which
// nothing was found (an empty one), or something is recorded; not one all
// of whose files failed.  Rows the catalogue holds already as they are
// are not put again.  False when a row cannot be put.
bool RecordFolders(Catalogue& catalogue, const std::vector<FoundFile>& folders,
                   const std::vector<RootRow>& roots, const SortedPaths& found,
                   const SortedPaths& recorded, const Known& known);

// The bytes of the whole packed folder (the recorded tunes, their libraries,
// the catalogue and the stored files) and of the whole collection it holds
// (every module and other file recorded).
struct FolderSize {
  uint64_t folder = 0, collection = 0;
};
FolderSize SizeOfFolder(Catalogue& catalogue, const std::string& dir);

}  // namespace zpk::collection
