// zpk unpack: packed tunes back to their modules.
#include <algorithm>
#include <cerrno>
#include <map>

#include "cli.h"
#include "collection/rebuild.h"
#include "common/atomic_file.h"
#include "folder.h"
#include "tree.h"
#include "output_folder.h"
#include "output_writes.h"

namespace zpk::cli {
namespace fs = std::filesystem;

namespace {

// Restores the other files of every catalogue met (none with
// --modules-only); their count by extension, or nothing when there are none.
std::string RestoreAllOthers(CatalogueCache& catalogues, const UnpackOptions& options,
                             InterruptCleanup& interrupts, Reporter& reporter) {
  std::vector<std::string> paths;
  size_t restored = 0;
  for (const auto& [dir, folder] : catalogues.folders()) {
    if (!folder) continue;
    for (const OtherRow& other : folder->others) paths.push_back(other.path);
    if (!options.modulesOnly)
      restored += RestoreOthers(dir, *folder, options.outputDir.value_or(dir),
                                options.force, interrupts, reporter);
    // Once every file is in place, as tar does.
    RestoreFolderAttributes(dir, *folder, options.outputDir.value_or(dir), reporter);
  }
  if (paths.empty()) return {};
  return CountByExtension(paths) + (options.modulesOnly
                                        ? " left out (--modules-only)"
                                        : ", " + std::to_string(restored) + " restored");
}

// Whether unpacking the tunes of dir into folder writes into dir itself;
// asked once per folder of tunes (known keeps the answers).
bool InPlace(std::map<fs::path, bool>& known, const fs::path& dir, const fs::path& folder) {
  auto [answer, added] = known.try_emplace(dir);
  if (added) answer->second = IsSameFolder(folder, dir);
  return answer->second;
}

}  // namespace

int RunUnpack(const UnpackOptions& options) {
  InterruptCleanup interrupts("unpack");  // before any thread starts
  Reporter reporter("unpack", options.verbosity);
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter);
  if (!passwordSum) return kExitUsage;
  std::error_code error;
  if (options.outputDir) {
    fs::create_directories(*options.outputDir, error);
    if (error) {
      reporter.Fail(*options.outputDir, SystemMessage("cannot make the folder", error.value()));
      return kExitSomeFailed;
    }
  }

  std::vector<FoundFile> tunes = CollectFiles(options.paths, IsTune, reporter);
  // Into one folder, tunes from several folders may share a name.
  std::vector<std::string> stems = options.outputDir ? UniqueStems(tunes)
                                                     : std::vector<std::string>{};
  uint64_t totalBytes = 0;
  for (const FoundFile& tune : tunes) totalBytes += tune.size;

  LibraryCache libraries(*passwordSum);
  CatalogueCache catalogues;
  std::map<fs::path, bool> inPlace;  // by folder of tunes
  uint64_t rebuiltModules = 0, inputBytes = 0, outputBytes = 0;
  reporter.StartProgress(tunes.size(), totalBytes);
  TuneRebuilds rebuilds(tunes, libraries);
  // Files are written on writer threads; whatever this loop reports of a
  // tune itself waits for the outcomes of the files before it (Finish), so
  // that every message comes in the order of the tunes.  A few writers are
  // enough: a folder takes the names of new files one at a time.
  OutputWrites writes(std::min(RebuildThreads(tunes.size()), 4u), options.force, interrupts,
                      reporter);
  for (size_t i = 0; i < tunes.size(); ++i) {
    const std::string tunePath = tunes[i].path.string();
    reporter.Advance(tunes[i].size, tunePath);
    Rebuilt rebuilt = rebuilds.Take(i);
    if (!rebuilt.module) {
      writes.Finish();
      reporter.Report(*rebuilt.failure);
      continue;
    }
    const fs::path tuneFolder = tunes[i].path.parent_path();
    const fs::path folder = options.outputDir ? fs::path(*options.outputDir) : tuneFolder;
    // A recorded module comes back at its path, checked against its hash;
    // any other tune as before, named after itself.
    // A catalogue met for the first time is read, which may fail.
    if (!catalogues.folders().count(tuneFolder.string())) writes.Finish();
    const CatalogueCache::Folder* catalogue = catalogues.Get(tuneFolder.string(), reporter);
    // A folder whose catalogue cannot be read or trusted (reported) gives
    // nothing: its tunes would come back in a tree other than the one packed.
    if (!catalogue) {
      writes.Finish();
      reporter.Fail(tunePath, "not unpacked: the catalogue of its folder cannot be used");
      continue;
    }
    const ModuleRow* row = nullptr;
    auto found = catalogue->byTune.find(tunes[i].path.filename().string());
    if (found != catalogue->byTune.end()) row = &found->second;
    if (row && !MatchesRecord(rebuilt, *row)) {
      writes.Finish();
      ReportNotAsRecorded(tunePath, reporter);
      continue;
    }
    std::optional<fs::path> relative =
        row && row->path ? SafeRelativePath(*row->path)
                         : fs::path((options.outputDir ? stems[i] : tunes[i].path.stem().string()) +
                                    AsciiLower(ExtensionOf(rebuilt.type)));
    if (!relative) {
      writes.Finish();
      ReportOutsidePath(tuneFolder.string(), *row->path, reporter);
      continue;
    }
    if (row && row->path && LandsOnPackedFile(*catalogue, *row->path) &&
        InPlace(inPlace, tuneFolder, folder)) {
      writes.Finish();
      const WriteFailure kept = PackedFileKept((folder / *relative).string());
      reporter.Fail(kept.path, kept.message);
      continue;
    }
    const uint64_t tuneSize = tunes[i].size, moduleSize = rebuilt.module->size();
    auto written = [&, tunePath, path = (folder / *relative).string(), tuneSize, moduleSize] {
      ++rebuiltModules;
      inputBytes += tuneSize;
      outputBytes += moduleSize;
      reporter.Detail(tunePath + " -> " + path);
    };
    writes.Write(folder, *relative, std::move(*rebuilt.module), std::move(written),
                 row && row->path ? AttributesOf(row->mode, row->stamp.mtimeNs) : FileAttributes{});
  }
  writes.Finish();
  reporter.EndProgress();
  // A folder PATH is read for its catalogue also when it holds no tunes:
  // its other files and folders come back all the same.
  for (const std::string& path : options.paths)
    if (fs::is_directory(path, error)) catalogues.Get(CatalogueFolderOf(path), reporter);
  ReportMissingTunes(catalogues, tunes, reporter);
  const std::string others = RestoreAllOthers(catalogues, options, interrupts, reporter);

  const double seconds = reporter.Seconds();
  char line[160];
  std::snprintf(line, sizeof line, "%llu modules rebuilt, %u failed; %s of tunes -> %s, %.2f s, %.1f MB/s",
                (unsigned long long)rebuiltModules, reporter.failures(),
                FormatBytes(inputBytes).c_str(), FormatBytes(outputBytes).c_str(), seconds,
                seconds > 0 ? double(outputBytes) / 1e6 / seconds : 0.0);
  reporter.Summary(line);
  if (!others.empty()) reporter.Summary(others);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
