// zpk pack: modules to packed tunes sharing one library file.
//
// Workers (pipeline.h) read, parse, cut, compress and sign modules in any
// order; the main thread takes their results strictly in input order for
// everything that touches the library (lookup, new entries, indices), so the
// bytes written are the same for every thread count.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <thread>

#include "collection/catalogue_integrity.h"
#include "cli.h"
#include "collection/rebuild.h"
#include "common/input_file.h"
#include "folder.h"
#include "heap.h"
#include "tree.h"
#include "messages.h"
#include "output_folder.h"
#include "pipeline.h"
#include "module/format_handler.h"
#include "library/mapped_library.h"
#include "library/streaming_library.h"
#include "convert/codec.h"

namespace zpk::cli {
namespace {
namespace fs = std::filesystem;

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
  if (!IsLibraryName(name)) return "the name is one that pack uses for its own files";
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
  opened.form = {ScrambleAmountOf(passwordSum), options.compress || options.best, options.best};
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
  std::vector<RootRow> roots;  // of the folder PATHs, to record
  std::set<std::string> found;  // the relative paths of all of these
};
Inputs CollectInputs(const PackOptions& options, const std::vector<RootRow>& recordedRoots,
                     Reporter& reporter) {
  Inputs inputs;
  std::vector<FoundFile> files =
      CollectFiles(options.paths, IsAnyFile, reporter, &inputs.folders, recordedRoots);
  const std::vector<std::optional<std::string>> roots = RootsOf(options.paths, recordedRoots);
  RefuseSameRelative(files, reporter);
  const LeftOut left = LeaveOutPackedFolder(options.paths, options.outputDir, files, inputs.folders);
  // A PATH inside the output folder gives nothing, so no root either.
  for (size_t i = 0; i < roots.size(); ++i)
    if (roots[i] && std::find(left.inside.begin(), left.inside.end(), options.paths[i]) ==
                        left.inside.end())
      inputs.roots.push_back({ResolvedPathOf(options.paths[i]), *roots[i]});
  for (FoundFile& file : files) {
    inputs.found.insert(file.relative);
    (IsModule(GetFileType(file.path.string())) ? inputs.modules : inputs.others)
        .push_back(std::move(file));
  }
  for (const FoundFile& folder : inputs.folders) inputs.found.insert(folder.relative);
  // Nothing at all to pack is a failure; some PATHs left out are said.
  for (const std::string& path : left.inside) {
    const std::string why = "inside the output folder " + options.outputDir +
                            ": the files in it are not packed";
    if (left.inside.size() == options.paths.size()) reporter.Fail(path, why);
    else reporter.Note(path + ": " + why);
  }
  if (left.inside.empty() && left.files > 0)
    reporter.Note(std::to_string(left.files) + " files inside the output folder " +
                  options.outputDir + " are not packed");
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
  // What was read: the walk's stamp may be older.
  row.stamp = {prepared.state.size, prepared.state.mtimeNs};
  row.mode = prepared.state.mode;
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
// the disk first, then the library renamed, then the tunes.  Why the
// tunes cannot take their names, or empty when they can.
std::string PublishLibrary(const std::string& dir, const std::string& libraryPath,
                           StreamingLibrary& library, bool needed, Reporter& reporter) {
  if (library.failed()) return "its library could not be written";
  // Completed first, so that the one sync takes its header too.
  if (needed && !library.Complete()) {
    reporter.Fail(libraryPath, SystemMessage("cannot write the library", library.writeError()) +
                                   " (the tunes of this run need it)");
    return "its library could not be written";
  }
  errno = 0;
  if (!SyncFileSystemOf(dir)) {
    const std::string failure = SystemMessage("cannot flush the written files to the disk", errno);
    reporter.Fail(dir, failure);
    return failure;
  }
  if (!needed) return "";
  if (!library.Commit(/*onDisk=*/true)) {
    reporter.Fail(libraryPath, SystemMessage("cannot write the library", library.writeError()) +
                                   " (the tunes of this run need it)");
    return "its library could not be written";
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
  uint64_t libraryBytesBefore = 0;               // its size before the run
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
    bool assigned = false;
    int error = 0;
    try {
      assigned = AssignLibraryIndices(*prepared.tune, prepared.image, library);
      error = library.writeError();
    } catch (const std::bad_alloc&) {
      // An entry may be half added: the library must not be committed.
      libraryBroken = true;
      error = ENOMEM;
    }
    if (!assigned) {
      // Without its library no tune of this run can be used: stop here.
      reporter.Fail(libraryPath, SystemMessage("cannot write the library", error ? error : EIO));
      for (size_t rest = i; rest < jobs.size(); ++rest)
        reporter.Fail(jobs[rest].input.path.string(), "not packed: its library cannot be written");
      break;
    }
    prepared.tune->tune.libraryName = options.libraryName;
    try {
      Bytes tune = WritePackedTune(prepared.tune->tune);
      if (options.verify) {
        Result<Bytes, DecodeError> rebuilt = RebuildModule(prepared.tune->tune, library.AsSource());
        if (!rebuilt || !SameBytes(*rebuilt, prepared.image.data)) {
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
// why none may take it (each module is then reported as not packed), and
// reports each outcome.
void PublishTunes(std::vector<Written>& written, const std::vector<Job>& jobs,
                  const std::string& blocked, const PackOptions& options, TuneWriter& writer,
                  Totals& totals, RunRows& rows, Reporter& reporter) {
  for (Written& tune : written) {
    const Job& job = jobs[tune.job];
    std::string failure = writer.Error(tune.ticket);
    if (failure.empty() && !blocked.empty()) {
      reporter.Fail(job.input.path.string(), "not packed: " + blocked);
      continue;
    }
    // A tune the catalogue says is ours (or left by a run that did not
    // finish) is replaced; any other name taken meanwhile is kept.
    if (failure.empty())
      failure = writer.Publish(tune.ticket, options.force || job.plan->replaces);
    if (!failure.empty()) {
      reporter.Fail(job.tunePath, failure);
      continue;
    }
    ++(job.plan->updates ? totals.updated : totals.modules);
    rows.packed.push_back(tune.row);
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

// Puts the rows of the tunes published, of the new entries (given only once
// the library is in place) and of the modules found unchanged or adopted.
bool PutRunRows(Catalogue& catalogue, const std::vector<ModuleRow>& packed,
                const std::vector<EntryRow>& entries, const std::vector<ModulePlan>& plans) {
  bool recorded = true;
  for (const ModuleRow& row : packed) recorded = recorded && catalogue.PutModule(row);
  for (const EntryRow& row : entries) recorded = recorded && catalogue.PutEntry(row);
  for (const ModulePlan& plan : plans)
    if (plan.action != ModuleAction::Pack && plan.row)
      recorded = recorded && catalogue.PutModule(*plan.row);
  return recorded;
}

// Writes the run's rows (PutRunRows, unless prepared holds them already; the
// other files, stored first) and commits them: the run's last step.
void RecordRun(const Known& known, const PackOptions& options,
               const std::vector<ModulePlan>& plans, const RunRows& rows, bool libraryInPlace,
               std::vector<FoundFile> others, const std::vector<FoundFile>& folders,
               const std::vector<RootRow>& roots, const std::set<std::string>& found,
               std::optional<Catalogue> prepared, Totals& totals, Reporter& reporter) {
  std::optional<Catalogue> catalogue = std::move(prepared);
  bool recorded = true;
  if (!catalogue) {
    catalogue = OpenForRecording(options.outputDir, known, reporter);
    if (!catalogue) return;
    recorded = PutRunRows(*catalogue, rows.packed,
                          libraryInPlace ? rows.entries : std::vector<EntryRow>{}, plans);
  }
  for (const ModulePlan& plan : plans)
    if (plan.action != ModuleAction::Pack) ++totals.unchanged;
  others.insert(others.end(), rows.kept.begin(), rows.kept.end());
  std::vector<std::string> paths;
  if (options.modulesOnly) {
    for (const FoundFile& other : others) paths.push_back(other.relative);
    totals.others = CountByExtension(paths) + " left out (--modules-only)";
  } else if (recorded) {
    OthersDone done =
        RecordOthers(*catalogue, others, known, options.outputDir, reporter);
    recorded = done.recorded;  // else the transaction is gone: no commit
    paths = done.stored;
    paths.insert(paths.end(), done.unchanged.begin(), done.unchanged.end());
    totals.others = CountByExtension(paths) + " (" + std::to_string(done.stored.size()) +
                    " stored, " + std::to_string(done.unchanged.size()) + " unchanged)";
  }
  // What is recorded now decides which folders are.
  std::set<std::string> recordedPaths(paths.begin(), paths.end());
  for (const std::vector<ModuleRow>* modules : {&known.modules, &rows.packed})
    for (const ModuleRow& row : *modules)
      if (row.path) recordedPaths.insert(*row.path);
  for (const ModulePlan& plan : plans)
    if (plan.row && plan.row->path) recordedPaths.insert(*plan.row->path);
  for (const OtherRow& row : known.others) recordedPaths.insert(row.path);
  recorded = recorded && RecordFolders(*catalogue, folders, roots, found, recordedPaths, known);
  if (!recorded || !catalogue->Commit()) {
    reporter.Fail(CataloguePath(options.outputDir), DescribeCatalogueError(catalogue->error()));
  } else {
    std::error_code error;  // a tune left behind is only unused
    for (const std::string& tune : catalogue->superseded())
      if (IsTuneName(tune)) fs::remove(fs::path(options.outputDir) / tune, error);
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
  // What this run wrote: its tunes and what the library grew by.
  const uint64_t libraryGrowth =
      libraryBytes > totals.libraryBytesBefore ? libraryBytes - totals.libraryBytesBefore : 0;
  const uint64_t outputBytes = totals.tuneBytes + libraryGrowth;
  reporter.Summary(std::to_string(totals.modules) + " modules packed, " +
                   std::to_string(reporter.failures()) + " failed");
  reporter.Summary(std::to_string(totals.updated) + " modules updated, " +
                   std::to_string(totals.unchanged) + " unchanged; " + totals.others);
  reporter.Summary("the folder holds " + FormatBytes(totals.whole.folder) +
                   " for a collection of " + FormatBytes(totals.whole.collection) + ": " +
                   Percent(totals.whole.folder, totals.whole.collection) + " of the collection");
  reporter.Summary(FormatBytes(totals.inputBytes) + " in, " + FormatBytes(outputBytes) +
                   " out (tunes " + FormatBytes(totals.tuneBytes) + " + library " +
                   FormatBytes(libraryGrowth) + "), " + Percent(outputBytes, totals.inputBytes) +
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

// The output folder made and locked for the run, with the temporary files of
// an earlier run that did not finish removed; nothing, reported, when it
// cannot be had.
std::optional<PackLock> TakeOutputFolder(const PackOptions& options, InterruptCleanup& interrupts,
                                         Reporter& reporter) {
  std::error_code error;
  fs::create_directories(options.outputDir, error);
  if (error) {
    reporter.Fail(options.outputDir, SystemMessage("cannot make the folder", error.value()));
    return std::nullopt;
  }
  interrupts.Watch(options.outputDir);
  std::optional<PackLock> lock = PackLock::Acquire(options.outputDir, options.noWait, reporter);
  if (!lock) return std::nullopt;
  RemoveStaleTemporaryFiles(options.outputDir, reporter);
  return lock;
}

// What a run has to do: what the catalogue knows, the files found, the plan
// of each module and the jobs of those to pack (which point into plans: a
// moved Work keeps them, as moving a vector keeps its elements).
struct Work {
  Known known;
  Inputs inputs;
  std::vector<ModulePlan> plans;
  std::vector<Job> jobs;
  uint64_t totalBytes = 0;
};
std::optional<Work> CollectWork(const PackOptions& options, int32_t passwordSum,
                                Reporter& reporter) {
  Work work;
  LibraryCache libraries(passwordSum);
  std::optional<Known> known =
      ReadKnown(options.outputDir, options.libraryName, libraries, reporter);
  if (!known) return std::nullopt;
  work.known = std::move(*known);
  work.inputs = CollectInputs(options, work.known.roots, reporter);
  KeepRefusedAsOthers(work.known.others, work.inputs);
  work.plans = PlanModules(work.inputs.modules, work.known.modules, options.outputDir,
                           options.force, libraries, reporter);
  work.jobs = PlanJobs(work.plans, work.inputs, options, work.totalBytes);
  return work;
}

constexpr uint64_t kWriteBehindFrom = uint64_t(8) << 20;

// Packs the jobs and puts the library and the tunes in place.  Meanwhile
// (while the disk is waited for) the catalogue's rows are put on a thread of
// their own, as if every tune written takes its name: when they all do, recorded holds
// that catalogue, the same rows put sooner; else it is dropped (rolled
// back) and RecordRun puts the rows that are.  False, reported, when the
// library cannot be begun.
bool PackAndPublish(const Work& work, unsigned threads, const PackOptions& options,
                    OpenedLibrary& opened, const std::string& libraryPath,
                    WriterThread& libraryWriter, Totals& totals, RunRows& rows,
                    bool& libraryInPlace, std::optional<Catalogue>& recorded, Reporter& reporter) {
  if (!BeginLibrary(opened, libraryPath, reporter)) return false;
  StreamingLibrary& library = *opened.library;
  // The ordered path only copies the new entries into memory: writing them
  // to the file costs it more than working out everything else.  (For a
  // few megabytes, the thread and its buffers cost more than they save.)
  if (work.totalBytes >= kWriteBehindFrom) library.WriteBehind(&libraryWriter);
  reporter.StartProgress(work.jobs.size(), work.totalBytes);
  // The file system makes one folder's files one at a time: a few writers
  // keep up with any number of workers (and with -j 1 take the files'
  // making off the ordered path); more only cost their start.
  TuneWriter writer(std::clamp(threads, 2u, 4u));
  bool libraryBroken = false;
  std::vector<Written> written = PackInOrder(work.jobs, threads, options, opened, libraryPath,
                                             writer, libraryBroken, rows, reporter);
  writer.Finish();
  reporter.EndProgress();

  std::vector<ModuleRow> expected;  // the rows if every tune written takes its name
  for (const Written& tune : written)
    if (writer.Error(tune.ticket).empty()) expected.push_back(tune.row);
  std::optional<Catalogue> early;
  std::jthread recorder;
  if (!libraryBroken)
    recorder = std::jthread([&] {
      CatalogueError error;  // told by RecordRun, if it is still so then
      try {
        early = OpenForRecording(options.outputDir, work.known, error);
        if (early && !PutRunRows(*early, expected, rows.entries, work.plans)) early.reset();
      } catch (const std::bad_alloc&) {
        early.reset();
      }
    });

  // The library replaces the old file when it grew, or is made when new
  // tunes need it; otherwise the old file stays as it was.  Only then do
  // the new tunes take their names.
  const bool libraryNeeded =
      library.entryCount() > opened.entriesBefore || (!opened.existed && !expected.empty());
  const std::string blocked =
      libraryBroken ? "its library could not be written"
                    : PublishLibrary(options.outputDir, libraryPath, library, libraryNeeded,
                                     reporter);
  if (blocked.empty()) totals.entriesAfter = library.entryCount();
  libraryInPlace = blocked.empty();
  PublishTunes(written, work.jobs, blocked, options, writer, totals, rows, reporter);
  if (recorder.joinable()) recorder.join();
  // rows.packed keeps the order of written: as many means the same rows.
  if (early && libraryInPlace && rows.packed.size() == expected.size()) recorded = std::move(early);
  return true;
}

}  // namespace

int RunPack(const PackOptions& options) {
  ShareHeapArenas();
  InterruptCleanup interrupts("pack");  // before any thread starts
  Reporter reporter("pack", options.verbosity);
  if (std::optional<std::string> problem = LibraryNameProblem(options.libraryName)) {
    reporter.Fail(options.libraryName, "not a library name: " + *problem);
    return kExitUsage;
  }
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter, /*scrambles=*/true);
  if (!passwordSum) return kExitUsage;
  std::optional<PackLock> lock = TakeOutputFolder(options, interrupts, reporter);
  if (!lock) return kExitSomeFailed;

  // The library: checked here; a new file beside the old one that starts
  // with the old entries, grows as modules are packed and replaces it at
  // the end is begun only when there is something to pack.
  const std::string libraryPath = (fs::path(options.outputDir) / options.libraryName).string();
  WriterThread libraryWriter;  // outlives the library, whose appends it writes
  std::optional<OpenedLibrary> opened = OpenLibrary(libraryPath, options, *passwordSum, reporter);
  if (!opened) return kExitSomeFailed;

  // What the catalogue knows decides what is packed.
  std::optional<Work> work = CollectWork(options, *passwordSum, reporter);
  if (!work) return kExitSomeFailed;
  unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
  threads = std::clamp<unsigned>(threads, 1, std::max<size_t>(work->jobs.size(), 1));

  Totals totals;
  totals.entriesBefore = totals.entriesAfter = opened->entriesBefore;
  std::error_code sizeError;
  totals.libraryBytesBefore = fs::file_size(libraryPath, sizeError);
  if (sizeError) totals.libraryBytesBefore = 0;
  RunRows rows;
  bool libraryInPlace = false;
  std::optional<Catalogue> recorded;  // holding the rows already
  if (!work->jobs.empty() && !PackAndPublish(*work, threads, options, *opened, libraryPath,
                                             libraryWriter, totals, rows, libraryInPlace,
                                             recorded, reporter))
    return kExitSomeFailed;
  RecordRun(work->known, options, work->plans, rows, libraryInPlace, std::move(work->inputs.others),
            work->inputs.folders, work->inputs.roots, work->inputs.found, std::move(recorded),
            totals, reporter);
  PrintSummary(totals, libraryPath, threads, reporter);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
