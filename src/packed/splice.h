// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Cutting sample data out of a module and splicing it back.
//
// A skeleton is the module file with the data region of every sample that
// has data replaced by the 4-byte placeholder "ZPK_".  Sample positions are
// always source offsets: where the data lies in the module before any cut.
// Regions are handled in ascending order of source offset (ties in sample
// order), so modules whose data lies out of header order round-trip too.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "module/format_handler.h"
#include "module/module_image.h"

namespace zpk {

inline constexpr std::string_view kPlaceholder = "ZPK_";

// One replacement in a single-pass rewrite of a block.
struct Replacement {
  uint32_t offset;     // where the cut begins in the source block
  uint32_t cutLength;  // source bytes dropped there
  ByteView insert;     // bytes put in their place
};

// A copy of source with the replacements made, which must be in ascending
// order of offset, not overlap and lie inside source; nothing otherwise.
std::optional<Bytes> ReplaceRegions(ByteView source,
                                    std::span<const Replacement> replacements);

struct Skeleton {
  Bytes data;
  int32_t sizeChange = 0;  // skeleton size minus module size
};

// The skeleton of a module.  Nothing when sample regions overlap or reach
// outside the module, or when the sizes overflow the packed tune's fields.
std::optional<Skeleton> CutSamples(ByteView module, const SampleTable& table);

// What the module of a packed tune is rebuilt from.
struct DecodedTune {
  Bytes skeleton;                 // expanded
  std::vector<ByteView> samples;  // each record's data, in sample order
  std::vector<uint32_t> offsets;  // each record's source offset; empty for
                                  // tunes that store none
};

// Rebuilds the module of a decoded packed tune into out: each sample's data
// replaces its placeholder, at the source offsets the tune stores or, for
// tunes without offsets, where the module's handler finds them in the
// skeleton.  False, with out unchanged, when the positions cannot be had,
// or a placeholder is not where they say (outside the skeleton,
// overlapping, or not "ZPK_").  placed, when given, receives where in out
// each record's data begins (for a caller that fills it in afterwards).
bool RestoreSamples(Bytes& out, FormatHandler& handler, const DecodedTune& tune,
                    std::vector<uint64_t>* placed = nullptr);

}  // namespace zpk
