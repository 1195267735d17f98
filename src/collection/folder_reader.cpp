// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/folder_reader.h"

#ifndef _WIN32
#include "collection/prune_run.h"
#endif

#include <algorithm>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include "collection/catalogue_integrity.h"
#include "collection/events.h"
#include "collection/names.h"
#include "common/platform.h"
#include "library/mapped_library.h"

namespace zpk::collection {
namespace fs = std::filesystem;

Event CraftedNameEvent(const std::string& dir, CraftedName::What what, const std::string& name) {
  return FailureEvent(Topic::RecordedNameCrafted, CataloguePath(dir),
                      CauseOf(CraftedName{what, name}));
}

namespace {

Event FolderDamagedEvent(const std::string& dir) { return FailureEvent(Topic::FolderDamaged, dir); }

// Why rows read from dir's catalogue cannot be used: the ways they are not
// those sealed, and every name no pack gives (sealed or not: a seal is no
// signature).
std::vector<Event> ProblemsOf(const std::string& dir, const std::vector<RowProblem>& damage,
                              const std::vector<ModuleRow>& modules,
                              const std::vector<OtherRow>& others,
                              const std::vector<FolderRow>& folders) {
  std::vector<Event> problems;
  for (const RowProblem& problem : damage)
    problems.push_back(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(problem)));
  for (const ModuleRow& row : modules)
    if (std::optional<CraftedName> crafted = CraftedNameIn(row))
      problems.push_back(CraftedNameEvent(dir, crafted->what, crafted->name));
  for (const OtherRow& row : others)
    if (!IsSafeRelativePath(row.path))
      problems.push_back(CraftedNameEvent(dir, CraftedName::What::Path, row.path));
  for (const FolderRow& row : folders)
    if (!IsSafeRelativePath(row.path))
      problems.push_back(CraftedNameEvent(dir, CraftedName::What::Path, row.path));
  return problems;
}

}  // namespace

const RecordedFolder* CatalogueCache::Get(const std::string& dir, EventSink& sink,
                                          std::optional<Catalogue>* open, bool treeOnly) {
  auto [slot, added] = folders_.try_emplace(dir);
  if (!added) return slot->second ? &*slot->second : nullptr;
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, false, error);
  // Whether there is one at all is asked only of a catalogue that does not
  // open (none, or one a killed first pack left): one connection, not two.
  // A catalogue that is not there is damage when its record says it was.
  if (!catalogue && !Catalogue::Exists(dir)) {
    if (MissingCatalogueIsDamage(dir)) {
      sink.Report(FailureEvent(Topic::CatalogueMissing, CataloguePath(dir)));
      sink.Report(FolderDamagedEvent(dir));
      return nullptr;
    }
    return &slot->second.emplace();
  }
  std::optional<std::vector<RowProblem>> damage;
  std::optional<std::vector<ModuleRow>> modules;
  std::optional<std::vector<OtherRow>> others;
  std::optional<std::vector<FolderRow>> folders;
  std::optional<std::vector<RootRow>> roots;
  std::optional<std::vector<std::string>> tunes;
  if (!catalogue ||
      !(damage = treeOnly ? catalogue->CheckTreeRows() : catalogue->CheckRows()) ||
      (run_ && !catalogue->ReadRun(*run_)) || !(tunes = catalogue->RecordedTunes()) ||
      !(modules = catalogue->Modules()) ||
      !(others = catalogue->Others()) || !(folders = catalogue->Folders()) ||
      !(roots = catalogue->Roots())) {
    sink.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir),
                             CauseOf(catalogue ? catalogue->error() : error)));
    return nullptr;
  }
  // Rows not as sealed would give a wrong tree, and a name that no pack
  // gives would be opened or written by: none of the rows is used.
  const std::vector<Event> problems = ProblemsOf(dir, *damage, *modules, *others, *folders);
  if (!problems.empty()) {
    for (const Event& problem : problems) sink.Report(problem);
    sink.Report(FolderDamagedEvent(dir));
    return nullptr;
  }
  RecordedFolder& folder = slot->second.emplace();
  folder.present = true;
  for (ModuleRow& row : *modules) {
    if (std::find(folder.libraries.begin(), folder.libraries.end(), row.library) ==
        folder.libraries.end())
      folder.libraries.push_back(row.library);
    folder.byTune.emplace(row.tune, std::move(row));
  }
  for (std::string& tune : *tunes)
    if (!folder.byTune.count(tune)) folder.otherRuns.insert(std::move(tune));
#ifndef _WIN32
  // Nor are the files a stopped prune left (prune_run.h).  Windows builds
  // have no prune, nor the unpack into a folder that asks.
  folder.otherRuns.merge(PruneLeftoverTunes(dir));
#endif
  folder.others = std::move(*others);
  folder.folders = std::move(*folders);
  folder.roots = std::move(*roots);
  if (open) *open = std::move(catalogue);
  return &folder;
}

Catalogue* CatalogueCache::OpenForModules(const std::string& dir, EventSink* sink) {
  if (auto open = open_.find(dir); open != open_.end()) return &open->second;
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, false, error);
  if (catalogue) return &open_.emplace(dir, std::move(*catalogue)).first->second;
  if (sink) {
    // As Get tells it.
    if (Catalogue::Exists(dir)) {
      sink->Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(error)));
    } else if (MissingCatalogueIsDamage(dir)) {
      sink->Report(FailureEvent(Topic::CatalogueMissing, CataloguePath(dir)));
      sink->Report(FolderDamagedEvent(dir));
    } else {
      folders_[dir].emplace().whole = false;
    }
  }
  return nullptr;
}

std::optional<uint64_t> CatalogueCache::RecordedModules(const std::string& dir) {
  Catalogue* catalogue = OpenForModules(dir, nullptr);
  return catalogue ? catalogue->ModuleCount() : std::nullopt;
}

std::optional<CatalogueCache::EntryHeads> CatalogueCache::HeadsOf(const std::string& dir,
                                                                  bool byPath,
                                                                  const std::string& value) {
  Catalogue* catalogue = OpenForModules(dir, nullptr);
  if (!catalogue) return std::nullopt;
  std::optional<std::optional<ModuleRow>> row =
      byPath ? catalogue->ModuleByPath(value) : catalogue->ModuleByTune(value);
  if (!row || !*row) return std::nullopt;
  EntryHeads found{(*row)->library, (*row)->entries, {}};
  const std::vector<uint32_t> indices = AnchorsAround(found.entries);
  std::optional<std::vector<std::optional<uint64_t>>> offsets =
      catalogue->EntryOffsets(found.library, indices);
  if (!offsets || offsets->size() != indices.size()) return std::nullopt;
  for (size_t i = 0; i < indices.size(); ++i)
    if ((*offsets)[i]) found.heads.emplace(indices[i], *(*offsets)[i]);
  return found;
}

const RecordedFolder* CatalogueCache::GetModule(const std::string& dir, bool byPath,
                                                const std::string& value, EventSink& sink) {
  auto met = folders_.find(dir);
  if (met == folders_.end()) {
    Catalogue* opened = OpenForModules(dir, &sink);
    // A failure (told) is kept, as none is: nothing of dir is tried again.
    met = folders_.try_emplace(dir).first;
    if (!opened) return met->second ? &*met->second : nullptr;
    RecordedFolder& folder = met->second.emplace();
    folder.present = true;
    folder.whole = false;
  }
  // Failed (told), read whole, or with no catalogue: as it was.
  if (!met->second || met->second->whole || !met->second->present)
    return met->second ? &*met->second : nullptr;
  RecordedFolder& folder = *met->second;
  // A tune once read by its name has all its rows; a path, its one.
  if (!byPath && tunesRead_.count({dir, value})) return &folder;
  if (byPath)
    for (const auto& [tune, row] : folder.byTune)
      if (row.path == value) return &folder;
  Catalogue& catalogue = open_.at(dir);
  std::optional<std::vector<ModuleRow>> rows;
  if (byPath) {
    if (std::optional<std::optional<ModuleRow>> row = catalogue.ModuleByPath(value))
      rows = *row ? std::vector<ModuleRow>{std::move(**row)} : std::vector<ModuleRow>{};
  } else {
    rows = catalogue.ModulesByTune(value);
  }
  std::optional<std::vector<RowProblem>> damage;
  if (!rows ||
      !(damage = byPath ? catalogue.CheckModuleByPath(value) : catalogue.CheckModuleByTune(value))) {
    sink.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(catalogue.error())));
    return nullptr;
  }
  // As for Get, but of this row alone: the module fails, not the others.
  const std::vector<Event> problems = ProblemsOf(dir, *damage, *rows, {}, {});
  if (!problems.empty()) {
    for (const Event& problem : problems) sink.Report(problem);
    sink.Report(FolderDamagedEvent(dir));
    return nullptr;
  }
  if (!byPath) tunesRead_.insert({dir, value});
  for (ModuleRow& found : *rows) {
    if (std::find(folder.libraries.begin(), folder.libraries.end(), found.library) ==
        folder.libraries.end())
      folder.libraries.push_back(found.library);
    // A row read before by its path is there already.
    auto [first, last] = folder.byTune.equal_range(found.tune);
    if (std::none_of(first, last, [&](const auto& known) { return known.second.path == found.path; }))
      folder.byTune.emplace(found.tune, std::move(found));
  }
  return &folder;
}

bool CatalogueCache::RecordsModuleAt(const std::string& dir, const std::string& path) {
  Catalogue* catalogue = OpenForModules(dir, nullptr);
  if (!catalogue) return false;
  std::optional<std::optional<ModuleRow>> row = catalogue->ModuleByPath(path);
  return row && *row;
}

std::optional<std::optional<OtherRow>> CatalogueCache::GetOther(const std::string& dir,
                                                               const std::string& path,
                                                               EventSink& sink) {
  if (auto met = folders_.find(dir); met != folders_.end()) {
    if (!met->second) return std::nullopt;  // failed, told
    if (!met->second->present) return std::optional<OtherRow>();
    if (met->second->whole) {
      for (const OtherRow& row : met->second->others)
        if (row.path == path) return row;
      return std::optional<OtherRow>();
    }
  }
  Catalogue* catalogue = OpenForModules(dir, &sink);
  if (!catalogue) {
    auto met = folders_.find(dir);
    if (met != folders_.end() && met->second) return std::optional<OtherRow>();  // none there
    return std::nullopt;
  }
  std::optional<std::optional<OtherRow>> row = catalogue->OtherByPath(path);
  std::optional<std::vector<RowProblem>> damage;
  if (!row || !(damage = catalogue->CheckOtherByPath(path))) {
    sink.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(catalogue->error())));
    return std::nullopt;
  }
  std::vector<OtherRow> rows;
  if (*row) rows.push_back(**row);
  const std::vector<Event> problems = ProblemsOf(dir, *damage, {}, rows, {});
  if (!problems.empty()) {
    for (const Event& problem : problems) sink.Report(problem);
    sink.Report(FolderDamagedEvent(dir));
    return std::nullopt;
  }
  return row;
}

void ReportMissingTunes(const CatalogueCache& catalogues, const std::vector<FoundFile>& found,
                        EventSink& sink, const std::function<bool(const ModuleRow&)>& wanted) {
  std::set<std::string> present;
  for (const FoundFile& tune : found) present.insert(tune.path.string());
  for (const auto& [dir, folder] : catalogues.folders()) {
    if (!folder || !folder->whole) continue;
    for (const auto& [tune, row] : folder->byTune) {
      if (wanted && !wanted(row)) continue;
      const std::string path = JoinPath(dir, tune);
      std::error_code error;
      if (present.count(path) || fs::exists(PathOfText(path), error)) continue;
      Event event = FailureEvent(Topic::RecordedTuneMissing, path);
      event.first = row.path.has_value();
      event.name = row.path.value_or("");
      sink.Report(event);
    }
  }
}

bool IsSameFolder(const fs::path& folder, const fs::path& dir) {
#ifdef _WIN32
  std::error_code error;
  return fs::equivalent(folder.empty() ? "." : folder, dir.empty() ? "." : dir, error);
#else
  struct stat a, b;
  return ::stat(folder.empty() ? "." : folder.c_str(), &a) == 0 &&
         ::stat(dir.empty() ? "." : dir.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
#endif
}

bool LandsOnPackedFile(const RecordedFolder& folder, const std::string& relative) {
  return IsPackedFolderName(relative.substr(0, relative.find('/')), folder.libraries);
}

std::vector<const ModuleRow*> RowsOfTune(const RecordedFolder* folder, const std::string& tune) {
  std::vector<const ModuleRow*> rows;
  if (!folder) return rows;
  auto [first, last] = folder->byTune.equal_range(tune);
  for (auto row = first; row != last; ++row) rows.push_back(&row->second);
  std::sort(rows.begin(), rows.end(), [](const ModuleRow* a, const ModuleRow* b) {
    if (a->path.has_value() != b->path.has_value()) return a->path.has_value();
    return a->path < b->path;
  });
  return rows;
}

std::string PathsOf(const std::vector<const ModuleRow*>& rows) {
  std::string paths;
  for (const ModuleRow* row : rows)
    if (row->path) paths += (paths.empty() ? "" : ", ") + *row->path;
  return paths;
}

bool MatchesRecord(const Rebuilt& rebuilt, const ModuleRow& row) {
  return rebuilt.module && rebuilt.module->size() == row.stamp.size &&
         rebuilt.moduleHash == row.hash;
}

bool VouchedFor(const Rebuilt& rebuilt, const std::vector<const ModuleRow*>& rows) {
  return !rebuilt.samplesUnchecked ||
         (!rows.empty() && std::all_of(rows.begin(), rows.end(), [&](const ModuleRow* row) {
           return MatchesRecord(rebuilt, *row);
         }));
}

}  // namespace zpk::collection
