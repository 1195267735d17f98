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
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "cli.h"
#include "common/file_io.h"
#include "decode.h"
#include "folder.h"
#include "tree.h"
#include "output_folder.h"
#include "module/format_handler.h"
#include "library/mapped_library.h"
#include "library/streaming_library.h"
#include "packed/zpk_handler.h"

namespace zpk::cli {
namespace {
namespace fs = std::filesystem;

struct Job {
  FoundFile input;
  std::string tunePath;
  const ModulePlan* plan = nullptr;
};

// A worker's result for one module.
struct Prepared {
  std::string error;  // empty on success
  ModuleImage image;  // its module bytes kept only for --verify
  std::optional<PreparedTune> tune;
  Hash128 hash{};        // of the module's bytes
  bool refused = false;  // not a module its handler takes: kept as an other file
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
    Result<Bytes, FileError> bytes = ReadWholeFile(path);
    if (!bytes) {
      result.error = "cannot read it: " + DescribeFileError(bytes.error());
      return result;
    }
    result.hash = HashBytes(*bytes);
    const FileType type = GetFileType(path);
    std::unique_ptr<FormatHandler> handler = CreateHandler(type);
    result.image.type = type;
    if (!handler || !handler->LoadFile(std::move(*bytes), result.image)) {
      result.refused = true;
      result.error = "not a valid " + std::string(DescriptionOf(type));
      return result;
    }
    result.tune = PrepareTune(result.image, settings.level);
    if (!result.tune || (settings.encodeEntries &&
                         !EncodeLibraryEntries(*result.tune, result.image, *settings.encodeEntries))) {
      result.tune.reset();
      result.refused = true;
      result.error = "its samples cannot be cut out of it";
      return result;
    }
    if (!settings.keepModule) Bytes().swap(result.image.data);
  } catch (const std::bad_alloc&) {
    result = Prepared{};
    result.error = "not enough memory to pack it";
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
    if (inline_) return PrepareModule(jobs_[index], settings_);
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
      Prepared result = PrepareModule(jobs_[index], settings_);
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
  // Renames a written tune into place, over a file there only when
  // replaceExisting; the message of why not, or empty.
  std::string Publish(size_t ticket, bool replaceExisting) {
    Result& result = results_[ticket];
    errno = 0;
    if (result.error.empty() && !result.file->Commit(replaceExisting))
      result.error = errno == EEXIST && !replaceExisting
                         ? "a file of this name appeared while packing: kept (-f overwrites it)"
                         : SystemMessage("cannot put the tune in place", errno);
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
      result.error = SystemMessage("cannot write the tune", errno ? errno : EIO);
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

// Why name cannot be the library's: a name the run writes (a tune, the lock,
// a temporary file) or that reads as a tune or a module; nothing when it can.
std::optional<std::string> LibraryNameProblem(const std::string& name) {
  if (GetFileType(name) != FileType::Unknown)
    return "the extension " + std::string(fs::path(name).extension().string()) +
           " is that of tunes and modules";
  if (name == kPackLockName || name == kCatalogueName || name == kOtherFilesFolder ||
      TemporaryFileOwner(name))
    return "the name is one that pack uses for its own files";
  return std::nullopt;
}

// The library a run grows or begins, and what it was before.
struct OpenedLibrary {
  std::optional<InputFile> existing;         // until the library is begun
  std::optional<StreamingLibrary> library;  // once BeginLibrary made it
  LibraryWriteOptions form;
  std::string formChange;  // said once the library is begun
  bool existed = false;
  uint32_t entriesBefore = 0;
};

// Whether the password fits the scrambled library at path, as its entries
// tell; the reason to refuse it, or nothing when it fits.
std::optional<std::string> PasswordProblem(const std::string& path, int32_t passwordSum) {
  Result<MappedLibrary, LibraryError> library = MappedLibrary::Open(path, passwordSum);
  if (!library) return DescribeLibraryError(library.error());
  switch (CheckScrambleAmount(*library)) {
    case AmountCheck::Confirmed: return std::nullopt;
    case AmountCheck::Refuted: return "the password is not the library's";
    case AmountCheck::Unknown: break;
  }
  return "no entry of the library tells whether the password is its own";
}

// Opens the library at path for growing: refuses a file that is not a
// library or one that the password does not fit, and keeps its compression
// unless the options choose one.  Nothing, reported, when it cannot be used.
std::optional<OpenedLibrary> OpenLibrary(const std::string& path, const PackOptions& options,
                                         int32_t passwordSum, Reporter& reporter) {
  OpenedLibrary opened;
  opened.form = {passwordSum % 50, options.compress || options.best, options.best};
  std::error_code error;
  opened.existed = fs::exists(path, error);
  std::optional<InputFile>& existing = opened.existing;
  if (opened.existed) {
    Result<InputFile, FileError> file = InputFile::Open(path);
    if (!file) {
      reporter.Fail(path, "cannot read the library: " + DescribeFileError(file.error()));
      return std::nullopt;
    }
    existing = std::move(*file);
    ByteReader reader(existing->bytes());
    std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
    if (!header) {
      reporter.Fail(path, "not a readable library file: it is not grown");
      return std::nullopt;
    }
    // Growing a library under another scrambling would leave its old and
    // new entries unreadable under one password.
    const bool wantScrambled = opened.form.scrambleAmount != 0;
    if (header->entryCount > 0 && header->scrambled != wantScrambled) {
      reporter.Fail(path, header->scrambled
                              ? "the library is scrambled: give its password"
                              : "the library is not scrambled: pack without a password");
      return std::nullopt;
    }
    if (header->scrambled && header->entryCount > 0) {
      if (std::optional<std::string> problem = PasswordProblem(path, passwordSum)) {
        reporter.Fail(path, *problem + ": it is not grown");
        return std::nullopt;
      }
    }
    if (!options.compress && !options.best && !options.plain)
      opened.form.compressed = header->compressed;
    else if (header->entryCount > 0 && header->compressed != opened.form.compressed)
      opened.formChange = path + ": its entries are stored " +
                   (opened.form.compressed ? "LZO-compressed" : "uncompressed") +
                   " from now on (they were " + (header->compressed ? "compressed)" : "not)");
    opened.entriesBefore = header->entryCount;
  }
  return opened;
}

// Begins the library file that grows as modules are packed: a copy of the
// old one, so only a run with something to pack pays for it.  False,
// reported, when it cannot be written.
bool BeginLibrary(OpenedLibrary& opened, const std::string& path, Reporter& reporter) {
  const std::optional<InputFile>& existing = opened.existing;
  Result<StreamingLibrary, LibraryError> library = StreamingLibrary::Begin(
      path, opened.form, existing ? std::optional<ByteView>(existing->bytes()) : std::nullopt);
  opened.existing.reset();
  if (!library) {
    const LibraryError& why = library.error();
    reporter.Fail(path, why.reason == LibraryError::Reason::CannotWrite
                            ? "cannot write the library: " + DescribeLibraryError(why)
                            : DescribeLibraryError(why) + ": it is not grown");
    return false;
  }
  if (!opened.formChange.empty()) reporter.Note(opened.formChange);
  opened.library = std::move(*library);
  return true;
}

// The modules and the other files under the PATHs; files in the output
// folder itself are left out, so that a folder packed into itself does not
// store its own tunes.
struct Inputs {
  std::vector<FoundFile> modules, others, folders;
};
bool IsWithin(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}
Inputs CollectInputs(const PackOptions& options, Reporter& reporter) {
  std::error_code error;
  const fs::path output = fs::weakly_canonical(options.outputDir, error);
  // Each file's own canonical path only when the output folder is under a PATH.
  const bool nested = std::any_of(options.paths.begin(), options.paths.end(), [&](auto& path) {
    std::error_code pathError;
    return IsWithin(output, fs::weakly_canonical(path, pathError));
  });
  Inputs inputs;
  std::vector<FoundFile> files = CollectFiles(options.paths, IsAnyFile, reporter, &inputs.folders);
  RefuseSameRelative(files, reporter);
  std::erase_if(inputs.folders, [&](const FoundFile& folder) {
    return nested && IsWithin(fs::weakly_canonical(folder.path, error), output) && !error;
  });
  for (FoundFile& file : files) {
    if (nested && IsWithin(fs::weakly_canonical(file.path, error), output) && !error) continue;
    (IsModule(GetFileType(file.path.string())) ? inputs.modules : inputs.others)
        .push_back(std::move(file));
  }
  KeepEmptyFolders(inputs.folders, inputs.modules, inputs.others);
  return inputs;
}

// A module its handler refused is kept as an other file; while it stays as
// it was, it is not tried again.
void KeepRefusedAsOthers(const std::vector<OtherRow>& others, Inputs& inputs) {
  std::map<std::string, FileStamp> kept;
  for (const OtherRow& row : others) kept[row.path] = row.stamp;
  std::erase_if(inputs.modules, [&](const FoundFile& module) {
    auto found = kept.find(module.relative);
    if (found == kept.end() || found->second != FileStamp{module.size, module.mtimeNs})
      return false;
    inputs.others.push_back(module);
    return true;
  });
}

// One job per module the plan packs, under the tune name it gives.
std::vector<Job> PlanJobs(const std::vector<ModulePlan>& plans, const Inputs& inputs,
                          const PackOptions& options, uint64_t& totalBytes) {
  std::vector<Job> jobs;
  totalBytes = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].action != ModuleAction::Pack || plans[i].tune.empty()) continue;
    Job& job = jobs.emplace_back();
    job.input = inputs.modules[i];
    job.tunePath = (fs::path(options.outputDir) / plans[i].tune).string();
    job.plan = &plans[i];
    totalBytes += job.input.size;
  }
  return jobs;
}

// The catalogue row of a module packed into a tune of tuneSize bytes whose
// new entries took addedBytes of the library.
ModuleRow RowOfPacked(const Job& job, const Prepared& prepared, const std::string& libraryName,
                      uint64_t tuneSize, uint64_t addedBytes) {
  ModuleRow row;
  row.tune = job.plan->tune;
  row.path = job.input.relative;
  row.stamp = job.plan->stamp;
  row.hash = prepared.hash;
  row.library = libraryName;
  row.type = TypeNameOf(prepared.image.type);
  row.tuneSize = tuneSize;
  row.addedBytes = addedBytes;
  for (const PackedSampleRecord& record : prepared.tune->tune.records)
    row.entries.push_back(record.libraryIndex);
  return row;
}

// The rows of the entries a tune added, from its samples before any
// scrambling: new entries take the next indices in record order.
void AddNewEntries(const Prepared& prepared, const ModuleRow& row, uint32_t firstNew,
                   std::vector<EntryRow>& entries) {
  uint32_t next = firstNew;
  for (size_t i = 0; i < row.entries.size(); ++i)
    if (row.entries[i] == next)
      entries.push_back({row.library, next++, HashBytes(prepared.image.samples[i].data), row.tune,
                         prepared.tune->signatures[i]});
}

// What a run records in the catalogue besides the plans: the tunes it
// published, the entries it added and the refused modules it keeps.
struct RunRows {
  std::vector<ModuleRow> packed;
  std::vector<EntryRow> entries;
  std::vector<FoundFile> kept;
};

// A tune written as a temporary file, waiting for its name.
struct Written {
  size_t job, ticket, bytes, records;
  uint32_t newEntries;
  ModuleRow row;
};

// Puts the run's files in place so that a power cut at any moment leaves a
// folder whose tunes all have their library entries: every file's data on
// the disk first, then the library renamed, then the tunes.  The message
// why the tunes cannot take their names, or empty when they can.
std::string PublishLibrary(const std::string& dir, const std::string& libraryPath,
                           StreamingLibrary& library, bool needed, Reporter& reporter) {
  if (library.failed()) return "not written: its library could not be written";
  errno = 0;
  if (!SyncFileSystemOf(dir)) {
    const std::string failure = SystemMessage("cannot flush the written files to the disk", errno);
    reporter.Fail(dir, failure);
    return "not written: " + failure;
  }
  if (!needed) return "";
  errno = 0;
  if (!library.Commit()) {
    reporter.Fail(libraryPath, SystemMessage("cannot write the library", errno) +
                                   " (the tunes of this run need it)");
    return "not written: its library could not be written";
  }
  if (!SyncFolder(dir)) reporter.Fail(dir, SystemMessage("cannot flush the folder to the disk", errno));
  return "";
}

// What a run packed, for its summary.
struct Totals {
  uint64_t modules = 0, updated = 0, unchanged = 0, inputBytes = 0, tuneBytes = 0, records = 0;
  std::string others;  // the other files by extension
  FolderSize whole;
  uint32_t entriesBefore = 0, entriesAfter = 0;  // of the library file in place
};

// Takes the prepared modules in input order: library indices, the tune
// bytes, --verify, and the tune's write queued as a temporary file.
// libraryBroken is set when the library must not be committed.
std::vector<Written> PackInOrder(const std::vector<Job>& jobs, unsigned threads,
                                 const PackOptions& options, OpenedLibrary& opened,
                                 const std::string& libraryPath, TuneWriter& writer,
                                 bool& libraryBroken, RunRows& rows, Reporter& reporter) {
  StreamingLibrary& library = *opened.library;
  PrepareSettings settings;
  settings.keepModule = options.verify;
  if (options.best) settings.level = CompressionLevel::Best;
  // Workers compress the entries ahead: worth it only when they run beside
  // the ordered path, since it also compresses samples already stored.
  if (opened.form.compressed && threads > 1) settings.encodeEntries = opened.form;
  std::vector<Written> written;
  PreparePipeline pipeline(jobs, threads, settings);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    Prepared prepared = pipeline.Take(i);
    const std::string inputPath = job.input.path.string();
    reporter.Advance(job.input.size, inputPath);
    if (!prepared.error.empty()) {
      // A refused module is an other file: said, not failed.
      if (!prepared.refused) reporter.Fail(inputPath, prepared.error);
      else if (options.modulesOnly) reporter.Note(inputPath + ": " + prepared.error + " (left out)");
      else reporter.Note(inputPath + ": " + prepared.error + " (kept as it is, not packed)");
      if (prepared.refused) rows.kept.push_back(job.input);
      continue;
    }
    const uint32_t entriesBeforeTune = library.entryCount();
    const uint64_t libraryBytesBefore = library.size();
    errno = 0;
    bool assigned = false;
    try {
      assigned = AssignLibraryIndices(*prepared.tune, prepared.image, library);
    } catch (const std::bad_alloc&) {
      // An entry may be half added: the library must not be committed.
      libraryBroken = true;
      errno = ENOMEM;
    }
    if (!assigned) {
      // Without its library no tune of this run can be used: stop here.
      reporter.Fail(libraryPath, SystemMessage("cannot write the library", errno ? errno : EIO));
      for (size_t rest = i; rest < jobs.size(); ++rest)
        reporter.Fail(jobs[rest].input.path.string(), "not packed: its library cannot be written");
      break;
    }
    prepared.tune->tune.libraryName = options.libraryName;
    try {
      Bytes tune = WritePackedTune(prepared.tune->tune);
      if (options.verify) {
        Result<Bytes, DecodeError> rebuilt = RebuildModule(prepared.tune->tune, library);
        if (!rebuilt || *rebuilt != prepared.image.data) {
          reporter.Fail(inputPath, rebuilt ? "its tune does not rebuild it byte for byte: not written"
                                           : "its tune does not rebuild: " +
                                                 DescribeDecodeError(rebuilt.error()));
          continue;
        }
      }
      const size_t bytes = tune.size();
      ModuleRow row = RowOfPacked(job, prepared, options.libraryName, bytes,
                                  library.size() - libraryBytesBefore);
      row.tuneHash = HashBytes(tune);
      AddNewEntries(prepared, row, entriesBeforeTune, rows.entries);
      written.push_back({i, writer.Write(job.tunePath, std::move(tune)), bytes,
                         prepared.tune->tune.records.size(),
                         library.entryCount() - entriesBeforeTune, std::move(row)});
    } catch (const std::bad_alloc&) {
      reporter.Fail(inputPath, "not enough memory to pack it");
    }
  }
  return written;
}

// Gives the written tunes their names in input order, unless blocked says
// why none may take it, and reports each outcome.
void PublishTunes(std::vector<Written>& written, const std::vector<Job>& jobs,
                  const std::string& blocked, const PackOptions& options, TuneWriter& writer,
                  Totals& totals, RunRows& rows, Reporter& reporter) {
  for (Written& tune : written) {
    const Job& job = jobs[tune.job];
    std::string failure = writer.Error(tune.ticket);
    if (failure.empty()) failure = blocked;
    // A tune the catalogue says is ours (or left by a run that did not
    // finish) is replaced; any other name taken meanwhile is kept.
    if (failure.empty())
      failure = writer.Publish(tune.ticket, options.force || job.plan->replaces);
    if (!failure.empty()) {
      reporter.Fail(job.tunePath, failure);
      continue;
    }
    ++(job.plan->updates ? totals.updated : totals.modules);
    rows.packed.push_back(std::move(tune.row));
    totals.inputBytes += job.input.size;
    totals.tuneBytes += tune.bytes;
    totals.records += tune.records;
    reporter.Detail(job.input.path.string() + " -> " + job.tunePath + " (" +
                    std::to_string(tune.records) + " samples, " +
                    std::to_string(tune.newEntries) + " new)");
  }
  if (totals.modules > 0 && !SyncFolder(options.outputDir))
    reporter.Fail(options.outputDir, SystemMessage("cannot flush the folder to the disk", errno));
}

// Writes the run's rows (the tunes published, the new entries once the
// library is in place, the modules found unchanged or adopted, the other
// files, stored first) and commits them: the run's last step.
void RecordRun(const Known& known, const PackOptions& options,
               const std::vector<ModulePlan>& plans, const RunRows& rows, bool libraryInPlace,
               std::vector<FoundFile> others, const std::vector<FoundFile>& folders,
               Totals& totals, Reporter& reporter) {
  std::optional<Catalogue> catalogue = OpenForRecording(options.outputDir, known, reporter);
  if (!catalogue) return;
  bool recorded = true;
  for (const ModuleRow& row : rows.packed) recorded = recorded && catalogue->PutModule(row);
  if (libraryInPlace)
    for (const EntryRow& row : rows.entries) recorded = recorded && catalogue->PutEntry(row);
  for (const ModulePlan& plan : plans) {
    if (plan.action == ModuleAction::Pack) continue;
    ++totals.unchanged;
    if (plan.row) recorded = recorded && catalogue->PutModule(*plan.row);
  }
  others.insert(others.end(), rows.kept.begin(), rows.kept.end());
  std::vector<std::string> paths;
  if (options.modulesOnly) {
    for (const FoundFile& other : others) paths.push_back(other.relative);
    totals.others = CountByExtension(paths) + " left out (--modules-only)";
  } else if (recorded) {
    OthersDone done =
        RecordOthers(*catalogue, others, folders, known.others, options.outputDir, reporter);
    paths = done.stored;
    paths.insert(paths.end(), done.unchanged.begin(), done.unchanged.end());
    totals.others = CountByExtension(paths) + " (" + std::to_string(done.stored.size()) +
                    " stored, " + std::to_string(done.unchanged.size()) + " unchanged)";
  }
  if (!recorded || !catalogue->Commit()) {
    reporter.Fail(CataloguePath(options.outputDir), catalogue->error());
  } else {
    std::error_code error;  // a tune left behind is only unused
    for (const std::string& tune : catalogue->superseded())
      fs::remove(fs::path(options.outputDir) / tune, error);
  }
  totals.whole = SizeOfFolder(*catalogue, options.outputDir);
}

// The summary names only a library that is there.
void PrintSummary(const Totals& totals, const std::string& libraryPath, unsigned threads,
                  Reporter& reporter) {
  std::error_code error;
  uint64_t libraryBytes = fs::file_size(libraryPath, error);
  const bool libraryThere = !error;
  if (!libraryThere) libraryBytes = 0;
  const double seconds = reporter.Seconds();
  const uint64_t outputBytes = totals.tuneBytes + libraryBytes;
  reporter.Summary(std::to_string(totals.modules) + " modules packed, " +
                   std::to_string(reporter.failures()) + " failed");
  reporter.Summary(std::to_string(totals.updated) + " modules updated, " +
                   std::to_string(totals.unchanged) + " unchanged; " + totals.others);
  reporter.Summary("the folder holds " + FormatBytes(totals.whole.folder) +
                   " for a collection of " + FormatBytes(totals.whole.collection) + ": " +
                   Percent(totals.whole.folder, totals.whole.collection) + " of the collection");
  reporter.Summary(FormatBytes(totals.inputBytes) + " in, " + FormatBytes(outputBytes) +
                   " out (tunes " + FormatBytes(totals.tuneBytes) + " + library " +
                   FormatBytes(libraryBytes) + "), " + Percent(outputBytes, totals.inputBytes) +
                   " of the input");
  if (libraryThere)
    reporter.Summary(std::to_string(totals.records) + " sample records, " +
                     std::to_string(totals.entriesAfter) + " library entries (" +
                     std::to_string(totals.entriesAfter - totals.entriesBefore) + " new) in " +
                     libraryPath);
  else
    reporter.Summary(std::to_string(totals.records) + " sample records; no library written");
  char timing[64];
  std::snprintf(timing, sizeof timing, "%.2f s, %.1f MB/s (-j %u)", seconds,
                seconds > 0 ? double(totals.inputBytes) / 1e6 / seconds : 0.0, threads);
  reporter.Summary(timing);
}

}  // namespace

int RunPack(const PackOptions& options) {
  InterruptCleanup interrupts("pack");  // before any thread starts
  Reporter reporter("pack", options.verbosity);
  if (std::optional<std::string> problem = LibraryNameProblem(options.libraryName)) {
    reporter.Fail(options.libraryName, "not a library name: " + *problem);
    return kExitUsage;
  }
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter);
  if (!passwordSum) return kExitUsage;

  std::error_code error;
  fs::create_directories(options.outputDir, error);
  if (error) {
    reporter.Fail(options.outputDir, SystemMessage("cannot make the folder", error.value()));
    return kExitSomeFailed;
  }
  interrupts.Watch(options.outputDir);
  std::optional<PackLock> lock = PackLock::Acquire(options.outputDir, options.noWait, reporter);
  if (!lock) return kExitSomeFailed;
  if (unsigned stale = RemoveStaleTemporaryFiles(options.outputDir))
    reporter.Note("removed " + std::to_string(stale) +
                  " temporary files of an earlier run that did not finish");

  // The library: checked here; a new file beside the old one that starts
  // with the old entries, grows as modules are packed and replaces it at
  // the end is begun below, when there is something to pack.
  const std::string libraryPath = (fs::path(options.outputDir) / options.libraryName).string();
  std::optional<OpenedLibrary> opened = OpenLibrary(libraryPath, options, *passwordSum, reporter);
  if (!opened) return kExitSomeFailed;

  // What the catalogue knows decides what is packed.
  LibraryCache libraries(*passwordSum);
  std::optional<Known> known =
      ReadKnown(options.outputDir, options.libraryName, libraries, reporter);
  if (!known) return kExitSomeFailed;
  Inputs inputs = CollectInputs(options, reporter);
  KeepRefusedAsOthers(known->others, inputs);
  const std::vector<ModulePlan> plans = PlanModules(inputs.modules, known->modules,
                                                    options.outputDir, options.force, libraries,
                                                    reporter);
  libraries = LibraryCache(*passwordSum);  // done with rebuilding: let go of its mapping
  uint64_t totalBytes = 0;
  std::vector<Job> jobs = PlanJobs(plans, inputs, options, totalBytes);
  unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
  threads = std::clamp<unsigned>(threads, 1, std::max<size_t>(jobs.size(), 1));

  Totals totals;
  totals.entriesBefore = totals.entriesAfter = opened->entriesBefore;
  RunRows rows;
  bool libraryInPlace = false;
  if (!jobs.empty()) {
    if (!BeginLibrary(*opened, libraryPath, reporter)) return kExitSomeFailed;
    StreamingLibrary& library = *opened->library;
    reporter.StartProgress(jobs.size(), totalBytes);
    TuneWriter writer(threads);
    bool libraryBroken = false;
    std::vector<Written> written = PackInOrder(jobs, threads, options, *opened, libraryPath,
                                               writer, libraryBroken, rows, reporter);
    writer.Finish();
    reporter.EndProgress();

    // The library replaces the old file when it grew, or is made when new
    // tunes need it; otherwise the old file stays as it was.  Only then do
    // the new tunes take their names.
    const bool anyTune = std::any_of(written.begin(), written.end(), [&](const Written& tune) {
      return writer.Error(tune.ticket).empty();
    });
    const bool libraryNeeded =
        library.entryCount() > opened->entriesBefore || (!opened->existed && anyTune);
    const std::string blocked =
        libraryBroken ? "not written: its library could not be written"
                      : PublishLibrary(options.outputDir, libraryPath, library, libraryNeeded,
                                       reporter);
    if (blocked.empty()) totals.entriesAfter = library.entryCount();
    libraryInPlace = blocked.empty();
    PublishTunes(written, jobs, blocked, options, writer, totals, rows, reporter);
  }
  RecordRun(*known, options, plans, rows, libraryInPlace, std::move(inputs.others),
            inputs.folders, totals, reporter);
  PrintSummary(totals, libraryPath, threads, reporter);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
