// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "packed/reindex_tune.h"

#include "library/sample_store.h"

namespace zpk {
namespace {

constexpr size_t kLibraryNameOffset = 6;  // after the magic, version, revision

}  // namespace

Result<Bytes, ReindexError> ReindexTune(ByteView bytes, std::span<const uint32_t> newIndexOf,
                                        std::optional<std::string_view> libraryName) {
  using Reason = ReindexError::Reason;
  Result<PackedTune, TuneError> tune = ReadPackedTune(bytes);
  if (!tune) return Failure<ReindexError>{{Reason::NotReadable, tune.error()}};
  if (libraryName && !IsPlainLibraryName(*libraryName))
    return Failure<ReindexError>{{Reason::BadName}};
  for (uint32_t i = 0; i < tune->records.size(); ++i) {
    const uint32_t index = tune->records[i].libraryIndex;
    if (index >= newIndexOf.size() || newIndexOf[index] == kNotFound)
      return Failure<ReindexError>{{Reason::NotMapped, {}, i, index}};
  }

  // Every layout has the name field at the same place, and ReadPackedTune
  // checked that the records lie inside the bytes.
  const size_t recordSize = tune->hasSourceOffsets ? 12 : 8;
  const size_t recordsAt = size_t(tune->recordsOffset);
  const size_t recordsEnd = recordsAt + recordSize * tune->records.size();
  Bytes out;
  out.reserve(bytes.size());
  ByteWriter writer(out);
  writer.Append(bytes.first(kLibraryNameOffset));
  if (libraryName)
    writer.FixedText(*libraryName, kLibraryNameField);
  else
    writer.Append(bytes.subspan(kLibraryNameOffset, kLibraryNameField));
  writer.Append(bytes.subspan(kLibraryNameOffset + kLibraryNameField,
                              recordsAt - kLibraryNameOffset - kLibraryNameField));
  for (const PackedSampleRecord& record : tune->records) {
    writer.U32(newIndexOf[record.libraryIndex]);
    writer.U32(record.byteLength);
    if (tune->hasSourceOffsets) writer.U32(record.sourceOffset);
  }
  writer.Append(bytes.subspan(recordsEnd));
  return out;
}

}  // namespace zpk
