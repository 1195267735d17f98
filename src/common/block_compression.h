// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// LZO1X block compression: the only place that calls the LZO library.
#pragma once

#include <optional>

#include "common/bytes.h"

namespace zpk {

enum class CompressionLevel {
  Fast,  // LZO1X-1, the level every packed tune is written with
  Best,  // LZO1X-999: smaller streams that every LZO1X decoder expands
};

// Compresses input into one LZO1X stream with nothing around it, in a block
// of exactly the stream's size.  Nothing on failure (LZO initialisation
// failed).  Safe to call from several threads: each compresses in work
// memory and an output area of its own, kept between calls.
std::optional<Bytes> CompressBlock(ByteView input,
                                   CompressionLevel level = CompressionLevel::Fast);

// Expands one LZO1X stream that must be consumed whole and expand to at most
// capacity bytes; never writes past capacity.  Nothing for a damaged or
// truncated stream, trailing bytes, or a longer result.
std::optional<Bytes> ExpandBlock(ByteView stream, uint32_t capacity);

// Whether stream ends with the end marker every LZO1X stream ends with.  The
// expander ignores two bits of it, so that a stream that expands may still
// be damaged there: a check of stored bytes asks this too.
bool EndsAsLzoStream(ByteView stream);

}  // namespace zpk
