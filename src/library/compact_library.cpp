// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "library/compact_library.h"

#include <algorithm>

#include "common/block_compression.h"

namespace zpk {

Result<CompactedLibrary, LibraryError> CompactLibrary(
    const std::string& sourcePath, const std::string& targetPath, std::span<const uint32_t> keep,
    const std::optional<KnownLibraryIndex>& known) {
  using Reason = LibraryError::Reason;
  auto fail = [](Reason reason, uint32_t entry = 0) {
    return Failure<LibraryError>{{reason, {}, entry}};
  };
  // The scramble amount only descrambles what is read back; stored bytes
  // are copied as they are, so the old file's own amount is not needed.
  Result<LibraryReader, LibraryError> source =
      known ? LibraryReader::Open(sourcePath, 0, *known) : LibraryReader::Open(sourcePath, 0);
  if (!source) return Failure<LibraryError>{source.error()};
  const LibraryFileHeader& header = source->header();

  std::vector<uint32_t> kept(keep.begin(), keep.end());
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  const std::optional<LibraryDamage> damage = source->damage();
  const uint32_t declared = damage ? damage->declaredCount : source->entryCount();
  for (uint32_t index : kept) {
    if (index >= declared) return fail(Reason::IndexMismatch, index);
    if (index >= source->entryCount()) return fail(Reason::DamagedEntry, index);
  }

  // A scrambled file's header says so by any amount but 0.
  const LibraryWriteOptions options{header.scrambled ? 1 : 0, header.compressed, false};
  Result<StreamingLibrary, LibraryError> target =
      StreamingLibrary::Begin(targetPath, options, std::nullopt);
  if (!target) return Failure<LibraryError>{target.error()};
  CompactedLibrary compacted{std::move(*target), {}, {}};
  StreamingLibrary& library = compacted.library;
  compacted.newIndexOf.assign(source->entryCount(), kNotFound);

  for (uint32_t index : kept) {
    // A place that the reader vouches for lies wholly in the file; a known
    // index's may still not be found where it says.
    std::optional<EntryPlace> place = source->PlaceAt(index);
    std::optional<Bytes> stored = place ? source->ReadStoredEntry(index) : std::nullopt;
    if (!stored) return fail(Reason::DamagedEntry, index);
    // A damaged stream is refused here, where the old file still holds it,
    // rather than found in the copy once the old file is gone.
    if (header.compressed) {
      std::optional<Bytes> expanded = ExpandBlock(*stored, place->storedLength);
      if (!EndsAsLzoStream(*stored) || !expanded || expanded->size() != place->storedLength)
        return fail(Reason::DamagedEntry, index);
    }
    const EncodedEntry entry{place->signature, place->storedLength, std::move(*stored)};
    const uint32_t newIndex = library.Append(entry.stored, entry.signature, &entry);
    if (newIndex == kNotFound)
      return Failure<LibraryError>{
          {Reason::CannotWrite, {FileError::Reason::CannotOpen, library.writeError()}, index}};
    compacted.newIndexOf[index] = newIndex;
  }
  if (!library.Complete())
    return Failure<LibraryError>{
        {Reason::CannotWrite, {FileError::Reason::CannotOpen, library.writeError()}, 0}};

  KnownLibraryIndex& index = compacted.known;
  index.compressed = header.compressed;
  index.entryCount = library.entryCount();
  for (uint32_t i = 0; i < library.entryCount(); i += kLibraryAnchorStep)
    index.anchors.push_back({i, library.HeadOffsetOf(i)});
  index.countedEnd = library.size();
  return compacted;
}

}  // namespace zpk
