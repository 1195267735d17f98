// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The packed folders of zpk.h: the collection layer's list of a folder,
// read once at open and never changed after, so that threads may read one
// folder at once; each read goes through the layer's own checked rebuild
// of one recorded path, by one reader kept open with the folder.  The
// words of a failure are the thread's own.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/host_results.h"
#include "collection/events.h"
#include "common/platform.h"
#include "library/library_file.h"
#include "words/collection_words.h"
#include "zpk/collection.h"

namespace collection = zpk::collection;

struct zpk_folder {
  std::string dir;
  int32_t passwordSum = 0;
  std::vector<collection::Record> records;  // each with a path, in byte order of them
  std::unique_ptr<collection::RecordedReader> reader;  // read by several threads at once

  const collection::Record* Find(std::string_view path) const {
    auto found = std::lower_bound(
        records.begin(), records.end(), path,
        [](const collection::Record& record, std::string_view key) { return record.path < key; });
    return found != records.end() && found->path == path ? &*found : nullptr;
  }
};

namespace {

using collection::Event;
using collection::Topic;
using zpk::api::StatusOf;

thread_local std::string folderError;  // the words of the thread's last failure

// Keeps the first failure a call of the layer tells: the one that says
// what went wrong first (those after it follow from it).
class FirstFailure final : public collection::EventSink {
 public:
  void Report(const Event& event) override {
    if (event.severity != collection::Severity::Failure || failure) return;
    try {
      failure = event;
    } catch (...) {
      outOfMemory = true;  // the sink must not throw: the call fails all the same
    }
  }
  std::optional<Event> failure;
  bool outOfMemory = false;
};

int StatusOfEvent(const Event& event) {
  const collection::Cause& cause = event.cause;
  switch (event.topic) {
    case Topic::NoCatalogue:
      return ZPK_ERROR_NO_FOLDER;
    case Topic::CatalogueFailed:
      if (cause.kind == collection::Cause::Kind::Catalogue &&
          collection::CatalogueErrorOf(cause).reason ==
              collection::CatalogueError::Reason::OutOfMemory)
        return ZPK_ERROR_OUT_OF_MEMORY;
      return ZPK_ERROR_FOLDER_DAMAGED;
    case Topic::CatalogueMissing:
    case Topic::FolderDamaged:
    case Topic::RecordedNameCrafted:
    case Topic::RecordedLibraryNotRead:
    case Topic::RecordedPathOutside:
      return ZPK_ERROR_FOLDER_DAMAGED;
    case Topic::RecordedPathUnknown:
      return ZPK_ERROR_NOT_RECORDED;
    case Topic::TuneUnreadable:
    case Topic::RecordedTuneMissing:
    case Topic::ModuleNotAsRecorded:
    case Topic::StoredFileUnreadable:
      return ZPK_ERROR_FILE_DAMAGED;
    case Topic::TuneRefused:
    case Topic::TuneLibraryNameRefused:
      return ZPK_ERROR_BAD_TUNE;
    case Topic::TuneLibraryUnreadable:
      return StatusOf(zpk::FaultOfLibrary(collection::LibraryErrorOf(cause)));
    case Topic::ModuleNotRebuilt:
      return StatusOf(zpk::FaultOfDecode(collection::DecodeErrorOf(cause)));
    case Topic::RebuildOutOfMemory:
      return ZPK_ERROR_OUT_OF_MEMORY;
    default:
      return ZPK_ERROR_INTERNAL;
  }
}

// The status of a call of the layer that failed, its words kept.
int Failed(const FirstFailure& sink) {
  if (!sink.failure) {
    folderError = sink.outOfMemory ? "" : "the packed folder could not be read, for no reason told";
    return sink.outOfMemory ? ZPK_ERROR_OUT_OF_MEMORY : ZPK_ERROR_INTERNAL;
  }
  folderError = sink.failure->path + ": " + zpk::DescribeEvent(*sink.failure);
  return StatusOfEvent(*sink.failure);
}

int Refused(const char* words) {
  folderError = words;
  return ZPK_ERROR_ARGUMENT;
}

// Runs one call: nothing thrown leaves the library.
template <typename Call>
int Run(Call&& call) {
  try {
    folderError.clear();
    return call();
  } catch (const std::bad_alloc&) {
    folderError.clear();  // no room for words
    return ZPK_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    folderError.clear();
    return ZPK_ERROR_INTERNAL;
  }
}

int KindOf(collection::Record::Kind kind) {
  switch (kind) {
    case collection::Record::Kind::Module: return ZPK_ENTRY_MODULE;
    case collection::Record::Kind::OtherFile: return ZPK_ENTRY_FILE;
    case collection::Record::Kind::Folder: return ZPK_ENTRY_FOLDER;
  }
  return 0;
}

int TypeNamed(const std::string& type) {
  if (type == "IT") return ZPK_TYPE_IT;
  if (type == "XM") return ZPK_TYPE_XM;
  if (type == "S3M") return ZPK_TYPE_S3M;
  if (type == "MOD") return ZPK_TYPE_MOD;
  return ZPK_TYPE_NONE;
}

}  // namespace

extern "C" {

ZPK_EXPORT zpk_folder* zpk_folder_open(const char* dir, const char* password, int* status) {
  std::unique_ptr<zpk_folder> folder;
  const int result = Run([&]() -> int {
    if (!dir) return Refused("the folder is NULL");
    auto opened = std::make_unique<zpk_folder>();
    opened->dir = dir;
    std::string copy(password ? password : "");  // lower-cased here, never in the host's buffer
    opened->passwordSum = zpk::HashPassword({copy.data(), copy.size()});
    // A file is no folder (the layer would look for a catalogue below it).
    std::error_code error;
    const std::filesystem::path folderPath = zpk::PathOfText(dir);
    if (std::filesystem::exists(folderPath, error) &&
        !std::filesystem::is_directory(folderPath, error)) {
      folderError = opened->dir + ": not a folder";
      return ZPK_ERROR_NO_FOLDER;
    }
    FirstFailure sink;
    std::optional<std::vector<collection::Record>> records = collection::ListRecords(dir, sink);
    if (!records) return Failed(sink);
    // A module without a path has nothing to be read by.
    std::erase_if(*records, [](const collection::Record& record) { return record.path.empty(); });
    opened->records = std::move(*records);
    opened->reader = std::make_unique<collection::RecordedReader>(opened->dir, opened->passwordSum);
    folder = std::move(opened);
    return ZPK_OK;
  });
  if (status) *status = result;
  return folder.release();
}

ZPK_EXPORT size_t zpk_folder_count(const zpk_folder* f) { return f ? f->records.size() : 0; }

ZPK_EXPORT int zpk_folder_entry(const zpk_folder* f, size_t index, zpk_entry* out) {
  return Run([&]() -> int {
    if (!out) return Refused("nowhere to put the entry (NULL)");
    *out = zpk_entry{};
    out->path = out->title = "";
    if (!f) return Refused("the folder is NULL");
    if (index >= f->records.size()) return Refused("no entry at that index");
    const collection::Record& record = f->records[index];
    out->path = record.path.c_str();
    out->kind = KindOf(record.kind);
    out->size = record.size;
    out->has_mode = record.mode.has_value();
    out->mode = record.mode.value_or(0);
    out->has_mtime = record.mtimeNs.has_value();
    out->mtime_ns = record.mtimeNs.value_or(0);
    out->type = TypeNamed(record.type);
    out->title = record.title.c_str();
    return ZPK_OK;
  });
}

ZPK_EXPORT int zpk_folder_read(zpk_folder* f, const char* path, void** data, size_t* size) {
  zpk::api::ClearResult(data, size);
  return Run([&]() -> int {
    if (!f || !path || !data || !size) return Refused("the folder, path or result is NULL");
    const collection::Record* record = f->Find(path);
    if (!record || record->kind == collection::Record::Kind::Folder) {
      folderError = f->dir + ": it records no file at " + path;
      return ZPK_ERROR_NOT_RECORDED;
    }
    zpk::Bytes bytes;
    FirstFailure sink;
    const bool read = f->reader->Read(
        record->path,
        [&](const std::byte* piece, size_t pieceSize) {
          bytes.insert(bytes.end(), piece, piece + pieceSize);
          return true;
        },
        sink);
    if (!read) return Failed(sink);
    zpk::api::HandOut(bytes, data, size);
    return ZPK_OK;
  });
}

ZPK_EXPORT void zpk_folder_close(zpk_folder* f) {
  std::unique_ptr<zpk_folder> owned(f);  // its destructor throws nothing
}

ZPK_EXPORT const char* zpk_folder_error(void) { return folderError.c_str(); }

}  // extern "C"
