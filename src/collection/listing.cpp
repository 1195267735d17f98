// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// ListRecords (zpk/collection.h): the catalogue's rows, checked, as the
// public records.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <unordered_map>

#include "collection/events.h"
#include "collection/folder_reader.h"
#include "collection/rebuild.h"
#include "common/block_compression.h"
#ifndef _WIN32
#include "common/executor.h"
#endif
#include "common/input_file.h"
#include "module/format_handler.h"
#include "packed/packed_tune.h"

namespace zpk::collection {
namespace fs = std::filesystem;
namespace {

std::array<uint8_t, 16> PublicHash(const Hash128& hash) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), hash.data(), bytes.size());
  return bytes;
}

Record ModuleRecord(const ModuleRow& row) {
  Record record;
  record.kind = Record::Kind::Module;
  record.path = row.path.value_or(std::string());
  record.size = row.stamp.size;
  record.mode = row.mode;
  record.mtimeNs = row.stamp.mtimeNs;
  record.hash = PublicHash(row.hash);
  record.tune = row.tune;
  record.type = row.type;
  record.library = row.library;
  record.tuneSize = row.tuneSize;
  record.packedSize = row.tuneSize + row.addedBytes;
  record.samples = row.entries.size();
  if (row.title && row.channels) {
    record.title = *row.title;
    record.channels = row.channels;
  }
  return record;
}

// Each module's samples whose library entry another tune's records use
// too, counted from the records of every tune (the rows of a library
// apart; the rows of one tune, the same bytes at several paths, once).
void CountSharedSamples(const RecordedFolder& rows, std::vector<Record>& modules) {
  struct Users {
    const std::string* last = nullptr;
    uint32_t count = 0;
  };
  std::map<std::string_view, std::unordered_map<uint32_t, Users>> byLibrary;
  for (const auto& [tune, row] : rows.byTune) {
    std::unordered_map<uint32_t, Users>& users = byLibrary[row.library];
    for (uint32_t entry : row.entries) {
      Users& user = users[entry];
      // The rows of a tune come together.
      if (!user.last || *user.last != tune) user.last = &tune, ++user.count;
    }
  }
  auto row = rows.byTune.begin();
  for (Record& module : modules) {
    const std::unordered_map<uint32_t, Users>& users = byLibrary[row->second.library];
    for (uint32_t entry : row->second.entries) module.sharedSamples += users.at(entry).count > 1;
    ++row;
  }
}

Record OtherRecord(const OtherRow& row) {
  Record record;
  record.kind = Record::Kind::OtherFile;
  record.path = row.path;
  record.size = row.stamp.size;
  record.mode = row.mode;
  record.mtimeNs = row.stamp.mtimeNs;
  record.hash = PublicHash(row.hash);
  record.storedSize = row.storedSize;
  return record;
}

Record FolderRecord(const FolderRow& row) {
  Record record;
  record.kind = Record::Kind::Folder;
  record.path = row.path;
  record.mode = row.mode;
  record.mtimeNs = row.mtimeNs;
  return record;
}

// The title (up to its first NUL, trailing spaces cut) and channels of the
// module in the tune at path, from the header in its skeleton; left as they
// are when the tune cannot be read (as unpack would tell), or is larger
// than its recorded size (not the tune packed, and no reason to read more).
void ReadHeading(const std::string& path, Record& module) {
  Result<Bytes, FileError> bytes = ReadWholeFile(path, module.tuneSize);
  if (!bytes) return;
  Result<PackedTune, TuneError> tune = ReadPackedTune(*bytes);
  if (!tune) return;
  std::unique_ptr<TrackerHandler> handler = CreateHandler(tune->moduleType);
  std::optional<Bytes> skeleton = ExpandBlock(tune->compressedSkeleton, tune->skeletonSize);
  if (!handler || !skeleton) return;
  std::optional<TrackerHandler::Heading> heading = handler->SkeletonHeading(*skeleton);
  if (!heading) return;
  module.title = std::string(TitleText(heading->title));
  module.channels = heading->channels;
}

}  // namespace

namespace {
std::optional<std::vector<Record>> ListRecordsOf(const std::string& dir,
                                                 std::optional<int64_t> run, EventSink& sink) {
  // The rows as unpack takes them: only once their seal and every name they
  // record have passed their checks.
  CatalogueCache catalogues;
  catalogues.ReadRun(run);
  const RecordedFolder* rows = catalogues.Get(dir, sink, nullptr, true);
  if (!rows) return std::nullopt;
  if (!rows->present) {
    sink.Report(FailureEvent(Topic::NoCatalogue, dir));
    return std::nullopt;
  }
  std::vector<Record> records;
  records.reserve(rows->byTune.size() + rows->others.size() + rows->folders.size());
  for (const auto& [tune, row] : rows->byTune) records.push_back(ModuleRecord(row));
  CountSharedSamples(*rows, records);
  // A tune whose row records no title or channels (packed by an older zpk)
  // gives them from its header, read on worker threads a run of tunes at a
  // time.
  std::vector<size_t> unrecorded;
  for (size_t i = 0; i < records.size(); ++i)
    if (!records[i].channels) unrecorded.push_back(i);
#ifdef _WIN32
  // No worker threads here (the toolchain has none): on the caller's.
  for (size_t i : unrecorded) ReadHeading(JoinPath(dir, records[i].tune), records[i]);
#else
  {
    constexpr size_t kTunesPerTask = 256;
    const size_t modules = unrecorded.size();
    Executor executor(modules > kTunesPerTask ? RebuildThreads(modules / 8) : 0);
    TaskGroup reads(executor);
    for (size_t first = 0; first < modules; first += kTunesPerTask)
      reads.Submit([&, first] {
        for (size_t i = first; i < std::min(modules, first + kTunesPerTask); ++i)
          ReadHeading(JoinPath(dir, records[unrecorded[i]].tune),
                      records[unrecorded[i]]);
      });
  }
#endif
  for (const OtherRow& row : rows->others) records.push_back(OtherRecord(row));
  for (const FolderRow& row : rows->folders) records.push_back(FolderRecord(row));
  // By path, path-less ones last by tune; sorted by position, each record
  // then moved once: a record is large.
  auto before = [&](size_t first, size_t second) {
    const Record& a = records[first];
    const Record& b = records[second];
    if (a.path.empty() != b.path.empty()) return b.path.empty();
    const int paths = a.path.compare(b.path);
    return paths != 0 ? paths < 0 : a.tune < b.tune;
  };
  std::vector<size_t> positions(records.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  std::sort(positions.begin(), positions.end(), before);
  std::vector<Record> sorted;
  sorted.reserve(records.size());
  for (size_t i : positions) sorted.push_back(std::move(records[i]));
  return sorted;
}
}  // namespace

std::optional<std::vector<Record>> ListRecords(const std::string& dir, EventSink& sink) {
  return ListRecordsOf(dir, std::nullopt, sink);
}

std::optional<std::vector<Record>> ListRecordsOfRun(const std::string& dir, uint64_t run,
                                                    EventSink& sink) {
  return ListRecordsOf(dir, int64_t(std::min<uint64_t>(run, INT64_MAX)), sink);
}

std::optional<std::vector<Run>> ListRuns(const std::string& dir, EventSink& sink) {
  // Read only once the rows pass their checks, as ListRecords reads them.
  CatalogueCache catalogues;
  std::optional<Catalogue> open;
  const RecordedFolder* rows = catalogues.Get(dir, sink, &open);
  if (!rows) return std::nullopt;
  if (!rows->present || !open) {
    sink.Report(FailureEvent(Topic::NoCatalogue, dir));
    return std::nullopt;
  }
  std::optional<std::vector<RunRow>> recorded = open->Runs();
  if (!recorded) {
    sink.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(open->error())));
    return std::nullopt;
  }
  std::vector<Run> runs;
  for (const RunRow& row : *recorded)
    runs.push_back({uint64_t(row.number), row.timeNs, row.added, row.changed, row.moved,
                    row.removed, row.bytesAdded});
  return runs;
}

}  // namespace zpk::collection
