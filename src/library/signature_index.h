// Entries of a sample library by signature: an open-addressing table of the
// distinct signatures, each with the chain of its entries in index order.
// A lookup touches one slot, so it costs the same for a thousand entries as
// for millions.
#pragma once

#include <cstdint>
#include <vector>

#include "module/module_image.h"

namespace zpk {

class SignatureIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  // Indexes entries[size()..] (entries are only ever appended).
  void Update(const std::vector<SampleRecord>& entries);
  void Clear();
  uint32_t size() const { return uint32_t(next_.size()); }

  // The lowest index with this signature, or kNone.
  uint32_t First(const SampleSignature& signature,
                 const std::vector<SampleRecord>& entries) const;
  // The next index with the same signature as index, or kNone.
  uint32_t Next(uint32_t index) const { return next_[index]; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t first = kNone;  // kNone: an empty slot
    uint32_t last = kNone;
  };
  static uint64_t Hash(const SampleSignature& signature);
  // The slot of signature: its own, or the empty one where it belongs.
  size_t Find(const SampleSignature& signature, uint64_t hash,
              const std::vector<SampleRecord>& entries) const;
  void Grow();

  std::vector<Slot> slots_;     // a power of two, at most half full
  size_t used_ = 0;
  std::vector<uint32_t> next_;  // per entry
};

}  // namespace zpk
