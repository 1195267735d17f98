// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Rebuilding one path a packed folder records: into a folder, or into memory.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "collection/events.h"
#include "collection/folder_reader.h"
#include "collection/names.h"
#include "collection/output_files.h"
#include "collection/rebuild.h"
#include "collection/store.h"
#include "packed/packed_tune.h"

namespace zpk::collection {
namespace fs = std::filesystem;
namespace {

// The row dir's catalogue records at recordedPath: a module's or an other
// file's.
struct RecordedFile {
  const ModuleRow* module = nullptr;
  const OtherRow* other = nullptr;
};

// Reads dir's catalogue (one that can be trusted) for one recorded path.
class RecordedPathReader {
 public:
  RecordedPathReader(const std::string& dir, const std::string& recordedPath, EventSink& sink,
                     std::optional<int64_t> run = std::nullopt)
      : dir_(CatalogueFolderOf(dir)), recordedPath_(recordedPath), sink_(sink), run_(run) {}

  // The row of the recorded path, or nothing, told: a module's or an other
  // file's, each read and checked alone.  A path of neither has the rows
  // of both tables checked, so that one deleted is told as such.
  std::optional<RecordedFile> Find() {
    if (run_) return FindInRun();
    if (!rows_.RecordsModuleAt(dir_, recordedPath_)) {
      std::optional<std::optional<OtherRow>> other = rows_.GetOther(dir_, recordedPath_, sink_);
      if (!other) return std::nullopt;
      if (*other) {
        other_ = std::move(**other);
        return RecordedFile{nullptr, &*other_};
      }
    }
    const RecordedFolder* folder = rows_.GetModule(dir_, true, recordedPath_, sink_);
    if (!folder) return std::nullopt;
    for (const auto& [tune, row] : folder->byTune)
      if (row.path == recordedPath_) return RecordedFile{&row, nullptr};
    Event unknown = FailureEvent(Topic::RecordedPathUnknown, dir_);
    unknown.name = recordedPath_;
    sink_.Report(unknown);
    return std::nullopt;
  }
  // Whether the recorded path, written into dir itself, would land on one
  // of its own files; the catalogue is then read whole, for its libraries.
  // Nothing, told, when it cannot be read.
  std::optional<bool> LandsOnOwnFile() {
    const RecordedFolder* whole = whole_.Get(dir_, sink_);
    if (!whole) return std::nullopt;
    return LandsOnPackedFile(*whole, recordedPath_);
  }
  // The module of row, rebuilt and checked against its record, or nothing,
  // told.
  std::optional<Bytes> RebuildModule(const ModuleRow& row, int32_t passwordSum) {
    LibraryCache libraries(passwordSum);
    const std::string tunePath = (fs::path(dir_) / row.tune).string();
    // Its library opened where its entries lie, with no walk.
    if (std::optional<CatalogueCache::EntryHeads> heads = rows_.HeadsOf(dir_, false, row.tune))
      libraries.KnowHeads(LibraryPathBeside(tunePath, heads->library), heads->entries,
                          heads->heads);
    Rebuilt rebuilt = RebuildTuneFile(tunePath, libraries);
    if (!rebuilt.module) {
      sink_.Report(*rebuilt.failure);
      return std::nullopt;
    }
    if (!MatchesRecord(rebuilt, row)) {
      sink_.Report(FailureEvent(Topic::ModuleNotAsRecorded, tunePath));
      return std::nullopt;
    }
    return std::move(rebuilt.module);
  }
  const std::string& dir() const { return dir_; }

 private:
  // Find of an earlier run's tree: the catalogue holds no index of those
  // rows by path, so that run's rows are read whole, and checked as unpack
  // checks them.
  std::optional<RecordedFile> FindInRun() {
    rows_.ReadRun(run_);
    const RecordedFolder* folder = rows_.Get(dir_, sink_);
    if (!folder) return std::nullopt;
    if (!folder->present) {
      sink_.Report(FailureEvent(Topic::NoCatalogue, dir_));
      return std::nullopt;
    }
    for (const auto& [tune, row] : folder->byTune)
      if (row.path == recordedPath_) return RecordedFile{&row, nullptr};
    for (const OtherRow& row : folder->others)
      if (row.path == recordedPath_) return RecordedFile{nullptr, &row};
    Event unknown = FailureEvent(Topic::RecordedPathUnknown, dir_);
    unknown.name = recordedPath_;
    sink_.Report(unknown);
    return std::nullopt;
  }

  const std::string dir_;
  const std::string& recordedPath_;
  EventSink& sink_;
  CatalogueCache rows_;   // the rows of the path alone
  CatalogueCache whole_;  // read whole
  std::optional<OtherRow> other_;
  const std::optional<int64_t> run_;
};

}  // namespace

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

namespace {

bool ReadRecordedIn(const std::string& dir, std::optional<int64_t> run,
                    const std::string& recordedPath, int32_t passwordSum,
                    const std::function<bool(const std::byte* data, size_t size)>& consume,
                    EventSink& sink) {
  RecordedPathReader reader(dir, recordedPath, sink, run);
  std::optional<RecordedFile> recorded = reader.Find();
  if (!recorded) return false;
  if (recorded->module) {
    std::optional<Bytes> module = reader.RebuildModule(*recorded->module, passwordSum);
    return module && consume(module->data(), module->size());
  }
  std::optional<StoreFailure> failure =
      ReadOther(reader.dir(), *recorded->other,
                [&](ByteView piece) { return consume(piece.data(), piece.size()); });
  if (failure && failure->reason != StoreFailure::Reason::Refused)
    sink.Report(FailureEvent(Topic::StoredFileUnreadable, recordedPath, CauseOf(*failure)));
  return !failure;
}

}  // namespace

bool ReadRecorded(const std::string& dir, const std::string& recordedPath, int32_t passwordSum,
                  const std::function<bool(const std::byte* data, size_t size)>& consume,
                  EventSink& sink) {
  return ReadRecordedIn(dir, std::nullopt, recordedPath, passwordSum, consume, sink);
}

bool ReadRecordedOfRun(const std::string& dir, uint64_t run, const std::string& recordedPath,
                       int32_t passwordSum,
                       const std::function<bool(const std::byte* data, size_t size)>& consume,
                       EventSink& sink) {
  return ReadRecordedIn(dir, int64_t(std::min<uint64_t>(run, INT64_MAX)), recordedPath,
                        passwordSum, consume, sink);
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
