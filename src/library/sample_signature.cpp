#include "library/sample_signature.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace zpk {
namespace {

constexpr uint32_t kSlots = 30;
constexpr uint8_t kSlotStart = 0xFF;
constexpr uint8_t kExtremeDelta = 0x24;  // for a value equal to min or max

// Folds delta bytes into the slots: the first slot takes one value, every
// later slot max(runLength, 1) values.  Shared by both forms.
class SlotFolder {
 public:
  SlotFolder(uint32_t runLength, uint64_t startCount)
      : runLength_(runLength), count_(startCount) {
    slots_[0] = kSlotStart;
  }
  // False once all slots are complete.
  bool Add(uint8_t delta) {
    ++count_;
    slots_[slot_] ^= delta;
    if (count_ >= runLength_) {
      count_ = 0;
      if (++slot_ < kSlots) slots_[slot_] = kSlotStart;
    }
    return slot_ < kSlots;
  }
  // Data ran out: the partly filled slot is dropped.
  SampleSignature Finish() {
    if (slot_ < kSlots) slots_[slot_] = 0;
    return slots_;
  }

 private:
  SampleSignature slots_{};
  uint32_t runLength_;
  uint64_t count_;
  uint32_t slot_ = 0;
};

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

namespace {

template <size_t ElementSize>
uint32_t ElementAt(const std::byte* data, uint64_t i) {
  const std::byte* p = data + i * ElementSize;
  if constexpr (ElementSize == 2) return uint32_t(p[0]) | uint32_t(p[1]) << 8;
  return uint32_t(p[0]);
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
  for (uint64_t i = windowStart; i < scanEnd; i += scanStep) {
    uint32_t v = ElementAt<ElementSize>(bytes, i);
    max = std::max(max, v);
    min = std::min(min, v);
  }
  // The delta counter starts where the scan's index ends: frames or more.
  const uint64_t scanStop = windowStart + (window + scanStep - 1) / scanStep * scanStep;

  const bool twoChannels = channels == 2;
  uint64_t cursor = twoChannels ? 2 * windowStart : windowStart;
  const uint64_t step = twoChannels ? 2 : 1;
  SlotFolder folder(runLength, scanStop);
  while (cursor < elementCount) {
    uint32_t v = ElementAt<ElementSize>(bytes, cursor);
    uint8_t delta;
    if (v == max || v == min) {
      delta = kExtremeDelta;
    } else {
      delta = uint8_t(DeltaPercent(v > prev ? v - prev : prev - v, max));
      prev = v;
    }
    cursor += step;
    if (!folder.Add(delta)) break;
  }
  return folder.Finish();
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
