// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Extended Module (.XM): no sample offsets are stored; the data of each
// instrument's samples follows its sample headers, so every position is found
// by adding up the sizes of the header, the patterns and the instruments.
#include "module/tracker_handlers.h"

namespace zpk {
namespace {

// The leading part of the file header that the locator reads.
struct XmFileHeader {
  std::array<char, 17> id;            // 0: "Extended Module: "
  std::array<char, 20> name;          // 17
  uint8_t marker;                     // 37: 26
  std::array<std::byte, 20> tracker;  // 38
  LE16 version;                       // 58: 0x0104
  LE32 headerSize;                    // 60: counted from offset 60
  std::array<std::byte, 6> song;      // 64: length, restart, channels
  LE16 patternCount;                  // 70
  LE16 instrumentCount;               // 72
};
static_assert(sizeof(XmFileHeader) == 74);

struct XmPatternHeader {
  LE32 headerLength;                 // 0: at least 9
  std::array<std::byte, 3> rows;     // 4: packing type, row count
  LE16 packedSize;                   // 7
};
static_assert(sizeof(XmPatternHeader) == 9);

// The leading part of an instrument header.
struct XmInstrumentHeader {
  LE32 headerSize;                    // 0: sample headers follow after it
  std::array<std::byte, 23> name;     // 4: name and type
  LE16 sampleCount;                   // 27
};
static_assert(sizeof(XmInstrumentHeader) == 29);

// The leading part of a 40-byte sample header.
struct XmSampleHeader {
  LE32 length;                        // 0: in bytes
  std::array<std::byte, 10> misc;     // 4: loop, volume, finetune
  uint8_t type;                       // 14
};
static_assert(sizeof(XmSampleHeader) == 15);

constexpr uint64_t kHeaderSizeBase = 60;     // the header size counts from here
constexpr uint32_t kMinimumHeaderSize = 20;  // up to the instrument count
constexpr uint32_t kMinimumPatternHeader = 9;
constexpr uint64_t kSampleHeaderSize = 40;
constexpr uint8_t kType16Bit = 16, kTypeStereo = 32;

}  // namespace

bool XmHandler::GetSampleTable(ByteView bytes, SampleTable& table) {
  return Walk(bytes, false, table);
}

bool XmHandler::GetSkeletonSampleTable(ByteView skeleton, SampleTable& table) {
  return Walk(skeleton, true, table);
}

// On a skeleton each sample with data occupies its 4-byte placeholder; the
// walk steps over that and reports the offset the data had in the module.
bool XmHandler::Walk(ByteView bytes, bool skeleton, SampleTable& table) {
  ByteReader reader(bytes);
  XmFileHeader header;
  if (!reader.Read(header) || !MagicIs(header.id, "Extended Module: ") ||
      header.marker != 26 || header.version.get() != 0x0104 ||
      header.headerSize.get() < kMinimumHeaderSize)
    return false;

  uint64_t at = kHeaderSizeBase + header.headerSize.get();
  for (uint32_t p = 0; p < header.patternCount.get(); ++p) {
    XmPatternHeader pattern;
    if (!reader.ReadAt(at, pattern) || pattern.headerLength.get() < kMinimumPatternHeader)
      return false;
    at += uint64_t(pattern.headerLength.get()) + pattern.packedSize.get();
  }

  SampleTable found;
  int64_t shift = 0;  // module offset minus offset in the walked bytes
  for (uint32_t n = 0; n < header.instrumentCount.get(); ++n) {
    XmInstrumentHeader instrument;
    if (!reader.ReadAt(at, instrument)) return false;
    uint64_t sampleHeaders = at + instrument.headerSize.get();
    uint32_t sampleCount = instrument.sampleCount.get();
    at = sampleHeaders + kSampleHeaderSize * sampleCount;  // the first data
    for (uint32_t s = 0; s < sampleCount; ++s) {
      XmSampleHeader sample;
      if (!reader.ReadAt(sampleHeaders + kSampleHeaderSize * s, sample)) return false;
      uint32_t length = sample.length.get();
      if (length == 0) continue;
      uint8_t channels = (sample.type & kTypeStereo) ? 2 : 1;
      uint8_t bits = (sample.type & kType16Bit) ? 16 : 8;
      uint64_t offset = at + shift;
      if (offset > UINT32_MAX) return false;
      found.push_back({uint32_t(offset), length, length / (channels * bits / 8u),
                       channels, bits});
      uint64_t occupied = skeleton ? 4 : length;
      at += occupied;
      shift += int64_t(length) - int64_t(occupied);
    }
  }
  table = std::move(found);
  return true;
}

std::string XmHandler::Title(ByteView bytes) const {
  return std::string(FieldText(bytes.subspan(17, 20)));
}

// The header's channel count, at 68.
uint32_t XmHandler::Channels(ByteView bytes, bool) const {
  if (bytes.size() < 70) return 0;
  return uint32_t(bytes[68]) | uint32_t(bytes[69]) << 8;
}

}  // namespace zpk
