#include "folder.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "api/status.h"
#include "common/file_io.h"
#include "library/library_file.h"
#include "library/mapped_library.h"
#include "packed/packed_tune.h"
#include "tree.h"

namespace zpk::cli {
namespace fs = std::filesystem;
namespace {

std::string CannotOpen(int error) {
  return SystemMessage(StatusMessage(kCannotOpenFile), error ? error : EIO);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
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

std::string CataloguePath(const std::string& dir) {
  return (fs::path(dir) / kCatalogueName).string();
}

std::optional<Catalogue> OpenForPack(const std::string& dir, LibraryCache& libraries,
                                     Reporter& reporter) {
  std::string error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, true, error);
  if (!catalogue) {
    reporter.Fail(CataloguePath(dir), error);
    return std::nullopt;
  }
  if (catalogue->created() && !TunesIn(dir).empty()) {
    reporter.Note(dir + " has no catalogue: recording its tunes in " + CataloguePath(dir));
    ImportTunes(*catalogue, dir, libraries, reporter);
  }
  return catalogue;
}

std::optional<ModuleRow> RowOfTune(const std::string& tunePath, LibraryCache& libraries,
                                   std::string& error) {
  Rebuilt rebuilt = RebuildTuneFile(tunePath, libraries);
  std::optional<Bytes> bytes = rebuilt.module ? ReadWholeFile(tunePath) : std::nullopt;
  std::optional<PackedTune> tune = bytes ? ReadPackedTune(*bytes) : std::nullopt;
  if (!tune) {
    error = rebuilt.module ? CannotOpen(errno) : rebuilt.error;
    return std::nullopt;
  }
  ModuleRow row;
  row.tune = fs::path(tunePath).filename().string();
  row.stamp.size = rebuilt.module->size();
  row.hash = HashBytes(*rebuilt.module);
  row.library = tune->libraryName;
  row.type = std::string(ExtensionOf(rebuilt.type).substr(1));
  row.tuneSize = bytes->size();
  for (const PackedSampleRecord& record : tune->records) row.entries.push_back(record.libraryIndex);
  return row;
}

size_t ImportTunes(Catalogue& catalogue, const std::string& dir, LibraryCache& libraries,
                   Reporter& reporter) {
  std::optional<std::vector<ModuleRow>> recorded = catalogue.Modules();
  if (!recorded) {
    reporter.Fail(CataloguePath(dir), catalogue.error());
    return 0;
  }
  std::set<std::string> known;
  for (const ModuleRow& row : *recorded) known.insert(row.tune);
  size_t count = 0;
  for (const std::string& tune : TunesIn(dir)) {
    if (known.count(tune)) continue;
    const std::string path = (fs::path(dir) / tune).string();
    std::string error;
    std::optional<ModuleRow> row = RowOfTune(path, libraries, error);
    if (!row) {
      reporter.Fail(path, error + " (not recorded in the catalogue)");
    } else if (!catalogue.PutModule(*row)) {
      reporter.Fail(CataloguePath(dir), catalogue.error());
      break;
    } else {
      ++count;
    }
  }
  return count;
}

bool RecordLibraryEntries(Catalogue& catalogue, const std::string& dir,
                          const std::string& libraryName, int32_t passwordSum,
                          Reporter& reporter) {
  const std::string path = (fs::path(dir) / libraryName).string();
  std::optional<std::vector<EntryRow>> recorded = catalogue.Entries(libraryName);
  if (!recorded) {
    reporter.Fail(CataloguePath(dir), catalogue.error());
    return false;
  }
  // The header alone says whether any entry is missing: most runs stop here.
  errno = 0;
  std::optional<InputFile> file = InputFile::Open(path);
  if (!file) {
    if (errno == ENOENT && recorded->empty()) return true;
    reporter.Fail(path, CannotOpen(errno));
    return false;
  }
  ByteReader reader(file->bytes());
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (header && header->entryCount <= recorded->size()) return true;
  file.reset();
  std::optional<MappedLibrary> library = MappedLibrary::Open(path, passwordSum);
  if (!library) {
    reporter.Fail(path, std::string(StatusMessage(kCannotOpenFile)) + ": not a readable library");
    return false;
  }
  std::set<uint32_t> known;
  for (const EntryRow& row : *recorded) known.insert(row.index);
  for (uint32_t i = 0; i < library->entryCount(); ++i) {
    if (known.count(i)) continue;
    std::optional<Bytes> data = library->CopyEntry(i);
    if (!data) {
      reporter.Fail(path, "entry " + std::to_string(i) + " is damaged (not recorded)");
      continue;
    }
    if (!catalogue.PutEntry({libraryName, i, HashBytes(*data), ""})) {
      reporter.Fail(CataloguePath(dir), catalogue.error());
      return false;
    }
  }
  return true;
}

std::vector<ModulePlan> PlanModules(const std::vector<SourceFile>& modules,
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
  std::set<std::string> relativesSeen;
  std::vector<ModulePlan> plans;
  for (const SourceFile& module : modules) {
    ModulePlan& plan = plans.emplace_back();
    if (!relativesSeen.insert(module.relative).second) {
      reporter.Fail(module.path, "another file of this run is recorded as " + module.relative +
                                     " (give the PATHs under folders of other names)");
      continue;
    }
    errno = 0;
    std::optional<FileStamp> stamp = StampOf(module.path);
    std::optional<Hash128> hash;
    auto hashed = [&] {
      if (hash) return true;
      errno = 0;
      std::optional<Bytes> bytes = ReadWholeFile(module.path);
      if (bytes) hash = HashBytes(*bytes);
      else reporter.Fail(module.path, CannotOpen(errno));
      return bytes.has_value();
    };
    if (!stamp) {
      reporter.Fail(module.path, CannotOpen(errno));
      continue;
    }
    // Recorded under its path: unchanged, or packed again into its own tune.
    if (auto found = byPath.find(module.relative); found != byPath.end()) {
      const ModuleRow& row = *found->second;
      plan.tune = row.tune;
      if (!force && row.stamp == *stamp) {
        plan.action = ModuleAction::Unchanged;
      } else if (!force && !hashed()) {
        plan.tune.clear();
      } else if (!force && *hash == row.hash) {
        plan.action = ModuleAction::Unchanged;
        plan.row = row;
        plan.row->stamp = *stamp;
      } else {
        plan.updates = plan.replaces = true;
      }
      continue;
    }
    // New: a tune recorded without a path may be its own.
    if (!pathless.empty() && !force) {
      if (!hashed()) continue;
      if (auto claimed = pathless.find(*hash); claimed != pathless.end()) {
        plan.action = ModuleAction::Adopt;
        plan.tune = claimed->second->tune;
        plan.row = *claimed->second;
        plan.row->path = module.relative;
        plan.row->stamp = *stamp;
        pathless.erase(claimed);
        continue;
      }
    }
    const std::string stem = fs::path(module.path).stem().string();
    std::string name = stem;
    for (unsigned n = 2; !taken.insert(AsciiLower(name + ".zpk")).second; ++n)
      name = stem + "-" + std::to_string(n);
    plan.tune = name + ".zpk";
    if (name != stem) reporter.Note(module.path + ": name taken, packed as " + plan.tune);
    // A tune there that the catalogue does not know is left by a run that
    // did not finish: adopted when it rebuilds to this module, else replaced.
    const std::string tunePath = (fs::path(dir) / plan.tune).string();
    std::error_code error;
    if (!fs::exists(tunePath, error)) continue;
    plan.replaces = true;
    if (force || !hashed()) {
      if (!force) plan.tune.clear();
      continue;
    }
    std::string why;
    std::optional<ModuleRow> row = RowOfTune(tunePath, libraries, why);
    if (row && row->hash == *hash) {
      plan.action = ModuleAction::Adopt;
      plan.row = std::move(row);
      plan.row->path = module.relative;
      plan.row->stamp = *stamp;
    }
  }
  return plans;
}

OthersDone RecordOthers(Catalogue& catalogue, const std::vector<SourceFile>& others,
                        const std::string& dir, Reporter& reporter) {
  OthersDone done;
  std::optional<std::vector<OtherRow>> rows = catalogue.Others();
  if (!rows) {
    reporter.Fail(CataloguePath(dir), catalogue.error());
    return done;
  }
  std::map<std::string, const OtherRow*> recorded;
  for (const OtherRow& row : *rows) recorded[row.path] = &row;
  for (const SourceFile& other : others) {
    errno = 0;
    std::optional<FileStamp> stamp = StampOf(other.path);
    auto found = recorded.find(other.relative);
    const OtherRow* old = found != recorded.end() ? found->second : nullptr;
    if (stamp && old && old->stamp == *stamp) {
      done.unchanged.push_back(other.relative);
      continue;
    }
    std::optional<Bytes> bytes = stamp ? ReadWholeFile(other.path) : std::nullopt;
    if (!bytes) {
      reporter.Fail(other.path, CannotOpen(errno));
      continue;
    }
    OtherRow row;
    row.path = other.relative;
    row.stamp = *stamp;
    row.hash = HashBytes(*bytes);
    std::string error;
    if (!StoreOther(dir, *bytes, row, error)) {
      reporter.Fail(other.path, error);
      continue;
    }
    if (!catalogue.PutOther(row)) {
      reporter.Fail(CataloguePath(dir), catalogue.error());
      break;
    }
    (old && old->hash == row.hash ? done.unchanged : done.stored).push_back(other.relative);
  }
  return done;
}

FolderSize SizeOfFolder(Catalogue& catalogue, const std::string& dir) {
  FolderSize size;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code fileError;
    if (it->is_regular_file(fileError)) size.folder += it->file_size(fileError);
  }
  if (std::optional<std::vector<ModuleRow>> modules = catalogue.Modules())
    for (const ModuleRow& row : *modules) size.collection += row.stamp.size;
  if (std::optional<std::vector<OtherRow>> others = catalogue.Others())
    for (const OtherRow& row : *others) size.collection += row.stamp.size;
  return size;
}

const CatalogueCache::Folder* CatalogueCache::Get(const std::string& dir, Reporter& reporter) {
  auto [slot, added] = folders_.try_emplace(dir);
  if (!added) return slot->second ? &*slot->second : nullptr;
  // An empty file is the catalogue a first run was making when it stopped.
  std::optional<FileStamp> stamp = StampOf(CataloguePath(dir));
  if (!stamp || stamp->size == 0) return &slot->second.emplace();
  std::string error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, false, error);
  std::optional<std::vector<ModuleRow>> modules;
  std::optional<std::vector<OtherRow>> others;
  if (!catalogue || !(modules = catalogue->Modules()) || !(others = catalogue->Others())) {
    reporter.Fail(CataloguePath(dir), catalogue ? catalogue->error() : error);
    return nullptr;
  }
  Folder& folder = slot->second.emplace();
  folder.present = true;
  for (ModuleRow& row : *modules) folder.byTune.emplace(row.tune, std::move(row));
  folder.others = std::move(*others);
  return &folder;
}

std::optional<std::string> OutputPathOf(const std::string& base, const std::string& relative,
                                        Reporter& reporter) {
  std::optional<fs::path> path = SafeRelativePath(relative);
  if (!path) {
    reporter.Fail(relative, "the catalogue records a path outside the output folder: not written");
    return std::nullopt;
  }
  return (fs::path(base) / *path).string();
}

bool MatchesRecord(const std::string& tunePath, ByteView module, const ModuleRow& row,
                   Reporter& reporter) {
  if (module.size() == row.stamp.size && HashBytes(module) == row.hash) return true;
  reporter.Fail(tunePath, std::string(StatusMessage(kCannotConvert)) +
                              ": the rebuilt module differs from the one packed (its XXH3-128 "
                              "is not the catalogue's): damaged tune or library, or wrong password");
  return false;
}

size_t RestoreOthers(const std::string& dir, const std::vector<OtherRow>& others,
                     const std::string& base, bool force, Reporter& reporter) {
  size_t written = 0;
  for (const OtherRow& other : others) {
    std::optional<std::string> path = OutputPathOf(base, other.path, reporter);
    if (!path) continue;
    std::error_code error;
    if (!force && fs::exists(*path, error)) {
      reporter.Fail(*path, std::string(StatusMessage(kCannotCreateOutput)) +
                               ": exists (-f overwrites it)");
      continue;
    }
    std::string why;
    std::optional<Bytes> bytes = LoadOther(dir, other, why);
    if (!bytes) {
      reporter.Fail(other.path, why);
      continue;
    }
    fs::create_directories(fs::path(*path).parent_path(), error);
    errno = 0;
    if (error || !WriteFileAtomically(*path, *bytes)) {
      reporter.Fail(*path, SystemMessage(StatusMessage(kCannotCreateOutput),
                                         error ? error.value() : errno));
      continue;
    }
    ++written;
    reporter.Detail(other.path + " -> " + *path);
  }
  return written;
}

size_t CheckRecordedBytes(Catalogue& catalogue, const std::string& dir, int32_t passwordSum,
                          Reporter& reporter) {
  size_t damaged = 0;
  std::optional<std::vector<std::string>> libraries = catalogue.Libraries();
  std::optional<std::vector<OtherRow>> others = catalogue.Others();
  if (!libraries || !others) {
    reporter.Fail(CataloguePath(dir), catalogue.error());
    return 1;
  }
  for (const std::string& name : *libraries) {
    const std::string path = (fs::path(dir) / name).string();
    std::optional<MappedLibrary> library = MappedLibrary::Open(path, passwordSum);
    std::optional<std::vector<EntryRow>> entries = catalogue.Entries(name);
    if (!library || !entries) {
      reporter.Fail(path, library ? catalogue.error()
                                  : std::string(StatusMessage(kCannotOpenFile)) +
                                        ": not a readable library");
      ++damaged;
      continue;
    }
    std::vector<uint32_t> bad;
    for (const EntryRow& entry : *entries) {
      std::optional<Bytes> data =
          entry.index < library->entryCount() ? library->CopyEntry(entry.index) : std::nullopt;
      if (!data || HashBytes(*data) != entry.hash) bad.push_back(entry.index);
    }
    damaged += bad.size();
    if (!bad.empty() && bad.size() == entries->size() && library->header().scrambled) {
      reporter.Fail(path, "no entry has the sample bytes it was packed with: wrong or missing "
                          "password, or a damaged library");
      continue;
    }
    for (uint32_t index : bad) {
      std::optional<std::vector<std::string>> users = catalogue.TunesUsing(name, index);
      reporter.Fail(path, "entry " + std::to_string(index) +
                              " is damaged (its sample bytes differ from those packed); " +
                              (users && !users->empty() ? "used by " + Joined(*users)
                                                        : "used by no recorded tune"));
    }
  }
  for (const OtherRow& other : *others) {
    std::string error;
    if (!LoadOther(dir, other, error)) {
      reporter.Fail(other.path, error);
      ++damaged;
    }
  }
  return damaged;
}

}  // namespace zpk::cli
