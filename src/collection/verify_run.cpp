// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/verify_run.h"

#include "collection/prune_run.h"

#include <algorithm>
#include <filesystem>
#include <latch>
#include <new>
#include <system_error>

#include "collection/names.h"
#include "collection/pack_known.h"
#include "collection/source_tree.h"
#include "collection/store.h"
#include "common/executor.h"
#include "common/ordered_stage.h"
#include "convert/codec.h"
#include "library/mapped_library.h"

namespace zpk::collection {
namespace fs = std::filesystem;

namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

// A tune rebuilt on a worker, and compared there with the module its row
// names when there is one.
struct VerifyRun::Checked {
  Rebuilt rebuilt;
  std::optional<Compared> original;
};

VerifyRun::VerifyRun(const VerifySettings& settings, EventSink& sink)
    : settings_(settings), sink_(sink), libraries_(settings.passwordSum, true) {}

std::vector<const ModuleRow*> VerifyRun::RowsOf(const FoundFile& tune) const {
  return RowsOfTune(catalogue_, tune.path.filename().string());
}

VerifyResult VerifyRun::Run() {
  const std::string& dir = settings_.dir;
  std::error_code error;
  if (!fs::is_directory(dir, error)) {
    sink_.Report(FailureEvent(Topic::VerifyFolderUnreadable, dir,
                              CauseOfSystem(error ? error.value() : ENOTDIR)));
    result_.failures = sink_.failures();
    return result_;
  }
  result_.ran = true;
  tunes_ = CollectFiles({dir}, IsTune, sink_);
  // What a stopped prune left is no tune of its folder's (prune_run.h).
  std::map<fs::path, std::set<std::string>> leftovers;
  std::erase_if(tunes_, [&](const FoundFile& tune) {
    const fs::path folder = tune.path.parent_path();
    auto [found, added] = leftovers.try_emplace(folder);
    if (added) found->second = PruneLeftoverTunes(folder.string());
    return found->second.count(tune.path.filename().string()) > 0;
  });
  uint64_t totalBytes = 0;
  for (const FoundFile& tune : tunes_) totalBytes += tune.size;
  std::optional<Originals>& originals = source_.modules;

  // Workers rebuild each tune at once, and compare it with the module its
  // catalogue row names once this thread has found the originals and read
  // the catalogue (known), which it does meanwhile.
  std::latch known(1);
  // The samples of a tune its catalogue records are vouched for by the
  // module's recorded hash; others' (and those of a module not as
  // recorded, rebuilt again) are checked against their entries.
  const SampleCheck check =
      Catalogue::Exists(CatalogueFolderOf(dir)) ? SampleCheck::Later : SampleCheck::Signatures;
  const unsigned threads = RebuildThreads(tunes_.size());
  Executor executor(threads > 1 ? threads : 0);
  OrderedStage<Checked> checks(
      executor, tunes_.size(), threads,
      [&](size_t i) {
        Checked checked{RebuildTuneFile(tunes_[i].path.string(), libraries_, check), {}};
        known.wait();
        const std::vector<const ModuleRow*> rows = RowsOf(tunes_[i]);
        const ModuleRow* row = rows.empty() ? nullptr : rows.front();
        if (!VouchedFor(checked.rebuilt, rows))
          checked.rebuilt = RebuildTuneFile(tunes_[i].path.string(), libraries_);
        try {
          if (originals && row && row->path && checked.rebuilt.module)
            checked.original = originals->CompareRecorded(*row->path, *checked.rebuilt.module);
        } catch (const std::bad_alloc&) {
          checked.original.reset();  // compared again when taken
        }
        return checked;
      },
      [&](size_t i) { return tunes_[i].size; },
      [](const Checked& checked) { return RebuiltWeight(checked.rebuilt); }, kRebuiltPerThread);
  // The workers go on once known, at the latest when this thread leaves.
  struct Release {
    std::latch& latch;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) latch.count_down();
    }
    ~Release() { (*this)(); }
  } release{known};
  // A few start now, more only when the taking thread finds nothing ready.
  checks.StartWorkers(4);
  std::optional<SourceFiles> sourceFiles;
  if (settings_.against) sourceFiles = FindSource(*settings_.against, dir, sink_);
  // With a catalogue: the hashes of every entry and stored file, and of
  // every rebuilt module.
  std::optional<Catalogue> open;
  catalogue_ = catalogues_.Get(CatalogueFolderOf(dir), sink_, &open);
  if (sourceFiles)
    source_ = CollectSource(std::move(*sourceFiles), catalogue_, *settings_.against, sink_);
  release();
  // A folder of tunes, or of a catalogue (of other files alone) is one to
  // check; one that cannot be read was told already.
  const bool recorded = catalogue_ && catalogue_->present;
  if (tunes_.empty() && catalogue_ && !recorded)
    sink_.Report(FailureEvent(Topic::NoPackedTunes, dir));
  sink_.StartProgress(tunes_.size(), totalBytes);
  for (size_t i = 0; i < tunes_.size(); ++i) {
    sink_.Advance(tunes_[i].size, tunes_[i].path.string());
    CheckTune(i, checks.Take(i));
  }
  sink_.EndProgress();
  // After the tunes, so that only the entries no module confirmed are read
  // again.
  if (open) CheckRecordedBytes(*open);
  ReportMissingTunes(catalogues_, tunes_, sink_);
  for (const std::string& stem : failedStems_)
    if (originals) originals->TakeNamed(stem);  // told already, not also as without a tune
  for (const auto& [tunePath, stem] : unmatched_) {
    std::optional<std::string> original;
    if (originals) original = originals->TakeNamed(stem);
    Event event = original ? FailureEvent(Topic::DiffersFromOriginal, tunePath)
                           : DetailEvent(Topic::TuneDecodes, tunePath);
    event.name = original.value_or("");
    sink_.Report(event);
  }
  // With a catalogue, the rest of the tree is compared too.
  if (originals && recorded) CompareOthers();
  if (originals)
    for (const std::string& path : originals->Unmatched()) {
      Event event = FailureEvent(Topic::OriginalWithoutTune, path);
      event.name = dir;
      sink_.Report(event);
    }
  result_.failures = sink_.failures();
  return result_;
}

void VerifyRun::CheckTune(size_t i, Checked checked) {
  const FoundFile& tune = tunes_[i];
  const std::string tunePath = tune.path.string();
  const std::string stem = tune.path.stem().string();
  std::optional<Originals>& originals = source_.modules;
  Rebuilt& rebuilt = checked.rebuilt;
  if (rebuilt.libraryDamage && damagedLibraries_.insert(rebuilt.libraryPath).second)
    sink_.Report(FailureEvent(Topic::LibraryDamageFound, rebuilt.libraryPath,
                              CauseOf(*rebuilt.libraryDamage)));
  // A tune is checked once for every path recorded for it (the same bytes
  // at each), and the module at each path compared.
  const std::vector<const ModuleRow*> rows = RowsOf(tune);
  const ModuleRow* row = rows.empty() ? nullptr : rows.front();
  // A tune that failed is told once, with the paths of its module: that
  // module is not also without one.
  auto failed = [&](Event event) {
    if (originals && row && row->path) {
      for (const ModuleRow* each : rows)
        if (each->path) originals->TakeAt(*each->path);
    } else {
      failedStems_.push_back(stem);
    }
    sink_.Report(event);
  };
  auto naming = [&](Topic topic) {
    Event event = FailureEvent(topic, tunePath);
    event.name = PathsOf(rows);
    for (const ModuleRow* each : rows) event.count += each->path.has_value();
    return event;
  };
  if (!rebuilt.module) return failed(*rebuilt.failure);
  for (const ModuleRow* each : rows)
    if (!MatchesRecord(rebuilt, *each)) return failed(naming(Topic::ModuleNotAsRecorded));
  if (row) ConfirmEntries(rebuilt);
  if (std::any_of(rows.begin(), rows.end(), [&](const ModuleRow* each) {
        return each->tuneHash && rebuilt.tuneHash != *each->tuneHash;
      }))
    sink_.Report(naming(Topic::TuneBytesDiffer));
  ++result_.tunesDecoded;
  result_.rebuiltBytes += rebuilt.module->size();
  if (originals && row && row->path) {
    for (const ModuleRow* each : rows) {
      if (!each->path) continue;
      // Compared on the worker for the first path alone.
      std::optional<Compared> compared;
      if (each == row) compared = std::move(checked.original);
      if (auto original =
              originals->TakeRecorded(*each->path, *rebuilt.module, std::move(compared))) {
        Event event = original->second ? DetailEvent(Topic::SameAsOriginal, tunePath)
                                       : FailureEvent(Topic::DiffersFromOriginal, tunePath);
        event.name = original->first;
        sink_.Report(event);
        if (original->second) {
          ++result_.sameAsOriginals;
          ReportAttributes(each->stamp.mtimeNs, each->mode, *originals->At(*each->path));
        }
        continue;
      }
      // A recorded path is where the module must be: it is not looked for
      // elsewhere by its name.
      Event event = FailureEvent(Topic::RecordedOriginalMissing, tunePath);
      event.name = *each->path;
      event.other = *settings_.against;
      sink_.Report(event);
    }
    return;
  }
  std::optional<std::string> same;
  if (originals) same = originals->TakeSame(stem, *rebuilt.module);
  if (!same) {
    unmatched_.emplace_back(tunePath, stem);
    return;
  }
  ++result_.sameAsOriginals;
  Event event = DetailEvent(Topic::SameAsOriginal, tunePath);
  event.name = *same;
  sink_.Report(event);
}

void VerifyRun::ConfirmEntries(const Rebuilt& rebuilt) {
  // The libraries require their compressed entries' stream ends, which
  // expanding them does not read: the module vouches for all their bytes.
  Result<const MappedLibrary*, LibraryError> library = libraries_.Get(rebuilt.libraryPath);
  if (!library) return;
  std::vector<bool>& confirmed = confirmedEntries_[*library];
  confirmed.resize((*library)->entryCount());
  for (uint32_t index : rebuilt.entries)
    if (index < confirmed.size()) confirmed[index] = true;
}

void VerifyRun::ReportAttributes(const std::optional<int64_t>& recordedTime,
                                 const std::optional<uint32_t>& recordedMode,
                                 const FoundFile& source) {
  auto differs = [&](uint64_t attribute) {
    Event event = FailureEvent(Topic::AttributeDiffers, source.path.string());
    event.first = attribute;
    event.name = settings_.dir;
    sink_.Report(event);
  };
  if (recordedTime && *recordedTime != source.mtimeNs) differs(0);
  // The bits unpack gives back; an older catalogue records none.
  if (recordedMode && (*recordedMode & 0777u) != (source.mode & 0777u)) differs(1);
}

Event VerifyRun::Difference(Topic topic, const std::string& path) const {
  Event told = FailureEvent(topic, path);
  told.name = settings_.dir;
  told.other = *settings_.against;
  return told;
}

void VerifyRun::CompareOthers() {
  auto event = [this](Topic topic, const std::string& path) { return Difference(topic, path); };
  for (const OtherRow& other : catalogue_->others) {
    // A module pack refused is kept as it is: the module under against there.
    const FoundFile* file = source_.modules->At(other.path);
    if (file) source_.modules->TakeAt(other.path);
    auto found = source_.others.find(other.path);
    if (!file && found != source_.others.end()) file = &found->second;
    if (!file) {
      sink_.Report(event(Topic::RecordedNotInSource, other.path));
      continue;
    }
    const std::string path = file->path.string();
    // A piece at a time: memory does not grow with the file.
    Result<FileHash, FileError> bytes = HashFile(path);
    if (!bytes)
      sink_.Report(FailureEvent(Topic::OriginalUnreadable, path, CauseOf(bytes.error())));
    else if (bytes->size != other.stamp.size || bytes->hash != other.hash)
      sink_.Report(event(Topic::OtherDiffers, path));
    else
      ReportAttributes(other.stamp.mtimeNs, other.mode, *file);
    if (found != source_.others.end()) source_.others.erase(found);
  }
  for (const auto& [relative, file] : source_.others) {
    Event told = event(Topic::NotRecordedInFolder, file.path.string());
    told.other = relative;
    sink_.Report(told);
  }
  CompareFolders();
}

void VerifyRun::CompareFolders() {
  // A catalogue of an older zpk records its empty folders alone, without
  // their modes and times: then only those are compared.
  const bool everyFolder =
      std::any_of(catalogue_->folders.begin(), catalogue_->folders.end(),
                  [](const FolderRow& folder) { return folder.mtimeNs.has_value(); });
  std::set<std::string> recorded;
  for (const FolderRow& folder : catalogue_->folders) {
    recorded.insert(folder.path);
    auto found = source_.folders.find(folder.path);
    if (found == source_.folders.end()) {
      sink_.Report(Difference(Topic::RecordedNotInSource, folder.path));
    } else {
      ReportAttributes(folder.mtimeNs, folder.mode, found->second);
    }
  }
  for (const auto& [relative, folder] : source_.folders) {
    if (recorded.count(relative)) continue;
    const bool empty = source_.emptyFolders.count(relative) > 0;
    if (!empty && !everyFolder) continue;
    sink_.Report(Difference(empty ? Topic::EmptyFolderNotRecorded : Topic::FolderNotRecorded,
                            folder.path.string()));
  }
}

void VerifyRun::CheckRecordedBytes(Catalogue& catalogue) {
  const std::string& dir = settings_.dir;
  std::optional<std::vector<std::string>> libraries = catalogue.Libraries();
  std::optional<std::vector<OtherRow>> others = catalogue.Others();
  if (!libraries || !others) {
    sink_.Report(
        FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(catalogue.error())));
    return;
  }
  for (const std::string& name : *libraries) {
    if (!IsLibraryName(name)) {
      sink_.Report(FailureEvent(Topic::RecordedLibraryNotRead, CataloguePath(dir),
                                CauseOf(CraftedName{CraftedName::What::Library, name})));
      continue;
    }
    const std::string path = (fs::path(dir) / name).string();
    Result<const MappedLibrary*, LibraryError> opened = libraries_.Get(path);
    std::optional<std::vector<EntryRow>> entries = catalogue.Entries(name);
    if (!opened) {
      sink_.Report(FailureEvent(Topic::LibraryUnreadable, path, CauseOf(opened.error())));
      continue;
    }
    if (!entries) {
      sink_.Report(FailureEvent(Topic::CatalogueFailed, path, CauseOf(catalogue.error())));
      continue;
    }
    const MappedLibrary* library = *opened;
    const std::vector<bool>& confirmed = confirmedEntries_[library];
    // A pack counts its new entries in the library's header before it
    // records them, so the library read after the rows counts every entry
    // they name unless it is damaged.  The one the tunes were rebuilt from
    // may have been read before a pack grew it: then it is read again.
    std::optional<MappedLibrary> reread;
    if (std::any_of(entries->begin(), entries->end(),
                    [&](const EntryRow& entry) { return entry.index >= library->entryCount(); })) {
      Result<MappedLibrary, LibraryError> again = MappedLibrary::Open(path, settings_.passwordSum);
      if (!again) {
        sink_.Report(FailureEvent(Topic::LibraryUnreadable, path, CauseOf(again.error())));
        continue;
      }
      reread = std::move(*again);
      reread->RequireStreamEnds();
      library = &*reread;
    }
    std::vector<uint32_t> bad;
    for (const EntryRow& entry : *entries) {
      try {
        // A module vouches for an entry's bytes, but not for the signature
        // stored beside them, which its rebuild need not read.
        if (entry.index < confirmed.size() && confirmed[entry.index] &&
            (!entry.signature || *entry.signature == library->SignatureOf(entry.index)))
          continue;
        if (entry.index >= library->entryCount() ||
            (entry.signature && *entry.signature != library->SignatureOf(entry.index)) ||
            HashOfEntry(*library, entry.index) != entry.hash)
          bad.push_back(entry.index);
      } catch (const std::bad_alloc&) {
        Event unchecked = FailureEvent(Topic::EntryUnchecked, path);
        unchecked.first = entry.index;
        sink_.Report(unchecked);
      }
    }
    // Without a password the entries of an unscrambled library read as
    // packed: a header that says scrambled is damaged.
    if (bad.empty() && library->header().scrambled && library->descrambleAmount() == 0)
      sink_.Report(FailureEvent(Topic::LibraryHeaderDamaged, path));
    // An entry that reads the same by any amount (an empty sample) is not
    // bad by a wrong password, so the entries themselves are asked too.
    if (!bad.empty() && library->header().scrambled &&
        (bad.size() == entries->size() || CheckScrambleAmount(*library) == AmountCheck::Refuted)) {
      sink_.Report(FailureEvent(Topic::LibraryPasswordWrong, path));
      continue;
    }
    for (uint32_t index : bad) {
      std::optional<std::vector<std::string>> users = catalogue.TunesUsing(name, index);
      Event damaged = FailureEvent(Topic::EntryDamaged, path);
      damaged.first = index;
      if (users) {
        damaged.count = users->size();
        damaged.name = Joined(*users);
      }
      sink_.Report(damaged);
    }
  }
  for (const OtherRow& other : *others)
    if (std::optional<StoreFailure> failure = ReadOther(dir, other, [](ByteView) { return true; }))
      sink_.Report(FailureEvent(Topic::StoredFileUnreadable, other.path, CauseOf(*failure)));
}

VerifyResult Verify(const VerifySettings& settings, EventSink& sink) {
  return VerifyRun(settings, sink).Run();
}

}  // namespace zpk::collection
