// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What a pack does with each file it finds: which PATHs and files it
// leaves out, and for each module whether it is packed, unchanged or
// adopted, under which tune name.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collection/catalogue.h"
#include "collection/found_files.h"
#include "collection/rebuild.h"
#include "zpk/collection.h"

namespace zpk::collection {

// Leaves out of files, told, each file after the first that would be
// recorded under the same relative path (two file PATHs of one name).
void RefuseSameRelative(std::vector<FoundFile>& files, EventSink& sink);

// Leaves out of files and folders found under paths those that lie in the
// packed folder dir, when it is under one of them or one of them is inside
// it: a folder packed into itself holds no copy of its own files.  The
// number of files left out, and the paths inside dir.
struct LeftOut {
  size_t files = 0;
  std::vector<std::string> inside;
};
LeftOut LeaveOutPackedFolder(const std::vector<std::string>& paths, const std::string& dir,
                             std::vector<FoundFile>& files, std::vector<FoundFile>& folders);
// Whether the packed folder dir lies under one of paths, or one of them in it.
bool PackedFolderMeetsPaths(const std::vector<std::string>& paths, const std::string& dir);

// Leaves in folders only those below which none of the files and no other
// of the folders lies: the empty ones.
void KeepEmptyFolders(std::vector<FoundFile>& folders, const std::vector<FoundFile>& modules,
                      const std::vector<FoundFile>& others);

// The modules and the other files under the PATHs, and their folders; files
// in the output folder dir itself are left out (told), so that a folder
// packed into itself does not store its own tunes, as are files of a
// relative path taken already.
struct Inputs {
  std::vector<FoundFile> modules, others, folders;
  std::vector<RootRow> roots;  // of the folder PATHs, to record
};
Inputs CollectInputs(const std::vector<std::string>& paths, const std::string& dir,
                     const std::vector<RootRow>& recordedRoots, EventSink& sink);
// The same from the walk of the PATHs made already (WalkPaths, folders
// listed).
Inputs CollectInputs(const std::vector<std::string>& paths, std::vector<WalkedPath> walked,
                     const std::string& dir, const std::vector<RootRow>& recordedRoots,
                     EventSink& sink);
// Paths sorted and each once, for looking up what lies below a folder
// (views of strings that outlive it).
using SortedPaths = std::vector<std::string_view>;
SortedPaths SortedPathsOf(std::vector<std::string_view> paths);
// Whether paths holds a path below folder.
bool HoldsBelow(const SortedPaths& paths, std::string_view folder);

// A module its handler refused is kept as an other file (others, a
// catalogue's rows of them); while it stays as it was, it is not tried
// again.
void KeepRefusedAsOthers(const std::vector<OtherRow>& others, Inputs& inputs);

// What pack does with a module it found.
enum class ModuleAction {
  Pack,       // new or changed: a tune is made, named tune
  Unchanged,  // recorded with this path, size, time and hash
  Adopt,      // a tune in dir rebuilds to it: recorded, not packed again
  Share,      // the bytes of another module, recorded or packed by this run:
              // its row names that module's tune, nothing is packed
};
struct ModulePlan {
  ModuleAction action = ModuleAction::Pack;
  std::string tune;              // its tune's file name in dir; empty when it failed
  FileStamp stamp;               // of the module when planned (of the open file when it was read)
  bool updates = false;          // Pack: a changed module, its tune made again
  bool replaces = false;         // Pack: a tune file at that name is replaced
  bool changed = false;          // Pack: other bytes at a recorded path, a tune of their own
  bool moved = false;            // Adopt: the bytes of a module gone from its path
  // Share: the tune is one this run packs; row then holds the module's own
  // path, stamp, mode and hash, the rest to be taken from the tune's row.
  bool sharesPacked = false;
  std::optional<ModuleRow> row;  // Unchanged, Adopt and Share: the row to
                                 // record, when it differs from the recorded one
};

// Decides for each module, in order: a module recorded under its relative
// path is unchanged when its size and time match, or else when its hash
// does; a changed one (or one whose tune has gone) is packed again into its
// own tune.  A new module claims a tune recorded without a path that has
// its hash, or the tune in dir at the name it would get when that rebuilds
// to it (a run interrupted before its catalogue was committed); otherwise it
// is packed under a name no recorded tune has (told when it is not its
// own), replacing a tune there that the catalogue does not know.  With
// force every module is packed again.  A module that cannot be read is told
// and left out (action Pack with an empty tune).  tunesInDir: the tunes in
// dir (TunesIn, in any order) when the run has listed them already.
// A changed module gets a tune of its own (the old one stays, for the runs
// before), as does a new one; but a new module with the bytes of one of
// gone (the rows of modules gone from their paths) is that module moved:
// it takes its tune, packed no more.  pastTunes: the tunes of older runs,
// whose names no new tune takes.  A module to pack (new or changed) with
// the size and hash of a module recorded at another path, whose tune is in
// dir and recorded with its hash, shares that tune (tunes are content: the
// same bytes give the same tune); one with those of a module packed before
// it in this run shares the tune made for that one (with force, only this).
// Only modules whose size another has are hashed for it; the new ones
// among them are read on up to threads threads.
std::vector<ModulePlan> PlanModules(const std::vector<FoundFile>& modules,
                                    const std::vector<ModuleRow>& recorded, const std::string& dir,
                                    bool force, LibraryCache& libraries, EventSink& sink,
                                    const std::vector<std::string>* tunesInDir = nullptr,
                                    const std::vector<const ModuleRow*>& gone = {},
                                    const std::vector<std::string>& pastTunes = {},
                                    unsigned threads = 1);

}  // namespace zpk::collection
