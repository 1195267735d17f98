// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The records that carry a module and its samples between the subsystems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "module/file_type.h"

namespace zpk {

// One sample of a loaded module: its data and the shape its signature is
// computed with.
struct SampleRecord {
  Bytes data;                 // the sample's bytes; empty for no data
  uint16_t channels = 0;      // 1 or 2; 0 when not known (compressed, XM)
  uint32_t frames = 0;
  uint16_t bits = 0;          // 8 or 16; 0 selects the byte-wise signature
  uint32_t storedLength = 0;  // the byte length the module's headers give

  uint32_t length() const { return uint32_t(data.size()); }
};

// Where one sample's data lies in a module file, and its shape.
struct SampleLocation {
  uint32_t offset = 0;      // byte offset of the data in the module file
  uint32_t byteLength = 0;  // 0 for a sample without data
  uint32_t frames = 0;
  uint8_t channels = 0;     // 0 for an Impulse Tracker compressed sample
  uint8_t bits = 0;         // 0 for an Impulse Tracker compressed sample
};

// The samples of one module file in the module's own sample order.
using SampleTable = std::vector<SampleLocation>;

// One loaded tracker module: its file, and what one walk of its headers
// found, kept for the encoder.
struct ModuleImage {
  FileType type = FileType::Unknown;
  Bytes data;                           // the module file
  SampleTable table;                    // where its samples lie
  std::vector<SampleRecord> samples;    // one per sample table entry
  std::string title;                    // the title field's bytes

  uint32_t sampleCount() const { return uint32_t(samples.size()); }
};

}  // namespace zpk
