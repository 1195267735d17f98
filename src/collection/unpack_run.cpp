// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/unpack_run.h"

#include <algorithm>
#include <system_error>

#include "collection/names.h"
#include "collection/store.h"
#include "packed/packed_tune.h"

namespace zpk::collection {
namespace fs = std::filesystem;

namespace {
// The failure of a path dir's catalogue records that does not stay below
// the output folder.
Event OutsideEvent(const std::string& dir, const std::string& relative) {
  return FailureEvent(Topic::RecordedPathOutside, CataloguePath(dir),
                      CauseOf(CraftedName{CraftedName::What::Path, relative}));
}
}  // namespace

UnpackRun::UnpackRun(const UnpackSettings& settings, EventSink& sink)
    : settings_(settings), sink_(sink), outputFolders_(sink_), libraries_(settings.passwordSum) {}

UnpackResult UnpackRun::Run() {
  if (settings_.outputDir) {
    std::error_code error;
    fs::create_directories(*settings_.outputDir, error);
    if (error) {
      sink_.Report(
          FailureEvent(Topic::FolderNotMade, *settings_.outputDir, CauseOfSystem(error.value())));
      result_.failures = sink_.failures();
      return result_;
    }
  }
  result_.ran = true;
  tunes_ = CollectFiles(settings_.paths, IsTune, sink_);
  patternUsed_.assign(settings_.only.size(), false);
  if (settings_.run) catalogues_.ReadRun(int64_t(std::min<uint64_t>(*settings_.run, INT64_MAX)));
  if (!settings_.only.empty())
    ChooseTunes();
  else
    ChooseFolders();
  LeaveOutOtherRuns();
  // Into one folder, tunes from several folders may share a name.
  if (settings_.outputDir) stems_ = UniqueStems(tunes_);
  UnpackTunes();
  // A folder PATH is read for its catalogue also when it holds no tunes:
  // its other files and folders come back all the same.
  std::error_code error;
  for (const std::string& path : settings_.paths)
    if (fs::is_directory(path, error)) catalogues_.Get(CatalogueFolderOf(path), sink_);
  ReportMissingTunes(catalogues_, tunes_, sink_, [this](const ModuleRow& row) {
    return settings_.only.empty() || (row.path && Chosen(*row.path));
  });
  for (const auto& [dir, folder] : catalogues_.folders()) {
    if (!folder || !folder->whole) continue;
    if (!settings_.only.empty()) {
      // The folders on the way to each chosen file are made as recorded.
      std::set<std::string>& ways = chosenFolders_[&*folder];
      auto addWay = [&ways](const std::string& path) {
        for (size_t end = path.find('/'); end != std::string::npos; end = path.find('/', end + 1))
          ways.insert(path.substr(0, end));
      };
      for (const auto& [tune, row] : folder->byTune)
        if (row.path && Chosen(*row.path)) addWay(*row.path);
      for (const OtherRow& other : folder->others)
        if (Chosen(other.path)) addWay(other.path);
      for (const FolderRow& recorded : folder->folders)
        if (Chosen(recorded.path)) addWay(recorded.path);
    }
    for (const OtherRow& other : folder->others)
      if (settings_.only.empty() || Chosen(other.path)) result_.otherPaths.push_back(other.path);
    const std::string base = settings_.outputDir.value_or(dir);
    if (!settings_.modulesOnly) RestoreOthers(dir, *folder, base);
    // Once every file is in place, as tar does.
    RestoreFolderAttributes(dir, *folder, base);
  }
  for (size_t i = 0; i < settings_.only.size(); ++i)
    if (!patternUsed_[i]) sink_.Report(FailureEvent(Topic::PatternMatchesNothing, settings_.only[i]));
  result_.failures = sink_.failures();
  return result_;
}

// A tune of a folder read whole that only other runs' trees hold is not
// rebuilt: it would come back as a stray module.
void UnpackRun::LeaveOutOtherRuns() {
  std::erase_if(tunes_, [&](const FoundFile& tune) {
    const std::string dir = tune.path.parent_path().string();
    if (!wholeFolders_.count(dir)) return false;
    const RecordedFolder* folder = catalogues_.Get(dir, sink_);
    return folder && folder->otherRuns.count(tune.path.filename().string()) > 0;
  });
}

void UnpackRun::ChooseFolders() {
  std::error_code error;
  std::set<fs::path> namedFiles;  // the PATHs that are no folders
  for (const std::string& path : settings_.paths) {
    if (fs::is_directory(path, error))
      wholeFolders_.insert(CatalogueFolderOf(path));
    else
      namedFiles.insert(fs::path(path).lexically_normal());
  }
  // Tunes named one by one cost the rows of their modules alone, whatever
  // the size of their folder; all of a folder's tunes named are its whole,
  // as is a folder any tune was found in below a folder PATH.
  std::map<std::string, uint64_t> named;
  for (const FoundFile& tune : tunes_) {
    const std::string dir = tune.path.parent_path().string();
    if (namedFiles.count(tune.path.lexically_normal()))
      ++named[dir];
    else
      wholeFolders_.insert(dir);
  }
  for (const auto& [dir, count] : named) {
    if (wholeFolders_.count(dir)) continue;
    const std::optional<uint64_t> recorded = catalogues_.RecordedModules(dir);
    if (!recorded || count >= *recorded) wholeFolders_.insert(dir);
  }
  // Their libraries are opened where their entries lie, with no walk.
  for (const FoundFile& tune : tunes_) {
    const std::string dir = tune.path.parent_path().string();
    if (wholeFolders_.count(dir)) continue;
    if (std::optional<CatalogueCache::EntryHeads> heads =
            catalogues_.HeadsOf(dir, false, tune.path.filename().string()))
      libraries_.KnowHeads(LibraryPathBeside(tune.path.string(), heads->library), heads->entries,
                           heads->heads);
  }
}

bool UnpackRun::Chosen(const std::string& path) {
  bool chosen = false;
  for (size_t i = 0; i < settings_.only.size(); ++i)
    if (PathMatches(settings_.only[i], path)) chosen = patternUsed_[i] = true;
  return chosen;
}

void UnpackRun::ChooseTunes() {
  std::vector<FoundFile> chosen;
  std::map<std::string, uint64_t> chosenIn;  // by folder of tunes
  for (FoundFile& tune : tunes_) {
    const std::string dir = tune.path.parent_path().string();
    wholeFolders_.insert(dir);
    // A folder whose rows cannot be trusted (told) gives nothing.
    const RecordedFolder* folder = catalogues_.Get(dir, sink_);
    if (!folder) continue;
    // Chosen when any path of the module it holds is (each path is tried,
    // so that every pattern that matches is used).
    bool chosenTune = false;
    for (const ModuleRow* row : RowsOfTune(folder, tune.path.filename().string()))
      chosenTune = (row->path && Chosen(*row->path)) || chosenTune;
    if (!chosenTune) continue;
    ++chosenIn[dir];
    chosen.push_back(std::move(tune));
  }
  tunes_ = std::move(chosen);
  // Of a folder not chosen whole, the library opens where the chosen
  // tunes' entries lie, with no walk.
  for (const FoundFile& tune : tunes_) {
    const std::string dir = tune.path.parent_path().string();
    const std::optional<uint64_t> recorded = catalogues_.RecordedModules(dir);
    if (!recorded || chosenIn[dir] >= *recorded) continue;
    if (std::optional<CatalogueCache::EntryHeads> heads =
            catalogues_.HeadsOf(dir, false, tune.path.filename().string()))
      libraries_.KnowHeads(LibraryPathBeside(tune.path.string(), heads->library), heads->entries,
                           heads->heads);
  }
}

bool UnpackRun::FolderWanted(const RecordedFolder& folder, const std::string& path) {
  if (settings_.only.empty() || Chosen(path)) return true;
  auto chosen = chosenFolders_.find(&folder);
  return chosen != chosenFolders_.end() && chosen->second.count(path);
}

fs::path UnpackRun::FolderFor(const FoundFile& tune) const {
  return settings_.outputDir ? fs::path(*settings_.outputDir) : tune.path.parent_path();
}

void UnpackRun::UnpackTunes() {
  uint64_t totalBytes = 0;
  for (const FoundFile& tune : tunes_) totalBytes += tune.size;
  sink_.StartProgress(tunes_.size(), totalBytes);
  unsigned threads = RebuildThreads(tunes_.size());
  if (settings_.threads > 0) threads = std::min(threads, settings_.threads);
  // Files are written by writer tasks; whatever this loop tells of a tune
  // itself waits for the outcomes of the files before it (Finish), so that
  // every event comes in the order of the tunes.  A few writers are enough:
  // a folder takes the names of new files one at a time.
  const unsigned writers = std::min(threads, 4u);
  // One thread for each rebuilding loop and each writer, when each is worth
  // one (with one rebuilding thread, tunes are rebuilt and written here).
  Executor executor(threads > 1 ? threads + writers : 0);
  // A tune that a trusted catalogue read whole records comes back only with
  // the hash recorded for it: its samples need no check of their own.
  std::vector<SampleCheck> checks;
  for (const FoundFile& tune : tunes_) {
    const std::string dir = tune.path.parent_path().string();
    const RecordedFolder* folder =
        wholeFolders_.count(dir) && catalogues_.Met(dir) ? catalogues_.Get(dir, sink_) : nullptr;
    checks.push_back(folder && folder->byTune.count(tune.path.filename().string())
                         ? SampleCheck::Later
                         : SampleCheck::Signatures);
  }
  TuneRebuilds rebuilds(executor, tunes_, libraries_, threads, std::move(checks));
  OutputWrites writes(executor, writers, IfTakenOf(settings_.force, settings_.skipExisting),
                      outputFolders_, sink_);
  for (size_t i = 0; i < tunes_.size(); ++i) {
    sink_.Advance(tunes_[i].size, tunes_[i].path.string());
    UnpackTune(i, rebuilds.Take(i), writes);
  }
  writes.Finish();
  result_.filesKept += writes.kept();
  result_.keptDiffering += writes.keptDiffering();
  sink_.EndProgress();
}

void UnpackRun::UnpackTune(size_t i, Rebuilt rebuilt, OutputWrites& writes) {
  const FoundFile& tune = tunes_[i];
  const std::string tunePath = tune.path.string();
  // What this tune tells waits for the files before it.
  auto fail = [&](Event event) {
    writes.Finish();
    sink_.Report(event);
  };
  if (!rebuilt.module) return fail(*rebuilt.failure);
  const fs::path tuneFolder = tune.path.parent_path();
  const fs::path folder = FolderFor(tune);
  // A recorded module comes back at its path, checked against its hash;
  // any other tune as before, named after itself.  A catalogue met for the
  // first time is read, which may fail.
  const std::string dir = tuneFolder.string();
  const bool whole = wholeFolders_.count(dir) > 0;
  if (!whole || !catalogues_.Met(dir)) writes.Finish();
  const RecordedFolder* catalogue =
      whole ? catalogues_.Get(dir, sink_)
            : catalogues_.GetModule(dir, false, tune.path.filename().string(), sink_);
  // A folder whose catalogue cannot be read or trusted (told) gives
  // nothing: its tunes would come back in a tree other than the one packed.
  if (!catalogue) return fail(FailureEvent(Topic::TuneNotUnpacked, tunePath));
  // A tune is the module of every path recorded for it (the same bytes at
  // each): it comes back at each one chosen, with that path's mode and time.
  const std::vector<const ModuleRow*> rows = RowsOfTune(catalogue, tune.path.filename().string());
  // Not as recorded: rebuilt again with every sample checked, which tells
  // why, as a rebuild that checks them at once would have.
  if (!VouchedFor(rebuilt, rows)) {
    rebuilt = RebuildTuneFile(tunePath, libraries_);
    if (!rebuilt.module) return fail(*rebuilt.failure);
  }
  for (const ModuleRow* row : rows)
    if (!MatchesRecord(rebuilt, *row))
      return fail(FailureEvent(Topic::ModuleNotAsRecorded, tunePath));
  std::vector<const ModuleRow*> recorded;
  for (const ModuleRow* row : rows)
    if (row->path && (settings_.only.empty() || Chosen(*row->path))) recorded.push_back(row);
  if (recorded.empty() && !rows.empty() && rows.front()->path) return;  // none chosen
  const uint64_t tuneSize = tune.size, moduleSize = rebuilt.module->size(),
                 librarySize = rebuilt.libraryBytes;
  // The tune's own bytes count once, however many paths it gives.
  bool first = true;
  auto write = [&](const fs::path& relative, FileAttributes attributes, Bytes module) {
    auto written = [this, tunePath, path = (folder / relative).string(), tuneSize, moduleSize,
                    librarySize, first] {
      ++result_.modulesRebuilt;
      result_.tuneBytes += first ? tuneSize : 0;
      result_.libraryBytes += first ? librarySize : 0;
      result_.moduleBytes += moduleSize;
      Event detail = DetailEvent(Topic::ModuleUnpacked, tunePath);
      detail.name = path;
      sink_.Report(detail);
    };
    first = false;
    writes.Write(folder, relative, std::move(module), std::move(written), attributes);
  };
  if (recorded.empty())
    return write((settings_.outputDir ? stems_[i] : tune.path.stem().string()) +
                     AsciiLower(ExtensionOf(rebuilt.type)),
                 FileAttributes{}, std::move(*rebuilt.module));
  for (size_t at = 0; at < recorded.size(); ++at) {
    const ModuleRow& row = *recorded[at];
    std::optional<fs::path> relative = SafeRelativePath(*row.path);
    if (!relative) {
      fail(OutsideEvent(tuneFolder.string(), *row.path));
      continue;
    }
    if (LandsOnPackedFile(*catalogue, *row.path) && InPlace(tuneFolder, folder)) {
      fail(FailureEvent(Topic::PackedFileKept, (folder / *relative).string()));
      continue;
    }
    // The last path takes the bytes, the others a copy.
    write(*relative, AttributesOf(row.mode, row.stamp.mtimeNs),
          at + 1 == recorded.size() ? std::move(*rebuilt.module) : *rebuilt.module);
  }
}

bool UnpackRun::InPlace(const fs::path& dir, const fs::path& folder) {
  auto [answer, added] = inPlace_.try_emplace(dir);
  if (added) answer->second = IsSameFolder(folder, dir);
  return answer->second;
}

std::optional<fs::path> UnpackRun::TargetOf(const std::string& dir, const RecordedFolder& folder,
                                            const std::string& base, bool inPlace,
                                            const std::string& relative) {
  std::optional<fs::path> path = SafeRelativePath(relative);
  if (!path) {
    sink_.Report(OutsideEvent(dir, relative));
  } else if (inPlace && LandsOnPackedFile(folder, relative)) {
    sink_.Report(FailureEvent(Topic::PackedFileKept, (fs::path(base) / *path).string()));
    path.reset();
  }
  return path;
}

void UnpackRun::RestoreOthers(const std::string& dir, const RecordedFolder& folder,
                              const std::string& base) {
  // Into the packed folder itself, no recorded path may land on its own files.
  const bool inPlace = IsSameFolder(base, dir);
  for (const FolderRow& recorded : folder.folders) {
    if (!FolderWanted(folder, recorded.path)) continue;
    std::optional<fs::path> path = TargetOf(dir, folder, base, inPlace, recorded.path);
    if (!path) continue;
    Result<OpenFolder, Event> made = outputFolders_.Make(base, *path);
    if (!made) sink_.Report(made.error());
  }
  const IfTaken ifTaken = IfTakenOf(settings_.force, settings_.skipExisting);
  for (const OtherRow& other : folder.others) {
    if (!settings_.only.empty() && !Chosen(other.path)) continue;
    std::optional<fs::path> path = TargetOf(dir, folder, base, inPlace, other.path);
    if (!path) continue;
    const std::string shown = (fs::path(base) / *path).string();
    const std::string name = path->filename().string();
    Result<OpenFolder, Event> made = outputFolders_.Make(base, path->parent_path());
    std::optional<Event> failure;
    if (!made) {
      failure = made.error();
    } else if (ifTaken != IfTaken::Replace && NameExists(made->get(), name)) {
      if (ifTaken == IfTaken::Fail) {
        failure = NameTakenEvent(shown);
      } else {
        const Event kept = KeptEvent(made->get(), name, shown, other.stamp.size, other.hash);
        ++result_.filesKept;
        result_.keptDiffering += kept.first;
        sink_.Report(kept);
        continue;
      }
    } else {
      failure = WriteStoredFile(dir, other, made->get(), name, shown, settings_.force);
    }
    if (failure) {
      sink_.Report(*failure);
      continue;
    }
    ++result_.othersRestored;
    Event detail = DetailEvent(Topic::OtherRestored, other.path);
    detail.name = shown;
    sink_.Report(detail);
  }
}

void UnpackRun::RestoreFolderAttributes(const std::string& dir, const RecordedFolder& folder,
                                        const std::string& base) {
  const bool inPlace = IsSameFolder(base, dir);
  // Deepest first: a folder's own time is set once nothing more is made in
  // it, and its mode once its folders are done (it may forbid writing).
  for (auto recorded = folder.folders.rbegin(); recorded != folder.folders.rend(); ++recorded) {
    if ((!recorded->mode && !recorded->mtimeNs) || !FolderWanted(folder, recorded->path)) continue;
    std::optional<fs::path> relative = SafeRelativePath(recorded->path);
    // Not made (told): outside, or one of the packed folder's own.
    if (!relative || (inPlace && LandsOnPackedFile(folder, recorded->path))) continue;
    // Reached as it was made, through no link; a folder that is not there
    // (or a link) failed to be made, which was told.
    Result<OpenFolder, FolderFailure> open = OpenFolderBelow(base, *relative, false);
    int error = 0;
    if (open) {
      const WriteResult set = SetFolderAttributes(open->get(), {recorded->mode, recorded->mtimeNs});
      if (set) continue;
      error = set.error().error;
    } else {
      error = open.error().error;
      if (error == ENOENT || error == ELOOP) continue;
    }
    sink_.Report(FailureEvent(Topic::FolderAttributesNotSet, (fs::path(base) / *relative).string(),
                              CauseOfSystem(error)));
  }
}

UnpackResult Unpack(const UnpackSettings& settings, EventSink& sink) {
  return UnpackRun(settings, sink).Run();
}

}  // namespace zpk::collection
