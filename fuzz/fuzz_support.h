// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What the fuzz targets share: the framing of a tune with its library in one
// input, and the decode of a packed tune from bytes alone.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "../tests/fixtures.h"
#include "collection/tune_rebuild.h"
#include "common/bytes.h"
#include "library/sample_library.h"
#include "module/format_handler.h"
#include "common/block_compression.h"
#include "packed/packed_tune.h"
#include "packed/splice.h"
#include "convert/codec.h"

namespace zpk::fuzz {

// An input that carries a packed tune and its library file: a 4-byte
// little-endian length n, n bytes of tune (fewer when the input ends), and
// the library file in the rest.
struct TuneAndLibrary {
  ByteView tune;
  ByteView library;
};

inline TuneAndLibrary SplitTuneAndLibrary(ByteView input) {
  ByteReader reader(input);
  uint64_t tuneLength = reader.U32();
  ByteView tune = reader.Take(std::min(tuneLength, reader.remaining()));
  ByteView library = reader.Take(reader.remaining());
  return {tune, library};
}

inline Bytes JoinTuneAndLibrary(ByteView tune, ByteView library) {
  Bytes input;
  ByteWriter writer(input);
  writer.U32(uint32_t(tune.size()));
  writer.Append(tune);
  writer.Append(library);
  return input;
}

// The module a packed tune rebuilds into with this library file beside it,
// rebuilt as the session rebuilds it (RebuildTune with the library read in
// place), the library written to a folder of its own.  Nothing wherever the
// rebuild fails.
inline std::optional<Bytes> DecodeTune(ByteView tuneBytes, ByteView libraryBytes,
                                       int32_t passwordSum) {
  std::optional<PackedTune> tune = ReadPackedTune(tuneBytes);
  if (!tune || !IsPlainLibraryName(tune->libraryName)) return std::nullopt;
  test::TempDir dir;
  test::WriteFile(dir.File(tune->libraryName), libraryBytes);
  collection::LibraryBeside library(passwordSum);
  return collection::RebuildTune(tuneBytes, dir.File("tune.zpk"), library).module;
}

// Ends the run as a crash that libFuzzer and the replay driver both report.
[[noreturn]] inline void Fault(const char* what) {
  std::fprintf(stderr, "fuzz oracle: %s\n", what);
  std::abort();
}

inline ByteView InputBytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

}  // namespace zpk::fuzz
