// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/pack_record.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <new>
#include <thread>

#include "collection/events.h"
#include "collection/names.h"
#include "collection/store.h"
#include "common/executor.h"
#include "common/ordered_stage.h"
#include "library/mapped_library.h"

namespace zpk::collection {
namespace fs = std::filesystem;

std::optional<uint64_t> KeptHeadOf(const StreamingLibrary& library, uint32_t index) {
  if (index % kLibraryAnchorStep != 0) return std::nullopt;
  return library.HeadOffsetOf(index);
}

std::optional<MovedEntries> MovedEntriesOf(const StreamingLibrary& library,
                                           const std::string& name, uint32_t entriesBefore) {
  if (library.growsInPlace() || entriesBefore == 0) return std::nullopt;
  MovedEntries moved{name, entriesBefore, {}};
  for (uint32_t i = 0; i < entriesBefore; i += kLibraryAnchorStep) {
    moved.heads.emplace_back(i, library.HeadOffsetOf(i));
    if (entriesBefore - i <= kLibraryAnchorStep) break;  // i + the step would wrap
  }
  return moved;
}

bool PutRunRows(Catalogue& catalogue, const std::vector<ModuleRow>& packed,
                const std::vector<EntryRow>& entries, const std::vector<ModulePlan>& plans,
                const std::optional<MovedEntries>& moved) {
  bool recorded = true;
  for (const ModuleRow& row : packed) recorded = recorded && catalogue.PutModule(row);
  if (moved)
    recorded = recorded && catalogue.PutEntryHeads(moved->library, moved->count, moved->heads);
  for (const EntryRow& row : entries) recorded = recorded && catalogue.PutEntry(row);
  std::map<std::string_view, const ModuleRow*> packedTunes;
  for (const ModuleRow& row : packed) packedTunes.emplace(row.tune, &row);
  for (const ModulePlan& plan : plans) {
    if (plan.action == ModuleAction::Pack || !plan.row) continue;
    if (!plan.sharesPacked) {
      recorded = recorded && catalogue.PutModule(*plan.row);
      continue;
    }
    // The row of the tune packed for the same bytes, at this module's path
    // with its stamp and mode; none when that tune did not take its name.
    auto tune = packedTunes.find(plan.tune);
    if (tune == packedTunes.end()) continue;
    ModuleRow row = *tune->second;
    row.path = plan.row->path;
    row.stamp = plan.row->stamp;
    row.mode = plan.row->mode;
    recorded = recorded && catalogue.PutModule(row);
  }
  return recorded;
}

OthersDone RecordOthers(Catalogue& catalogue, const std::vector<FoundFile>& others,
                        const Known& known, const std::string& dir, unsigned threads,
                        EventSink& sink) {
  OthersDone done;
  std::map<std::string, const OtherRow*> recorded;
  for (const OtherRow& row : known.others) recorded[row.path] = &row;
  auto oldRowOf = [&](const FoundFile& other) -> const OtherRow* {
    auto found = recorded.find(other.relative);
    return found != recorded.end() ? found->second : nullptr;
  };
  auto unchanged = [&](const FoundFile& other) {
    const OtherRow* old = oldRowOf(other);
    return old && old->stamp == FileStamp{other.size, other.mtimeNs} && old->mode == other.mode;
  };
  // Each file is read, compressed and stored on a worker (compressing
  // costs more than reading, hashing and writing), and recorded here.
  struct Stored {
    OtherRow row;
    std::optional<StoreFailure> failure;
  };
  // A few workers are enough: the store folder takes the names of new
  // files one at a time, and more only wait for it.
  if (threads == 0) threads = std::thread::hardware_concurrency();
  threads = std::clamp<unsigned>(threads, 1, std::min<size_t>(std::max<size_t>(others.size(), 1), 4));
  Executor executor(threads > 1 ? threads : 0);
  OrderedStage<Stored> stores(
      executor, others.size(), threads,
      [&](size_t i) {
        Stored stored;
        if (unchanged(others[i])) return stored;
        stored.row.path = others[i].relative;
        const std::string source = others[i].path.string();
        try {
          stored.failure = StoreOther(dir, source, stored.row);
        } catch (const std::bad_alloc&) {
          stored.failure = StoreFailure{StoreFailure::Reason::CannotReadSource, source,
                                        {FileError::Reason::CannotRead, ENOMEM}, 0};
        }
        return stored;
      },
      // What a file holds in memory while it is stored: at most the whole
      // read and its frame.
      [&](size_t i) { return std::min(others[i].size, kWholeStoreLimit) * 2; });
  stores.StartWorkers(threads);
  // The modes the files of each content stored by this run allow.
  std::map<std::string, uint32_t> modesOfStored;
  for (size_t i = 0; i < others.size(); ++i) {
    const FoundFile& other = others[i];
    Stored stored = stores.Take(i);
    if (unchanged(other)) {
      done.unchanged.push_back(other.relative);
      continue;
    }
    if (stored.failure) {
      sink.Report(FailureEvent(Topic::OtherNotStored, other.path.string(), CauseOf(*stored.failure)));
      continue;
    }
    const OtherRow& row = stored.row;
    // Stored for several files at once, the content may have taken the
    // mode of any of them (one of the same bytes, no more readable than
    // its own file): it is narrowed to what they all allow.
    const uint32_t mode = row.mode.value_or(0) & 0777u;
    auto [allowed, first] = modesOfStored.try_emplace(row.stored, mode);
    if (!first) {
      allowed->second &= mode;
      NarrowStoredMode(dir, row, allowed->second);
    }
    if (!catalogue.PutOther(row)) {
      done.recorded = false;
      break;
    }
    const OtherRow* old = oldRowOf(other);
    if (old && old->hash == row.hash) {
      done.unchanged.push_back(other.relative);
    } else {
      done.stored.push_back(other.relative);
      done.storedOver.push_back(old != nullptr);
      done.storedHashes.push_back(row.hash);
      done.storedBytes += row.storedSize;
    }
  }
  return done;
}

bool RecordFolders(Catalogue& catalogue, const std::vector<FoundFile>& folders,
                   const std::vector<RootRow>& roots, const SortedPaths& found,
                   const SortedPaths& recorded, const Known& known) {
  // Deepest first, so that a folder holding only kept folders is kept too.
  std::set<std::string> keptFolders;
  auto kept = [&](const std::string& folder) {
    if (!HoldsBelow(found, folder) || HoldsBelow(recorded, folder)) return true;
    auto next = keptFolders.lower_bound(folder + "/");
    return next != keptFolders.end() && next->starts_with(folder + "/");
  };
  std::vector<const FoundFile*> deepestFirst;
  for (const FoundFile& folder : folders) deepestFirst.push_back(&folder);
  std::sort(deepestFirst.begin(), deepestFirst.end(),
            [](const FoundFile* a, const FoundFile* b) { return a->relative > b->relative; });
  // Only what differs is put, so that an identical run writes nothing.
  std::map<std::string, const FolderRow*> recordedFolders;
  for (const FolderRow& row : known.folders) recordedFolders[row.path] = &row;
  for (const FoundFile* folder : deepestFirst) {
    if (!kept(folder->relative)) continue;
    keptFolders.insert(folder->relative);
    const FolderRow row{folder->relative, folder->mode, folder->mtimeNs};
    auto same = recordedFolders.find(row.path);
    if (same != recordedFolders.end() && *same->second == row) continue;
    if (!catalogue.PutFolder(row)) return false;
  }
  for (const RootRow& root : roots)
    if (kept(root.name) &&
        std::find(known.roots.begin(), known.roots.end(), root) == known.roots.end() &&
        !catalogue.PutRoot(root))
      return false;
  return true;
}

FolderSize SizeOfFolder(Catalogue& catalogue, const std::string& dir) {
  FolderSize size;
  std::optional<Catalogue::Totals> totals = catalogue.Sizes();
  if (!totals) return size;
  size.collection = totals->collection;
  size.folder = totals->tunes + totals->stored;
  std::vector<std::string> files;
  for (const std::string& name : totals->libraries)
    if (IsLibraryName(name)) files.push_back(name);
  files.push_back(std::string(kCatalogueName));
  for (const std::string& name : files)
    if (std::optional<FileStamp> file = StampOf((fs::path(dir) / name).string()))
      size.folder += file->size;
  return size;
}

}  // namespace zpk::collection
