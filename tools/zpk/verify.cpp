// zpk verify: every tune in a folder decodes with its library, and with
// --against, rebuilds exactly the module it was packed from.
#include <map>

#include "api/status.h"
#include "cli.h"
#include "common/file_io.h"
#include "decode.h"
#include "library/sample_signature.h"
#include "module/format_handler.h"

namespace zpk::cli {
namespace fs = std::filesystem;
namespace {

// Whether each sample of a rebuilt module still has the signature its library
// entry was stored with: wrong sample bytes (a wrong password, a damaged
// entry) change it.
bool SamplesMatchSignatures(const Rebuilt& rebuilt) {
  std::unique_ptr<FormatHandler> handler = CreateHandler(rebuilt.type);
  ModuleImage image;
  image.type = rebuilt.type;
  if (!handler || !handler->Load(*rebuilt.module, image) ||
      image.sampleCount() != rebuilt.signatures.size())
    return false;
  for (uint32_t i = 0; i < image.sampleCount(); ++i) {
    const SampleRecord& sample = image.samples[i];
    if (ComputeSignature(sample.data, sample.channels, sample.bits, sample.frames) !=
        rebuilt.signatures[i])
      return false;
  }
  return true;
}

}  // namespace

int RunVerify(const VerifyOptions& options) {
  Reporter reporter("verify", options.verbosity);
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter);
  if (!passwordSum) return kExitUsage;
  std::error_code error;
  if (!fs::is_directory(options.dir, error)) {
    reporter.Fail(options.dir, SystemMessage(StatusMessage(kCannotOpenFile), ENOTDIR));
    return kExitSomeFailed;
  }
  std::vector<FoundFile> tunes = CollectFiles({options.dir}, IsTune, reporter);

  // The originals under the names pack gives them.
  std::map<std::string, std::string> originalByStem;  // lower-case stem -> path
  if (options.against) {
    std::vector<FoundFile> originals = CollectFiles({*options.against}, IsModule, reporter);
    std::vector<std::string> stems = UniqueStems(originals);
    for (size_t i = 0; i < originals.size(); ++i)
      originalByStem[AsciiLower(stems[i])] = originals[i].path.string();
  }

  uint64_t totalBytes = 0;
  for (const FoundFile& tune : tunes) totalBytes += tune.size;
  LibraryCache libraries(*passwordSum);
  uint64_t decoded = 0, matched = 0, rebuiltBytes = 0;
  reporter.StartProgress(tunes.size(), totalBytes);
  for (const FoundFile& tune : tunes) {
    const std::string tunePath = tune.path.string();
    reporter.Advance(tune.size, tunePath);
    Rebuilt rebuilt = RebuildTuneFile(tunePath, libraries);
    auto original = originalByStem.find(AsciiLower(tune.path.stem().string()));
    const bool hasOriginal = original != originalByStem.end();
    std::string originalPath = hasOriginal ? original->second : "";
    if (hasOriginal) originalByStem.erase(original);
    if (!rebuilt.module) {
      reporter.Fail(tunePath, rebuilt.error);
      continue;
    }
    if (!SamplesMatchSignatures(rebuilt)) {
      reporter.Fail(tunePath, std::string(StatusMessage(kCannotConvert)) +
                                  ": samples differ from their library signatures"
                                  " (wrong password or damaged library)");
      continue;
    }
    ++decoded;
    rebuiltBytes += rebuilt.module->size();
    if (!hasOriginal) {
      reporter.Detail(tunePath + ": decodes");
      continue;
    }
    errno = 0;
    std::optional<Bytes> bytes = ReadWholeFile(originalPath);
    if (!bytes) {
      reporter.Fail(originalPath, SystemMessage(StatusMessage(kCannotOpenFile), errno));
    } else if (*bytes != *rebuilt.module) {
      reporter.Fail(tunePath, "the rebuilt module differs from " + originalPath);
    } else {
      ++matched;
      reporter.Detail(tunePath + ": same as " + originalPath);
    }
  }
  reporter.EndProgress();
  for (const auto& [stem, path] : originalByStem)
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
