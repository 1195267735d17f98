// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/pack_plan.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collection/events.h"
#include "collection/names.h"
#include "collection/pack_known.h"
#include "common/input_file.h"

namespace zpk::collection {
namespace fs = std::filesystem;

namespace {
// Whether path is folder or lies below it (both canonical).
bool Within(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}
}  // namespace

std::optional<Event> OutputFolderRefusal(const PackSettings& settings) {
  std::error_code error;
  const fs::path output = fs::weakly_canonical(settings.outputDir, error);
  if (error || settings.paths.empty()) return std::nullopt;  // the run tells what is wrong
  bool everyPathInside = true;
  for (const std::string& path : settings.paths) {
    const fs::path canonical = fs::weakly_canonical(path, error);
    if (error) return std::nullopt;
    const bool inside = Within(canonical, output);
    everyPathInside = everyPathInside && inside;
    const bool inFolder = !inside && Within(output, canonical) && fs::is_directory(canonical, error);
    if (settings.outputDefaulted && (canonical == output || inFolder)) {
      Event refused = FailureEvent(Topic::DefaultOutputInPath, settings.outputDir);
      refused.name = path;
      refused.first = inFolder;
      return refused;
    }
  }
  if (!everyPathInside) return std::nullopt;
  Event refused = FailureEvent(Topic::PathsInsideOutputFolder, settings.outputDir);
  refused.name = settings.paths.front();
  return refused;
}

void RefuseSameRelative(std::vector<FoundFile>& files, EventSink& sink) {
  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  std::erase_if(files, [&](const FoundFile& file) {
    if (seen.insert(file.relative).second) return false;
    Event refused = FailureEvent(Topic::SameRelativePath, file.path.string());
    refused.name = file.relative;
    sink.Report(refused);
    return true;
  });
}

bool PackedFolderMeetsPaths(const std::vector<std::string>& paths, const std::string& dir) {
  std::error_code error;
  const fs::path packed = fs::weakly_canonical(dir, error);
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
    std::error_code pathError;
    const fs::path canonical = fs::weakly_canonical(path, pathError);
    return Within(packed, canonical) || Within(canonical, packed);
  });
}

LeftOut LeaveOutPackedFolder(const std::vector<std::string>& paths, const std::string& dir,
                             std::vector<FoundFile>& files, std::vector<FoundFile>& folders) {
  std::error_code error;
  const fs::path packed = fs::weakly_canonical(dir, error);
  LeftOut left;
  for (const std::string& path : paths) {
    std::error_code pathError;
    if (Within(fs::weakly_canonical(path, pathError), packed)) left.inside.push_back(path);
  }
  // Each file's own canonical path only when the packed folder is under a
  // PATH, or a PATH inside it.
  if (!PackedFolderMeetsPaths(paths, dir)) return left;
  std::erase_if(files, [&](const FoundFile& file) {
    const bool out = Within(fs::weakly_canonical(file.path, error), packed) && !error;
    left.files += out;
    return out;
  });
  std::erase_if(folders, [&](const FoundFile& folder) {
    return Within(fs::weakly_canonical(folder.path, error), packed) && !error;
  });
  return left;
}

void KeepEmptyFolders(std::vector<FoundFile>& folders, const std::vector<FoundFile>& modules,
                      const std::vector<FoundFile>& others) {
  std::set<std::string> paths;
  for (const std::vector<FoundFile>* files : {&std::as_const(folders), &modules, &others})
    for (const FoundFile& file : *files) paths.insert(file.relative);
  std::erase_if(folders, [&](const FoundFile& folder) {
    const std::string below = folder.relative + "/";
    auto next = paths.lower_bound(below);
    return next != paths.end() && next->starts_with(below);
  });
}

namespace {
// Tells the PATHs inside the output folder dir (a failure when no PATH is
// left), or else how many files found lie inside it.
void TellLeftOut(const LeftOut& left, size_t pathCount, const std::string& dir, EventSink& sink) {
  for (const std::string& path : left.inside) {
    Event event = FailureEvent(Topic::InsideOutputFolder, path);
    if (left.inside.size() != pathCount) event.severity = Severity::Note;
    event.name = dir;
    sink.Report(event);
  }
  if (left.inside.empty() && left.files > 0) {
    Event event = NoteEvent(Topic::FilesInsideOutputFolder, dir);
    event.name = dir;
    event.count = left.files;
    sink.Report(event);
  }
}
}  // namespace

Inputs CollectInputs(const std::vector<std::string>& paths, const std::string& dir,
                     const std::vector<RootRow>& recordedRoots, EventSink& sink) {
  return CollectInputs(paths, WalkPaths(paths, IsAnyFile, true), dir, recordedRoots, sink);
}

Inputs CollectInputs(const std::vector<std::string>& paths, std::vector<WalkedPath> walked,
                     const std::string& dir, const std::vector<RootRow>& recordedRoots,
                     EventSink& sink) {
  Inputs inputs;
  std::vector<FoundFile> files =
      CollectFiles(paths, std::move(walked), sink, &inputs.folders, recordedRoots);
  const std::vector<std::optional<std::string>> roots = RootsOf(paths, recordedRoots);
  // One PATH gives each file its own relative path.
  if (paths.size() > 1) RefuseSameRelative(files, sink);
  const LeftOut left = LeaveOutPackedFolder(paths, dir, files, inputs.folders);
  // A PATH inside the output folder gives nothing, so no root either.
  for (size_t i = 0; i < roots.size(); ++i)
    if (roots[i] &&
        std::find(left.inside.begin(), left.inside.end(), paths[i]) == left.inside.end())
      inputs.roots.push_back({ResolvedPathOf(paths[i]), *roots[i]});
  for (FoundFile& file : files)
    (IsModule(GetFileType(file.path.native())) ? inputs.modules : inputs.others)
        .push_back(std::move(file));
  // Nothing at all to pack is a failure; some PATHs left out are said.
  TellLeftOut(left, paths.size(), dir, sink);
  return inputs;
}

SortedPaths SortedPathsOf(std::vector<std::string_view> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

bool HoldsBelow(const SortedPaths& paths, std::string_view folder) {
  const std::string below = std::string(folder) + "/";
  auto next = std::lower_bound(paths.begin(), paths.end(), std::string_view(below));
  return next != paths.end() && next->starts_with(below);
}

void KeepRefusedAsOthers(const std::vector<OtherRow>& others, Inputs& inputs) {
  std::unordered_map<std::string_view, FileStamp> kept;
  for (const OtherRow& row : others) kept.insert_or_assign(row.path, row.stamp);
  std::erase_if(inputs.modules, [&](const FoundFile& module) {
    auto found = kept.find(module.relative);
    if (found == kept.end() || found->second != FileStamp{module.size, module.mtimeNs})
      return false;
    inputs.others.push_back(module);
    return true;
  });
}

namespace {

// The recorded rows of module paths.  A catalogue gives them in path order
// and a walk finds the modules mostly in the same order (they differ where a
// name has a byte below '/'): a module is looked for first in the row after
// the last one found, and the rows are hashed only when that misses.
class RowsByPath {
 public:
  explicit RowsByPath(const std::vector<ModuleRow>& rows) {
    for (const ModuleRow& row : rows) {
      if (!row.path) continue;
      // Only distinct paths in order make the next row the one to look at.
      if (!withPath_.empty() && !(*withPath_.back()->path < *row.path)) ordered_ = false;
      withPath_.push_back(&row);
    }
  }

  // The row of path (of the last such row, when several have it).
  const ModuleRow* Find(const std::string& path) {
    if (ordered_ && next_ < withPath_.size() && *withPath_[next_]->path == path)
      return withPath_[next_++];
    if (index_.empty()) {
      index_.reserve(withPath_.size());
      for (size_t i = 0; i < withPath_.size(); ++i)
        index_.insert_or_assign(*withPath_[i]->path, i);
    }
    auto found = index_.find(path);
    if (found == index_.end()) return nullptr;
    next_ = found->second + 1;
    return withPath_[found->second];
  }

 private:
  std::vector<const ModuleRow*> withPath_;
  bool ordered_ = true;
  size_t next_ = 0;
  std::unordered_map<std::string_view, size_t> index_;  // made at the first miss
};

// The recorded rows PlanModules looks modules up in.
struct RecordedTunes {
  RecordedTunes(const std::vector<ModuleRow>& rows, const std::vector<std::string>& pastTunes)
      : rows(rows), pastTunes(pastTunes), byPath(rows) {}
  // The tune names taken, lower case: made when a new module is first named.
  std::unordered_set<std::string>& Taken() {
    if (!taken) {
      taken.emplace(rows.size() + pastTunes.size());
      for (const ModuleRow& row : rows) taken->insert(AsciiLower(row.tune));
      for (const std::string& tune : pastTunes) taken->insert(AsciiLower(tune));
    }
    return *taken;
  }

  const std::vector<ModuleRow>& rows;
  const std::vector<std::string>& pastTunes;
  RowsByPath byPath;
  std::multimap<Hash128, const ModuleRow*> pathless;  // claimable by their hash
  std::multimap<uint64_t, const ModuleRow*> gone;      // movable, by their size
  std::vector<std::string_view> present;              // the tunes in the folder, sorted
  bool Present(std::string_view tune) const {
    return std::binary_search(present.begin(), present.end(), tune);
  }

 private:
  std::optional<std::unordered_set<std::string>> taken;
};

// A module's hash as read, with what fstat said of the open file, or why
// it could not be read.
struct HashRead {
  std::optional<Hash128> hash;
  FileState state;
  FileError error;
};

HashRead ReadHash(const FoundFile& module) {
  HashRead read;
  Result<Bytes, FileError> bytes = ReadWholeFile(module.path.string(), kMaxWholeFileSize, read.state);
  if (bytes)
    read.hash = HashBytes(*bytes);
  else
    read.error = bytes.error();
  return read;
}

// Reads on up to threads threads the hash of each module whose wanted[i]
// is set, into ahead[i]; one that cannot be read there (no memory, no
// thread) is left empty, for the plan to read itself.
void ReadHashesAhead(const std::vector<FoundFile>& modules, const std::vector<bool>& wanted,
                     unsigned threads, std::vector<std::optional<HashRead>>& ahead) {
  std::vector<size_t> indices;
  for (size_t i = 0; i < modules.size(); ++i)
    if (wanted[i]) indices.push_back(i);
  threads = unsigned(std::min<size_t>(threads, indices.size()));
  if (threads < 2) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t taken; (taken = next.fetch_add(1)) < indices.size();) {
      try {
        ahead[indices[taken]] = ReadHash(modules[indices[taken]]);
      } catch (const std::bad_alloc&) {
      }
    }
  };
  std::vector<std::jthread> workers;
  try {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
}

// Plans one module; hashed gives (once) its hash, and the stamp and mode
// of the file as read (ahead: read beforehand, taken at the first need).
class ModulePlanner {
 public:
  ModulePlanner(const FoundFile& module, ModulePlan& plan, EventSink& sink,
                std::optional<HashRead>* ahead = nullptr)
      : module_(module),
        plan_(plan),
        sink_(sink),
        stamp_{module.size, module.mtimeNs},
        mode_(module.mode),
        ahead_(ahead) {
    plan_.stamp = stamp_;
  }

  // Recorded under its path: unchanged, or packed again into its own tune
  // (also when that tune has gone).
  void Recorded(const ModuleRow& row, bool tunePresent, bool force, RecordedTunes& recorded) {
    plan_.tune = row.tune;
    if (row.stamp == stamp_) presumed_ = row.hash;  // the same bytes, by their stamp
    const bool again = force || !tunePresent;
    // A new mode alone (chmod keeps the time) is recorded without packing.
    if (!again && row.stamp == stamp_ && row.mode == mode_) {
      plan_.action = ModuleAction::Unchanged;
    } else if (again && row.stamp == stamp_) {
      plan_.updates = plan_.replaces = true;  // the same bytes, by their stamp
    } else if (!Hashed()) {
      plan_.tune.clear();
    } else if (!again && *hash_ == row.hash) {
      plan_.action = ModuleAction::Unchanged;
      Record(row, false);
    } else {
      plan_.updates = plan_.replaces = true;
      // Other bytes are a new version: the old tune stays for the runs
      // before.
      if (*hash_ != row.hash) {
        plan_.changed = true;
        if (tunePresent) {
          plan_.tune = FreeName(recorded).first;
          plan_.replaces = recorded.Present(plan_.tune);
        }
      }
    }
  }

  // New, with the bytes of a module gone from its path: that module moved,
  // under its tune.  Whether it is (false for an unreadable one, told).
  bool ClaimGone(std::multimap<uint64_t, const ModuleRow*>& gone) {
    auto [first, last] = gone.equal_range(module_.size);
    if (first == last || !Hashed()) return false;
    for (auto candidate = first; candidate != last; ++candidate)
      if (candidate->second->hash == *hash_ && candidate->second->stamp.size == stamp_.size) {
        plan_.tune = candidate->second->tune;
        plan_.action = ModuleAction::Adopt;
        plan_.moved = true;
        Record(*candidate->second, true);
        gone.erase(candidate);
        return true;
      }
    return false;
  }

  // New: a tune recorded without a path may be its own (with force it is
  // packed again into that tune).  Whether the plan is made: a tune
  // claimed, or the module unreadable (plan.tune empty).
  bool ClaimPathless(std::multimap<Hash128, const ModuleRow*>& pathless, bool force) {
    if (!Hashed()) return true;
    auto claimed = pathless.find(*hash_);
    if (claimed == pathless.end()) return false;
    plan_.tune = claimed->second->tune;
    if (force) {
      plan_.updates = plan_.replaces = true;
    } else {
      plan_.action = ModuleAction::Adopt;
      Record(*claimed->second, true);
    }
    pathless.erase(claimed);
    return true;
  }

  // New, under a name no recorded tune has.  A tune there that the
  // catalogue does not know is left by a run that did not finish: adopted
  // when it rebuilds to this module, else replaced.
  void Name(RecordedTunes& recorded, const std::string& dir, bool force, LibraryCache& libraries) {
    const auto [tune, own] = FreeName(recorded);
    plan_.tune = tune;
    if (!own) {
      Event note = NoteEvent(Topic::NameTaken, module_.path.string());
      note.name = plan_.tune;
      sink_.Report(note);
    }
    if (!recorded.Present(plan_.tune)) return;
    plan_.replaces = true;
    if (force || !Hashed()) {
      if (!force) plan_.tune.clear();
      return;
    }
    std::optional<Event> why;
    std::optional<ModuleRow> row = RowOfTune((fs::path(dir) / plan_.tune).string(), libraries, why);
    if (row && row->hash == *hash_) {
      plan_.action = ModuleAction::Adopt;
      Record(*row, true);
    }
  }

   // The hash of its bytes when known (read, or its row's while its stamp
  // is as recorded), or with read once read; nothing when not known or it
  // cannot be read (told).
  std::optional<Hash128> HashOf(bool read) {
    if (!hash_ && presumed_) return presumed_;
    if (!hash_ && read) Hashed();
    return hash_;
  }
  // Packed under a name no tune has (its own was taken by other bytes this
  // run packs: a tune gone that modules of other bytes named).
  void Rename(RecordedTunes& recorded) {
    plan_.tune = FreeName(recorded).first;
    plan_.replaces = recorded.Present(plan_.tune);
  }
  // Its row names row's tune (a module of the same bytes), nothing packed.
  void Share(const ModuleRow& row) {
    plan_.action = ModuleAction::Share;
    plan_.tune = row.tune;
    plan_.replaces = false;
    Record(row, true);
  }
  // Its row names tune, which this run packs for a module of the same
  // bytes (hash): the rest of its row is that one's.
  void SharePacked(const std::string& tune, const Hash128& hash) {
    plan_.action = ModuleAction::Share;
    plan_.tune = tune;
    plan_.replaces = false;
    plan_.sharesPacked = true;
    ModuleRow row;
    row.tune = tune;
    row.hash = hash;
    Record(row, true);
  }

 private:
  // A tune name no tune of any run has, taken; and whether it is the
  // module's own (not made unique).
  std::pair<std::string, bool> FreeName(RecordedTunes& recorded) {
    const std::string stem = TuneStemOf(module_.path);
    const std::string name = UniqueName(stem, [&](const std::string& lower) {
      return recorded.Taken().insert(lower + ".zpk").second;
    });
    return {name + ".zpk", name == stem};
  }
  // The hash of the bytes read, with the stamp and mode of the open file;
  // false, told, when it cannot be read.
  bool Hashed() {
    if (hash_) return true;
    HashRead read;
    if (ahead_ && *ahead_) {
      read = std::move(**ahead_);
      ahead_->reset();
    } else {
      read = ReadHash(module_);
    }
    if (!read.hash) {
      sink_.Report(FailureEvent(Topic::ModuleUnreadable, module_.path.string(), CauseOf(read.error)));
      return false;
    }
    hash_ = read.hash;
    plan_.stamp = stamp_ = {read.state.size, read.state.mtimeNs};
    mode_ = read.state.mode;
    return true;
  }
  // The row to record for the module: row as the module is now (under its
  // path, when adopted).
  void Record(const ModuleRow& row, bool adopted) {
    plan_.row = row;
    if (adopted) plan_.row->path = module_.relative;
    plan_.row->stamp = stamp_;
    plan_.row->mode = mode_;
  }

  const FoundFile& module_;
  ModulePlan& plan_;
  EventSink& sink_;
  FileStamp stamp_;
  uint32_t mode_;
  std::optional<Hash128> hash_;
  std::optional<Hash128> presumed_;  // its row's, while its stamp is as recorded
  std::optional<HashRead>* ahead_;
};

}  // namespace

std::vector<ModulePlan> PlanModules(const std::vector<FoundFile>& modules,
                                    const std::vector<ModuleRow>& recorded, const std::string& dir,
                                    bool force, LibraryCache& libraries, EventSink& sink,
                                    const std::vector<std::string>* tunesInDir,
                                    const std::vector<const ModuleRow*>& gone,
                                    const std::vector<std::string>& pastTunes, unsigned threads) {
  RecordedTunes tunes(recorded, pastTunes);
  for (const ModuleRow& row : recorded)
    if (!row.path) tunes.pathless.emplace(row.hash, &row);
  for (const ModuleRow* row : gone) tunes.gone.emplace(row->stamp.size, row);
  // The tunes there, listed once rather than looked up one by one.
  std::vector<std::string> listed;
  if (!tunesInDir) listed = TunesIn(dir);
  const std::vector<std::string>& present = tunesInDir ? *tunesInDir : listed;
  // Sorted names cost less to look up than hashed ones.
  tunes.present.assign(present.begin(), present.end());
  std::sort(tunes.present.begin(), tunes.present.end());
  // What a module to pack may share: the recorded modules whose tune is
  // there as recorded (by their size), and the tunes this run packs (by
  // size and hash).  Only a module whose size another has is hashed for it.
  std::multimap<uint64_t, const ModuleRow*> shareable;
  if (!force)
    for (const ModuleRow& row : recorded)
      if (row.path && row.tuneHash && tunes.Present(row.tune)) shareable.emplace(row.stamp.size, &row);
  std::unordered_map<uint64_t, uint32_t> sizes;
  for (const FoundFile& module : modules) ++sizes[module.size];
  // A module new at its path is hashed when its size is another's, or to
  // claim a tune: those hashes are read beforehand on threads, the plan
  // still made (and every failure told) in order.
  std::vector<const ModuleRow*> rowsByPath(modules.size());
  std::vector<bool> hashWanted(modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    const uint64_t size = modules[i].size;
    rowsByPath[i] = tunes.byPath.Find(modules[i].relative);
    hashWanted[i] = !rowsByPath[i] && (sizes[size] > 1 || shareable.count(size) ||
                                       !tunes.pathless.empty() ||
                                       (!force && tunes.gone.count(size)));
  }
  std::vector<std::optional<HashRead>> hashesAhead(modules.size());
  ReadHashesAhead(modules, hashWanted, threads, hashesAhead);
  std::map<std::pair<uint64_t, Hash128>, std::string> packing;
  std::set<std::string> packedTunes;
  std::vector<ModulePlan> plans;
  plans.reserve(modules.size());
  for (size_t index = 0; index < modules.size(); ++index) {
    const FoundFile& module = modules[index];
    ModulePlan& plan = plans.emplace_back();
    ModulePlanner planner(module, plan, sink, &hashesAhead[index]);
    // Whether the module to pack shares a tune (or, unreadable, fails: told).
    auto shared = [&] {
      const bool sized = sizes[plan.stamp.size] > 1 || shareable.count(plan.stamp.size);
      const std::optional<Hash128> hash = planner.HashOf(sized);
      if (!hash) {
        if (sized) plan.tune.clear();
        return sized;
      }
      auto [first, last] = shareable.equal_range(plan.stamp.size);
      auto same = std::find_if(first, last, [&](const auto& candidate) {
        const ModuleRow& row = *candidate.second;
        std::optional<FileStamp> tune = StampOf((fs::path(dir) / row.tune).string());
        return row.hash == *hash && row.path != module.relative && tune &&
               tune->size == row.tuneSize;
      });
      if (same != last) {
        planner.Share(*same->second);
        return true;
      }
      auto packed = packing.find({plan.stamp.size, *hash});
      if (packed == packing.end()) return false;
      planner.SharePacked(packed->second, *hash);
      return true;
    };
    if (const ModuleRow* row = rowsByPath[index]) {
      planner.Recorded(*row, tunes.Present(row->tune), force, tunes);
      if (plan.action == ModuleAction::Pack && !plan.tune.empty() && shared()) continue;
    } else if ((force || tunes.gone.empty() || !planner.ClaimGone(tunes.gone)) &&
               (tunes.pathless.empty() || !planner.ClaimPathless(tunes.pathless, force))) {
      if (shared()) continue;
      planner.Name(tunes, dir, force, libraries);
    }
    if (plan.action != ModuleAction::Pack || plan.tune.empty()) continue;
    // A tune this run packs for other bytes has its name: a name of its own.
    if (packedTunes.count(plan.tune)) planner.Rename(tunes);
    packedTunes.insert(plan.tune);
    if (const std::optional<Hash128> hash = planner.HashOf(false))
      packing.emplace(std::pair{plan.stamp.size, *hash}, plan.tune);
  }
  return plans;
}

}  // namespace zpk::collection
