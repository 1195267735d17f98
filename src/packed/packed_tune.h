// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The packed tune file ("ZPK1"): its layout, its reader and its writer.
//
// As written (version 1, revision 14); L = compressed skeleton size,
// N = sample count:
//   offset      size    field
//   0           4       magic "ZPK1"
//   4           1       version: 1
//   5           1       revision: 14
//   6           26      library name, NUL-terminated when shorter
//   32          5       module extension ".IT", ".XM", ".S3M", ".MOD",
//                       NUL-padded
//   37          4       skeleton size (uncompressed)
//   41          4       L
//   45          L       skeleton as one LZO1X stream
//   45 + L      4       N
//   49 + L      4       size change (signed): skeleton size - module size
//   53 + L      12 * N  records: library index, byte length, source offset
//   53 + L + 12N 2      trailer: 0, never read
// Earlier layouts, still read:
//   version 0 (any revision), version 1 revisions 0-10: no module extension
//     (the module is Impulse Tracker), 8-byte records without source offset;
//   version 1 revision 11: module extension, 8-byte records;
//   version 1 revisions 12-14: as written.
// Integers are little-endian, unsigned unless marked signed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "module/file_type.h"

namespace zpk {

inline constexpr uint8_t kPackedVersion = 1;
inline constexpr uint8_t kPackedRevision = 14;
inline constexpr size_t kLibraryNameField = 26;
inline constexpr size_t kExtensionField = 5;

struct PackedSampleRecord {
  uint32_t libraryIndex = 0;
  uint32_t byteLength = 0;
  uint32_t sourceOffset = 0;  // 0 in layouts without offsets
};

// A packed tune as its file holds it.
struct PackedTune {
  uint8_t version = kPackedVersion;
  uint8_t revision = kPackedRevision;
  std::string libraryName;  // up to the first NUL, at most 26 bytes
  FileType moduleType = FileType::ImpulseTracker;
  uint32_t skeletonSize = 0;
  Bytes compressedSkeleton;
  int32_t sizeChange = 0;
  std::vector<PackedSampleRecord> records;
  bool hasSourceOffsets = true;
  uint64_t recordsOffset = 0;  // where the records start in the file read
};

// Why bytes are not a readable packed tune.
struct TuneError {
  enum class Reason : uint8_t {
    Truncated,    // shorter than the magic, version and revision
    NotTune,      // another magic
    NewerLayout,  // a version or revision this reader does not know
    Damaged,      // a field or the records run past the end
  };
  Reason reason = Reason::NotTune;
  uint8_t version = 0;   // NewerLayout: the layout the file gives
  uint8_t revision = 0;
};

// Parses a packed tune of any readable layout; every field must lie inside
// the bytes.  The library name is returned as stored: whether it names a
// file beside the tune is the caller's check (IsPlainLibraryName).
Result<PackedTune, TuneError> ReadPackedTune(ByteView bytes);

// The file of the newest layout: the library name cut or NUL-padded to its
// 26 bytes, the module type's extension, the records with their offsets.
Bytes WritePackedTune(const PackedTune& tune);

// A library file name a packed tune may name: 1 to 26 bytes, no '/', '\\' or
// ':', and not "." or "..", so it always names a file beside the tune.
bool IsPlainLibraryName(std::string_view name);

// The file name part of a path: after its last '/' or '\\'.
std::string FileNameOf(std::string_view path);

// The path of the library file named name beside the file at tunePath: the
// directory part of tunePath (up to its last '/' or '\\') followed by name.
std::string LibraryPathBeside(std::string_view tunePath, std::string_view name);

}  // namespace zpk
