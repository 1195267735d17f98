// zpk verify: every tune in a folder decodes with its library, and with
// --against, rebuilds exactly the module it was packed from.
#include <cerrno>
#include <latch>
#include <map>
#include <set>
#include <utility>

#include "cli.h"
#include "common/file_io.h"
#include "decode.h"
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
      if (!used_[i] && i != named && CouldBeNamed(ownStems_[i], stem) &&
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
  // Once every tune had its TakeSame: the module a tune without one stands
  // for, taken (the one named so, else any other that could be).
  std::optional<std::string> TakeNamed(const std::string& tuneStem) {
    const std::string stem = AsciiLower(tuneStem);
    if (std::optional<size_t> named = Named(stem)) return Use(*named);
    for (size_t i = 0; i < files_.size(); ++i)
      if (!used_[i] && CouldBeNamed(ownStems_[i], stem)) return Use(i);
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
  // Whether pack could name a module of this stem so: the stem itself, or
  // the stem with "-N" added.
  static bool CouldBeNamed(const std::string& ownStem, const std::string& tuneStem) {
    if (tuneStem == ownStem) return true;
    if (tuneStem.size() <= ownStem.size() + 1 || tuneStem.compare(0, ownStem.size(), ownStem) != 0 ||
        tuneStem[ownStem.size()] != '-')
      return false;
    return tuneStem.find_first_not_of("0123456789", ownStem.size() + 1) == std::string::npos;
  }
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
  if (tunes.empty()) reporter.Fail(options.dir, "no packed tunes in it");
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
  std::optional<Originals> originals;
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
  if (options.against) originals.emplace(CollectFiles({*options.against}, IsModule, reporter));
  // With a catalogue: the hashes of every entry and stored file, and of
  // every rebuilt module.
  std::optional<Catalogue> open;
  catalogue = catalogues.Get(options.dir, reporter, &open);
  release();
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
    if (!rebuilt.module) {
      failedStems.push_back(stem);
      reporter.Fail(tunePath, rebuilt.error);
      continue;
    }
    const ModuleRow* row = rowOf(tune);
    if (row && !MatchesRecord(rebuilt, *row)) {
      ReportNotAsRecorded(tunePath, reporter);
      failedStems.push_back(stem);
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
        } else {
          reporter.Fail(tunePath, "the rebuilt module differs from " + original->first);
        }
        continue;
      }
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
  // A module pack refused and kept as it is compares with its stored bytes.
  for (const OtherRow& other : catalogue ? catalogue->others : std::vector<OtherRow>{}) {
    std::string why;
    std::optional<Bytes> kept;
    if (!originals || !IsModule(GetFileType(other.path)) || !(kept = LoadOther(options.dir, other, why)))
      continue;
    auto original = originals->TakeRecorded(other.path, *kept, reporter);
    if (original && !original->second)
      reporter.Fail(original->first, "differs from the file kept as it is in " + options.dir);
  }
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
