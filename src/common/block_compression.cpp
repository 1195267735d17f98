// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "common/block_compression.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <memory>

namespace zpk {
namespace {

bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

// One work area per thread, sized by LZO itself (it depends on pointer size).
lzo_voidp WorkMemory(CompressionLevel level) {
  size_t bytes = level == CompressionLevel::Best ? LZO1X_999_MEM_COMPRESS
                                                 : LZO1X_1_MEM_COMPRESS;
  thread_local std::vector<lzo_align_t> area;
  size_t units = (bytes + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t);
  if (area.size() < units) area.resize(units);
  return area.data();
}

// The worst-case output block, reused by every call on its thread and never
// cleared: the compressor writes before anything reads.  A block above
// kKeptBytes (a large sample stored compressed) is released after its call,
// so that no thread keeps more than that between calls.
class OutputArea {
 public:
  static constexpr size_t kKeptBytes = size_t(1) << 20;

  std::byte* Reserve(size_t bytes) {
    if (bytes > size_) {
      data_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
      size_ = bytes;
    }
    return data_.get();
  }
  void Trim() {
    if (size_ > kKeptBytes) {
      data_.reset();
      size_ = 0;
    }
  }

 private:
  std::unique_ptr<std::byte[]> data_;
  size_t size_ = 0;
};

}  // namespace

std::optional<Bytes> CompressBlock(ByteView input, CompressionLevel level) {
  if (!LzoReady()) return std::nullopt;
  // The worst case for incompressible input: LZO1X-1's own bound, and the
  // general LZO bound for LZO1X-999.
  const size_t bound = level == CompressionLevel::Best
                           ? input.size() + input.size() / 16 + 64 + 3
                           : input.size() + input.size() / 64 + 16 + 3;
  thread_local OutputArea area;
  std::byte* out = area.Reserve(bound);
  lzo_uint produced = bound;
  auto* source = reinterpret_cast<const unsigned char*>(input.data());
  auto* target = reinterpret_cast<unsigned char*>(out);
  int result = level == CompressionLevel::Best
                   ? lzo1x_999_compress(source, input.size(), target, &produced,
                                        WorkMemory(level))
                   : lzo1x_1_compress(source, input.size(), target, &produced,
                                      WorkMemory(level));
  std::optional<Bytes> stream;
  if (result == LZO_E_OK) stream.emplace(out, out + produced);  // exactly its size
  area.Trim();
  return stream;
}

std::optional<Bytes> ExpandBlock(ByteView stream, uint32_t capacity) {
  if (!LzoReady()) return std::nullopt;
  // No LZO1X instruction yields more than 256 bytes per input byte, so a
  // damaged size field cannot make us reserve more than the stream can fill.
  uint64_t bound = uint64_t(stream.size()) * 258 + 1024;
  Bytes out(size_t(std::min<uint64_t>(capacity, bound)));
  lzo_uint produced = out.size();
  int result = lzo1x_decompress_safe(
      reinterpret_cast<const unsigned char*>(stream.data()), stream.size(),
      reinterpret_cast<unsigned char*>(out.data()), &produced, nullptr);
  if (result != LZO_E_OK) return std::nullopt;
  out.resize(produced);
  return out;
}

bool EndsAsLzoStream(ByteView stream) {
  constexpr std::byte kEnd[] = {std::byte{0x11}, std::byte{0}, std::byte{0}};
  return stream.size() >= 3 && std::equal(stream.end() - 3, stream.end(), kEnd);
}

}  // namespace zpk
