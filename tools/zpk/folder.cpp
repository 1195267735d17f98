#include "folder.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collection/catalogue_integrity.h"
#include "common/atomic_file.h"
#include "common/block_compression.h"
#include "common/input_file.h"
#include "convert/codec.h"
#include "library/library_file.h"
#include "library/mapped_library.h"
#include "packed/packed_tune.h"
#include "messages.h"
#include "tree.h"

namespace zpk::cli {
namespace fs = std::filesystem;
namespace {

std::string CannotRead(const FileError& error) {
  return "cannot read it: " + DescribeFileError(error);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The hash of an entry's sample bytes, as packing recorded it: a plain entry
// read in place, a compressed one expanded; nothing when it does not expand,
// or when its stream does not end as every LZO1X stream does (damage no hash
// of the expanded bytes can see).
std::optional<Hash128> HashOfEntry(const MappedLibrary& library, uint32_t index) {
  if (library.header().compressed) {
    if (!EndsAsLzoStream(library.StoredEntryOf(index).stored)) return std::nullopt;
    std::optional<Bytes> data = library.CopyEntry(index);
    return data ? std::optional(HashBytes(*data)) : std::nullopt;
  }
  const StoredEntry& entry = library.StoredEntryOf(index);
  if (entry.stored.size() != entry.storedLength) return std::nullopt;
  return HashDescrambled(entry.stored, library.descrambleAmount());
}

// The tunes directly in dir, by name.
std::vector<std::string> TunesIn(const std::string& dir) {
  std::vector<std::string> tunes;
  std::error_code error;
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && IsTune(GetFileType(it->path().string())))
      tunes.push_back(it->path().filename().string());
  }
  std::sort(tunes.begin(), tunes.end());
  return tunes;
}

}  // namespace

std::string TypeNameOf(FileType type) { return std::string(ExtensionOf(type).substr(1)); }

std::string CraftedName(std::string_view what, const std::string& name) {
  return "damaged or crafted: it records " + std::string(what) + " \"" + name +
         "\", which is not one zpk gives";
}

std::optional<std::string> CraftedNameText(const ModuleRow& row) {
  std::optional<collection::CraftedName> crafted = collection::CraftedNameIn(row);
  if (!crafted) return std::nullopt;
  static constexpr const char* kWhat[] = {"the tune", "the library", "the path"};
  return CraftedName(kWhat[size_t(crafted->what)], crafted->name);
}

std::optional<ModuleRow> RowOfTune(const std::string& tunePath, LibraryCache& libraries,
                                   std::optional<collection::Event>& failure) {
  Rebuilt rebuilt = RebuildTuneFile(tunePath, libraries);
  if (!rebuilt.module) {
    failure = rebuilt.failure;
    return std::nullopt;
  }
  Result<Bytes, FileError> bytes = ReadWholeFile(tunePath);
  std::optional<PackedTune> tune;
  if (bytes) tune = ReadPackedTune(*bytes);
  if (!tune) {
    failure = bytes ? collection::FailureEvent(collection::Topic::TuneRefused, tunePath)
                    : collection::FailureEvent(collection::Topic::TuneUnreadable, tunePath,
                                               collection::CauseOf(bytes.error()));
    return std::nullopt;
  }
  ModuleRow row;
  row.tune = fs::path(tunePath).filename().string();
  row.stamp.size = rebuilt.module->size();
  row.hash = rebuilt.moduleHash;
  row.library = tune->libraryName;
  row.type = TypeNameOf(rebuilt.type);
  row.tuneSize = bytes->size();
  row.tuneHash = HashBytes(*bytes);
  for (const PackedSampleRecord& record : tune->records) row.entries.push_back(record.libraryIndex);
  return row;
}

namespace {

// The tunes in dir (not below it), rebuilt and hashed, without a source
// path; a tune that does not rebuild is reported and left out.
std::vector<ModuleRow> ImportTunes(const std::string& dir, LibraryCache& libraries,
                                   Reporter& reporter) {
  std::vector<ModuleRow> rows;
  for (const std::string& tune : TunesIn(dir)) {
    const std::string path = (fs::path(dir) / tune).string();
    std::optional<collection::Event> failure;
    if (std::optional<ModuleRow> row = RowOfTune(path, libraries, failure)) {
      rows.push_back(std::move(*row));
    } else {
      failure->consequence = collection::Consequence::NotRecorded;
      reporter.Report(*failure);
    }
  }
  return rows;
}

// The rows of the entries of dir's library libraryName that recorded lacks
// (entries added by a pack without a catalogue, or through the C
// interface), hashed from the library.  False, reported, when the library
// cannot be read.
bool HashMissingEntries(const std::vector<EntryRow>& recorded, const std::string& dir,
                        const std::string& libraryName, LibraryCache& libraries,
                        std::vector<EntryRow>& missing, Reporter& reporter) {
  const std::string path = (fs::path(dir) / libraryName).string();
  // The header alone says whether any entry is missing: most runs stop here.
  {
    Result<InputFile, FileError> file = InputFile::Open(path);
    if (!file) {
      if (file.error().error == ENOENT && recorded.empty()) return true;
      reporter.Fail(path, "cannot read the library: " + DescribeFileError(file.error()));
      return false;
    }
    ByteReader reader(file->bytes());
    std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
    if (header && header->entryCount <= recorded.size()) return true;
  }
  Result<const MappedLibrary*, LibraryError> library = libraries.Get(path);
  if (!library) {
    reporter.Fail(path, "cannot read the library: " + DescribeLibraryError(library.error()));
    return false;
  }
  std::set<uint32_t> known;
  for (const EntryRow& row : recorded) known.insert(row.index);
  for (uint32_t i = 0; i < (*library)->entryCount(); ++i) {
    if (known.count(i)) continue;
    if (std::optional<Hash128> hash = HashOfEntry(**library, i))
      missing.push_back({libraryName, i, *hash, "", (*library)->SignatureOf(i)});
    else
      reporter.Fail(path, "entry " + std::to_string(i) + " is damaged (not recorded)");
  }
  return true;
}

}  // namespace

namespace {
void ReportNotGrown(const std::string& dir, Reporter& reporter) {
  reporter.Fail(dir, "damaged: its catalogue is not the one packed, so it is not grown (remove " +
                         std::string(kCatalogueName) + " and " + std::string(kRowsRecordName) +
                         " to record its tunes anew)");
}
}  // namespace

std::optional<Known> ReadKnown(const std::string& dir, const std::string& libraryName,
                               LibraryCache& libraries, Reporter& reporter) {
  Known known;
  std::vector<EntryRow> entries;
  known.existed = Catalogue::Exists(dir);
  if (known.existed) {
    CatalogueError error;
    std::optional<Catalogue> catalogue = Catalogue::Open(dir, false, error);
    std::optional<std::vector<RowProblem>> damage;
    std::optional<std::vector<ModuleRow>> modules;
    std::optional<std::vector<OtherRow>> others;
    std::optional<std::vector<EntryRow>> recorded;
    std::optional<std::vector<RootRow>> roots;
    std::optional<std::vector<FolderRow>> folders;
    if (!catalogue || !(damage = catalogue->CheckRows()) || !(modules = catalogue->Modules()) ||
        !(others = catalogue->Others()) || !(recorded = catalogue->Entries(libraryName)) ||
        !(roots = catalogue->Roots()) || !(folders = catalogue->Folders())) {
      reporter.Fail(CataloguePath(dir),
                    DescribeCatalogueError(catalogue ? catalogue->error() : error));
      return std::nullopt;
    }
    // Growing would seal rows that are not those packed as if they were.
    if (!damage->empty()) {
      for (const RowProblem& problem : *damage)
        reporter.Fail(CataloguePath(dir), DescribeRowProblem(problem));
      ReportNotGrown(dir, reporter);
      return std::nullopt;
    }
    // Every name pack may open, write or remove by is checked at once: a
    // crafted row leaves the folder as it is.
    std::optional<std::string> crafted;
    for (const ModuleRow& row : *modules)
      if (!crafted) crafted = CraftedNameText(row);
    for (const OtherRow& row : *others)
      if (!crafted && !SafeRelativePath(row.path)) crafted = CraftedName("the path", row.path);
    for (const FolderRow& row : *folders)
      if (!crafted && !SafeRelativePath(row.path)) crafted = CraftedName("the path", row.path);
    if (crafted) {
      reporter.Fail(CataloguePath(dir), *crafted + ": nothing is packed into " + dir);
      return std::nullopt;
    }
    known.modules = std::move(*modules);
    known.others = std::move(*others);
    known.roots = std::move(*roots);
    known.folders = std::move(*folders);
    entries = std::move(*recorded);
  } else if (collection::MissingCatalogueIsDamage(dir)) {
    reporter.Fail(CataloguePath(dir), DescribeMissingCatalogue());
    ReportNotGrown(dir, reporter);
    return std::nullopt;
  } else if (!TunesIn(dir).empty()) {
    reporter.Note(dir + " has no catalogue: recording its tunes in " + CataloguePath(dir));
    known.modules = ImportTunes(dir, libraries, reporter);
    known.imported = true;
  }
  if (!HashMissingEntries(entries, dir, libraryName, libraries, known.newEntries, reporter))
    return std::nullopt;
  return known;
}

std::optional<Catalogue> OpenForRecording(const std::string& dir, const Known& known,
                                          CatalogueError& error) {
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, true, error);
  bool recorded = bool(catalogue);
  if (recorded && known.imported)
    for (const ModuleRow& row : known.modules) recorded = recorded && catalogue->PutModule(row);
  if (recorded)
    for (const EntryRow& row : known.newEntries) recorded = recorded && catalogue->PutEntry(row);
  if (recorded) return catalogue;
  if (catalogue) error = catalogue->error();
  return std::nullopt;
}

std::optional<Catalogue> OpenForRecording(const std::string& dir, const Known& known,
                                          Reporter& reporter) {
  CatalogueError error;
  std::optional<Catalogue> catalogue = OpenForRecording(dir, known, error);
  if (!catalogue) reporter.Fail(CataloguePath(dir), DescribeCatalogueError(error));
  return catalogue;
}

std::vector<ModulePlan> PlanModules(const std::vector<FoundFile>& modules,
                                    const std::vector<ModuleRow>& recorded,
                                    const std::string& dir, bool force,
                                    LibraryCache& libraries, Reporter& reporter) {
  std::map<std::string, const ModuleRow*> byPath;
  std::multimap<Hash128, const ModuleRow*> pathless;  // claimable by their hash
  std::set<std::string> taken;                        // tune names, lower case
  for (const ModuleRow& row : recorded) {
    if (row.path) byPath[*row.path] = &row;
    else pathless.emplace(row.hash, &row);
    taken.insert(AsciiLower(row.tune));
  }
  // The tunes there, listed once rather than looked up one by one.
  const std::vector<std::string> listed = TunesIn(dir);
  const std::set<std::string> present(listed.begin(), listed.end());
  std::vector<ModulePlan> plans;
  for (const FoundFile& module : modules) {
    ModulePlan& plan = plans.emplace_back();
    const std::string path = module.path.string();
    FileStamp stamp{module.size, module.mtimeNs};
    uint32_t mode = module.mode;
    std::optional<Hash128> hash;
    // The hash of the bytes read, with the stamp and mode of the open file.
    auto hashed = [&] {
      if (hash) return true;
      FileState state;
      Result<Bytes, FileError> bytes = ReadWholeFile(path, kMaxWholeFileSize, state);
      if (!bytes) {
        reporter.Fail(path, CannotRead(bytes.error()));
        return false;
      }
      hash = HashBytes(*bytes);
      plan.stamp = stamp = {state.size, state.mtimeNs};
      mode = state.mode;
      return true;
    };
    plan.stamp = stamp;
    // Recorded under its path: unchanged, or packed again into its own tune
    // (also when that tune has gone).
    if (auto found = byPath.find(module.relative); found != byPath.end()) {
      const ModuleRow& row = *found->second;
      plan.tune = row.tune;
      const bool again = force || !present.count(row.tune);
      // A new mode alone (chmod keeps the time) is recorded without packing.
      if (!again && row.stamp == stamp && row.mode == mode) {
        plan.action = ModuleAction::Unchanged;
      } else if (!again && !hashed()) {
        plan.tune.clear();
      } else if (!again && *hash == row.hash) {
        plan.action = ModuleAction::Unchanged;
        plan.row = row;
        plan.row->stamp = stamp;
        plan.row->mode = mode;
      } else {
        plan.updates = plan.replaces = true;
      }
      continue;
    }
    // New: a tune recorded without a path may be its own (with force it is
    // packed again into that tune).
    if (!pathless.empty()) {
      if (!hashed()) continue;
      if (auto claimed = pathless.find(*hash); claimed != pathless.end()) {
        plan.tune = claimed->second->tune;
        if (force) {
          plan.updates = plan.replaces = true;
        } else {
          plan.action = ModuleAction::Adopt;
          plan.row = *claimed->second;
          plan.row->path = module.relative;
          plan.row->stamp = stamp;
          plan.row->mode = mode;
        }
        pathless.erase(claimed);
        continue;
      }
    }
    const std::string stem = module.path.stem().string();
    const std::string name = UniqueName(
        stem, [&](const std::string& lower) { return taken.insert(lower + ".zpk").second; });
    plan.tune = name + ".zpk";
    if (name != stem) reporter.Note(path + ": name taken, packed as " + plan.tune);
    // A tune there that the catalogue does not know is left by a run that
    // did not finish: adopted when it rebuilds to this module, else replaced.
    const std::string tunePath = (fs::path(dir) / plan.tune).string();
    if (!present.count(plan.tune)) continue;
    plan.replaces = true;
    if (force || !hashed()) {
      if (!force) plan.tune.clear();
      continue;
    }
    std::optional<collection::Event> why;
    std::optional<ModuleRow> row = RowOfTune(tunePath, libraries, why);
    if (row && row->hash == *hash) {
      plan.action = ModuleAction::Adopt;
      plan.row = std::move(row);
      plan.row->path = module.relative;
      plan.row->stamp = stamp;
      plan.row->mode = mode;
    }
  }
  return plans;
}

void RefuseSameRelative(std::vector<FoundFile>& files, Reporter& reporter) {
  std::set<std::string> seen;
  std::erase_if(files, [&](const FoundFile& file) {
    if (seen.insert(file.relative).second) return false;
    reporter.Fail(file.path.string(), "another file of this run is recorded as " + file.relative +
                                          " (give the PATHs under folders of other names)");
    return true;
  });
}

LeftOut LeaveOutPackedFolder(const std::vector<std::string>& paths, const std::string& dir,
                             std::vector<FoundFile>& files, std::vector<FoundFile>& folders) {
  auto within = [](const fs::path& path, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
           folder.end();
  };
  std::error_code error;
  const fs::path packed = fs::weakly_canonical(dir, error);
  // Each file's own canonical path only when the packed folder is under a
  // PATH, or a PATH inside it.
  LeftOut left;
  bool nested = false;
  for (const std::string& path : paths) {
    std::error_code pathError;
    const fs::path canonical = fs::weakly_canonical(path, pathError);
    if (within(canonical, packed)) left.inside.push_back(path);
    nested = nested || within(packed, canonical) || within(canonical, packed);
  }
  if (!nested) return left;
  std::erase_if(files, [&](const FoundFile& file) {
    const bool out = within(fs::weakly_canonical(file.path, error), packed) && !error;
    left.files += out;
    return out;
  });
  std::erase_if(folders, [&](const FoundFile& folder) {
    return within(fs::weakly_canonical(folder.path, error), packed) && !error;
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

OthersDone RecordOthers(Catalogue& catalogue, const std::vector<FoundFile>& others,
                        const Known& known, const std::string& dir, Reporter& reporter) {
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
      reporter.Fail(other.path.string(), DescribeStoreFailure(*failure));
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
    if (kept(root.name) && std::find(known.roots.begin(), known.roots.end(), root) == known.roots.end() &&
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

void ReportDamagedFolder(const std::string& dir, Reporter& reporter) {
  reporter.Fail(dir, "damaged: its catalogue is not the one packed, so its tree cannot be told "
                     "(nothing is taken from it)");
}

const CatalogueCache::Folder* CatalogueCache::Get(const std::string& dir, Reporter& reporter,
                                                  std::optional<Catalogue>* open) {
  auto [slot, added] = folders_.try_emplace(dir);
  if (!added) return slot->second ? &*slot->second : nullptr;
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, false, error);
  // Whether there is one at all is asked only of a catalogue that does not
  // open (none, or one a killed first pack left): one connection, not two.
  // A catalogue that is not there is damage when its record says it was.
  if (!catalogue && !Catalogue::Exists(dir)) {
    if (collection::MissingCatalogueIsDamage(dir)) {
      reporter.Fail(CataloguePath(dir), DescribeMissingCatalogue());
      ReportDamagedFolder(dir, reporter);
      return nullptr;
    }
    return &slot->second.emplace();
  }
  std::optional<std::vector<RowProblem>> damage;
  std::optional<std::vector<ModuleRow>> modules;
  std::optional<std::vector<OtherRow>> others;
  std::optional<std::vector<FolderRow>> folders;
  std::optional<std::vector<RootRow>> roots;
  if (!catalogue || !(damage = catalogue->CheckRows()) || !(modules = catalogue->Modules()) ||
      !(others = catalogue->Others()) || !(folders = catalogue->Folders()) ||
      !(roots = catalogue->Roots())) {
    reporter.Fail(CataloguePath(dir),
                  DescribeCatalogueError(catalogue ? catalogue->error() : error));
    return nullptr;
  }
  // Rows not as sealed would give a wrong tree, and a name that no pack
  // gives (sealed or not: a seal is no signature) would be opened or written
  // by: none of the rows is used.
  std::vector<std::string> problems;
  for (const RowProblem& problem : *damage) problems.push_back(DescribeRowProblem(problem));
  for (const ModuleRow& row : *modules)
    if (std::optional<std::string> crafted = CraftedNameText(row)) problems.push_back(*crafted);
  for (const OtherRow& row : *others)
    if (!SafeRelativePath(row.path)) problems.push_back(CraftedName("the path", row.path));
  for (const FolderRow& row : *folders)
    if (!SafeRelativePath(row.path)) problems.push_back(CraftedName("the path", row.path));
  if (!problems.empty()) {
    for (const std::string& problem : problems) reporter.Fail(CataloguePath(dir), problem);
    ReportDamagedFolder(dir, reporter);
    return nullptr;
  }
  Folder& folder = slot->second.emplace();
  folder.present = true;
  for (ModuleRow& row : *modules) {
    if (std::find(folder.libraries.begin(), folder.libraries.end(), row.library) ==
        folder.libraries.end())
      folder.libraries.push_back(row.library);
    folder.byTune.emplace(row.tune, std::move(row));
  }
  folder.others = std::move(*others);
  folder.folders = std::move(*folders);
  folder.roots = std::move(*roots);
  if (open) *open = std::move(catalogue);
  return &folder;
}

void ReportMissingTunes(const CatalogueCache& catalogues, const std::vector<FoundFile>& found,
                        Reporter& reporter) {
  std::set<std::string> present;
  for (const FoundFile& tune : found) present.insert(tune.path.string());
  for (const auto& [dir, folder] : catalogues.folders()) {
    if (!folder) continue;
    for (const auto& [tune, row] : folder->byTune) {
      const std::string path = (fs::path(dir) / tune).string();
      std::error_code error;
      if (!present.count(path) && !fs::exists(path, error))
        reporter.Fail(path, "missing, although the catalogue records it" +
                                (row.path ? " (the tune of " + *row.path + ")" : std::string()));
    }
  }
}

bool IsSameFolder(const fs::path& folder, const fs::path& dir) {
  struct stat a, b;
  return ::stat(folder.empty() ? "." : folder.c_str(), &a) == 0 &&
         ::stat(dir.empty() ? "." : dir.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool LandsOnPackedFile(const CatalogueCache::Folder& catalogue, const std::string& relative) {
  return IsPackedFolderName(relative.substr(0, relative.find('/')), catalogue.libraries);
}

WriteFailure PackedFileKept(const std::string& path) {
  return {path, "not written: unpacking into the packed folder itself, and this is one of its "
                "own files (unpack with -o into another folder)"};
}

void ReportOutsidePath(const std::string& dir, const std::string& relative, Reporter& reporter) {
  reporter.Fail(CataloguePath(dir), CraftedName("the path", relative) +
                                        " (it does not stay below the output folder): not written");
}

bool MatchesRecord(const Rebuilt& rebuilt, const ModuleRow& row) {
  return rebuilt.module && rebuilt.module->size() == row.stamp.size &&
         rebuilt.moduleHash == row.hash;
}

void ReportNotAsRecorded(const std::string& tunePath, Reporter& reporter) {
  reporter.Fail(tunePath, "the rebuilt module differs from the one packed (its XXH3-128 is not "
                          "the catalogue's): a damaged tune or library, or a wrong password");
}

void CheckTuneFile(const std::string& tunePath, const Rebuilt& rebuilt, const ModuleRow& row,
                   Reporter& reporter) {
  if (row.tuneHash && rebuilt.tuneHash != *row.tuneHash)
    reporter.Fail(tunePath, "damaged: its bytes differ from those packed (its XXH3-128 is not "
                            "the catalogue's), though its module still rebuilds");
}

Result<OpenFolder, WriteFailure> MakeOutputFolder(const fs::path& base, const fs::path& relative,
                                                  InterruptCleanup& interrupts,
                                                  Reporter& reporter) {
  Result<OpenFolder, FolderFailure> folder = OpenFolderBelow(base, relative, true);
  if (!folder) {
    const FolderFailure& failure = folder.error();
    return Failure<WriteFailure>{
        {failure.path, failure.error == ELOOP
                           ? "a symbolic link: not followed, nothing is written through it"
                           : SystemMessage("cannot make the folder", failure.error)}};
  }
  fs::path watched = base / relative;
  if (watched.empty()) watched = ".";
  // What a killed run left where this one writes goes first.
  if (interrupts.Watch(watched)) RemoveStaleTemporaryFiles(watched.string(), reporter);
  return std::move(*folder);
}

WriteFailure NameTaken(const std::string& path) { return {path, "exists (-f overwrites it)"}; }

bool NameExists(int folder, const std::string& name) {
  struct stat info;
  return ::fstatat(folder, name.c_str(), &info, 0) == 0;
}

std::optional<std::set<std::string>> NamesIn(int folder) {
  const int listed = ::dup(folder);
  if (listed < 0) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed), ::closedir);
  if (!entries) {
    ::close(listed);
    return std::nullopt;
  }
  std::set<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A link counts as there only when what it names is (as NameExists has it).
    struct stat info;
    const bool link = entry->d_type == DT_LNK ||
                      (entry->d_type == DT_UNKNOWN &&
                       ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(info.st_mode));
    if (!link || NameExists(folder, name)) names.insert(name);
    errno = 0;
  }
  if (errno != 0) return std::nullopt;
  return names;
}

std::optional<WriteFailure> WriteNewFile(int folder, const std::string& name,
                                         const std::string& path, ByteView bytes, bool force,
                                         const FileAttributes& attributes) {
  // Without -f a file that appears meanwhile is kept, not replaced.
  WriteResult written = WriteFileAtomicallyIn(folder, name, path, bytes, force, attributes);
  const int error = written.error().error;
  if (!written)
    return WriteFailure{path, error == EEXIST && !force
                                  ? "a file of this name appeared while unpacking: kept (-f "
                                    "overwrites it)"
                                  : SystemMessage("cannot write it", error ? error : EIO)};
  return std::nullopt;
}

FileAttributes AttributesOf(const std::optional<uint32_t>& mode, int64_t mtimeNs) {
  return {mode, mtimeNs};
}

bool WriteOutputFile(const fs::path& base, const fs::path& relative, ByteView bytes, bool force,
                     InterruptCleanup& interrupts, Reporter& reporter) {
  const std::string path = (base / relative).string();
  const std::string name = relative.filename().string();
  Result<OpenFolder, WriteFailure> folder =
      MakeOutputFolder(base, relative.parent_path(), interrupts, reporter);
  std::optional<WriteFailure> failure;
  if (!folder) failure = folder.error();
  else if (!force && NameExists(folder->get(), name)) failure = NameTaken(path);
  else failure = WriteNewFile(folder->get(), name, path, bytes, force);
  if (failure) reporter.Fail(failure->path, failure->message);
  return !failure;
}

namespace {
// Writes the other file of row as name in the open folder (shown as path)
// as its store gives it, a piece at a time; it takes its name only once its
// bytes have the recorded hash.
std::optional<WriteFailure> WriteOther(const std::string& dir, const OtherRow& row, int folder,
                                       const std::string& name, const std::string& path,
                                       bool force) {
  Result<AtomicFile, WriteError> out = AtomicFile::CreateIn(folder, name, path);
  if (!out) {
    const int error = out.error().error;
    return WriteFailure{path, SystemMessage("cannot write it", error ? error : EIO)};
  }
  if (std::optional<StoreFailure> failure =
          ReadOther(dir, row, [&](ByteView piece) { return out->Write(piece).has_value(); }))
    return failure->reason == StoreFailure::Reason::Refused
               ? WriteFailure{path, SystemMessage("cannot write it", out->error() ? out->error() : EIO)}
               : WriteFailure{row.path, DescribeStoreFailure(*failure)};
  WriteResult written = out->SetAttributes(AttributesOf(row.mode, row.stamp.mtimeNs));
  if (written) written = out->Commit(force);
  if (written) return std::nullopt;
  const int error = written.error().error ? written.error().error : EIO;
  return WriteFailure{path, error == EEXIST && !force
                                ? "a file of this name appeared while unpacking: kept (-f "
                                  "overwrites it)"
                                : SystemMessage("cannot write it", error)};
}
}  // namespace

size_t RestoreOthers(const std::string& dir, const CatalogueCache::Folder& catalogue,
                     const std::string& base, bool force, InterruptCleanup& interrupts,
                     Reporter& reporter) {
  // Into the packed folder itself, no recorded path may land on its own files.
  const bool inPlace = IsSameFolder(base, dir);
  // The path below base, or nothing, reported, when it may not be written.
  auto target = [&](const std::string& relative) -> std::optional<fs::path> {
    std::optional<fs::path> path = SafeRelativePath(relative);
    if (!path) {
      ReportOutsidePath(dir, relative, reporter);
    } else if (inPlace && LandsOnPackedFile(catalogue, relative)) {
      const WriteFailure kept = PackedFileKept((base / *path).string());
      reporter.Fail(kept.path, kept.message);
      path.reset();
    }
    return path;
  };
  for (const FolderRow& folder : catalogue.folders) {
    std::optional<fs::path> path = target(folder.path);
    if (!path) continue;
    Result<OpenFolder, WriteFailure> made = MakeOutputFolder(base, *path, interrupts, reporter);
    if (!made) reporter.Fail(made.error().path, made.error().message);
  }
  size_t written = 0;
  for (const OtherRow& other : catalogue.others) {
    std::optional<fs::path> path = target(other.path);
    if (!path) continue;
    const std::string shown = (fs::path(base) / *path).string();
    const std::string name = path->filename().string();
    Result<OpenFolder, WriteFailure> folder =
        MakeOutputFolder(base, path->parent_path(), interrupts, reporter);
    std::optional<WriteFailure> failure;
    if (!folder) failure = folder.error();
    else if (!force && NameExists(folder->get(), name)) failure = NameTaken(shown);
    else failure = WriteOther(dir, other, folder->get(), name, shown, force);
    if (failure) {
      reporter.Fail(failure->path, failure->message);
      continue;
    }
    ++written;
    reporter.Detail(other.path + " -> " + (fs::path(base) / *path).string());
  }
  return written;
}

void RestoreFolderAttributes(const std::string& dir, const CatalogueCache::Folder& catalogue,
                             const std::string& base, Reporter& reporter) {
  const bool inPlace = IsSameFolder(base, dir);
  // Deepest first: a folder's own time is set once nothing more is made in
  // it, and its mode once its folders are done (it may forbid writing).
  for (auto folder = catalogue.folders.rbegin(); folder != catalogue.folders.rend(); ++folder) {
    if (!folder->mode && !folder->mtimeNs) continue;
    std::optional<fs::path> relative = SafeRelativePath(folder->path);
    // Not made (reported): outside, or one of the packed folder's own.
    if (!relative || (inPlace && LandsOnPackedFile(catalogue, folder->path))) continue;
    const std::string path = (fs::path(base) / *relative).string();
    // Reached as it was made, through no link; a folder that is not there
    // (or a link) failed to be made, which was reported.
    Result<OpenFolder, FolderFailure> open = OpenFolderBelow(base, *relative, false);
    WriteResult set = open ? SetFolderAttributes(open->get(), {folder->mode, folder->mtimeNs})
                           : Failure<WriteError>{{open.error().error}};
    const int error = set.error().error;
    if (!set && (open || (error != ENOENT && error != ELOOP)))
      reporter.Fail(path, SystemMessage("cannot set the folder's mode and time", error));
  }
}

void CheckRecordedBytes(Catalogue& catalogue, const std::string& dir, LibraryCache& cache,
                        Reporter& reporter) {
  std::optional<std::vector<std::string>> libraries = catalogue.Libraries();
  std::optional<std::vector<OtherRow>> others = catalogue.Others();
  if (!libraries || !others) {
    reporter.Fail(CataloguePath(dir), DescribeCatalogueError(catalogue.error()));
    return;
  }
  for (const std::string& name : *libraries) {
    if (!IsLibraryName(name)) {
      reporter.Fail(CataloguePath(dir), CraftedName("the library", name) + ": not read");
      continue;
    }
    const std::string path = (fs::path(dir) / name).string();
    Result<const MappedLibrary*, LibraryError> opened = cache.Get(path);
    std::optional<std::vector<EntryRow>> entries = catalogue.Entries(name);
    if (!opened || !entries) {
      reporter.Fail(path, opened ? DescribeCatalogueError(catalogue.error())
                                 : "cannot read the library: " +
                                       DescribeLibraryError(opened.error()));
      continue;
    }
    const MappedLibrary* library = *opened;
    std::vector<uint32_t> bad;
    for (const EntryRow& entry : *entries) {
      try {
        if (entry.index >= library->entryCount() ||
            (entry.signature && *entry.signature != library->SignatureOf(entry.index)) ||
            HashOfEntry(*library, entry.index) != entry.hash)
          bad.push_back(entry.index);
      } catch (const std::bad_alloc&) {
        reporter.Fail(path, "entry " + std::to_string(entry.index) +
                                ": not enough memory to check it");
      }
    }
    // Without a password the entries of an unscrambled library read as
    // packed: a header that says scrambled is damaged.
    if (bad.empty() && library->header().scrambled && library->descrambleAmount() == 0)
      reporter.Fail(path, "its header is damaged (it says the entries are scrambled, but "
                          "they read as packed without a password)");
    // An entry that reads the same by any amount (an empty sample) is not
    // bad by a wrong password, so the entries themselves are asked too.
    if (!bad.empty() && library->header().scrambled &&
        (bad.size() == entries->size() ||
         CheckScrambleAmount(*library) == AmountCheck::Refuted)) {
      reporter.Fail(path, "no entry has the sample bytes it was packed with: wrong or missing "
                          "password, or a damaged library");
      continue;
    }
    for (uint32_t index : bad) {
      std::optional<std::vector<std::string>> users = catalogue.TunesUsing(name, index);
      reporter.Fail(path, "entry " + std::to_string(index) +
                              " is damaged (its signature or sample bytes differ from those "
                              "packed); " +
                              (users && !users->empty() ? "used by " + Joined(*users)
                                                        : "used by no recorded tune"));
    }
  }
  for (const OtherRow& other : *others) {
    if (std::optional<StoreFailure> failure = ReadOther(dir, other, [](ByteView) { return true; }))
      reporter.Fail(other.path, DescribeStoreFailure(*failure));
  }
}

}  // namespace zpk::cli
