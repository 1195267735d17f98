#include "library/signature_index.h"

#include <cstring>

namespace zpk {

uint64_t SignatureIndex::Hash(const SampleSignature& signature) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a, then mixed
  for (uint8_t b : signature) hash = (hash ^ b) * 1099511628211ull;
  hash ^= hash >> 29;
  hash *= 0xBF58476D1CE4E5B9ull;
  return hash ^ (hash >> 32);
}

size_t SignatureIndex::Find(const SampleSignature& signature, uint64_t hash,
                            const std::vector<SampleRecord>& entries) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.first == kNone) return i;
    if (slot.hash == hash && entries[slot.first].signature == signature) return i;
  }
}

void SignatureIndex::Grow() {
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

void SignatureIndex::Update(const std::vector<SampleRecord>& entries) {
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

void SignatureIndex::Clear() {
  slots_.clear();
  used_ = 0;
  next_.clear();
}

uint32_t SignatureIndex::First(const SampleSignature& signature,
                               const std::vector<SampleRecord>& entries) const {
  if (slots_.empty()) return kNone;
  return slots_[Find(signature, Hash(signature), entries)].first;
}

}  // namespace zpk
