// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Scream Tracker 3 (.S3M): a file header with counts, a list of paragraph
// pointers to instrument headers, and instrument headers that point at their
// sample data.  Every instrument slot is one sample record.
#include <algorithm>

#include "module/tracker_handlers.h"

namespace zpk {
namespace {

// The leading part of the 96-byte file header that the locator reads.
struct S3mFileHeader {
  std::array<char, 28> songName;   // 0
  uint8_t marker;                  // 28: 26
  std::array<std::byte, 3> type;   // 29
  LE16 orderCount;                 // 32
  LE16 instrumentCount;            // 34
  std::array<std::byte, 8> misc;   // 36: pattern count, flags, versions
  std::array<char, 4> magic;       // 44: "SCRM"
};
static_assert(sizeof(S3mFileHeader) == 48);

// The leading part of the 80-byte sample instrument header.
struct S3mSampleHeader {
  uint8_t type;                        // 0: 1 for a sample
  std::array<std::byte, 12> fileName;  // 1: DOS file name
  uint8_t dataPointerHigh;             // 13: bits 16-23 of the data pointer
  LE16 dataPointer;                    // 14: bits 0-15, in 16-byte paragraphs
  LE32 length;                         // 16: in frames
  std::array<std::byte, 10> loops;     // 20: loops, volume, reserved
  uint8_t packing;                     // 30: 0 raw, 4 ADPCM (8-bit mono only)
  uint8_t flags;                       // 31
};
static_assert(sizeof(S3mSampleHeader) == 32);

constexpr uint64_t kInstrumentPointers = 96;  // after the fixed header
constexpr uint8_t kSampleInstrument = 1;
constexpr uint8_t kFlagStereo = 2, kFlag16Bit = 4;
constexpr uint8_t kPackingAdpcm = 4;
constexpr uint32_t kAdpcmTable = 16;  // the delta table before the nibbles

}  // namespace

bool S3mHandler::GetSampleTable(ByteView bytes, SampleTable& table) {
  ByteReader reader(bytes);
  S3mFileHeader header;
  if (!reader.Read(header) || header.marker != 26 || !MagicIs(header.magic, "SCRM"))
    return false;

  uint32_t count = header.instrumentCount.get();
  reader.Seek(kInstrumentPointers + header.orderCount.get());
  std::vector<uint64_t> headerOffsets(count);
  for (uint64_t& offset : headerOffsets) offset = uint64_t(reader.U16()) * 16;
  if (!reader.ok()) return false;

  SampleTable found(count);
  for (uint32_t i = 0; i < count; ++i) {
    SampleLocation& location = found[i];
    reader.Seek(headerOffsets[i]);
    if (reader.U8() != kSampleInstrument) {
      if (!reader.ok()) return false;
      location.channels = 1;  // a slot without a sample
      location.bits = 1;
      continue;
    }
    S3mSampleHeader sample;
    if (!reader.ReadAt(headerOffsets[i], sample)) return false;
    uint32_t frames = sample.length.get();
    if (frames == 1) frames = 0;  // a length of 1 holds no sample
    location.frames = frames;
    // 24 bits of paragraphs: data can lie anywhere in the first 256 MiB.
    location.offset = (uint32_t(sample.dataPointerHigh) << 16 | sample.dataPointer.get()) * 16;
    if (sample.packing == kPackingAdpcm && !(sample.flags & (kFlagStereo | kFlag16Bit))) {
      // 4-bit ADPCM: a delta table, then two frames a byte.  Like an IT
      // compressed sample it has no plain shape, so it is signed byte-wise.
      location.byteLength = frames == 0 ? 0 : uint32_t(kAdpcmTable + (uint64_t(frames) + 1) / 2);
      continue;
    }
    location.channels = (sample.flags & kFlagStereo) ? 2 : 1;
    location.bits = (sample.flags & kFlag16Bit) ? 16 : 8;
    uint64_t byteLength = uint64_t(frames) * location.channels * (location.bits / 8);
    if (byteLength > UINT32_MAX) return false;
    location.byteLength = uint32_t(byteLength);
  }
  table = std::move(found);
  return true;
}

std::string S3mHandler::Title(ByteView bytes) const {
  ByteView name = bytes.subspan(0, 28);
  return {reinterpret_cast<const char*>(name.data()), name.size()};
}

// Of the 32 channel settings at 64, those without the disabled bit.
uint32_t S3mHandler::Channels(ByteView bytes, bool) const {
  if (bytes.size() < 96) return 0;
  ByteView settings = bytes.subspan(64, 32);
  return uint32_t(std::count_if(settings.begin(), settings.end(), [](std::byte setting) {
    return (setting & std::byte{0x80}) == std::byte{0};
  }));
}

}  // namespace zpk
