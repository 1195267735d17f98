// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The hashes a packed folder records and checks: XXH3-128 in its 16-byte
// canonical (big-endian) form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace zpk::collection {

using Hash128 = std::array<std::byte, 16>;
Hash128 HashBytes(ByteView bytes);
// The hash of the bytes that stored holds scrambled by amount (each stored
// byte is the byte plus amount, mod 256), read a piece at a time.
Hash128 HashDescrambled(ByteView stored, int32_t amount);

// XXH3-128 of bytes given a piece at a time: the same as HashBytes of them
// all.
class StreamingHash {
 public:
  StreamingHash();
  StreamingHash(StreamingHash&&) noexcept;
  StreamingHash& operator=(StreamingHash&&) noexcept;
  ~StreamingHash();
  void Update(ByteView piece);
  Hash128 Digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zpk::collection
