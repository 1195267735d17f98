// What a pack records in its folder's catalogue: the rows of its modules,
// its other files (stored) and its folders, and the sizes of the whole
// folder once it is recorded.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "collection/found_files.h"
#include "collection/pack_known.h"
#include "collection/pack_plan.h"
#include "zpk/collection.h"

namespace zpk::collection {

// Puts the rows of the tunes published, of the new entries and of the
// modules planned unchanged or adopted whose rows changed.  False when a
// row cannot be put (catalogue.error() says why).
bool PutRunRows(Catalogue& catalogue, const std::vector<ModuleRow>& packed,
                const std::vector<EntryRow>& entries, const std::vector<ModulePlan>& plans);

// Stores and records the other files of a run: a file recorded under its
// path with the same size, time and mode is unchanged; the rest are read,
// stored (see StoreOther) and recorded as read.  Files that cannot be read
// or stored are told.  The paths of those stored or unchanged.
struct OthersDone {
  std::vector<std::string> stored, unchanged;
  bool recorded = true;  // false: a row could not be put (catalogue.error() says why)
};
OthersDone RecordOthers(Catalogue& catalogue, const std::vector<FoundFile>& others,
                        const Known& known, const std::string& dir, EventSink& sink);

// Records the folders of a run, each with its mode and time, and the roots
// of its folder PATHs (by their resolved paths): a folder below which
// nothing was found (an empty one), or something is recorded; not one all
// of whose files failed.  Rows the catalogue holds already as they are
// are not put again.  False when a row cannot be put.
bool RecordFolders(Catalogue& catalogue, const std::vector<FoundFile>& folders,
                   const std::vector<RootRow>& roots, const std::set<std::string>& found,
                   const std::set<std::string>& recorded, const Known& known);

// The bytes of the whole packed folder (the recorded tunes, their libraries,
// the catalogue and the stored files) and of the whole collection it holds
// (every module and other file recorded).
struct FolderSize {
  uint64_t folder = 0, collection = 0;
};
FolderSize SizeOfFolder(Catalogue& catalogue, const std::string& dir);

}  // namespace zpk::collection
