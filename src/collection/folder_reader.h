// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What unpack, verify and rebuilding read of a packed folder: its catalogue,
// read once per folder and used only when it can be trusted (its rows those
// sealed, every name it records one a pack gives).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "collection/found_files.h"
#include "collection/rebuild.h"
#include "zpk/collection.h"

namespace zpk::collection {

// The rows of a packed folder's catalogue, by what a run looks up.
struct RecordedFolder {
  // Modules of the same bytes at several paths share one tune: a tune has
  // a row for each.
  std::multimap<std::string, ModuleRow> byTune;
  std::vector<OtherRow> others;
  std::vector<FolderRow> folders;
  std::vector<RootRow> roots;
  std::vector<std::string> libraries;  // that the module rows name
  // The tunes of other runs than the one read: not part of its tree.
  std::set<std::string> otherRuns;
  bool present = false;                // whether the folder has a catalogue
  // Whether every row was read (Get); otherwise (GetModule) only the rows
  // of the modules looked up, and no other file's or folder's.
  bool whole = true;
};

// The catalogue of each folder of tunes a run meets, read once.
class CatalogueCache {
 public:
  // The run whose tree Get reads from now on (none: the latest).
  void ReadRun(std::optional<int64_t> run) { run_ = run; }
  // The catalogue of dir; an empty one (present false) when it has none.
  // Nothing, told, when it cannot be read, when its rows are not those
  // sealed or it is missing though its record says it was made
  // (catalogue_integrity.h), or when a row has a name that no pack gives
  // (CraftedNameIn, a path SafeRelativePath refuses): the folder is then
  // told as damaged (FolderDamaged).  When it is read now and open is
  // given, the catalogue is left open there, for more queries.
  // With treeOnly the rows read are checked as the tree's alone
  // (CheckTreeRows): for a reader that reads no library entry.
  const RecordedFolder* Get(const std::string& dir, EventSink& sink,
                            std::optional<Catalogue>* open = nullptr, bool treeOnly = false);
  // The catalogue of dir holding the one row of a module by its recorded
  // path, or every row of a tune, none inside when dir records none, read and
  // checked alone (CheckModuleByPath/ByTune), not the whole catalogue: for
  // a run that names modules one by one.  Nothing, told, when it cannot be
  // read or (as for Get) is missing though its record says it was made:
  // then for every module of dir; or when that row is not as sealed or
  // holds a name no pack gives (FolderDamaged): then for that module
  // alone.  The rows looked up so far stay in the folder returned (whole
  // false), unless dir was read whole before.
  const RecordedFolder* GetModule(const std::string& dir, bool byPath, const std::string& value,
                                  EventSink& sink);
  // Whether dir's catalogue has the row of a module at path, read
  // unchecked, to tell which row to read and check (GetModule or
  // GetOther); false when it has none or cannot be read.
  bool RecordsModuleAt(const std::string& dir, const std::string& path);
  // The row of the other file at path in dir's catalogue, read and checked
  // alone (CheckOtherByPath) as GetModule reads a module's: nothing inside
  // when dir records none there or has no catalogue; nothing, told as
  // GetModule tells it, when it cannot be read or that row cannot be
  // trusted.
  std::optional<std::optional<OtherRow>> GetOther(const std::string& dir, const std::string& path,
                                                  EventSink& sink);
  // Where the library entries of a module (by its recorded path, or by its
  // tune) lie as dir's catalogue records them, for LibraryCache::KnowHeads:
  // its entries, and the recorded heads of the anchors around each
  // (AnchorsAround).  Read from its row unchecked, as a hint that the
  // library's reader checks; nothing when there is no row or no catalogue.
  struct EntryHeads {
    std::string library;
    std::vector<uint32_t> entries;
    std::map<uint32_t, uint64_t> heads;
  };
  std::optional<EntryHeads> HeadsOf(const std::string& dir, bool byPath, const std::string& value);
  // The modules dir's catalogue records (opening it for GetModule); nothing
  // when it cannot be read or there is none.
  std::optional<uint64_t> RecordedModules(const std::string& dir);
  // Whether dir was asked for already.
  bool Met(const std::string& dir) const { return folders_.count(dir) > 0; }
  // Every folder asked for, nothing for those that could not be read.
  const std::map<std::string, std::optional<RecordedFolder>>& folders() const { return folders_; }

 private:
  // The catalogue dir's GetModule reads, opened once; nothing, told, when
  // it cannot be (or is missing as damage), an empty folder (present false)
  // when there is none.
  Catalogue* OpenForModules(const std::string& dir, EventSink* sink);

  std::map<std::string, std::optional<RecordedFolder>> folders_;
  std::map<std::string, Catalogue> open_;  // by GetModule and RecordedModules
  std::set<std::pair<std::string, std::string>> tunesRead_;  // by GetModule: dir, tune
  std::optional<int64_t> run_;
};

// Tells every tune that a catalogue read whole records but its folder
// lacks, of the rows wanted (all when not given); the tunes of the run
// (found) are there, and not looked up again.
void ReportMissingTunes(const CatalogueCache& catalogues, const std::vector<FoundFile>& found,
                        EventSink& sink,
                        const std::function<bool(const ModuleRow&)>& wanted = nullptr);

// Whether folder and dir are the same folder (unpacking into the packed
// folder itself).
bool IsSameFolder(const std::filesystem::path& folder, const std::filesystem::path& dir);

// Whether a recorded path unpacked into its packed folder itself would land
// on one of the folder's own files (IsPackedFolderName of its first name:
// the library, the catalogue, the lock, the store, a tune).  Such a path is
// never written there, with or without force.
bool LandsOnPackedFile(const RecordedFolder& folder, const std::string& relative);

// Whether a rebuilt module has the size and hash its catalogue row records.
bool MatchesRecord(const Rebuilt& rebuilt, const ModuleRow& row);
// Whether a rebuilt module may be taken as far as its samples' checks go:
// they were checked, or the rows of its tune (there are some) record its
// size and hash, which vouch for every byte.
bool VouchedFor(const Rebuilt& rebuilt, const std::vector<const ModuleRow*>& rows);

// The rows of folder that name tune (every path of the module it holds),
// in path order, path-less ones last.
std::vector<const ModuleRow*> RowsOfTune(const RecordedFolder* folder, const std::string& tune);
// Their recorded paths, ", "-separated, as an event names them.
std::string PathsOf(const std::vector<const ModuleRow*>& rows);

// The failure of a name dir's catalogue records that no pack gives.
Event CraftedNameEvent(const std::string& dir, CraftedName::What what, const std::string& name);

}  // namespace zpk::collection
