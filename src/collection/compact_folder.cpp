// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/compact_folder.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <span>

#include "collection/names.h"
#include "common/executor.h"
#include "common/input_file.h"
#include "library/sample_store.h"

namespace zpk::collection {
namespace {

using Reason = CompactFailure::Reason;

Failure<CompactFailure> Fail(Reason reason, std::string name) {
  return {{reason, std::move(name)}};
}

std::string PathIn(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// A kept tune's bytes, or why they cannot be had.
Result<Bytes, CompactFailure> ReadTune(const std::string& dir, const std::string& name) {
  Result<Bytes, FileError> bytes = ReadWholeFile(PathIn(dir, name));
  if (!bytes) {
    CompactFailure failure{Reason::TuneUnreadable, name};
    failure.file = bytes.error();
    return Failure<CompactFailure>{failure};
  }
  return std::move(*bytes);
}

Failure<CompactFailure> Refused(const std::string& name, const ReindexError& error) {
  CompactFailure failure{Reason::TuneRefused, name};
  failure.reindex = error;
  return {failure};
}

// The tune name of dir, read again (as readHash), written anew beside it
// for the new library: closed, not yet in place.
Result<CompactedTune, CompactFailure> RewriteTune(const std::string& dir, const std::string& name,
                                                  const Hash128& readHash,
                                                  std::span<const uint32_t> newIndexOf,
                                                  const std::string& newLibraryName) {
  Result<Bytes, CompactFailure> bytes = ReadTune(dir, name);
  if (!bytes) return Failure<CompactFailure>{bytes.error()};
  if (HashBytes(*bytes) != readHash) return Fail(Reason::TuneChanged, name);
  Result<Bytes, ReindexError> reindexed = ReindexTune(*bytes, newIndexOf, newLibraryName);
  if (!reindexed) return Refused(name, reindexed.error());
  std::vector<uint32_t> entries;
  const Result<PackedTune, TuneError> tune = ReadPackedTune(*reindexed);
  for (const PackedSampleRecord& record : tune->records) entries.push_back(record.libraryIndex);

  auto notWritten = [&](int error) {
    CompactFailure failure{Reason::TuneNotWritten, name};
    failure.error = error;
    return Failure<CompactFailure>{failure};
  };
  Result<AtomicFile, WriteError> file = AtomicFile::Create(PathIn(dir, name));
  if (!file) return notWritten(file.error().error);
  if (WriteResult written = file->Write(*reindexed); !written)
    return notWritten(written.error().error);
  if (WriteResult closed = file->Close(); !closed) return notWritten(closed.error().error);
  return CompactedTune{name, std::move(*file), reindexed->size(), HashBytes(*reindexed),
                       std::move(entries)};
}

// Runs each(i) for every i below count: on executor's threads in a few
// tasks of neighbouring indices, waited for; on this thread without one.
void ForEachOn(Executor* executor, size_t count, const std::function<void(size_t)>& each) {
  const size_t threads = executor ? executor->maxThreads() : 0;
  if (threads < 2 || count < 2) {
    for (size_t i = 0; i < count; ++i) each(i);
    return;
  }
  const size_t tasks = std::min(count, threads * 4);
  TaskGroup group(*executor);
  for (size_t t = 0; t < tasks; ++t)
    group.Submit([&, from = count * t / tasks, to = count * (t + 1) / tasks] {
      for (size_t i = from; i < to; ++i) each(i);
    });
  group.Wait();
}

}  // namespace

Result<FolderCompaction, CompactFailure> CompactFolderLibrary(
    const std::string& dir, const std::string& libraryName, const std::string& newLibraryName,
    const std::vector<std::string>& keptTunes, const std::optional<KnownLibraryIndex>& known,
    Executor* executor) {
  if (!IsLibraryName(libraryName)) return Fail(Reason::BadName, libraryName);
  // The tunes and the catalogue switch libraries by name (see the order).
  if (!IsLibraryName(newLibraryName) || newLibraryName == libraryName)
    return Fail(Reason::BadName, newLibraryName);
  for (const std::string& name : keptTunes)
    if (!IsTuneName(name)) return Fail(Reason::BadName, name);

  // The entries each kept tune uses; its hash, to tell that the bytes
  // rewritten are those read here.  Each tune is read on its own, and
  // the first failure in the order given is the one told.
  struct Read {
    std::vector<uint32_t> used;
    Hash128 hash{};
    std::optional<CompactFailure> failure;
  };
  std::vector<Read> reads(keptTunes.size());
  ForEachOn(executor, keptTunes.size(), [&](size_t i) {
    const std::string& name = keptTunes[i];
    Read& read = reads[i];
    Result<Bytes, CompactFailure> bytes = ReadTune(dir, name);
    if (!bytes) return void(read.failure = bytes.error());
    Result<PackedTune, TuneError> tune = ReadPackedTune(*bytes);
    if (!tune)
      return void(read.failure = Refused(name, {ReindexError::Reason::NotReadable, tune.error()}).error);
    if (tune->libraryName != libraryName)
      return void(read.failure = Refused(name, {ReindexError::Reason::NotMapped}).error);
    for (const PackedSampleRecord& record : tune->records) read.used.push_back(record.libraryIndex);
    read.hash = HashBytes(*bytes);
  });
  std::vector<uint32_t> used;
  for (Read& read : reads) {
    if (read.failure) return Failure<CompactFailure>{*read.failure};
    used.insert(used.end(), read.used.begin(), read.used.end());
    read.used = {};
  }

  Result<CompactedLibrary, LibraryError> library =
      CompactLibrary(PathIn(dir, libraryName), PathIn(dir, newLibraryName), used, known);
  if (!library) {
    CompactFailure failure{Reason::Library, libraryName};
    failure.library = library.error();
    return Failure<CompactFailure>{failure};
  }
  used = {};
  FolderCompaction compaction{newLibraryName, std::move(*library), {}, {}};
  for (const LibraryAnchor& anchor : compaction.library.known.anchors)
    compaction.heads.emplace_back(anchor.entry, anchor.headOffset);

  const std::vector<uint32_t>& newIndexOf = compaction.library.newIndexOf;
  std::vector<std::optional<Result<CompactedTune, CompactFailure>>> written(keptTunes.size());
  ForEachOn(executor, keptTunes.size(), [&](size_t i) {
    written[i] = RewriteTune(dir, keptTunes[i], reads[i].hash, newIndexOf, newLibraryName);
  });
  for (std::optional<Result<CompactedTune, CompactFailure>>& tune : written) {
    if (!*tune) return Failure<CompactFailure>{tune->error()};
    compaction.tunes.push_back(std::move(**tune));
  }
  return compaction;
}

std::vector<EntryRow> RenumberedEntries(const std::vector<EntryRow>& old,
                                        const std::vector<uint32_t>& newIndexOf,
                                        const std::string& newLibrary,
                                        const std::vector<std::pair<uint32_t, uint64_t>>& heads) {
  std::vector<EntryRow> rows;
  for (const EntryRow& row : old) {
    if (row.index >= newIndexOf.size() || newIndexOf[row.index] == kNotFound) continue;
    EntryRow& renumbered = rows.emplace_back(row);
    renumbered.library = newLibrary;
    renumbered.index = newIndexOf[row.index];
    renumbered.offset = std::nullopt;
  }
  std::sort(rows.begin(), rows.end(),
            [](const EntryRow& a, const EntryRow& b) { return a.index < b.index; });
  // heads and rows both ascend by entry.
  auto head = heads.begin();
  for (EntryRow& row : rows) {
    while (head != heads.end() && head->first < row.index) ++head;
    if (head != heads.end() && head->first == row.index) row.offset = head->second;
  }
  return rows;
}

}  // namespace zpk::collection
