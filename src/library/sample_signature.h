// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The 30-byte fingerprint by which a sample is found in a sample library.
// Library files store it with every sample, so every step here, the double
// precision arithmetic included, is part of the file format.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/signature.h"

namespace zpk {

// A sample's signature from its data and its shape as its module's handler
// describes it: the main form over the second half of the sample when frames
// is 31 or more and bits is not 0, else the byte-wise form over all its bytes.
// Reads nothing outside data, whatever the shape claims.
SampleSignature ComputeSignature(ByteView data, uint16_t channels, uint16_t bits,
                                 uint32_t frames);

// The byte-wise form: all zeros for fewer than 30 bytes.
SampleSignature ComputeRawSignature(ByteView data);

// diff / max as a whole percentage, computed in IEEE double precision with
// each operation rounded and the result truncated; 0 when max is 0.
int64_t DeltaPercent(uint32_t diff, uint32_t max);

// DeltaPercent(diff, max) for one max, in integers: the same result for
// every diff and max up to 65535 (all that 8- and 16-bit values give), with
// a multiplication in place of the division.
class PercentOfMax {
 public:
  explicit PercentOfMax(uint32_t max);
  uint32_t operator()(uint32_t diff) const;

 private:
  static constexpr int kShift = 40;
  uint32_t max_;
  uint64_t reciprocal_;  // 2^40 / max + 1; 0 when max is 0
};

}  // namespace zpk
