// Entries of a sample library by signature: an open-addressing table of the
// distinct signatures, each with the chain of its entries in index order.
// A lookup touches one slot, so it costs the same for a thousand entries as
// for millions.  Entries are any records with a `signature` member, held by
// the library in a vector that only ever grows.
#pragma once

#include <cstdint>
#include <vector>

#include "common/signature.h"

namespace zpk {

class SignatureIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  // Indexes entries[size()..].
  template <typename Entry>
  void Update(const std::vector<Entry>& entries) {
    for (uint32_t index = size(); index < entries.size(); ++index) {
      next_.push_back(kNone);
      if (2 * (used_ + 1) > slots_.size()) Grow();
      const SampleSignature& signature = entries[index].signature;
      uint64_t hash = Hash(signature);
      Slot& slot = slots_[Find(signature, hash, entries)];
      if (slot.first == kNone) {
        slot = {hash, index, index};
        ++used_;
      } else {
        next_[slot.last] = index;
        slot.last = index;
      }
    }
  }

  void Clear() {
    slots_.clear();
    used_ = 0;
    next_.clear();
  }
  uint32_t size() const { return uint32_t(next_.size()); }

  // The lowest index with this signature, or kNone.
  template <typename Entry>
  uint32_t First(const SampleSignature& signature, const std::vector<Entry>& entries) const {
    if (slots_.empty()) return kNone;
    return slots_[Find(signature, Hash(signature), entries)].first;
  }
  // The next index with the same signature as index, or kNone.
  uint32_t Next(uint32_t index) const { return next_[index]; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t first = kNone;  // kNone: an empty slot
    uint32_t last = kNone;
  };

  static uint64_t Hash(const SampleSignature& signature) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a, then mixed
    for (uint8_t b : signature) hash = (hash ^ b) * 1099511628211ull;
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9ull;
    return hash ^ (hash >> 32);
  }

  // The slot of signature: its own, or the empty one where it belongs.
  template <typename Entry>
  size_t Find(const SampleSignature& signature, uint64_t hash,
              const std::vector<Entry>& entries) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.first == kNone) return i;
      if (slot.hash == hash && entries[slot.first].signature == signature) return i;
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.first == kNone) continue;
      size_t i = size_t(slot.hash) & mask;
      while (slots_[i].first != kNone) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half full
  size_t used_ = 0;
  std::vector<uint32_t> next_;  // per entry
};

}  // namespace zpk
