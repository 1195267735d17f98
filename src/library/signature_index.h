// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Entries of a sample library by signature: an open-addressing table of the
// distinct signatures, each with the chain of its entries in index order.
// A lookup touches one slot, so it costs the same for a thousand entries as
// for millions.  Entries are any records with a `signature` member, held by
// the library in a sequence that only ever grows (anything with size() and
// operator[] giving such a record).
//
// Signatures do not tell every sample apart (all samples under 30 bytes
// share the zero signature, constant samples of one length share theirs),
// and a sample matches only an entry with its very bytes.  A short chain is
// searched by comparing each entry's bytes; a longer one is indexed, the
// first time it is searched, by a hash of each entry's bytes too, so that
// a search compares only the entries that hash alike: matching stays near
// linear in the number of samples whatever they are.  Only those chains'
// entries are ever hashed, so loading or growing a library reads no bytes
// for the entries whose signatures tell them apart.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/signature.h"

namespace zpk {

// XXH3-64 of a sample's bytes: what SignatureIndex indexes long chains by.
uint64_t ContentHash(ByteView bytes);

class SignatureIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // A chain of up to this many entries is searched by comparing each one.
  static constexpr uint32_t kCompareLimit = 8;

  // What the searches have asked of the entries: how many were handed to a
  // comparison (holds), and how many were hashed (hashOf).
  struct Counts {
    uint64_t compared = 0;
    uint64_t hashed = 0;
  };

  // Indexes entries[size()..].  hashOf(index) gives the ContentHash of an
  // entry's bytes, or nothing when it holds none that a sample could match;
  // it is asked only of entries joining a chain indexed by bytes.
  template <typename Entries, typename HashOf>
  void Update(const Entries& entries, HashOf&& hashOf) {
    for (uint32_t index = size(); index < entries.size(); ++index) {
      next_.push_back(kNone);
      if (2 * (used_ + 1) > slots_.size()) Grow();
      const SampleSignature& signature = entries[index].signature;
      const uint32_t hash = Hash(signature);
      Slot& slot = slots_[FindSlot(signature, hash, entries)];
      if (slot.first == kNone) {
        slot = {hash, index, index, 1, false};
        ++used_;
        continue;
      }
      next_[slot.last] = index;
      slot.last = index;
      if (slot.length <= kCompareLimit) ++slot.length;  // only the limit matters
      if (slot.byBytes) AddBytes(index, hash, hashOf(index));
    }
  }

  void Clear() {
    slots_.clear();
    used_ = 0;
    next_.clear();
    contents_.clear();
    contentsUsed_ = 0;
  }
  uint32_t size() const { return uint32_t(next_.size()); }
  bool empty() const { return next_.empty(); }

  // The lowest index with this signature, or kNone.
  template <typename Entries>
  uint32_t First(const SampleSignature& signature, const Entries& entries) const {
    if (slots_.empty()) return kNone;
    return slots_[FindSlot(signature, Hash(signature), entries)].first;
  }
  // The next index with the same signature as index, or kNone.
  uint32_t Next(uint32_t index) const { return next_[index]; }

  // The lowest index with this signature whose entry holds data, as
  // holds(index) says, or kNone; every indexed entry is searched (Update
  // first).  hashOf is that of Update, asked once of each entry of a chain
  // the first time it is searched by bytes.
  template <typename Entries, typename HashOf, typename Holds>
  uint32_t FindSample(const SampleSignature& signature, ByteView data,
                      const Entries& entries, HashOf&& hashOf, Holds&& holds) {
    if (slots_.empty()) return kNone;
    const uint32_t hash = Hash(signature);
    Slot& slot = slots_[FindSlot(signature, hash, entries)];
    if (slot.first == kNone) return kNone;
    if (!slot.byBytes && slot.length <= kCompareLimit) {
      for (uint32_t i = slot.first; i != kNone; i = next_[i]) {
        ++counts_.compared;
        if (holds(i)) return i;
      }
      return kNone;
    }
    if (!slot.byBytes) {
      slot.byBytes = true;
      for (uint32_t i = slot.first; i != kNone; i = next_[i]) AddBytes(i, hash, hashOf(i));
    }
    // Equal keys lie along the probe sequence in index order (AddBytes), so
    // the first that holds data is the lowest.
    const uint64_t key = ContentKey(ContentHash(data), hash);
    const size_t mask = contents_.size() - 1;
    for (size_t i = size_t(key) & mask;; i = (i + 1) & mask) {
      const ContentSlot& content = contents_[i];
      if (content.index == kNone) return kNone;
      if (content.key != key || !(entries[content.index].signature == signature)) continue;
      ++counts_.compared;
      if (holds(content.index)) return content.index;
    }
  }

  const Counts& counts() const { return counts_; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t first = kNone;  // kNone: an empty slot
    uint32_t last = kNone;
    uint16_t length = 0;     // of the chain, counted up to kCompareLimit + 1
    bool byBytes = false;    // its entries are in contents_
  };
  // An entry of a chain indexed by bytes, under the hash of its signature
  // and bytes.
  struct ContentSlot {
    uint64_t key = 0;
    uint32_t index = kNone;  // kNone: an empty slot
  };

  static uint32_t Hash(const SampleSignature& signature) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a, then mixed
    for (uint8_t b : signature) hash = (hash ^ b) * 1099511628211ull;
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9ull;
    return uint32_t(hash ^ (hash >> 32));
  }
  static uint64_t ContentKey(uint64_t contentHash, uint32_t signatureHash) {
    return contentHash ^ (uint64_t(signatureHash) * 0x9E3779B97F4A7C15ull);
  }

  // The slot of signature: its own, or the empty one where it belongs.
  template <typename Entries>
  size_t FindSlot(const SampleSignature& signature, uint32_t hash,
                  const Entries& entries) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.first == kNone) return i;
      if (slot.hash == hash && entries[slot.first].signature == signature) return i;
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.first == kNone) continue;
      size_t i = size_t(slot.hash) & mask;
      while (slots_[i].first != kNone) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  // Entries of one chain are added in index order, and linear probing puts
  // each after those of its key already there.
  void AddBytes(uint32_t index, uint32_t signatureHash, std::optional<uint64_t> contentHash) {
    ++counts_.hashed;
    if (!contentHash) return;  // nothing to match
    if (2 * (contentsUsed_ + 1) > contents_.size()) GrowContents();
    const size_t mask = contents_.size() - 1;
    const uint64_t key = ContentKey(*contentHash, signatureHash);
    size_t i = size_t(key) & mask;
    while (contents_[i].index != kNone) i = (i + 1) & mask;
    contents_[i] = {key, index};
    ++contentsUsed_;
  }

  void GrowContents() {
    std::vector<ContentSlot> old = std::move(contents_);
    contents_.assign(old.empty() ? 64 : old.size() * 2, ContentSlot{});
    if (old.empty()) return;
    // Moved in probe order from an empty slot on, so that no run is cut at
    // the table's end and equal keys keep their index order.
    const size_t oldMask = old.size() - 1, mask = contents_.size() - 1;
    size_t start = 0;
    while (old[start].index != kNone) ++start;  // at most half full
    for (size_t n = 1; n <= old.size(); ++n) {
      const ContentSlot& content = old[(start + n) & oldMask];
      if (content.index == kNone) continue;
      size_t i = size_t(content.key) & mask;
      while (contents_[i].index != kNone) i = (i + 1) & mask;
      contents_[i] = content;
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half full
  size_t used_ = 0;
  std::vector<uint32_t> next_;  // per entry
  std::vector<ContentSlot> contents_;  // a power of two, at most half full
  size_t contentsUsed_ = 0;
  Counts counts_;
};

}  // namespace zpk
