#include "library/sample_signature.h"

#include <algorithm>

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
  volatile double quotient = double(diff) / double(max);  // rounded to double
  volatile double percent = quotient * 100.0;
  return int64_t(percent);
}

SampleSignature ComputeRawSignature(ByteView data) {
  uint32_t length = uint32_t(data.size());
  SlotFolder folder(length / kSlots - 1, 0);  // wraps for fewer than 30 bytes
  for (std::byte b : data)
    if (!folder.Add(uint8_t(b))) break;
  return folder.Finish();
}

SampleSignature ComputeSignature(ByteView data, uint16_t channels, uint16_t bits,
                                 uint32_t frames) {
  if (frames < 31 || bits == 0) return ComputeRawSignature(data);

  const uint64_t elementSize = bits == 16 ? 2 : 1;
  const uint64_t elementCount = data.size() / elementSize;
  auto element = [&](uint64_t i) -> uint32_t {
    const std::byte* p = data.data() + i * elementSize;
    return elementSize == 2 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : uint32_t(p[0]);
  };
  if (elementCount == 0) return ComputeRawSignature(data);

  uint32_t window = frames / 2;
  if (window < 32) window = frames;
  const uint32_t runLength = window / kSlots - 1;
  const uint64_t windowStart = frames - window;

  uint32_t prev = element(0);
  uint32_t max = 0, min = 65535;
  const uint64_t scanStep = std::max<uint16_t>(channels, 1);
  // A shape that claims more elements than the data holds is scanned only
  // as far as the data goes.
  const uint64_t scanEnd = std::min<uint64_t>(frames, elementCount);
  for (uint64_t i = windowStart; i < scanEnd; i += scanStep) {
    max = std::max(max, element(i));
    min = std::min(min, element(i));
  }
  // The delta counter starts where the scan's index ends: frames or more.
  const uint64_t scanStop = windowStart + (window + scanStep - 1) / scanStep * scanStep;

  const bool twoChannels = channels == 2;
  uint64_t cursor = twoChannels ? 2 * windowStart : windowStart;
  const uint64_t step = twoChannels ? 2 : 1;
  SlotFolder folder(runLength, scanStop);
  while (cursor < elementCount) {
    uint32_t v = element(cursor);
    uint8_t delta;
    if (v == max || v == min) {
      delta = kExtremeDelta;
    } else {
      delta = uint8_t(DeltaPercent(v > prev ? v - prev : prev - v, max));
      prev = v;
    }
    cursor += step;
    if (!folder.Add(delta)) return folder.Finish();
  }
  return folder.Finish();
}

}  // namespace zpk
