// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/hashing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "library/library_file.h"

// Header-only, so that what links this needs no libxxhash (the C
// interface's library is built for Windows too).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zpk::collection {

namespace {
Hash128 CanonicalOf(XXH128_hash_t value) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, value);
  Hash128 hash;
  std::memcpy(hash.data(), canonical.digest, hash.size());
  return hash;
}
}  // namespace

struct StreamingHash::State {
  struct Free {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
  };
  std::unique_ptr<XXH3_state_t, Free> xxh3;
};

StreamingHash::StreamingHash() : state_(std::make_unique<State>()) {
  state_->xxh3.reset(XXH3_createState());
  if (!state_->xxh3) throw std::bad_alloc();
  XXH3_128bits_reset(state_->xxh3.get());
}
StreamingHash::StreamingHash(StreamingHash&&) noexcept = default;
StreamingHash& StreamingHash::operator=(StreamingHash&&) noexcept = default;
StreamingHash::~StreamingHash() = default;

void StreamingHash::Update(ByteView piece) {
  XXH3_128bits_update(state_->xxh3.get(), piece.data(), piece.size());
}

Hash128 StreamingHash::Digest() const {
  return CanonicalOf(XXH3_128bits_digest(state_->xxh3.get()));
}

Hash128 HashBytes(ByteView bytes) { return CanonicalOf(XXH3_128bits(bytes.data(), bytes.size())); }

Hash128 HashDescrambled(ByteView stored, int32_t amount) {
  if (amount % 256 == 0) return HashBytes(stored);  // stored as they are: no copy
  StreamingHash hash;
  std::array<std::byte, 1 << 16> piece;
  for (size_t at = 0; at < stored.size(); at += piece.size()) {
    const size_t count = std::min(piece.size(), stored.size() - at);
    std::copy_n(stored.begin() + at, count, piece.begin());
    Descramble(std::span(piece.data(), count), amount);
    hash.Update(std::span(piece.data(), count));
  }
  return hash.Digest();
}

}  // namespace zpk::collection
