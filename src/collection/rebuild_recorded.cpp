// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Rebuilding one path a packed folder records: into a folder, or into memory.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "collection/events.h"
#include "collection/folder_reader.h"
#include "collection/names.h"
#ifndef _WIN32
#include "collection/output_files.h"
#endif
#include "collection/rebuild.h"
#include "collection/store.h"
#include "packed/packed_tune.h"

namespace zpk::collection {
namespace fs = std::filesystem;
namespace {

// The row dir's catalogue records at recordedPath, a copy of it: a
// module's or an other file's.
struct RecordedFile {
  std::optional<ModuleRow> module;
  std::optional<OtherRow> other;
};

void TellUnknown(const std::string& dir, const std::string& recordedPath, EventSink& sink) {
  Event unknown = FailureEvent(Topic::RecordedPathUnknown, dir);
  unknown.name = recordedPath;
  sink.Report(unknown);
}

// The row of the recorded path in dir's catalogue (one that can be
// trusted), or nothing, told: a module's or an other file's, each read and
// checked alone.  A path of neither has the rows of both tables checked,
// so that one deleted is told as such.  The rows stay in rows.
std::optional<RecordedFile> FindRecorded(CatalogueCache& rows, const std::string& dir,
                                         const std::string& recordedPath, EventSink& sink) {
  if (!rows.RecordsModuleAt(dir, recordedPath)) {
    std::optional<std::optional<OtherRow>> other = rows.GetOther(dir, recordedPath, sink);
    if (!other) return std::nullopt;
    if (*other) return RecordedFile{std::nullopt, std::move(**other)};
  }
  const RecordedFolder* folder = rows.GetModule(dir, true, recordedPath, sink);
  if (!folder) return std::nullopt;
  for (const auto& [tune, row] : folder->byTune)
    if (row.path == recordedPath) return RecordedFile{row, std::nullopt};
  TellUnknown(dir, recordedPath, sink);
  return std::nullopt;
}

// Tells libraries where the entries of row's module lie, as dir's
// catalogue records them: its library opened there with no walk.
// Not looked up once row's library is open.
void KnowHeadsOf(CatalogueCache& rows, const std::string& dir, const ModuleRow& row,
                 LibraryCache& libraries) {
  const std::string tunePath = JoinPath(dir, row.tune);
  if (libraries.IsOpen(LibraryPathBeside(tunePath, row.library))) return;
  if (std::optional<CatalogueCache::EntryHeads> heads = rows.HeadsOf(dir, false, row.tune))
    libraries.KnowHeads(LibraryPathBeside(tunePath, heads->library), heads->entries,
                        heads->heads);
}

// The module of row, rebuilt and checked against its record, or nothing,
// told.  Safe to call from several threads with one cache.
std::optional<Bytes> RebuildModule(const std::string& dir, const ModuleRow& row,
                                   LibraryCache& libraries, EventSink& sink) {
  const std::string tunePath = JoinPath(dir, row.tune);
  Rebuilt rebuilt = RebuildTuneFile(tunePath, libraries);
  if (!rebuilt.module) {
    sink.Report(*rebuilt.failure);
    return std::nullopt;
  }
  if (!MatchesRecord(rebuilt, row)) {
    sink.Report(FailureEvent(Topic::ModuleNotAsRecorded, tunePath));
    return std::nullopt;
  }
  return std::move(rebuilt.module);
}

// Reads dir's catalogue (one that can be trusted) for one recorded path.
class RecordedPathReader {
 public:
  RecordedPathReader(const std::string& dir, const std::string& recordedPath, EventSink& sink)
      : dir_(CatalogueFolderOf(dir)), recordedPath_(recordedPath), sink_(sink) {}

  std::optional<RecordedFile> Find() {
    return FindRecorded(rows_, dir_, recordedPath_, sink_);
  }
  // Whether the recorded path, written into dir itself, would land on one
  // of its own files; the catalogue is then read whole, for its libraries.
  // Nothing, told, when it cannot be read.
  std::optional<bool> LandsOnOwnFile() {
    const RecordedFolder* whole = whole_.Get(dir_, sink_);
    if (!whole) return std::nullopt;
    return LandsOnPackedFile(*whole, recordedPath_);
  }
  std::optional<Bytes> RebuildModule(const ModuleRow& row, int32_t passwordSum) {
    LibraryCache libraries(passwordSum);
    KnowHeadsOf(rows_, dir_, row, libraries);
    return collection::RebuildModule(dir_, row, libraries, sink_);
  }
  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  const std::string& recordedPath_;
  EventSink& sink_;
  CatalogueCache rows_;   // the rows of the path alone
  CatalogueCache whole_;  // read whole
};

}  // namespace

#ifndef _WIN32  // Windows builds write no folder
bool RebuildRecorded(const std::string& dir, const std::string& recordedPath,
                     const std::string& toFolder, const RebuildSettings& settings,
                     EventSink& sink) {
  RecordedPathReader reader(dir, recordedPath, sink);
  std::optional<RecordedFile> recorded = reader.Find();
  if (!recorded) return false;
  // The catalogue's paths are checked as it is read.
  const std::optional<fs::path> relative = SafeRelativePath(recordedPath);
  if (!relative) return false;
  const std::string shown = (fs::path(toFolder) / *relative).string();
  if (IsSameFolder(toFolder, reader.dir())) {
    const std::optional<bool> lands = reader.LandsOnOwnFile();
    if (!lands) return false;
    if (*lands) {
      sink.Report(FailureEvent(Topic::PackedFileKept, shown));
      return false;
    }
  }
  // Made as Unpack makes its output folder.
  std::error_code error;
  fs::create_directories(toFolder, error);
  if (error) {
    sink.Report(FailureEvent(Topic::FolderNotMade, toFolder, CauseOfSystem(error.value())));
    return false;
  }
  OutputFolders folders(sink);
  std::optional<Event> failure;
  if (recorded->module) {
    const ModuleRow& row = *recorded->module;
    std::optional<Bytes> module = reader.RebuildModule(row, settings.passwordSum);
    if (!module) return false;
    failure = folders.WriteFile(toFolder, *relative, *module, settings.force,
                                AttributesOf(row.mode, row.stamp.mtimeNs));
  } else {
    Result<OpenFolder, Event> folder = folders.Make(toFolder, relative->parent_path());
    const std::string name = relative->filename().string();
    if (!folder)
      failure = folder.error();
    else if (!settings.force && NameExists(folder->get(), name))
      failure = NameTakenEvent(shown);
    else
      failure = WriteStoredFile(reader.dir(), *recorded->other, folder->get(), name, shown,
                                settings.force);
  }
  if (failure) sink.Report(*failure);
  return !failure;
}
#endif

namespace {

// Takes what a read made to be thrown away tells.
class DiscardingSink final : public EventSink {
 public:
  void Report(const Event&) override {}
};

// The tree of one run of a packed folder, read whole once and checked as
// unpack checks it, by recorded path: never changed once made, so that any
// number of threads look a path up in it with no lock.
class TreeIndex {
 public:
  // Reads the tree of run (none: the latest) of dir; read() is false, told
  // to sink, when dir's catalogue cannot be used (as CatalogueCache::Get
  // tells it).
  TreeIndex(const std::string& dir, std::optional<int64_t> run, bool treeOnly, EventSink& sink) {
    rows_.ReadRun(run);
    folder_ = rows_.Get(dir, sink, nullptr, treeOnly);
    if (!folder_) return;
    // A path met twice (which no pack records) is the first, as a search
    // of the rows would find it.
    for (const auto& [tune, row] : folder_->byTune)
      if (row.path) modules_.try_emplace(*row.path, &row);
    for (const OtherRow& row : folder_->others) others_.try_emplace(row.path, &row);
  }

  bool read() const { return folder_ != nullptr; }
  bool present() const { return folder_->present; }
  // A copy of the row at recordedPath; nothing when none is recorded there.
  std::optional<RecordedFile> Find(const std::string& recordedPath) const {
    if (auto module = modules_.find(recordedPath); module != modules_.end())
      return RecordedFile{*module->second, std::nullopt};
    if (auto other = others_.find(recordedPath); other != others_.end())
      return RecordedFile{std::nullopt, *other->second};
    return std::nullopt;
  }

 private:
  CatalogueCache rows_;  // holds the folder's rows that the maps point into
  const RecordedFolder* folder_ = nullptr;
  std::unordered_map<std::string_view, const ModuleRow*> modules_;
  std::unordered_map<std::string_view, const OtherRow*> others_;
};

}  // namespace

// A run's tree is read whole at the first read, as ReadRecordedOfRun reads
// it.  The latest run's is read a path at a time by the first read (a read
// of one file needs one row), and whole at the second, checked as unpack
// checks it; from then on a read looks its row up there with no lock.  The
// whole tree is used only when all of it is as sealed, so that a path's
// read tells what a read of its own row would: otherwise every read goes
// on a path at a time, as does one of a path the tree lacks (recorded
// since, or never).
struct RecordedReader::State {
  State(const std::string& folder, std::optional<int64_t> ofRun, int32_t passwordSum)
      : dir(CatalogueFolderOf(folder)), run(ofRun), libraries(passwordSum) {}

  // The index, made by this call when it is time; none when it cannot be.
  const TreeIndex* Index(EventSink& sink) {
    if (const TreeIndex* made = index.load(std::memory_order_acquire)) return made;
    std::lock_guard lock(mutex);
    if (owned) return owned.get();
    std::unique_ptr<const TreeIndex> made;
    if (run) {
      // Told as each read of the run tells it, and tried again at the next.
      made = std::make_unique<const TreeIndex>(dir, run, false, sink);
    } else {
      if (!readOnce || wholeTried) {
        readOnce = true;
        return nullptr;
      }
      DiscardingSink untold;  // a path at a time tells what it meets
      wholeTried = true;
      made = std::make_unique<const TreeIndex>(dir, std::nullopt, true, untold);
    }
    if (!made->read()) return nullptr;
    owned = std::move(made);
    index.store(owned.get(), std::memory_order_release);
    return owned.get();
  }

  // The row of recordedPath, from the index or read alone; nothing, told,
  // when there is none.
  std::optional<RecordedFile> Find(const std::string& recordedPath, EventSink& sink) {
    const TreeIndex* made = Index(sink);
    std::optional<RecordedFile> recorded;
    if (made) recorded = made->Find(recordedPath);
    if (run && !recorded) {
      // The run's tree is the index, or none could be read (told).
      if (!made) return std::nullopt;
      if (!made->present())
        sink.Report(FailureEvent(Topic::NoCatalogue, dir));
      else
        TellUnknown(dir, recordedPath, sink);
      return std::nullopt;
    }
    if (recorded) return recorded;
    std::lock_guard lock(mutex);
    recorded = FindRecorded(rows, dir, recordedPath, sink);
    // The cache keeps a catalogue that could not be read, told once: it is
    // tried (and told) again at the next read, as ReadRecorded would.
    if (auto met = rows.folders().find(dir);
        !recorded && met != rows.folders().end() && !met->second)
      rows = CatalogueCache();
    return recorded;
  }

  const std::string dir;
  const std::optional<int64_t> run;
  LibraryCache libraries;  // its own lock
  std::atomic<const TreeIndex*> index{nullptr};  // owned, once made
  Mutex mutex;  // guards what follows: one thread at a time reads the catalogue
  std::unique_ptr<const TreeIndex> owned;
  bool readOnce = false;    // of the latest run: a read was made
  bool wholeTried = false;  // of the latest run: the index was read, or failed
  CatalogueCache rows;  // the rows read a path at a time so far, the catalogue open
};

RecordedReader::RecordedReader(const std::string& dir, int32_t passwordSum)
    : state_(std::make_unique<State>(dir, std::nullopt, passwordSum)) {}

RecordedReader::RecordedReader(const std::string& dir, uint64_t run, int32_t passwordSum)
    : state_(std::make_unique<State>(dir, int64_t(std::min<uint64_t>(run, INT64_MAX)),
                                     passwordSum)) {}

RecordedReader::~RecordedReader() = default;

bool RecordedReader::Read(const std::string& recordedPath,
                          const std::function<bool(const std::byte* data, size_t size)>& consume,
                          EventSink& sink) {
  State& state = *state_;
  const std::optional<RecordedFile> recorded = state.Find(recordedPath, sink);
  if (!recorded) return false;
  if (recorded->module) {
    const ModuleRow& row = *recorded->module;
    // The heads serve the library's first open alone.
    if (!state.libraries.IsOpen(LibraryPathBeside(JoinPath(state.dir, row.tune), row.library))) {
      std::lock_guard lock(state.mutex);
      KnowHeadsOf(state.rows, state.dir, row, state.libraries);
    }
    std::optional<Bytes> module = RebuildModule(state.dir, row, state.libraries, sink);
    return module && consume(module->data(), module->size());
  }
  std::optional<StoreFailure> failure =
      ReadOther(state.dir, *recorded->other,
                [&](ByteView piece) { return consume(piece.data(), piece.size()); });
  if (failure && failure->reason != StoreFailure::Reason::Refused)
    sink.Report(FailureEvent(Topic::StoredFileUnreadable, recordedPath, CauseOf(*failure)));
  return !failure;
}

struct RecordedOtherFile::State {
  std::string recordedPath;
  std::array<uint8_t, 16> hash{};
  std::unique_ptr<StoredRanges> ranges;
};

RecordedOtherFile::RecordedOtherFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecordedOtherFile::~RecordedOtherFile() = default;
uint64_t RecordedOtherFile::size() const { return state_->ranges->size(); }
const std::array<uint8_t, 16>& RecordedOtherFile::hash() const { return state_->hash; }

std::optional<size_t> RecordedOtherFile::ReadAt(uint64_t offset, std::byte* data, size_t size,
                                                EventSink& sink) {
  Result<size_t, StoreFailure> read = state_->ranges->ReadAt(offset, std::span(data, size));
  if (read) return *read;
  sink.Report(FailureEvent(Topic::StoredFileUnreadable, state_->recordedPath, CauseOf(read.error())));
  return std::nullopt;
}

std::unique_ptr<RecordedOtherFile> RecordedReader::OpenOther(const std::string& recordedPath,
                                                             EventSink& sink) {
  State& state = *state_;
  const std::optional<RecordedFile> recorded = state.Find(recordedPath, sink);
  if (!recorded) return nullptr;
  if (!recorded->other) {
    TellUnknown(state.dir, recordedPath, sink);
    return nullptr;
  }
  auto ranges = StoredRanges::Open(state.dir, *recorded->other);
  if (!ranges) {
    sink.Report(FailureEvent(Topic::StoredFileUnreadable, recordedPath, CauseOf(ranges.error())));
    return nullptr;
  }
  auto opened = std::make_unique<RecordedOtherFile::State>();
  opened->recordedPath = recordedPath;
  std::memcpy(opened->hash.data(), recorded->other->hash.data(), opened->hash.size());
  opened->ranges = std::move(*ranges);
  return std::unique_ptr<RecordedOtherFile>(new RecordedOtherFile(std::move(opened)));
}

bool ReadRecorded(const std::string& dir, const std::string& recordedPath, int32_t passwordSum,
                  const std::function<bool(const std::byte* data, size_t size)>& consume,
                  EventSink& sink) {
  return RecordedReader(dir, passwordSum).Read(recordedPath, consume, sink);
}

bool ReadRecordedOfRun(const std::string& dir, uint64_t run, const std::string& recordedPath,
                       int32_t passwordSum,
                       const std::function<bool(const std::byte* data, size_t size)>& consume,
                       EventSink& sink) {
  return RecordedReader(dir, run, passwordSum).Read(recordedPath, consume, sink);
}

std::optional<std::vector<std::byte>> RebuildToMemory(const std::string& dir,
                                                      const std::string& recordedPath,
                                                      int32_t passwordSum, EventSink& sink) {
  std::vector<std::byte> bytes;
  if (!ReadRecorded(dir, recordedPath, passwordSum,
                    [&](const std::byte* data, size_t size) {
                      bytes.insert(bytes.end(), data, data + size);
                      return true;
                    },
                    sink))
    return std::nullopt;
  return bytes;
}

}  // namespace zpk::collection
