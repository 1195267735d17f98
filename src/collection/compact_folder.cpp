// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/compact_folder.h"

#include <algorithm>
#include <filesystem>

#include "collection/names.h"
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

}  // namespace

Result<FolderCompaction, CompactFailure> CompactFolderLibrary(
    const std::string& dir, const std::string& libraryName, const std::string& newLibraryName,
    const std::vector<std::string>& keptTunes, const std::optional<KnownLibraryIndex>& known) {
  if (!IsLibraryName(libraryName)) return Fail(Reason::BadName, libraryName);
  // The tunes and the catalogue switch libraries by name (see the order).
  if (!IsLibraryName(newLibraryName) || newLibraryName == libraryName)
    return Fail(Reason::BadName, newLibraryName);
  for (const std::string& name : keptTunes)
    if (!IsTuneName(name)) return Fail(Reason::BadName, name);

  // The entries the kept tunes use; each tune's hash, to tell that the
  // bytes rewritten are those read here.  Tunes are read one at a time.
  std::vector<uint32_t> used;
  std::vector<Hash128> readHashes;
  for (const std::string& name : keptTunes) {
    Result<Bytes, CompactFailure> bytes = ReadTune(dir, name);
    if (!bytes) return Failure<CompactFailure>{bytes.error()};
    Result<PackedTune, TuneError> tune = ReadPackedTune(*bytes);
    if (!tune) return Refused(name, {ReindexError::Reason::NotReadable, tune.error()});
    if (tune->libraryName != libraryName)
      return Refused(name, {ReindexError::Reason::NotMapped});
    for (const PackedSampleRecord& record : tune->records) used.push_back(record.libraryIndex);
    readHashes.push_back(HashBytes(*bytes));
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

  for (size_t i = 0; i < keptTunes.size(); ++i) {
    const std::string& name = keptTunes[i];
    Result<Bytes, CompactFailure> bytes = ReadTune(dir, name);
    if (!bytes) return Failure<CompactFailure>{bytes.error()};
    if (HashBytes(*bytes) != readHashes[i]) return Fail(Reason::TuneChanged, name);
    Result<Bytes, ReindexError> reindexed =
        ReindexTune(*bytes, compaction.library.newIndexOf, newLibraryName);
    if (!reindexed) return Refused(name, reindexed.error());
    std::vector<uint32_t> entries;
    const Result<PackedTune, TuneError> tune = ReadPackedTune(*reindexed);
    for (const PackedSampleRecord& record : tune->records)
      entries.push_back(record.libraryIndex);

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
    compaction.tunes.push_back({name, std::move(*file), reindexed->size(),
                                HashBytes(*reindexed), std::move(entries)});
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
