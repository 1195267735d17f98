// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "library/sample_signature.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zpk {
namespace {

constexpr uint32_t kSlots = 30;
constexpr uint8_t kSlotStart = 0xFF;
constexpr uint8_t kExtremeDelta = 0x24;  // for a value equal to min or max

}  // namespace

int64_t DeltaPercent(uint32_t diff, uint32_t max) {
  if (max == 0) return 0;
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
  double quotient = double(diff) / double(max);
  double percent = quotient * 100.0;
#else
  // Wider intermediate precision (x87): a store rounds each step to double.
  volatile double quotient = double(diff) / double(max);
  volatile double percent = quotient * 100.0;
#endif
  return int64_t(percent);
}

SampleSignature ComputeRawSignature(ByteView data) {
  SampleSignature slots{};
  // Fewer than 30 bytes never complete a slot: the partial one is dropped.
  if (data.size() < kSlots) return slots;
  // Slot k is 0xFF XOR the bytes of run k, run = max(size / 30 - 1, 1).
  const size_t run = std::max<size_t>(data.size() / kSlots - 1, 1);
  const std::byte* bytes = data.data();
  for (size_t k = 0; k < kSlots; ++k) {
    uint8_t value = kSlotStart;
    const std::byte* p = bytes + k * run;
    size_t i = 0;
    uint64_t wide = 0;
    for (; i + 8 <= run; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      wide ^= word;
    }
    for (int shift = 0; shift < 64; shift += 8) value ^= uint8_t(wide >> shift);
    for (; i < run; ++i) value ^= uint8_t(p[i]);
    slots[k] = value;
  }
  return slots;
}

PercentOfMax::PercentOfMax(uint32_t max)
    : max_(max), reciprocal_(max == 0 ? 0 : (uint64_t(1) << kShift) / max + 1) {}

uint32_t PercentOfMax::operator()(uint32_t diff) const {
  // Why this equals DeltaPercent(diff, max) for diff and max up to 65535:
  // with N = 100 * diff, N * reciprocal / 2^40 exceeds N / max by
  // N * e / 2^40, where 0 < e <= 1 and N / 2^40 < 1 / max, so the shift
  // yields floor(N / max).  When max does not divide N, N / max lies at
  // least 1 / max from either integer, while the two double roundings move
  // 100 * diff / max by at most 6,553,500 * 2^-52 < 2e-9: the truncated
  // double is the same floor.  When max divides N the double may land just
  // below the integer (29 / 100 gives 28): that rare case takes the double
  // formula itself, but for diff 0, which gives 0 either way.
  const uint64_t scaled = uint64_t(diff) * 100;
  const uint64_t product = scaled * reciprocal_;
  const uint64_t quotient = product >> kShift;
  // The product's low 40 bits are N * e: at least the reciprocal when max
  // does not divide N, and from 1 to below it when it does and N is not 0.
  // One unsigned test, rarely false, tells both apart from N = 0 (and from
  // max 0, whose reciprocal is 0): no mispredicted branch on runs of equal
  // values.
  const uint64_t low = product & ((uint64_t(1) << kShift) - 1);
  if (low - 1 >= reciprocal_ - 1) [[likely]]
    return uint32_t(quotient);
  return uint32_t(DeltaPercent(diff, max_));
}

namespace {

template <size_t ElementSize>
uint32_t ElementAt(const std::byte* data, uint64_t i) {
  const std::byte* p = data + i * ElementSize;
  if constexpr (ElementSize == 2) return uint32_t(p[0]) | uint32_t(p[1]) << 8;
  return uint32_t(p[0]);
}

// The slots of the main form: the percentages of the deltas between the
// values from cursor on (every step-th element), each slot folding its run
// in a register; a value equal to max or min folds kExtremeDelta and is not
// the next delta's base.
template <size_t ElementSize, typename Percent>
SampleSignature Deltas(ByteView data, uint64_t cursor, uint64_t step, uint32_t runLength,
                       uint32_t prev, uint32_t max, uint32_t min, const Percent& percent) {
  const std::byte* bytes = data.data();
  const uint64_t elementCount = data.size() / ElementSize;
  // The values left from cursor on.
  uint64_t left = cursor < elementCount ? (elementCount - cursor + step - 1) / step : 0;
  const uint32_t perSlot = std::max<uint32_t>(runLength, 1);
  SampleSignature slots{};
  for (uint32_t k = 0; k < kSlots; ++k) {
    const uint32_t count = k == 0 ? 1 : perSlot;
    // Data ran out: the partly filled slot is dropped.
    if (left < count) return slots;
    left -= count;
    uint8_t slot = kSlotStart;
    for (uint32_t n = 0; n < count; ++n, cursor += step) {
      const uint32_t v = ElementAt<ElementSize>(bytes, cursor);
      if (v == max || v == min) {
        slot ^= kExtremeDelta;
      } else {
        slot ^= uint8_t(percent(uint32_t(std::abs(int32_t(v) - int32_t(prev)))));
        prev = v;
      }
    }
    slots[k] = slot;
  }
  return slots;
}

// The main form over elements of one or two bytes.
template <size_t ElementSize>
SampleSignature MainSignature(ByteView data, uint16_t channels, uint32_t frames) {
  const std::byte* bytes = data.data();
  const uint64_t elementCount = data.size() / ElementSize;

  uint32_t window = frames / 2;
  if (window < 32) window = frames;
  const uint32_t runLength = window / kSlots - 1;
  const uint64_t windowStart = frames - window;

  uint32_t prev = ElementAt<ElementSize>(bytes, 0);
  uint32_t max = 0, min = 65535;
  const uint64_t scanStep = std::max<uint16_t>(channels, 1);
  // A shape that claims more elements than the data holds is scanned only
  // as far as the data goes.
  const uint64_t scanEnd = std::min<uint64_t>(frames, elementCount);
  uint64_t i = windowStart;
  if (scanStep == 1) {
    // Blocks of a fixed count, which the compiler turns into vector code.
    constexpr uint64_t kBlock = 64;
    for (; i + kBlock <= scanEnd; i += kBlock) {
      uint32_t blockMax = 0, blockMin = 65535;
      for (uint64_t k = 0; k < kBlock; ++k) {
        uint32_t v = ElementAt<ElementSize>(bytes, i + k);
        blockMax = std::max(blockMax, v);
        blockMin = std::min(blockMin, v);
      }
      max = std::max(max, blockMax);
      min = std::min(min, blockMin);
    }
  }
  for (; i < scanEnd; i += scanStep) {
    uint32_t v = ElementAt<ElementSize>(bytes, i);
    max = std::max(max, v);
    min = std::min(min, v);
  }
  // The delta counter starts where the scan's index ends, at frames or more,
  // which is above the run length: slot 0 takes one value, every later slot
  // max(run length, 1).
  const bool twoChannels = channels == 2;
  const uint64_t cursor = twoChannels ? 2 * windowStart : windowStart;
  const uint64_t step = twoChannels ? 2 : 1;
  const PercentOfMax percent(max);
  // Deltas between values of the window are at most max - min (only the
  // first value before it may be further); with many more values to sign
  // than that, a table of their percentages costs less than working out
  // each.
  const uint32_t span = max - min;
  if (uint64_t(window) >= 4 * (uint64_t(span) + 1)) {
    std::vector<uint8_t> table(size_t(span) + 1);
    for (uint32_t diff = 0; diff <= span; ++diff) table[diff] = uint8_t(percent(diff));
    auto lookUp = [&](uint32_t diff) {
      return diff <= span ? uint32_t(table[diff]) : percent(diff);
    };
    return Deltas<ElementSize>(data, cursor, step, runLength, prev, max, min, lookUp);
  }
  return Deltas<ElementSize>(data, cursor, step, runLength, prev, max, min, percent);
}

}  // namespace

SampleSignature ComputeSignature(ByteView data, uint16_t channels, uint16_t bits,
                                 uint32_t frames) {
  if (frames < 31 || bits == 0) return ComputeRawSignature(data);
  if (bits == 16) {
    if (data.size() < 2) return ComputeRawSignature(data);
    return MainSignature<2>(data, channels, frames);
  }
  if (data.empty()) return ComputeRawSignature(data);
  return MainSignature<1>(data, channels, frames);
}

}  // namespace zpk
