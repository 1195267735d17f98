// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/rebuild.h"

#include <algorithm>
#include <new>
#include <thread>

#include "collection/events.h"
#include "common/input_file.h"
#include "library/library_file.h"
#include "library/mapped_library.h"

namespace zpk::collection {

namespace {

// The library at path opened by heads, the offsets of some of its entries
// (anchors: those of the entries asked for are walked from the nearest one
// before them to the next one after, the last ones to the file's end).
// Nothing when one asked for does not lie where they say.
std::optional<MappedLibrary> OpenByHeads(const std::string& path, int32_t passwordSum,
                                         const std::map<uint32_t, uint64_t>& heads,
                                         const std::vector<uint32_t>& asked) {
  Result<PositionedFile, FileError> file = PositionedFile::Open(path, kLibraryHeaderSize);
  if (!file) return std::nullopt;
  Result<std::pair<LibraryFileHeader, uint64_t>, LibraryError> header = ReadLibraryHeader(*file);
  if (!header) return std::nullopt;
  KnownLibraryIndex known;
  known.compressed = header->first.compressed;
  known.entryCount = std::min(header->first.entryCount, CountLimitOf(file->lead()));
  known.countedEnd = file->size();
  for (const auto& [entry, offset] : heads)
    if (entry < known.entryCount) known.anchors.push_back({entry, offset});
  Result<MappedLibrary, LibraryError> opened = MappedLibrary::Open(path, passwordSum, known);
  if (!opened) return std::nullopt;
  for (uint32_t index : asked)
    if (!opened->PlaceAt(index)) return std::nullopt;
  return std::move(*opened);
}

}  // namespace

void LibraryCache::KnowHeads(const std::string& path, const std::vector<uint32_t>& asked,
                             const std::map<uint32_t, uint64_t>& heads) {
  std::lock_guard lock(mutex_);
  KnownHeads& known = knownHeads_[path];
  known.asked.insert(known.asked.end(), asked.begin(), asked.end());
  known.heads.insert(heads.begin(), heads.end());
}

bool LibraryCache::IsOpen(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto library = libraries_.find(path);
  return library != libraries_.end() && library->second;
}

Result<const MappedLibrary*, LibraryError> LibraryCache::Get(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<MappedLibrary>& library = libraries_[path];
  if (library) return library.get();
  if (auto known = knownHeads_.find(path); known != knownHeads_.end())
    if (std::optional<MappedLibrary> opened =
            OpenByHeads(path, passwordSum_, known->second.heads, known->second.asked)) {
      library = std::make_unique<MappedLibrary>(std::move(*opened));
      if (requireStreamEnds_) library->RequireStreamEnds();
      return library.get();
    }
  Result<MappedLibrary, LibraryError> opened = MappedLibrary::Open(path, passwordSum_);
  if (!opened) return Failure<LibraryError>{opened.error()};
  library = std::make_unique<MappedLibrary>(std::move(*opened));
  if (requireStreamEnds_) library->RequireStreamEnds();
  return library.get();
}

Rebuilt RebuildTuneFile(const std::string& path, LibraryCache& libraries, SampleCheck check) {
  try {
    Result<Bytes, FileError> bytes = ReadWholeFile(path);
    if (!bytes) {
      Rebuilt unread;
      unread.failure = FailureEvent(Topic::TuneUnreadable, path, CauseOf(bytes.error()));
      return unread;
    }
    return RebuildTune(*bytes, path, libraries, check);
  } catch (const std::bad_alloc&) {
    Rebuilt failed;
    failed.failure = FailureEvent(Topic::RebuildOutOfMemory, path);
    return failed;
  }
}

// A thread per core, but one per kTunesPerThread tunes at most: a worker
// costs the thread that starts it about a tenth of a millisecond (and its
// stack and heap arena more address space), as long as rebuilding a few
// dozen small tunes takes.
constexpr size_t kTunesPerThread = 32;
unsigned RebuildThreads(size_t tunes) {
  return unsigned(std::clamp<size_t>(tunes / kTunesPerThread, 1,
                                     std::max(1u, std::thread::hardware_concurrency())));
}

uint64_t RebuiltWeight(const Rebuilt& rebuilt) { return rebuilt.module ? rebuilt.module->size() : 0; }

#ifndef _WIN32
TuneRebuilds::TuneRebuilds(Executor& executor, const std::vector<FoundFile>& tunes,
                           LibraryCache& libraries, unsigned threads,
                           std::vector<SampleCheck> checks)
    : OrderedStage(
          executor, tunes.size(), threads ? threads : RebuildThreads(tunes.size()),
          [&tunes, &libraries, checks = std::move(checks)](size_t i) {
            return RebuildTuneFile(tunes[i].path.string(), libraries,
                                   i < checks.size() ? checks[i] : SampleCheck::Signatures);
          },
          [&tunes](size_t i) { return tunes[i].size; }, RebuiltWeight, kRebuiltPerThread) {}
#endif

}  // namespace zpk::collection
