// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "packed/packed_tune.h"

namespace zpk {
namespace {

constexpr uint8_t kFirstExtensionRevision = 11;
constexpr uint8_t kFirstOffsetRevision = 12;

}  // namespace

Result<PackedTune, TuneError> ReadPackedTune(ByteView bytes) {
  using Reason = TuneError::Reason;
  const Failure<TuneError> damaged{{Reason::Damaged}};
  ByteReader reader(bytes);
  std::array<char, 4> magic{};
  reader.Read(magic);
  PackedTune tune;
  tune.version = reader.U8();
  tune.revision = reader.U8();
  if (!reader.ok()) return Failure<TuneError>{{Reason::Truncated}};
  if (!MagicIs(magic, "ZPK1")) return Failure<TuneError>{{Reason::NotTune}};
  if (tune.version > 1 || (tune.version == 1 && tune.revision > kPackedRevision))
    return Failure<TuneError>{{Reason::NewerLayout, tune.version, tune.revision}};
  const bool modern = tune.version == 1;
  tune.libraryName = std::string(FieldText(reader.Take(kLibraryNameField)));
  tune.moduleType = FileType::ImpulseTracker;
  if (modern && tune.revision >= kFirstExtensionRevision)
    tune.moduleType = GetFileType(FieldText(reader.Take(kExtensionField)));
  tune.hasSourceOffsets = modern && tune.revision >= kFirstOffsetRevision;
  tune.skeletonSize = reader.U32();
  ByteView stream = reader.Take(reader.U32());
  tune.compressedSkeleton.assign(stream.begin(), stream.end());
  uint32_t count = reader.U32();
  tune.sizeChange = reader.I32();
  const uint64_t recordSize = tune.hasSourceOffsets ? 12 : 8;
  if (!reader.CanRead(count * recordSize)) return damaged;
  tune.recordsOffset = reader.position();
  tune.records.resize(count);
  for (PackedSampleRecord& record : tune.records) {
    record.libraryIndex = reader.U32();
    record.byteLength = reader.U32();
    if (tune.hasSourceOffsets) record.sourceOffset = reader.U32();
  }
  if (!reader.ok()) return damaged;
  return tune;
}

Bytes WritePackedTune(const PackedTune& tune) {
  Bytes out;
  out.reserve(55 + tune.compressedSkeleton.size() + 12 * tune.records.size());
  ByteWriter writer(out);
  writer.Append(AsBytes("ZPK1"));
  writer.U8(kPackedVersion);
  writer.U8(kPackedRevision);
  writer.FixedText(tune.libraryName, kLibraryNameField);
  writer.FixedText(ExtensionOf(tune.moduleType), kExtensionField);
  writer.U32(tune.skeletonSize);
  writer.U32(uint32_t(tune.compressedSkeleton.size()));
  writer.Append(tune.compressedSkeleton);
  writer.U32(uint32_t(tune.records.size()));
  writer.I32(tune.sizeChange);
  for (const PackedSampleRecord& record : tune.records) {
    writer.U32(record.libraryIndex);
    writer.U32(record.byteLength);
    writer.U32(record.sourceOffset);
  }
  writer.U16(0);
  return out;
}

bool IsPlainLibraryName(std::string_view name) {
  return !name.empty() && name.size() <= kLibraryNameField && name != "." &&
         name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string FileNameOf(std::string_view path) {
  size_t separator = path.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

std::string LibraryPathBeside(std::string_view tunePath, std::string_view name) {
  size_t separator = tunePath.find_last_of("/\\");
  std::string path;
  if (separator != std::string_view::npos) path = tunePath.substr(0, separator + 1);
  path += name;
  return path;
}

}  // namespace zpk
