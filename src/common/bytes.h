// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Little-endian byte access for every file format.
//
// ByteReader is the one bounds-checked reader over a span of bytes: every
// read either lies wholly inside the span or fails, and a failed read leaves
// the reader failed for good (values read after it are zero), so a parser
// can read a run of fields and test ok() once.  Sub-readers are bounded to
// their chunk.  ByteWriter appends to a growing byte vector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zpk {

using Bytes = std::vector<std::byte>;
using ByteView = std::span<const std::byte>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// The bytes in lower-case hex, two digits each, in order.
inline std::string HexOf(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    hex += kDigits[std::to_integer<unsigned>(b) >> 4];
    hex += kDigits[std::to_integer<unsigned>(b) & 15];
  }
  return hex;
}

// On-disk integer fields: byte arrays, so structs made of them have no padding
// and alignment 1 and can be copied straight from the file.
struct LE16 {
  std::array<std::byte, 2> raw;
  constexpr uint16_t get() const {
    return uint16_t(uint16_t(raw[0]) | uint16_t(raw[1]) << 8);
  }
};
struct LE32 {
  std::array<std::byte, 4> raw;
  constexpr uint32_t get() const {
    return uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 |
           uint32_t(raw[3]) << 24;
  }
};
static_assert(sizeof(LE16) == 2 && alignof(LE16) == 1);
static_assert(sizeof(LE32) == 4 && alignof(LE32) == 1);

// Compares a fixed magic field with its text (the text's length, no NUL).
template <size_t N>
bool MagicIs(const std::array<char, N>& field, std::string_view magic) {
  return magic.size() == N && std::memcmp(field.data(), magic.data(), N) == 0;
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  uint64_t size() const { return bytes_.size(); }
  uint64_t position() const { return position_; }
  uint64_t remaining() const { return ok_ ? bytes_.size() - position_ : 0; }
  bool CanRead(uint64_t count) const { return ok_ && count <= remaining(); }

  // Moves to an absolute position; the end of the span is a valid position.
  bool Seek(uint64_t position) {
    if (!ok_ || position > bytes_.size()) return Fail();
    position_ = position;
    return true;
  }
  bool Skip(uint64_t count) {
    if (!CanRead(count)) return Fail();
    position_ += count;
    return true;
  }

  // The next count bytes; an empty span and a failed reader when they are
  // not all there.
  ByteView Take(uint64_t count) {
    if (!CanRead(count)) {
      Fail();
      return {};
    }
    ByteView view = bytes_.subspan(position_, count);
    position_ += count;
    return view;
  }

  // Copies an on-disk struct made of byte-array fields.
  template <typename T>
  bool Read(T& out) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) == 1);
    ByteView view = Take(sizeof(T));
    if (!ok_) {
      out = T{};
      return false;
    }
    std::memcpy(&out, view.data(), sizeof(T));
    return true;
  }
  // Reads an on-disk struct at an absolute offset, leaving the position after it.
  template <typename T>
  bool ReadAt(uint64_t offset, T& out) {
    return Seek(offset) && Read(out);
  }

  uint8_t U8() {
    ByteView v = Take(1);
    return ok_ ? uint8_t(v[0]) : 0;
  }
  uint16_t U16() {
    LE16 v{};
    Read(v);
    return v.get();
  }
  uint32_t U32() {
    LE32 v{};
    Read(v);
    return v.get();
  }
  int32_t I32() { return int32_t(U32()); }

 private:
  bool Fail() {
    ok_ = false;
    return false;
  }

  ByteView bytes_;
  uint64_t position_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(std::byte{v}); }
  void U16(uint16_t v) {
    U8(uint8_t(v));
    U8(uint8_t(v >> 8));
  }
  void U32(uint32_t v) {
    U16(uint16_t(v));
    U16(uint16_t(v >> 16));
  }
  void I32(int32_t v) { U32(uint32_t(v)); }
  void Append(ByteView bytes) {
    // resize and copy rather than insert, which GCC 12 at -O3 warns about
    // wrongly (a write "into a region of size 0") wherever it is inlined.
    const size_t at = out_.size();
    out_.resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(out_.data() + at, bytes.data(), bytes.size());
  }
  // Writes text into a field of exactly width bytes: cut, or padded with NULs.
  void FixedText(std::string_view text, size_t width) {
    for (size_t i = 0; i < width; ++i)
      U8(i < text.size() ? uint8_t(text[i]) : 0);
  }
  size_t size() const { return out_.size(); }

 private:
  Bytes& out_;
};

inline bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Text of a fixed-width field up to its first NUL (all of it when none).
inline std::string_view FieldText(ByteView field) {
  const char* text = reinterpret_cast<const char*>(field.data());
  size_t length = 0;
  while (length < field.size() && text[length] != '\0') ++length;
  return {text, length};
}

// A title field as shown: up to its first NUL, trailing spaces cut.
inline std::string_view TitleText(std::string_view field) {
  std::string_view title = FieldText(AsBytes(field));
  while (!title.empty() && title.back() == ' ') title.remove_suffix(1);
  return title;
}

}  // namespace zpk
