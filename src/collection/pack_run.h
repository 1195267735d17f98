// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A pack run (Pack in zpk/collection.h): the folder taken and locked, what
// its catalogue knows, the plan of each module, the modules packed in input
// order, and the files put in place in the order that keeps the folder
// whole at every moment: the library completed, the file system synced,
// the library named, the folder synced, the tunes named, the folder synced,
// the catalogue committed with its seal.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "collection/events.h"
#include "collection/folder_lock.h"
#include "collection/pack_known.h"
#include "collection/pack_library.h"
#include "collection/pack_pipeline.h"
#include "collection/pack_plan.h"
#include "collection/pack_record.h"
#include "common/executor.h"
#include "zpk/collection.h"

namespace zpk::collection {

class PackRun {
 public:
  PackRun(const PackSettings& settings, EventSink& sink);
  PackResult Run();

 private:
  // A tune written as a temporary file, waiting for its name.
  struct Written {
    size_t job, ticket, bytes, records;
    uint32_t newEntries;
    ModuleRow row;
  };

  bool TakeFolder();
  bool CollectWork();
  bool PackAndPublish();
  void PackInOrder(TuneWriter& writer);
  bool PackOne(size_t index, Prepared& prepared, TuneWriter& writer);
  std::optional<Event> PublishLibrary(bool needed);
  void PublishTunes(const std::optional<Event>& blocked, TuneWriter& writer);
  void SyncTunesFolder();
  void Record();
  bool NothingToRecord() const;
  void RecordNothing();
  SortedPaths RecordedPaths(const std::vector<std::string>& others) const;
  void FindGone();
  bool RecordRun(Catalogue& catalogue, const OthersDone& others);

  PackSettings settings_;  // libraryName: as a prune renamed it (LibraryAfterPrune)
  CountingSink sink_;
  PackResult result_;
  std::optional<FolderLock> lock_;
  // The tunes in the folder, listed once the lock is taken, while its stale
  // temporary files are removed.
  std::vector<std::string> tunesInFolder_;
  // The run's threads, once it knows how many: the stage's worker loops,
  // the tune writers, the library's write-behind and the recorder.
  std::optional<Executor> executor_;
  std::optional<ExecutorBackgroundWriter> libraryWriter_;  // outlives the library
  std::optional<OpenedLibrary> opened_;
  // What the run has to do: what the catalogue knows, the files found, the
  // plan of each module and the jobs of those to pack (which point into
  // plans_).
  Known known_;
  Inputs inputs_;
  std::vector<ModulePlan> plans_;
  std::vector<Job> jobs_;
  uint64_t totalBytes_ = 0;
  // What the run records besides the plans: the tunes it published, the
  // entries it added and the refused modules it keeps.
  std::vector<ModuleRow> packed_;
  std::vector<EntryRow> entries_;
  std::optional<MovedEntries> moved_;  // the old entries, when the library was written anew
  std::vector<FoundFile> kept_;
  std::vector<Written> written_;
  // What the run's tree no longer holds: the recorded files and folders
  // below its folder PATHs that were not found.
  std::vector<const ModuleRow*> goneModules_;
  std::vector<const OtherRow*> goneOthers_;
  std::vector<std::string> goneFolders_;
  bool libraryBroken_ = false;   // the library must not be committed
  bool libraryInPlace_ = false;  // with the entries of the run's tunes
  bool tunesUnsynced_ = false;   // tunes named, the folder not synced since
  // The catalogue holding the run's rows already, put beside the disk's
  // syncs; nothing when they are to be put by Record.
  std::optional<Catalogue> recorded_;
};

}  // namespace zpk::collection
