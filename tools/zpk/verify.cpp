// zpk verify: every tune in a folder decodes with its library, every byte
// and row its catalogue records is as packed, and with --against, the folder
// holds exactly the tree it was packed from.
#include <algorithm>
#include <cerrno>
#include <latch>
#include <map>
#include <set>
#include <utility>

#include "cli.h"
#include "collection/rebuild.h"
#include "common/input_file.h"
#include "folder.h"
#include "messages.h"
#include "tree.h"

namespace zpk::cli {
namespace fs = std::filesystem;
namespace {

// Whether a module file has the rebuilt bytes, or why it cannot be read.
using Compared = Result<bool, FileError>;

// The modules under --against, and which tune each has been matched with.
class Originals {
 public:
  explicit Originals(std::vector<FoundFile> files) : files_(std::move(files)), used_(files_.size()) {
    std::vector<std::string> stems = UniqueStems(files_);
    for (size_t i = 0; i < files_.size(); ++i) {
      byTuneStem_[AsciiLower(stems[i])] = i;
      byRelative_[files_[i].relative] = i;
      ownStems_.push_back(AsciiLower(files_[i].path.stem().string()));
    }
  }

  // The module whose bytes a tune rebuilds, taken: the one pack names so
  // when it packs them in this order, or else (another order names modules
  // of one name the other way round) any other that pack could have named
  // so.  Nothing when none has these bytes.
  std::optional<std::string> TakeSame(const std::string& tuneStem, const Bytes& rebuilt,
                                      Reporter& reporter) {
    const std::string stem = AsciiLower(tuneStem);
    std::optional<size_t> named = Named(stem);
    if (named && SameAsFile(*named, rebuilt, reporter)) return Use(*named);
    for (size_t i = 0; i < files_.size(); ++i)
      if (!used_[i] && i != named && CouldBeUniqueName(ownStems_[i], stem) &&
          files_[i].size == rebuilt.size() && SameAsFile(i, rebuilt, reporter))
        return Use(i);
    return std::nullopt;
  }
  // The module at the path a catalogue records for a tune, taken, and
  // whether it has the rebuilt bytes; nothing when there is none left.
  // compared holds what CompareRecorded found when it was asked already.
  std::optional<std::pair<std::string, bool>> TakeRecorded(const std::string& relative,
                                                           const Bytes& rebuilt,
                                                           Reporter& reporter,
                                                           std::optional<Compared> compared = {}) {
    auto found = byRelative_.find(relative);
    if (found == byRelative_.end() || used_[found->second]) return std::nullopt;
    const bool same = SameAsFile(found->second, rebuilt, reporter, std::move(compared));
    return std::pair{Use(found->second), same};
  }
  // The module at the path a catalogue records compared with rebuilt (from
  // any thread: nothing is taken); nothing when there is no module there.
  std::optional<Compared> CompareRecorded(const std::string& relative, const Bytes& rebuilt) const {
    auto found = byRelative_.find(relative);
    if (found == byRelative_.end()) return std::nullopt;
    return Compare(found->second, rebuilt);
  }
  // The module at a recorded path, taken without comparing (its tune failed,
  // and was reported); whether there is one.
  bool TakeAt(const std::string& relative) {
    auto found = byRelative_.find(relative);
    if (found == byRelative_.end()) return false;
    used_[found->second] = true;
    return true;
  }
  const FoundFile* At(const std::string& relative) const {
    auto found = byRelative_.find(relative);
    return found == byRelative_.end() ? nullptr : &files_[found->second];
  }
  // Once every tune had its TakeSame: the module a tune without one stands
  // for, taken (the one named so, else any other that could be).
  std::optional<std::string> TakeNamed(const std::string& tuneStem) {
    const std::string stem = AsciiLower(tuneStem);
    if (std::optional<size_t> named = Named(stem)) return Use(*named);
    for (size_t i = 0; i < files_.size(); ++i)
      if (!used_[i] && CouldBeUniqueName(ownStems_[i], stem)) return Use(i);
    return std::nullopt;
  }
  // Every module no tune was matched with.
  std::vector<std::string> Unmatched() const {
    std::vector<std::string> paths;
    for (size_t i = 0; i < files_.size(); ++i)
      if (!used_[i]) paths.push_back(files_[i].path.string());
    return paths;
  }

 private:
  Compared Compare(size_t i, const Bytes& rebuilt) const {
    Result<Bytes, FileError> bytes = ReadWholeFile(files_[i].path.string());
    if (!bytes) return Failure<FileError>{bytes.error()};
    return SameBytes(*bytes, rebuilt);
  }
  bool SameAsFile(size_t i, const Bytes& rebuilt, Reporter& reporter,
                  std::optional<Compared> compared = {}) {
    if (!compared) compared = Compare(i, rebuilt);
    if (!*compared) {
      reporter.Fail(files_[i].path.string(),
                    "cannot read it: " + DescribeFileError(compared->error()));
      used_[i] = true;  // reported once
      return false;
    }
    return **compared;
  }
  std::optional<size_t> Named(const std::string& stem) const {
    auto named = byTuneStem_.find(stem);
    if (named == byTuneStem_.end() || used_[named->second]) return std::nullopt;
    return named->second;
  }
  std::string Use(size_t i) {
    used_[i] = true;
    return files_[i].path.string();
  }

  std::vector<FoundFile> files_;
  std::vector<bool> used_;
  std::vector<std::string> ownStems_;         // lower case
  std::map<std::string, size_t> byTuneStem_;  // lower-case tune stem -> file
  std::map<std::string, size_t> byRelative_;  // recorded path -> file
};

// The whole tree under --against: its modules (matched with tunes), its
// other files and its folders.
struct SourceTree {
  std::optional<Originals> modules;
  std::map<std::string, FoundFile> others;  // by relative path
  std::set<std::string> folders;            // every one, by relative path
  std::vector<FoundFile> emptyFolders;
};
// The files and folders under --against, found while the catalogue is read.
struct SourceFiles {
  std::vector<FoundFile> files, folders;
};
SourceFiles FindSource(const std::string& against, const std::string& dir, Reporter& reporter) {
  SourceFiles found;
  found.files = CollectFiles({against}, IsAnyFile, reporter, &found.folders);
  LeaveOutPackedFolder({against}, dir, found.files, found.folders);  // as pack does
  return found;
}

// Whether a catalogue records its paths under the root of SRC (SRC was
// packed), rather than below it (folders inside SRC were packed): when any
// recorded path starts with that root.
bool RecordedUnderRoot(const CatalogueCache::Folder& catalogue, const std::string& root) {
  auto under = [&](const std::string& path) {
    return path == root || path.starts_with(root + "/");
  };
  for (const auto& [tune, row] : catalogue.byTune)
    if (row.path && under(*row.path)) return true;
  for (const OtherRow& other : catalogue.others)
    if (under(other.path)) return true;
  return std::any_of(catalogue.folders.begin(), catalogue.folders.end(),
                     [&](const FolderRow& folder) { return under(folder.path); });
}

// The tree of SRC with each path as the catalogue would record it: below
// SRC's root when the catalogue's paths start below it.
SourceTree CollectSource(SourceFiles found, const CatalogueCache::Folder* catalogue,
                         const std::string& against) {
  const std::optional<std::string> root = RootOf(against);
  if (root && catalogue && catalogue->present && !RecordedUnderRoot(*catalogue, *root)) {
    const std::string prefix = *root + "/";
    std::erase_if(found.folders, [&](const FoundFile& folder) { return folder.relative == *root; });
    for (std::vector<FoundFile>* files : {&found.files, &found.folders})
      for (FoundFile& file : *files)
        if (file.relative.starts_with(prefix)) file.relative.erase(0, prefix.size());
  }
  SourceTree tree;
  std::vector<FoundFile>& folders = found.folders;
  std::vector<FoundFile> modules, others;
  for (FoundFile& file : found.files)
    (IsModule(GetFileType(file.path.string())) ? modules : others).push_back(std::move(file));
  for (const FoundFile& folder : folders) tree.folders.insert(folder.relative);
  KeepEmptyFolders(folders, modules, others);
  tree.emptyFolders = std::move(folders);
  for (FoundFile& other : others) tree.others.emplace(other.relative, std::move(other));
  tree.modules.emplace(std::move(modules));
  return tree;
}

// What a catalogue records of a file besides its bytes that differs from the
// file in SRC, in words (a recorded mode or time is a column of the row).
std::vector<std::string> AttributesDiffering(const FileStamp& recorded,
                                             const std::optional<uint32_t>& recordedMode,
                                             const FoundFile& source) {
  std::vector<std::string> differing;
  if (recorded.mtimeNs != source.mtimeNs) differing.push_back("modification time");
  // The bits unpack gives back; an older catalogue records none.
  if (recordedMode && (*recordedMode & 0777u) != (source.mode & 0777u))
    differing.push_back("permission bits");
  return differing;
}
void ReportAttributes(const FileStamp& recorded, const std::optional<uint32_t>& recordedMode,
                      const FoundFile& source, const std::string& dir, Reporter& reporter) {
  for (const std::string& attribute : AttributesDiffering(recorded, recordedMode, source))
    reporter.Fail(source.path.string(), "its " + attribute + " differs from the one recorded in " +
                                            dir);
}

// The files a catalogue records besides the tunes, against the tree under
// --against, both ways: each of its other files and empty folders must be
// recorded, with the same bytes, and each recorded one must be there.
void CompareOthers(const CatalogueCache::Folder& catalogue, SourceTree& source,
                   const VerifyOptions& options, Reporter& reporter) {
  const std::string& dir = options.dir;
  const std::string notInSource = "recorded in " + dir + ", but not in " + *options.against;
  for (const OtherRow& other : catalogue.others) {
    // A module pack refused is kept as it is: the module under SRC there.
    const FoundFile* file = source.modules->At(other.path);
    if (file) source.modules->TakeAt(other.path);
    auto found = source.others.find(other.path);
    if (!file && found != source.others.end()) file = &found->second;
    if (!file) {
      reporter.Fail(other.path, notInSource);
      continue;
    }
    const std::string path = file->path.string();
    // A piece at a time: memory does not grow with the file.
    Result<FileHash, FileError> bytes = HashFile(path);
    if (!bytes)
      reporter.Fail(path, "cannot read it: " + DescribeFileError(bytes.error()));
    else if (bytes->size != other.stamp.size || bytes->hash != other.hash)
      reporter.Fail(path, "differs from the file kept as it is in " + dir);
    else
      ReportAttributes(other.stamp, other.mode, *file, dir, reporter);
    if (found != source.others.end()) source.others.erase(found);
  }
  for (const auto& [relative, file] : source.others)
    reporter.Fail(file.path.string(), "not in " + dir + " (no file is recorded as " + relative + ")");
  std::set<std::string> recorded;
  for (const FolderRow& folder : catalogue.folders) {
    recorded.insert(folder.path);
    if (!source.folders.count(folder.path)) reporter.Fail(folder.path, notInSource);
  }
  for (const FoundFile& folder : source.emptyFolders)
    if (!recorded.count(folder.relative))
      reporter.Fail(folder.path.string(), "an empty folder not recorded in " + dir);
}

}  // namespace

int RunVerify(const VerifyOptions& options) {
  Reporter reporter("verify", options.verbosity);
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter);
  if (!passwordSum) return kExitUsage;
  std::error_code error;
  if (!fs::is_directory(options.dir, error)) {
    reporter.Fail(options.dir, SystemMessage("cannot verify it", error ? error.value() : ENOTDIR));
    return kExitSomeFailed;
  }
  std::vector<FoundFile> tunes = CollectFiles({options.dir}, IsTune, reporter);
  uint64_t totalBytes = 0;
  for (const FoundFile& tune : tunes) totalBytes += tune.size;
  LibraryCache libraries(*passwordSum);
  uint64_t decoded = 0, matched = 0, rebuiltBytes = 0;
  std::vector<std::pair<std::string, std::string>> unmatched;  // tune path, stem
  std::vector<std::string> failedStems;
  std::set<std::string> damagedLibraries;  // reported

  // Workers rebuild each tune at once, and compare it with the module its
  // catalogue row names once this thread has found the originals and read
  // the catalogue (known), which it does meanwhile.
  SourceTree source;
  std::optional<Originals>& originals = source.modules;
  CatalogueCache catalogues;
  const CatalogueCache::Folder* catalogue = nullptr;
  std::latch known(1);
  auto rowOf = [&](const FoundFile& tune) -> const ModuleRow* {
    if (!catalogue) return nullptr;
    auto found = catalogue->byTune.find(tune.path.filename().string());
    return found != catalogue->byTune.end() ? &found->second : nullptr;
  };
  struct Checked {
    Rebuilt rebuilt;
    std::optional<Compared> original;
  };
  OrderedPipeline<Checked> checks(
      tunes.size(), RebuildThreads(tunes.size()),
      [&](size_t i) {
        Checked checked{RebuildTuneFile(tunes[i].path.string(), libraries), {}};
        known.wait();
        const ModuleRow* row = rowOf(tunes[i]);
        try {
          if (originals && row && row->path && checked.rebuilt.module)
            checked.original = originals->CompareRecorded(*row->path, *checked.rebuilt.module);
        } catch (const std::bad_alloc&) {
          checked.original.reset();  // compared again when taken
        }
        return checked;
      },
      [&](size_t i) { return tunes[i].size; },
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
  if (options.against) sourceFiles = FindSource(*options.against, options.dir, reporter);
  // With a catalogue: the hashes of every entry and stored file, and of
  // every rebuilt module.
  std::optional<Catalogue> open;
  catalogue = catalogues.Get(CatalogueFolderOf(options.dir), reporter, &open);
  if (sourceFiles) source = CollectSource(std::move(*sourceFiles), catalogue, *options.against);
  release();
  // A folder of tunes, or of a catalogue (of other files alone) is one to
  // check; one that cannot be read was told already.
  const bool recorded = catalogue && catalogue->present;
  if (tunes.empty() && catalogue && !recorded) reporter.Fail(options.dir, "no packed tunes in it");
  if (open) CheckRecordedBytes(*open, options.dir, libraries, reporter);
  reporter.StartProgress(tunes.size(), totalBytes);
  for (size_t i = 0; i < tunes.size(); ++i) {
    const FoundFile& tune = tunes[i];
    const std::string tunePath = tune.path.string();
    const std::string stem = tune.path.stem().string();
    reporter.Advance(tune.size, tunePath);
    Checked checked = checks.Take(i);
    Rebuilt& rebuilt = checked.rebuilt;
    if (rebuilt.libraryDamage && damagedLibraries.insert(rebuilt.libraryPath).second) {
      reporter.Fail(rebuilt.libraryPath, DescribeLibraryDamage(*rebuilt.libraryDamage));
    }
    const ModuleRow* row = rowOf(tune);
    // A tune that failed is reported once: its module is not also without one.
    auto failed = [&] {
      if (originals && row && row->path) originals->TakeAt(*row->path);
      else failedStems.push_back(stem);
    };
    if (!rebuilt.module) {
      failed();
      reporter.Report(*rebuilt.failure);
      continue;
    }
    if (row && !MatchesRecord(rebuilt, *row)) {
      ReportNotAsRecorded(tunePath, reporter);
      failed();
      continue;
    }
    if (row) CheckTuneFile(tunePath, rebuilt, *row, reporter);
    ++decoded;
    rebuiltBytes += rebuilt.module->size();
    if (originals && row && row->path) {
      if (auto original = originals->TakeRecorded(*row->path, *rebuilt.module, reporter,
                                                  std::move(checked.original))) {
        if (original->second) {
          ++matched;
          reporter.Detail(tunePath + ": same as " + original->first);
          ReportAttributes(row->stamp, row->mode, *originals->At(*row->path), options.dir,
                           reporter);
        } else {
          reporter.Fail(tunePath, "the rebuilt module differs from " + original->first);
        }
        continue;
      }
      // A recorded path is where the module must be: it is not looked for
      // elsewhere by its name.
      reporter.Fail(tunePath, "the tune of " + *row->path + ", which is not in " + *options.against);
      continue;
    }
    std::optional<std::string> same;
    if (originals) same = originals->TakeSame(stem, *rebuilt.module, reporter);
    if (same) {
      ++matched;
      reporter.Detail(tunePath + ": same as " + *same);
    } else {
      unmatched.emplace_back(tunePath, stem);
    }
  }
  reporter.EndProgress();
  ReportMissingTunes(catalogues, tunes, reporter);
  for (const std::string& stem : failedStems)
    if (originals) originals->TakeNamed(stem);  // reported already, not also as without a tune
  for (const auto& [tunePath, stem] : unmatched) {
    std::optional<std::string> original;
    if (originals) original = originals->TakeNamed(stem);
    if (original) reporter.Fail(tunePath, "the rebuilt module differs from " + *original);
    else reporter.Detail(tunePath + ": decodes");
  }
  // With a catalogue, the rest of the tree is compared too.
  if (originals && recorded) CompareOthers(*catalogue, source, options, reporter);
  if (originals)
    for (const std::string& path : originals->Unmatched())
      reporter.Fail(path, "no packed tune for it in " + options.dir);

  const double seconds = reporter.Seconds();
  std::string line = std::to_string(decoded) + " tunes decoded";
  if (options.against) line += ", " + std::to_string(matched) + " same as their originals";
  char timing[96];
  std::snprintf(timing, sizeof timing, ", %u failed; %s rebuilt, %.2f s", reporter.failures(),
                FormatBytes(rebuiltBytes).c_str(), seconds);
  reporter.Summary(line + timing);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
