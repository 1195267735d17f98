// zpk unpack: packed tunes back to their modules.
#include <cerrno>

#include "cli.h"
#include "common/file_io.h"
#include "decode.h"
#include "output_folder.h"

namespace zpk::cli {
namespace fs = std::filesystem;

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
  uint64_t rebuiltModules = 0, inputBytes = 0, outputBytes = 0;
  reporter.StartProgress(tunes.size(), totalBytes);
  for (size_t i = 0; i < tunes.size(); ++i) {
    const std::string tunePath = tunes[i].path.string();
    reporter.Advance(tunes[i].size);
    Rebuilt rebuilt = RebuildTuneFile(tunePath, libraries);
    if (!rebuilt.module) {
      reporter.Fail(tunePath, rebuilt.error);
      continue;
    }
    const std::string name = (options.outputDir ? stems[i] : tunes[i].path.stem().string()) +
                             AsciiLower(ExtensionOf(rebuilt.type));
    const fs::path folder = options.outputDir ? fs::path(*options.outputDir)
                                              : tunes[i].path.parent_path();
    const std::string modulePath = (folder / name).string();
    if (!options.force && fs::exists(modulePath, error)) {
      reporter.Fail(tunePath, modulePath + " exists (-f overwrites it)");
      continue;
    }
    interrupts.Watch(folder);
    errno = 0;
    // Without -f a file that appears meanwhile is kept, not replaced.
    if (!WriteFileAtomically(modulePath, *rebuilt.module, options.force)) {
      reporter.Fail(modulePath, errno == EEXIST && !options.force
                                    ? "a file of this name appeared while unpacking: kept "
                                      "(-f overwrites it)"
                                    : SystemMessage("cannot write the module", errno ? errno : EIO));
      continue;
    }
    ++rebuiltModules;
    inputBytes += tunes[i].size;
    outputBytes += rebuilt.module->size();
    reporter.Detail(tunePath + " -> " + modulePath);
  }
  reporter.EndProgress();

  const double seconds = reporter.Seconds();
  char line[160];
  std::snprintf(line, sizeof line, "%llu modules rebuilt, %u failed; %s of tunes -> %s, %.2f s, %.1f MB/s",
                (unsigned long long)rebuiltModules, reporter.failures(),
                FormatBytes(inputBytes).c_str(), FormatBytes(outputBytes).c_str(), seconds,
                seconds > 0 ? double(outputBytes) / 1e6 / seconds : 0.0);
  reporter.Summary(line);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
