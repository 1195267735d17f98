// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Impulse Tracker (.IT): a file header with counts, a list of sample header
// offsets, and sample headers that point at their data.
#include <algorithm>

#include "module/tracker_handlers.h"

namespace zpk {
namespace {

// The leading part of the 192-byte file header that the locator reads.
struct ItFileHeader {
  std::array<char, 4> magic;         // 0: "IMPM"
  std::array<char, 26> songName;     // 4
  std::array<std::byte, 2> highlight;  // 30
  LE16 orderCount;                   // 32
  LE16 instrumentCount;              // 34
  LE16 sampleCount;                  // 36
};
static_assert(sizeof(ItFileHeader) == 38);

// The leading part of the 80-byte sample header that the locator reads.
struct ItSampleHeader {
  std::array<char, 4> magic;              // 0: "IMPS"
  std::array<std::byte, 14> fileName;     // 4: DOS file name and padding
  uint8_t flags;                          // 18
  std::array<std::byte, 29> name;         // 19: volume, name, convert, pan
  LE32 length;                            // 48: in frames
  std::array<std::byte, 20> loops;        // 52: loops and C5 speed
  LE32 samplePointer;                     // 72
};
static_assert(sizeof(ItSampleHeader) == 76);

constexpr uint64_t kSampleOffsetList = 192;  // after the fixed header
constexpr uint8_t kFlag16Bit = 2, kFlagStereo = 4, kFlagCompressed = 8;
// A compressed sample is taken to stand for this many bytes at its pointer.
constexpr uint32_t kCompressedLength = 40;

}  // namespace

bool ItHandler::GetSampleTable(ByteView bytes, SampleTable& table) {
  ByteReader reader(bytes);
  ItFileHeader header;
  if (!reader.Read(header) || !MagicIs(header.magic, "IMPM")) return false;

  uint32_t count = header.sampleCount.get();
  reader.Seek(kSampleOffsetList + header.orderCount.get() +
              4ull * header.instrumentCount.get());
  std::vector<uint32_t> headerOffsets(count);
  for (uint32_t& offset : headerOffsets) offset = reader.U32();
  if (!reader.ok()) return false;

  SampleTable found(count);
  std::vector<bool> compressed(count);
  for (uint32_t i = 0; i < count; ++i) {
    ItSampleHeader sample;
    if (!reader.ReadAt(headerOffsets[i], sample) || !MagicIs(sample.magic, "IMPS"))
      return false;
    SampleLocation& location = found[i];
    location.frames = sample.length.get();
    location.offset = sample.samplePointer.get();
    if (sample.flags & kFlagCompressed) {
      compressed[i] = true;
      location.byteLength = kCompressedLength;
      continue;
    }
    uint64_t byteLength = location.frames;
    location.bits = (sample.flags & kFlag16Bit) ? 16 : 8;
    location.channels = (sample.flags & kFlagStereo) ? 2 : 1;
    byteLength *= uint64_t(location.bits / 8) * location.channels;
    if (byteLength > UINT32_MAX) return false;
    location.byteLength = uint32_t(byteLength);
  }

  // The real compressed data is often shorter than the 40 bytes it stands
  // for: its region ends at the end of the file or at the next sample region,
  // whichever comes first, so that it never overlaps either.
  std::vector<uint32_t> starts;
  for (const SampleLocation& location : found)
    if (location.byteLength != 0) starts.push_back(location.offset);
  std::sort(starts.begin(), starts.end());
  for (uint32_t i = 0; i < count; ++i) {
    SampleLocation& location = found[i];
    if (!compressed[i] || location.offset > bytes.size()) continue;
    uint64_t end = std::min<uint64_t>(uint64_t(location.offset) + kCompressedLength,
                                      bytes.size());
    auto next = std::upper_bound(starts.begin(), starts.end(), location.offset);
    if (next != starts.end()) end = std::min<uint64_t>(end, *next);
    location.byteLength = uint32_t(end - location.offset);
  }
  table = std::move(found);
  return true;
}

std::string ItHandler::Title(ByteView bytes) const {
  ByteView name = bytes.subspan(4, 26);
  return {reinterpret_cast<const char*>(name.data()), name.size()};
}

// Of the 64 channel pan bytes at 64, those without the disabled bit.
uint32_t ItHandler::Channels(ByteView bytes, bool) const {
  if (bytes.size() < 128) return 0;
  ByteView pans = bytes.subspan(64, 64);
  return uint32_t(std::count_if(pans.begin(), pans.end(),
                                [](std::byte pan) { return (pan & std::byte{0x80}) == std::byte{0}; }));
}

}  // namespace zpk
