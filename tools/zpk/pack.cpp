// zpk pack: modules to packed tunes sharing one library file.
//
// Workers read, parse, cut, compress and sign modules in any order; the main
// thread takes their results strictly in input order for everything that
// touches the library (lookup, new entries, indices), so the bytes written
// are the same for every thread count.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "api/status.h"
#include "cli.h"
#include "common/file_io.h"
#include "decode.h"
#include "module/format_handler.h"
#include "library/streaming_library.h"
#include "packed/zpk_handler.h"

namespace zpk::cli {
namespace {
namespace fs = std::filesystem;

struct Job {
  FoundFile input;
  std::string tunePath;
  bool skip = false;  // refused before any work (existing tune without -f)
};

// A worker's result for one module.
struct Prepared {
  std::string error;  // empty on success
  ModuleImage image;  // its module bytes kept only for --verify
  std::optional<PreparedTune> tune;
};

// How the workers prepare each module.
struct PrepareSettings {
  bool keepModule = false;  // for --verify
  CompressionLevel level = CompressionLevel::Fast;
  std::optional<LibraryWriteOptions> encodeEntries;  // compress entries off the ordered path
};

Prepared PrepareModule(const Job& job, const PrepareSettings& settings) {
  Prepared result;
  try {
    const std::string path = job.input.path.string();
    errno = 0;
    std::optional<Bytes> bytes = ReadWholeFile(path);
    if (!bytes) {
      result.error = SystemMessage(StatusMessage(kCannotOpenFile), errno ? errno : EIO);
      return result;
    }
    const FileType type = GetFileType(path);
    std::unique_ptr<FormatHandler> handler = CreateHandler(type);
    result.image.type = type;
    if (!handler || !handler->LoadFile(std::move(*bytes), result.image)) {
      result.error = std::string(StatusMessage(kCannotOpenFile)) + ": not a valid " +
                     std::string(DescriptionOf(type));
      return result;
    }
    result.tune = PrepareTune(result.image, settings.level);
    if (!result.tune || (settings.encodeEntries &&
                         !EncodeLibraryEntries(*result.tune, result.image, *settings.encodeEntries))) {
      result.tune.reset();
      result.error = std::string(StatusMessage(kCannotConvert)) + ": its samples cannot be cut";
      return result;
    }
    if (!settings.keepModule) Bytes().swap(result.image.data);
  } catch (const std::bad_alloc&) {
    result = Prepared{};
    result.error = SystemMessage(StatusMessage(kCannotConvert), ENOMEM);
  }
  return result;
}

// Runs PrepareModule over the jobs on worker threads, at most window results
// ahead of the consumer, and hands the results out in job order.  With one
// thread everything runs on the caller's thread.
class PreparePipeline {
 public:
  PreparePipeline(const std::vector<Job>& jobs, unsigned threads, const PrepareSettings& settings)
      : jobs_(jobs), results_(jobs.size()), ready_(jobs.size(), false),
        window_(size_t(threads) * 4), batch_(std::max<size_t>(threads, 1)), settings_(settings),
        inline_(threads <= 1) {
    if (inline_) return;
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~PreparePipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    spaceFreed_.notify_all();
  }  // the jthreads join here

  Prepared Take(size_t index) {
    if (inline_) return jobs_[index].skip ? Prepared{} : PrepareModule(jobs_[index], settings_);
    std::unique_lock lock(mutex_);
    waitingFor_ = index;
    resultReady_.wait(lock, [&] { return bool(ready_[index]); });
    Prepared result = std::move(results_[index]);
    results_[index] = Prepared{};
    consumed_ = index + 1;
    // Waking the workers a batch at a time keeps the ordered path from
    // paying for a wake-up per module; they wake at the latest when every
    // started module is consumed.
    const bool wake = consumed_ % batch_ == 0 || consumed_ >= next_;
    lock.unlock();
    if (wake) spaceFreed_.notify_all();
    return result;
  }

 private:
  void Work() {
    for (;;) {
      size_t index;
      {
        std::unique_lock lock(mutex_);
        spaceFreed_.wait(lock, [&] {
          return stopping_ || next_ >= jobs_.size() || next_ < consumed_ + window_;
        });
        if (stopping_ || next_ >= jobs_.size()) return;
        index = next_++;
      }
      Prepared result;
      if (!jobs_[index].skip) result = PrepareModule(jobs_[index], settings_);
      bool awaited;
      {
        std::lock_guard lock(mutex_);
        results_[index] = std::move(result);
        ready_[index] = true;
        awaited = index == waitingFor_;
      }
      // Only the consumer waits for results, and only for the one it named.
      if (awaited) resultReady_.notify_one();
    }
  }

  const std::vector<Job>& jobs_;
  std::vector<Prepared> results_;
  std::vector<bool> ready_;
  const size_t window_, batch_;
  const PrepareSettings settings_;
  const bool inline_;
  std::mutex mutex_;
  std::condition_variable resultReady_, spaceFreed_;
  size_t next_ = 0, consumed_ = 0;
  size_t waitingFor_ = SIZE_MAX;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// Writes the finished tunes on threads of their own, so that the ordered
// path only assigns library indices; with one thread it writes at once.
// Each tune stays a temporary file until Publish, so that no tune appears
// before the library it needs is in place.
class TuneWriter {
 public:
  explicit TuneWriter(unsigned threads) : inline_(threads <= 1) {
    if (inline_) return;
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~TuneWriter() { Finish(); }

  // Queues a write; its outcome is Error(ticket) once Finish returns.
  size_t Write(std::string path, Bytes tune) {
    std::unique_lock lock(mutex_);
    const size_t ticket = results_.size();
    results_.emplace_back();
    if (inline_) {
      lock.unlock();
      results_[ticket] = WriteOne(path, tune);
      return ticket;
    }
    queue_.push_back({ticket, std::move(path), std::move(tune)});
    lock.unlock();
    queued_.notify_one();
    return ticket;
  }
  // Waits for every queued write.
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    queued_.notify_all();
    workers_.clear();  // joins
  }
  const std::string& Error(size_t ticket) const { return results_[ticket].error; }
  // Renames a written tune into place; the message of why not, or empty.
  std::string Publish(size_t ticket) {
    Result& result = results_[ticket];
    errno = 0;
    if (result.error.empty() && !result.file->Commit())
      result.error = SystemMessage(StatusMessage(kCannotCreateOutput), errno);
    return result.error;
  }

 private:
  struct Task {
    size_t ticket;
    std::string path;
    Bytes tune;
  };
  struct Result {
    std::optional<AtomicFile> file;
    std::string error;
  };
  static Result WriteOne(const std::string& path, const Bytes& tune) {
    Result result;
    errno = 0;
    result.file = AtomicFile::Create(path);
    if (!result.file || !result.file->Write(tune) || !result.file->Close()) {
      result.file.reset();
      result.error = SystemMessage(StatusMessage(kCannotCreateOutput), errno);
    }
    return result;
  }
  void Work() {
    for (;;) {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return finishing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Result result = WriteOne(task.path, task.tune);
      lock.lock();
      results_[task.ticket] = std::move(result);
    }
  }

  const bool inline_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Task> queue_;
  std::vector<Result> results_;
  bool finishing_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * double(part) / double(whole) : 0.0);
  return text;
}

}  // namespace

int RunPack(const PackOptions& options) {
  Reporter reporter("pack", options.verbosity);
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter);
  if (!passwordSum) return kExitUsage;

  std::error_code error;
  fs::create_directories(options.outputDir, error);
  if (error) {
    reporter.Fail(options.outputDir,
                  SystemMessage(StatusMessage(kCannotCreateOutput), error.value()));
    return kExitSomeFailed;
  }

  // The library: a new file beside the old one that starts with the old
  // entries, grows as modules are packed and replaces it at the end.
  const std::string libraryPath = (fs::path(options.outputDir) / options.libraryName).string();
  const bool compress = options.compress || options.best;
  const LibraryWriteOptions libraryForm{*passwordSum % 50, compress, options.best};
  const bool libraryExisted = fs::exists(libraryPath, error);
  std::optional<zpk::InputFile> existing;
  if (libraryExisted) {
    errno = 0;
    existing = zpk::InputFile::Open(libraryPath);
    ByteReader reader(existing ? existing->bytes() : ByteView{});
    std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
    if (!existing || !header) {
      reporter.Fail(libraryPath, errno ? SystemMessage(StatusMessage(kCannotOpenFile), errno)
                                       : std::string(StatusMessage(kCannotOpenFile)) +
                                             ": not a readable library file");
      return kExitSomeFailed;
    }
    // Growing a library under another scrambling would leave its old and
    // new entries unreadable under one password.
    const bool wantScrambled = libraryForm.scrambleAmount != 0;
    if (header->entryCount > 0 && header->scrambled != wantScrambled) {
      reporter.Fail(libraryPath, header->scrambled
                                     ? "the library is scrambled: give its password"
                                     : "the library is not scrambled: pack without a password");
      return kExitSomeFailed;
    }
  }
  errno = 0;
  std::optional<StreamingLibrary> library = StreamingLibrary::Begin(
      libraryPath, libraryForm,
      existing ? std::optional<ByteView>(existing->bytes()) : std::nullopt);
  if (!library) {
    reporter.Fail(libraryPath, existing ? std::string(StatusMessage(kCannotOpenFile)) +
                                              ": not a readable library file"
                                        : SystemMessage(StatusMessage(kCannotCreateOutput), errno));
    return kExitSomeFailed;
  }
  existing.reset();
  const uint32_t entriesBefore = library->entryCount();

  std::vector<FoundFile> inputs = CollectFiles(options.paths, IsModule, reporter);
  std::vector<std::string> stems = UniqueStems(inputs);
  std::vector<Job> jobs;
  uint64_t totalBytes = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Job& job = jobs.emplace_back();
    job.input = inputs[i];
    job.tunePath = (fs::path(options.outputDir) / (stems[i] + ".zpk")).string();
    totalBytes += inputs[i].size;
    if (stems[i] != inputs[i].path.stem().string())
      reporter.Note(inputs[i].path.string() + ": name taken, packed as " + stems[i] + ".zpk");
    if (!options.force && fs::exists(job.tunePath, error)) {
      job.skip = true;
      reporter.Fail(inputs[i].path.string(),
                    std::string(StatusMessage(kCannotCreateOutput)) + ": " + job.tunePath +
                        " exists (-f overwrites it)");
    }
  }

  unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
  threads = std::clamp<unsigned>(threads, 1, std::max<size_t>(jobs.size(), 1));

  uint64_t packedModules = 0, inputBytes = 0, tuneBytes = 0, records = 0, libraryBytes = 0;
  uint32_t newEntriesTotal = 0;
  reporter.StartProgress(jobs.size(), totalBytes);
  {
    PrepareSettings settings;
    settings.keepModule = options.verify;
    if (options.best) settings.level = CompressionLevel::Best;
    // Workers compress the entries ahead: worth it only when they run beside
    // the ordered path, since it also compresses samples already stored.
    if (compress && threads > 1) settings.encodeEntries = libraryForm;
    struct Written {
      size_t job, ticket, bytes, records;
      uint32_t newEntries;
    };
    std::vector<Written> written;
    TuneWriter writer(threads);
    PreparePipeline pipeline(jobs, threads, settings);
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Job& job = jobs[i];
      Prepared prepared = pipeline.Take(i);
      const std::string inputPath = job.input.path.string();
      reporter.Advance(job.input.size);
      if (job.skip) continue;
      if (!prepared.error.empty()) {
        reporter.Fail(inputPath, prepared.error);
        continue;
      }
      const uint32_t entriesBeforeTune = library->entryCount();
      if (!AssignLibraryIndices(*prepared.tune, prepared.image, *library)) {
        // Without its library no tune of this run can be used: stop here.
        reporter.Fail(libraryPath, SystemMessage(StatusMessage(kCannotCreateOutput), errno));
        for (size_t rest = i; rest < jobs.size(); ++rest)
          if (!jobs[rest].skip)
            reporter.Fail(jobs[rest].input.path.string(),
                          std::string(StatusMessage(kCannotCreateOutput)) +
                              ": not packed, its library cannot be written");
        break;
      }
      prepared.tune->tune.libraryName = options.libraryName;
      Bytes tune = WritePackedTune(prepared.tune->tune);
      if (options.verify) {
        std::optional<Bytes> rebuilt = RebuildModule(prepared.tune->tune, *library);
        if (!rebuilt || *rebuilt != prepared.image.data) {
          reporter.Fail(inputPath, std::string(StatusMessage(kCannotConvert)) +
                                       ": the rebuilt module differs from it");
          continue;
        }
      }
      written.push_back({i, writer.Write(job.tunePath, tune), tune.size(),
                         prepared.tune->tune.records.size(),
                         library->entryCount() - entriesBeforeTune});
    }
    writer.Finish();
    reporter.EndProgress();

    // The library replaces the old file when it grew, or is made when new
    // tunes need it; otherwise the old file stays as it was.  Only then do
    // the new tunes take their names.
    bool libraryReady = true;
    const uint32_t newEntries = library->entryCount() - entriesBefore;
    const bool anyTune = std::any_of(written.begin(), written.end(), [&](const Written& tune) {
      return writer.Error(tune.ticket).empty();
    });
    if (library->failed()) {
      libraryReady = false;  // reported where it failed
    } else if (newEntries > 0 || (!libraryExisted && anyTune)) {
      errno = 0;
      libraryReady = library->Commit();
      if (!libraryReady)
        reporter.Fail(libraryPath, SystemMessage(StatusMessage(kCannotCreateOutput), errno) +
                                       " (the tunes of this run need it)");
    }
    if (libraryExisted || libraryReady) libraryBytes = fs::file_size(libraryPath, error);

    // Outcomes in input order.
    for (const Written& tune : written) {
      const Job& job = jobs[tune.job];
      std::string failure = libraryReady ? writer.Publish(tune.ticket) : writer.Error(tune.ticket);
      if (failure.empty() && !libraryReady)
        failure = std::string(StatusMessage(kCannotCreateOutput)) + ": its library was not written";
      if (!failure.empty()) {
        reporter.Fail(job.tunePath, failure);
        continue;
      }
      ++packedModules;
      inputBytes += job.input.size;
      tuneBytes += tune.bytes;
      records += tune.records;
      reporter.Detail(job.input.path.string() + " -> " + job.tunePath + " (" +
                      std::to_string(tune.records) + " samples, " +
                      std::to_string(tune.newEntries) + " new)");
    }
    newEntriesTotal = newEntries;
  }

  const double seconds = reporter.Seconds();
  const uint64_t outputBytes = tuneBytes + libraryBytes;
  reporter.Summary(std::to_string(packedModules) + " modules packed, " +
                   std::to_string(reporter.failures()) + " failed");
  reporter.Summary(FormatBytes(inputBytes) + " in, " + FormatBytes(outputBytes) + " out (tunes " +
                   FormatBytes(tuneBytes) + " + library " + FormatBytes(libraryBytes) + "), " +
                   Percent(outputBytes, inputBytes) + " of the input");
  reporter.Summary(std::to_string(records) + " sample records, " +
                   std::to_string(library->entryCount()) + " library entries (" +
                   std::to_string(newEntriesTotal) + " new) in " + libraryPath);
  char timing[64];
  std::snprintf(timing, sizeof timing, "%.2f s, %.1f MB/s (-j %u)", seconds,
                seconds > 0 ? double(inputBytes) / 1e6 / seconds : 0.0, threads);
  reporter.Summary(timing);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
