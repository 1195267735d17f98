#include "collection/pack_record.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "collection/events.h"
#include "collection/names.h"
#include "collection/store.h"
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
  for (const ModulePlan& plan : plans)
    if (plan.action != ModuleAction::Pack && plan.row)
      recorded = recorded && catalogue.PutModule(*plan.row);
  return recorded;
}

OthersDone RecordOthers(Catalogue& catalogue, const std::vector<FoundFile>& others,
                        const Known& known, const std::string& dir, EventSink& sink) {
  OthersDone done;
  std::map<std::string, const OtherRow*> recorded;
  for (const OtherRow& row : known.others) recorded[row.path] = &row;
  for (const FoundFile& other : others) {
    const FileStamp stamp{other.size, other.mtimeNs};
    auto found = recorded.find(other.relative);
    const OtherRow* old = found != recorded.end() ? found->second : nullptr;
    if (old && old->stamp == stamp && old->mode == other.mode) {
      done.unchanged.push_back(other.relative);
      continue;
    }
    OtherRow row;
    row.path = other.relative;
    if (std::optional<StoreFailure> failure = StoreOther(dir, other.path.string(), row)) {
      sink.Report(FailureEvent(Topic::OtherNotStored, other.path.string(), CauseOf(*failure)));
      continue;
    }
    if (!catalogue.PutOther(row)) {
      done.recorded = false;
      break;
    }
    (old && old->hash == row.hash ? done.unchanged : done.stored).push_back(other.relative);
  }
  return done;
}

namespace {
// Whether set holds a path below folder.
bool HoldsBelow(const std::set<std::string>& set, const std::string& folder) {
  const std::string below = folder + "/";
  auto next = set.lower_bound(below);
  return next != set.end() && next->starts_with(below);
}
}  // namespace

bool RecordFolders(Catalogue& catalogue, const std::vector<FoundFile>& folders,
                   const std::vector<RootRow>& roots, const std::set<std::string>& found,
                   const std::set<std::string>& recorded, const Known& known) {
  // Deepest first, so that a folder holding only kept folders is kept too.
  std::set<std::string> keeping = recorded;
  auto kept = [&](const std::string& folder) {
    return !HoldsBelow(found, folder) || HoldsBelow(keeping, folder);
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
    keeping.insert(folder->relative);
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
