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
#include "collection/pack_known.h"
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
using collection::HashOfEntry;
namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

std::string CraftedName(std::string_view what, const std::string& name) {
  return "damaged or crafted: it records " + std::string(what) + " \"" + name +
         "\", which is not one zpk gives";
}

std::optional<std::string> CraftedNameText(const ModuleRow& row) {
  std::optional<collection::CraftedName> crafted = collection::CraftedNameIn(row);
  if (!crafted) return std::nullopt;
  return DescribeCraftedName(*crafted);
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
