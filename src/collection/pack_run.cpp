// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Workers (pack_pipeline.h) read, parse, cut, compress and sign modules in
// any order; the run's own thread takes their results strictly in input
// order for everything that touches the library (lookup, new entries,
// indices), so the bytes written are the same for every thread count.
#include "collection/pack_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <unordered_set>
#include <filesystem>
#include <future>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/executor.h"

#include "collection/disk_sync.h"
#include "collection/names.h"
#include "collection/prune_run.h"
#include "collection/temporary_files.h"
#include "convert/codec.h"

namespace zpk::collection {
namespace fs = std::filesystem;

namespace {

// For a few megabytes the library's write-behind thread and its buffers
// cost more than they save.
constexpr uint64_t kWriteBehindFrom = uint64_t(8) << 20;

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
  if (prepared.heading) {
    row.title = std::string(TitleText(prepared.heading->title).substr(0, kMaxRecordedTitle));
    row.channels = prepared.heading->channels;
  }
  for (const PackedSampleRecord& record : prepared.tune->tune.records)
    row.entries.push_back(record.libraryIndex);
  return row;
}

// The rows of the entries a tune added, from its samples before any
// scrambling: new entries take the next indices in record order, the
// anchors' heads where library wrote them.
void AddNewEntries(const Prepared& prepared, const ModuleRow& row, uint32_t firstNew,
                   const StreamingLibrary& library, std::vector<EntryRow>& entries) {
  uint32_t next = firstNew;
  for (size_t i = 0; i < row.entries.size(); ++i)
    if (row.entries[i] == next) {
      entries.push_back({row.library, next, HashBytes(prepared.image.samples[i].data), row.tune,
                         prepared.tune->signatures[i], KeptHeadOf(library, next)});
      ++next;
    }
}

// The failure of a library that cannot be written (error 0: none given);
// needed when the run's tunes need it.
Event LibraryNotWritten(const std::string& path, int error, bool needed) {
  Event failure =
      FailureEvent(Topic::LibraryNotWritten, path, error ? CauseOfSystem(error) : Cause{});
  failure.first = needed;
  return failure;
}

// Why a module is not packed (ModuleNotPacked, first as its topic says).
Event NotPacked(uint64_t why, Cause cause = {}) {
  Event blocked = FailureEvent(Topic::ModuleNotPacked, "", std::move(cause));
  blocked.first = why;
  return blocked;
}

}  // namespace

PackRun::PackRun(const PackSettings& settings, EventSink& sink)
    : settings_(settings), sink_(sink) {}

PackResult PackRun::Run() {
  if (std::optional<Event> refused = LibraryNameRefusal(settings_.libraryName)) {
    sink_.Report(*refused);
  } else if (std::optional<Event> refused = OutputFolderRefusal(settings_)) {
    sink_.Report(*refused);
  } else if (TakeFolder()) {
    // The library: checked here; a new file beside the old one that starts
    // with the old entries, grows as modules are packed and replaces it at
    // the end is begun only when there is something to pack.
    result_.libraryPath = (fs::path(settings_.outputDir) / settings_.libraryName).string();
    opened_ = OpenLibrary(
        result_.libraryPath,
        {settings_.passwordSum, settings_.compress, settings_.best, settings_.plain}, sink_);
    // What the catalogue knows decides what is packed.
    if (opened_ && CollectWork() && (jobs_.empty() || PackAndPublish())) {
      Record();
      std::error_code error;
      result_.libraryBytes = fs::file_size(result_.libraryPath, error);
      result_.libraryPresent = !error;
      if (error) result_.libraryBytes = 0;
      result_.completed = true;
    }
  }
  result_.failures = sink_.failures();
  return result_;
}

bool PackRun::TakeFolder() {
  const std::string& dir = settings_.outputDir;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    sink_.Report(FailureEvent(Topic::FolderNotMade, dir, CauseOfSystem(error.value())));
    return false;
  }
  sink_.WritesInto(dir);
  std::optional<FolderLock> lock = LockFolder(dir, settings_.noWait, sink_);
  if (!lock) return false;
  lock_.emplace(std::move(*lock));
  // What a prune that did not finish left goes first (prune_run.h).
  if (!RemovePruneLeftovers(dir, sink_)) return false;
  settings_.libraryName = LibraryAfterPrune(dir, settings_.libraryName);
  // One listing of a folder of tens of thousands of tunes serves both.
  const unsigned removed =
      RemoveStaleTemporaryFiles(dir, [&](const char* name, unsigned char type, int folder) {
        if (IsTuneEntry(name, type, folder)) tunesInFolder_.emplace_back(name);
      });
  if (removed) {
    Event note = NoteEvent(Topic::StaleTemporariesRemoved, dir);
    note.count = removed;
    sink_.Report(note);
  }
  return true;
}

bool PackRun::CollectWork() {
  const std::string& dir = settings_.outputDir;
  LibraryCache libraries(settings_.passwordSum);
  // The walk of the PATHs reads only their files and tells nothing: it goes
  // on beside the catalogue's read, and what it met is told after it, as if
  // walked then.  Not when the packed folder lies under a PATH (the read may
  // roll a journal there back) or where no thread can be had: then it runs
  // at get(), after the read.
  const bool beside = !PackedFolderMeetsPaths(settings_.paths, dir);
  std::future<std::vector<WalkedPath>> walking =
      std::async(beside ? std::launch::async | std::launch::deferred : std::launch::deferred,
                 [this] { return WalkPaths(settings_.paths, IsAnyFile, true); });
  std::optional<Known> known = ReadKnown(dir, settings_.libraryName, libraries, sink_);
  if (!known) return false;  // a walk under way is waited for, its news dropped
  known_ = std::move(*known);
  inputs_ = CollectInputs(settings_.paths, walking.get(), dir, known_.roots, sink_);
  KeepRefusedAsOthers(known_.others, inputs_);
  FindGone();
  const unsigned threads =
      settings_.threads ? settings_.threads : std::thread::hardware_concurrency();
  plans_ = PlanModules(inputs_.modules, known_.modules, dir, settings_.force, libraries, sink_,
                       &tunesInFolder_, goneModules_, known_.tunes, threads);
  jobs_ = PlanJobs(plans_, inputs_.modules, dir, totalBytes_);
  result_.threads = std::clamp<unsigned>(threads, 1, std::max<size_t>(jobs_.size(), 1));
  result_.entriesBefore = result_.entriesAfter = opened_->entriesBefore;
  std::error_code sizeError;
  result_.libraryBytesBefore = fs::file_size(result_.libraryPath, sizeError);
  if (sizeError) result_.libraryBytesBefore = 0;
  return true;
}

// A run records the tree below its folder PATHs as it is now: what was
// recorded there and is not found is gone (a file given as a PATH of its
// own stays, as do the rows of PATHs not given).
void PackRun::FindGone() {
  if (!known_.existed || inputs_.roots.empty()) return;
  std::unordered_set<std::string_view> found;
  for (const std::vector<FoundFile>* files : {&inputs_.modules, &inputs_.others, &inputs_.folders})
    for (const FoundFile& file : *files) found.insert(file.relative);
  auto gone = [&](const std::string& path) {
    if (found.count(path)) return false;
    for (const RootRow& root : inputs_.roots)
      if (path == root.name ||
          (path.size() > root.name.size() && path.starts_with(root.name) &&
           path[root.name.size()] == '/'))
        return true;
    return false;
  };
  for (const ModuleRow& row : known_.modules)
    if (row.path && gone(*row.path)) goneModules_.push_back(&row);
  // Without the other files (modules only), they are not looked at.
  if (!settings_.modulesOnly)
    for (const OtherRow& row : known_.others)
      if (gone(row.path)) goneOthers_.push_back(&row);
  for (const FolderRow& row : known_.folders)
    if (gone(row.path)) goneFolders_.push_back(row.path);
}

// Removes from the run's tree what is gone and records the run with what
// it added, changed, moved and removed.  False when a row cannot be put.
bool PackRun::RecordRun(Catalogue& catalogue, const OthersDone& others) {
  for (const ModuleRow* row : goneModules_)
    if (!catalogue.RemoveModule(*row->path)) return false;
  for (const OtherRow* row : goneOthers_)
    if (!catalogue.RemoveOther(row->path)) return false;
  for (const std::string& path : goneFolders_)
    if (!catalogue.RemoveFolder(path)) return false;
  // A plan counts once its tune is in place (or, adopted, recorded).
  std::unordered_set<std::string_view> published;
  for (const ModuleRow& row : packed_) published.insert(row.tune);
  RunRow run;
  for (const ModulePlan& plan : plans_) {
    if (plan.action == ModuleAction::Unchanged || plan.tune.empty()) continue;
    if ((plan.action == ModuleAction::Pack || plan.sharesPacked) && !published.count(plan.tune))
      continue;
    if (plan.moved) ++run.moved;
    else if (plan.changed) ++run.changed;
    else if (!plan.updates) ++run.added;
  }
  std::multiset<Hash128> goneBytes;  // of the other files gone, for those moved
  for (const OtherRow* row : goneOthers_) goneBytes.insert(row->hash);
  std::unordered_set<std::string_view> modulePaths;  // a module that is an other file now changed
  if (!others.stored.empty())
    for (const ModuleRow& row : known_.modules)
      if (row.path) modulePaths.insert(*row.path);
  for (size_t i = 0; i < others.stored.size(); ++i) {
    if (others.storedOver[i] || modulePaths.count(others.stored[i])) {
      ++run.changed;
    } else if (auto moved = goneBytes.find(others.storedHashes[i]); moved != goneBytes.end()) {
      goneBytes.erase(moved);
      ++run.moved;
    } else {
      ++run.added;
    }
  }
  const uint64_t movedModules = std::count_if(plans_.begin(), plans_.end(),
                                              [](const ModulePlan& plan) { return plan.moved; });
  run.removed = goneModules_.size() - movedModules + goneBytes.size();
  std::error_code error;
  const uint64_t libraryBytes = fs::file_size(result_.libraryPath, error);
  run.bytesAdded = result_.tuneBytes + others.storedBytes +
                   (!error && libraryBytes > result_.libraryBytesBefore
                        ? libraryBytes - result_.libraryBytesBefore
                        : 0);
  run.timeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // A run that changed no row (every file of it failed) is none.
  if (!catalogue.changed()) return true;
  if (!catalogue.PutRun(run)) return false;
  result_.run = uint64_t(catalogue.run());
  result_.filesAdded = run.added;
  result_.filesChanged = run.changed;
  result_.filesMoved = run.moved;
  result_.filesRemoved = run.removed;
  return true;
}

// Packs the jobs and puts the library and the tunes in place.  Meanwhile
// (while the disk is waited for) the catalogue's rows are put on a thread
// of their own, as if every tune written takes its name: when they all do,
// recorded_ holds that catalogue, the same rows put sooner; else it is
// dropped (rolled back) and Record puts the rows that are.  False, told,
// when the library cannot be begun.
bool PackRun::PackAndPublish() {
  if (!BeginLibrary(*opened_, sink_)) return false;
  StreamingLibrary& library = *opened_->library;
  // The file system makes one folder's files one at a time: a few writers
  // keep up with any number of workers (and with one thread take the
  // files' making off the ordered path); more only cost their start.
  const unsigned writers = std::clamp(result_.threads, 2u, 4u);
  executor_.emplace(result_.threads + writers + 2);
  libraryWriter_.emplace(*executor_);
  // The ordered path only copies the new entries into memory: writing them
  // to the file costs it more than working out everything else.
  if (totalBytes_ >= kWriteBehindFrom) library.WriteBehind(&*libraryWriter_);
  sink_.StartProgress(jobs_.size(), totalBytes_);
  TuneWriter writer(*executor_);
  PackInOrder(writer);
  writer.Finish();
  sink_.EndProgress();

  std::vector<ModuleRow> expected;  // the rows if every tune written takes its name
  for (const Written& tune : written_)
    if (!writer.FailureOf(tune.ticket)) expected.push_back(tune.row);
  // The library replaces the old file when it grew, or is made when new
  // tunes need it; otherwise the old file stays as it was.  Only then do
  // the new tunes take their names.  A library written anew has its old
  // entries elsewhere: their heads are recorded with the rest.
  const bool libraryNeeded =
      library.entryCount() > opened_->entriesBefore || (!opened_->existed && !expected.empty());
  if (libraryNeeded)
    moved_ = MovedEntriesOf(library, settings_.libraryName, opened_->entriesBefore);
  std::optional<Catalogue> early;
  TaskGroup recorder(*executor_);
  if (!libraryBroken_)
    recorder.Submit([&] {
      try {
        // A failure is told by Record, if it is still one then.
        Result<Catalogue, CatalogueError> catalogue = OpenForRecording(settings_.outputDir, known_);
        if (catalogue && PutRunRows(*catalogue, expected, entries_, plans_, moved_))
          early = std::move(*catalogue);
      } catch (const std::bad_alloc&) {
        early.reset();
      }
    });

  const std::optional<Event> blocked =
      libraryBroken_ ? NotPacked(1) : PublishLibrary(libraryNeeded);
  if (!blocked) result_.entriesAfter = library.entryCount();
  libraryInPlace_ = !blocked;
  PublishTunes(blocked, writer);
  recorder.Wait();
  // packed_ keeps the order of written_: as many means the same rows.
  if (early && libraryInPlace_ && packed_.size() == expected.size()) recorded_ = std::move(early);
  return true;
}

// Takes the prepared modules in input order: library indices, the tune
// bytes, verify, and the tune's write queued as a temporary file.
void PackRun::PackInOrder(TuneWriter& writer) {
  PrepareSettings prepare;
  prepare.keepModule = settings_.verify;
  if (settings_.best) prepare.level = CompressionLevel::Best;
  // Workers compress the entries ahead: worth it only when they run beside
  // the ordered path, since it also compresses samples already stored.
  if (opened_->form.compressed && result_.threads > 1) prepare.encodeEntries = opened_->form;
  PrepareStage pipeline(*executor_, jobs_, result_.threads, prepare);
  for (size_t i = 0; i < jobs_.size(); ++i) {
    const Job& job = jobs_[i];
    Prepared prepared = pipeline.Take(i);
    sink_.Advance(job.input.size, job.input.path.string());
    if (prepared.failure) {
      // A refused module is an other file: said, not failed.
      if (prepared.refused()) {
        prepared.failure->consequence =
            settings_.modulesOnly ? Consequence::LeftOut : Consequence::KeptAsOtherFile;
        kept_.push_back(job.input);
      }
      sink_.Report(*prepared.failure);
      continue;
    }
    if (!PackOne(i, prepared, writer)) {
      // Without its library no tune of this run can be used: stop here.
      for (size_t rest = i; rest < jobs_.size(); ++rest) {
        Event notPacked = NotPacked(0);
        notPacked.path = jobs_[rest].input.path.string();
        sink_.Report(notPacked);
      }
      break;
    }
  }
}

// The library indices of one prepared module, its tune's bytes (checked
// with verify) and their write queued.  False, told, when the library
// cannot take its entries.
bool PackRun::PackOne(size_t index, Prepared& prepared, TuneWriter& writer) {
  StreamingLibrary& library = *opened_->library;
  const Job& job = jobs_[index];
  const std::string inputPath = job.input.path.string();
  const uint32_t entriesBeforeTune = library.entryCount();
  const uint64_t libraryBytesBefore = library.size();
  bool assigned = false;
  int error = 0;
  try {
    assigned = AssignLibraryIndices(*prepared.tune, prepared.image, library);
    error = library.writeError();
  } catch (const std::bad_alloc&) {
    // An entry may be half added: the library must not be committed.
    libraryBroken_ = true;
    error = ENOMEM;
  }
  if (!assigned) {
    sink_.Report(LibraryNotWritten(result_.libraryPath, error ? error : EIO, false));
    return false;
  }
  prepared.tune->tune.libraryName = settings_.libraryName;
  try {
    Bytes tune = WritePackedTune(prepared.tune->tune);
    if (settings_.verify) {
      Result<Bytes, DecodeError> rebuilt = RebuildModule(prepared.tune->tune, library.AsSource());
      if (!rebuilt || !SameBytes(*rebuilt, prepared.image.data)) {
        sink_.Report(FailureEvent(Topic::ModuleNotVerified, inputPath,
                                  rebuilt ? Cause{} : CauseOf(rebuilt.error())));
        return true;
      }
    }
    const size_t bytes = tune.size();
    ModuleRow row = RowOfPacked(job, prepared, settings_.libraryName, bytes,
                                library.size() - libraryBytesBefore);
    row.tuneHash = HashBytes(tune);
    AddNewEntries(prepared, row, entriesBeforeTune, library, entries_);
    written_.push_back({index, writer.Write(job.tunePath, std::move(tune)), bytes,
                        prepared.tune->tune.records.size(),
                        library.entryCount() - entriesBeforeTune, std::move(row)});
  } catch (const std::bad_alloc&) {
    sink_.Report(FailureEvent(Topic::ModuleOutOfMemory, inputPath));
  }
  return true;
}

// Puts the run's files in place so that a power cut at any moment leaves a
// folder whose tunes all have their library entries: every file's data on
// the disk first, then the library renamed, then the tunes.  Why the tunes
// cannot take their names (ModuleNotPacked, its path left to fill), or
// nothing when they can.
std::optional<Event> PackRun::PublishLibrary(bool needed) {
  StreamingLibrary& library = *opened_->library;
  const std::string& dir = settings_.outputDir;
  if (library.failed()) return NotPacked(1);
  // Completed first, so that the one sync takes its header too.
  if (needed && !library.Complete()) {
    sink_.Report(LibraryNotWritten(result_.libraryPath, library.writeError(), true));
    return NotPacked(1);
  }
  if (const SyncResult synced = SyncFileSystemOf(dir); !synced) {
    sink_.Report(FailureEvent(Topic::FilesNotFlushed, dir, CauseOfSystem(synced.error)));
    return NotPacked(2, CauseOfSystem(synced.error));
  }
  if (!needed) return std::nullopt;
  if (!library.Commit(/*onDisk=*/true)) {
    sink_.Report(LibraryNotWritten(result_.libraryPath, library.writeError(), true));
    return NotPacked(1);
  }
  if (const SyncResult synced = SyncFolder(dir); !synced)
    sink_.Report(FailureEvent(Topic::FolderNotFlushed, dir, CauseOfSystem(synced.error)));
  return std::nullopt;
}

// Gives the written tunes their names in input order, unless blocked says
// why none may take it (each module is then told as not packed), and tells
// each outcome.  The folder is synced with the record of the catalogue's
// rows, before the commit that names the tunes (SyncTunesFolder).
void PackRun::PublishTunes(const std::optional<Event>& blocked, TuneWriter& writer) {
  for (const Written& tune : written_) {
    const Job& job = jobs_[tune.job];
    std::optional<Event> failure = writer.FailureOf(tune.ticket);
    if (!failure && blocked) {
      Event notPacked = *blocked;
      notPacked.path = job.input.path.string();
      sink_.Report(notPacked);
      continue;
    }
    // A tune the catalogue says is ours (or left by a run that did not
    // finish) is replaced; any other name taken meanwhile is kept.
    if (!failure) failure = writer.Publish(tune.ticket, settings_.force || job.plan->replaces);
    if (failure) {
      sink_.Report(*failure);
      continue;
    }
    ++(job.plan->updates ? result_.modulesUpdated : result_.modulesPacked);
    packed_.push_back(tune.row);
    result_.inputBytes += job.input.size;
    result_.tuneBytes += tune.bytes;
    result_.records += tune.records;
    Event detail = DetailEvent(Topic::TunePacked, job.input.path.string());
    detail.name = job.tunePath;
    detail.first = tune.records;
    detail.second = tune.newEntries;
    sink_.Report(detail);
  }
  tunesUnsynced_ = result_.modulesPacked > 0;
}

// The tunes' names on the disk, for a run that commits none of them.
void PackRun::SyncTunesFolder() {
  if (!std::exchange(tunesUnsynced_, false)) return;
  if (const SyncResult synced = SyncFolder(settings_.outputDir); !synced)
    sink_.Report(
        FailureEvent(Topic::FolderNotFlushed, settings_.outputDir, CauseOfSystem(synced.error)));
}

// Writes the run's rows (PutRunRows, unless recorded_ holds them already;
// the other files, stored first) and commits them: the run's last step.
void PackRun::Record() {
  const std::string& dir = settings_.outputDir;
  if (NothingToRecord()) {
    RecordNothing();
    return;
  }
  std::optional<Catalogue> catalogue = std::move(recorded_);
  bool recorded = true;
  if (!catalogue) {
    Result<Catalogue, CatalogueError> opened = OpenForRecording(dir, known_);
    if (!opened) {
      sink_.Report(
          FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(opened.error())));
      SyncTunesFolder();
      return;
    }
    catalogue = std::move(*opened);
    recorded = PutRunRows(*catalogue, packed_, libraryInPlace_ ? entries_ : std::vector<EntryRow>{},
                          plans_, libraryInPlace_ ? moved_ : std::nullopt);
  }
  for (const ModulePlan& plan : plans_)
    if (plan.action != ModuleAction::Pack) ++result_.modulesUnchanged;
  std::vector<FoundFile> others = std::move(inputs_.others);
  others.insert(others.end(), kept_.begin(), kept_.end());
  std::vector<std::string> paths;  // of the other files recorded or left out
  OthersDone done;
  if (settings_.modulesOnly) {
    for (const FoundFile& other : others) paths.push_back(other.relative);
    result_.othersLeftOut = paths;
    result_.othersCounted = true;
  } else if (recorded) {
    done = RecordOthers(*catalogue, others, known_, dir, settings_.threads, sink_);
    recorded = done.recorded;  // else the transaction is gone: no commit
    paths = done.stored;
    paths.insert(paths.end(), done.unchanged.begin(), done.unchanged.end());
    result_.othersStored = done.stored;
    result_.othersUnchanged = std::move(done.unchanged);
    result_.othersCounted = true;
  }
  std::vector<std::string_view> found;  // every file and folder of the run
  for (const std::vector<FoundFile>* files : {&inputs_.modules, &others, &inputs_.folders})
    for (const FoundFile& file : *files) found.push_back(file.relative);
  recorded = recorded && RecordFolders(*catalogue, inputs_.folders, inputs_.roots,
                                       SortedPathsOf(std::move(found)), RecordedPaths(paths),
                                       known_) &&
             RecordRun(*catalogue, done);
  // The tunes' names reach the disk with the record's, in one sync.
  if (recorded && catalogue->Commit(tunesUnsynced_)) {
    tunesUnsynced_ = false;
  } else {
    sink_.Report(
        FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(catalogue->error())));
    SyncTunesFolder();
  }
  const FolderSize size = SizeOfFolder(*catalogue, dir);
  result_.folderBytes = size.folder;
  result_.collectionBytes = size.collection;
}

// Whether the catalogue holds the run's rows already, each as it would put
// it: nothing packed, adopted or kept, every module unchanged under its
// recorded row, every other file, folder and root as recorded, and no
// entries or tunes to record that the catalogue lacks.  Then the run opens
// no transaction and writes nothing.
bool PackRun::NothingToRecord() const {
  if (!known_.existed || known_.imported || !known_.newEntries.empty() || !jobs_.empty() ||
      !kept_.empty() || !goneModules_.empty() || !goneOthers_.empty() || !goneFolders_.empty())
    return false;
  for (const ModulePlan& plan : plans_)
    if (plan.action != ModuleAction::Unchanged || plan.row) return false;
  if (!settings_.modulesOnly) {
    std::unordered_map<std::string_view, const OtherRow*> others;
    others.reserve(known_.others.size());
    for (const OtherRow& row : known_.others) others.emplace(row.path, &row);
    for (const FoundFile& other : inputs_.others) {
      auto found = others.find(other.relative);
      if (found == others.end() ||
          found->second->stamp != FileStamp{other.size, other.mtimeNs} ||
          found->second->mode != other.mode)
        return false;
    }
  }
  std::unordered_map<std::string_view, const FolderRow*> folders;
  folders.reserve(known_.folders.size());
  for (const FolderRow& row : known_.folders) folders.emplace(row.path, &row);
  for (const FoundFile& folder : inputs_.folders) {
    auto found = folders.find(folder.relative);
    if (found == folders.end() ||
        !(*found->second == FolderRow{folder.relative, folder.mode, folder.mtimeNs}))
      return false;
  }
  for (const RootRow& root : inputs_.roots)
    if (std::find(known_.roots.begin(), known_.roots.end(), root) == known_.roots.end())
      return false;
  return true;
}

// The results of a run that records nothing, as Record gives them, read
// from the catalogue without writing it.
void PackRun::RecordNothing() {
  const std::string& dir = settings_.outputDir;
  result_.modulesUnchanged += plans_.size();
  std::vector<std::string> paths;
  for (const FoundFile& other : inputs_.others) paths.push_back(other.relative);
  if (settings_.modulesOnly)
    result_.othersLeftOut = std::move(paths);
  else
    result_.othersUnchanged = std::move(paths);
  result_.othersCounted = true;
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, false, error);
  if (!catalogue) {
    sink_.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(error)));
    return;
  }
  const FolderSize size = SizeOfFolder(*catalogue, dir);
  result_.folderBytes = size.folder;
  result_.collectionBytes = size.collection;
}

// What is recorded once the run commits, which decides which folders are:
// the other files given, the modules known and packed, the rows planned.
SortedPaths PackRun::RecordedPaths(const std::vector<std::string>& others) const {
  std::vector<std::string_view> paths(others.begin(), others.end());
  for (const std::vector<ModuleRow>* modules : {&known_.modules, &packed_})
    for (const ModuleRow& row : *modules)
      if (row.path) paths.push_back(*row.path);
  for (const ModulePlan& plan : plans_)
    if (plan.row && plan.row->path) paths.push_back(*plan.row->path);
  for (const OtherRow& row : known_.others) paths.push_back(row.path);
  return SortedPathsOf(std::move(paths));
}

PackResult Pack(const PackSettings& settings, EventSink& sink) {
  return PackRun(settings, sink).Run();
}

}  // namespace zpk::collection
