// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "library/mapped_library.h"

#include <algorithm>
#include <new>
#include <thread>

#include "common/block_compression.h"

namespace zpk {
namespace {

Failure<LibraryError> Refused(LibraryError::Reason reason) { return {{reason, {}, 0}}; }

}  // namespace

std::vector<uint32_t> AnchorsAround(const std::vector<uint32_t>& entries) {
  std::vector<uint32_t> anchors;
  for (uint32_t entry : entries) {
    const uint32_t before = entry - entry % kLibraryAnchorStep;
    anchors.push_back(before);
    if (UINT32_MAX - before >= kLibraryAnchorStep) anchors.push_back(before + kLibraryAnchorStep);
  }
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  return anchors;
}

Result<LibraryReader, LibraryError> LibraryReader::Open(const std::string& path,
                                                       int32_t passwordSum) {
  // Its count read before its size: a library grown in place meanwhile
  // shows the entries it had then.
  Result<PositionedFile, FileError> file = PositionedFile::Open(path, kLibraryHeaderSize);
  if (!file) return Failure<LibraryError>{{LibraryError::Reason::CannotRead, file.error()}};
  LibraryReader library(std::move(*file));
  const uint32_t countLimit = CountLimitOf(library.file_.lead());
  // Room for the entries the header counts, as far as the file can hold
  // them, so that a library of a million entries is not copied over as it
  // grows.
  if (countLimit != UINT32_MAX)
    library.places_.reserve(std::min<uint64_t>(countLimit, library.file_.size() / kEntryHeadSize));
  Result<LibraryWalk, LibraryError> walk = IndexLibraryEntries(
      library.file_, [&](const EntryPlace& place) { library.places_.push_back(place); },
      countLimit);
  if (!walk) return Failure<LibraryError>{walk.error()};
  library.header_ = walk->header;
  library.damage_ = walk->damage;
  library.entryCount_ = uint32_t(library.places_.size());
  library.headsRead_->store(library.places_.size(), std::memory_order_relaxed);
  library.countedEnd_ = walk->damage ? walk->damage->offset
                        : library.places_.empty()
                            ? walk->headerSize
                            : library.places_.back().end(walk->header.compressed);
  library.descrambleAmount_ = walk->header.scrambled ? ScrambleAmountOf(passwordSum) : 0;
  return library;
}

Result<LibraryReader, LibraryError> LibraryReader::Open(const std::string& path,
                                                       int32_t passwordSum,
                                                       const KnownLibraryIndex& known) {
  using Reason = LibraryError::Reason;
  Result<PositionedFile, FileError> file = PositionedFile::Open(path, kLibraryHeaderSize);
  if (!file) return Failure<LibraryError>{{Reason::CannotRead, file.error()}};
  LibraryReader library(std::move(*file));
  Result<std::pair<LibraryFileHeader, uint64_t>, LibraryError> read =
      ReadLibraryHeader(library.file_);
  if (!read) return Failure<LibraryError>{read.error()};
  auto [header, headerSize] = *read;
  // The count before the size was taken, as the walk takes it.
  header.entryCount = std::min(header.entryCount, CountLimitOf(library.file_.lead()));
  if (header.entryCount != known.entryCount || header.compressed != known.compressed ||
      known.countedEnd > library.file_.size())
    return Refused(Reason::IndexMismatch);
  // The anchors must be those of back-to-back entries within the file:
  // entry 0 right after the header, each anchor at least the least size of
  // the entries before it past the anchor before, the end at least that
  // past the last.  The entries between are checked when they are walked.
  const uint64_t leastEntry = kEntryHeadSize + (header.compressed ? 4 : 0);
  std::vector<LibraryAnchor>& anchors = library.anchors_;
  if (header.entryCount > 0) anchors.push_back({0, headerSize});
  for (const LibraryAnchor& anchor : known.anchors) {
    if (anchor.entry >= header.entryCount || anchor.headOffset > known.countedEnd)
      return Refused(Reason::IndexMismatch);
    if (anchor.entry == 0) {
      if (anchor.headOffset != headerSize || anchors.size() > 1) return Refused(Reason::IndexMismatch);
      continue;
    }
    const LibraryAnchor& before = anchors.back();
    // No overflow: leastEntry times fewer than 2^32 entries, added to an
    // offset within the file.
    if (anchor.entry <= before.entry ||
        anchor.headOffset < before.headOffset + leastEntry * (anchor.entry - before.entry))
      return Refused(Reason::IndexMismatch);
    anchors.push_back(anchor);
  }
  if (anchors.empty() ? known.countedEnd != headerSize
                      : known.countedEnd < anchors.back().headOffset +
                                               leastEntry * (header.entryCount - anchors.back().entry))
    return Refused(Reason::IndexMismatch);
  library.countedEnd_ = known.countedEnd;
  library.header_ = header;
  library.entryCount_ = header.entryCount;
  library.descrambleAmount_ = header.scrambled ? ScrambleAmountOf(passwordSum) : 0;
  library.spans_ = std::make_unique<Span[]>(anchors.size());
  return library;
}

std::unique_ptr<EntryPlace[]> LibraryReader::WalkSpan(size_t span) const {
  const LibraryAnchor& from = anchors_[span];
  const bool last = span + 1 == anchors_.size();
  const uint32_t count = (last ? entryCount_ : anchors_[span + 1].entry) - from.entry;
  // The heads must follow each other and the last end exactly at the next
  // anchor (after the last one, where the counted entries end), so that
  // an anchor off by any amount fails its span or the one before.
  const uint64_t end = last ? countedEnd_ : anchors_[span + 1].headOffset;
  std::unique_ptr<EntryPlace[]> places = std::make_unique<EntryPlace[]>(count);
  uint64_t offset = from.headOffset;
  for (uint32_t i = 0; i < count; ++i) {
    std::optional<FileError> error;
    std::optional<EntryPlace> read = ReadEntryPlace(file_, header_, offset, error);
    headsRead_->fetch_add(1, std::memory_order_relaxed);
    if (!read) return nullptr;
    offset = read->end(header_.compressed);
    if (offset > end) return nullptr;
    places[i] = *read;
  }
  if (offset != end) return nullptr;
  return places;
}

void LibraryReader::CheckSpan(size_t span) const {
  std::atomic<Check>& check = spans_[span].check;
  Check seen = check.load(std::memory_order_acquire);
  if (seen == Check::Sound || seen == Check::Unsound) return;
  if (seen == Check::Unread &&
      check.compare_exchange_strong(seen, Check::Reading, std::memory_order_acquire)) {
    // This thread alone writes the places, and publishes them with the
    // result.
    std::unique_ptr<EntryPlace[]> places;
    try {
      places = WalkSpan(span);
    } catch (const std::bad_alloc&) {
      // Unsound: the threads waiting for it must not wait for ever.
    }
    const bool sound = places != nullptr;
    spans_[span].places = std::move(places);
    check.store(sound ? Check::Sound : Check::Unsound, std::memory_order_release);
    return;
  }
  // Another thread walks it: a few short reads each.
  while (check.load(std::memory_order_acquire) == Check::Reading) std::this_thread::yield();
}

const EntryPlace* LibraryReader::Find(uint32_t index) const {
  if (index >= entryCount_) return nullptr;
  if (!spans_) return &places_[index];
  // The span of the last anchor at or before index (entry 0 is the first).
  const auto after = std::upper_bound(
      anchors_.begin(), anchors_.end(), index,
      [](uint32_t entry, const LibraryAnchor& anchor) { return entry < anchor.entry; });
  const size_t span = size_t(after - anchors_.begin()) - 1;
  CheckSpan(span);
  if (spans_[span].check.load(std::memory_order_acquire) != Check::Sound) return nullptr;
  return &spans_[span].places[index - anchors_[span].entry];
}

const EntryPlace& LibraryReader::PlaceOf(uint32_t index) const {
  static const EntryPlace kUnsound{};
  const EntryPlace* place = Find(index);
  return place ? *place : kUnsound;
}

std::optional<EntryPlace> LibraryReader::PlaceAt(uint32_t index) const {
  const EntryPlace* place = Find(index);
  if (!place) return std::nullopt;
  return *place;
}

std::optional<KnownLibraryIndex> LibraryReader::IndexToKeep(uint32_t anchorStep) const {
  if (damage_ || anchorStep == 0) return std::nullopt;
  KnownLibraryIndex known{header_.compressed, entryCount_, anchors_, countedEnd_};
  if (spans_) return known;
  for (uint32_t i = 0; i < entryCount_; i += anchorStep) {
    known.anchors.push_back({i, places_[i].headOffset});
    if (entryCount_ - i <= anchorStep) break;  // i + anchorStep would wrap
  }
  return known;
}

std::optional<Bytes> LibraryReader::ReadStoredEntry(uint32_t index) const {
  const EntryPlace* place = Find(index);
  if (!place) return std::nullopt;
  Bytes stored(place->storedSize);
  if (file_.ReadAt(place->storedOffset(), stored)) return std::nullopt;
  return stored;
}

std::optional<Bytes> LibraryReader::CopyEntry(uint32_t index) const {
  std::optional<Bytes> stored = ReadStoredEntry(index);
  if (!stored || (requireStreamEnds_ && header_.compressed && !EndsAsLzoStream(*stored)))
    return std::nullopt;
  return DecodeEntry(std::move(*stored), PlaceOf(index).storedLength, header_.compressed,
                     descrambleAmount_);
}

bool LibraryReader::ReadEntryInto(uint32_t index, std::span<std::byte> out) const {
  if (header_.compressed) return SampleSource::ReadEntryInto(index, out);
  const EntryPlace* place = Find(index);
  if (!place || place->storedSize != out.size()) return false;
  if (file_.ReadAt(place->storedOffset(), out)) return false;
  if (descrambleAmount_ != 0) Descramble(out, descrambleAmount_);
  return true;
}

}  // namespace zpk
