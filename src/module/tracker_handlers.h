// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The handlers of the tracker formats.  Each locates the sample data
// of its format from the header fields alone (never from the data), so the
// same walk serves whole modules and their skeletons.
#pragma once

#include <optional>
#include <vector>

#include "common/result.h"
#include "module/format_handler.h"

namespace zpk {

class ItHandler final : public TrackerHandler {
 public:
  bool GetSampleTable(ByteView bytes, SampleTable& table) override;

 protected:
  std::string Title(ByteView bytes) const override;
  uint32_t Channels(ByteView bytes, bool skeleton) const override;
};

class S3mHandler final : public TrackerHandler {
 public:
  bool GetSampleTable(ByteView bytes, SampleTable& table) override;

 protected:
  std::string Title(ByteView bytes) const override;
  uint32_t Channels(ByteView bytes, bool skeleton) const override;
};

class XmHandler final : public TrackerHandler {
 public:
  bool GetSampleTable(ByteView bytes, SampleTable& table) override;
  bool GetSkeletonSampleTable(ByteView skeleton, SampleTable& table) override;

 protected:
  std::string Title(ByteView bytes) const override;
  uint32_t Channels(ByteView bytes, bool skeleton) const override;
  bool RecordsKeepShape() const override { return false; }

 private:
  bool Walk(ByteView bytes, bool skeleton, SampleTable& table);
};

// What a MOD file's header says: which layout, and where the samples begin.
struct ModLayout {
  std::string tag;                    // the 4-byte tag; empty for 15 samples
  uint32_t channels = 0;              // 8 for Mod's Grave's "M.K."
  uint32_t patterns = 0;              // stored: up to the highest order entry
                                      // below 128, or of the song's entries
                                      // when only those fit the file
  uint32_t headerSize = 0;            // 1084 tagged (1088 Digital Tracker),
                                      // 600 for 15 samples
  uint64_t sampleDataStart = 0;       // after the patterns
  std::vector<uint32_t> byteLengths;  // per sample, as the headers give them
  std::vector<bool> adpcm;            // per sample: ModPlug ADPCM-packed data
};

// Why bytes are no MOD module the handler reads.
enum class ModRefusal : uint8_t {
  Truncated,        // shorter than the header its tag (or 15 samples) needs
  UnknownLayout,    // no known tag, nor a 15-sample header with every field
                    // in range
  IceTracker,       // Ice Tracker or SoundTracker 2.6 ("IT10" or "MTN\0" at
                    // offset 1464)
  PatternsPastEnd,  // the patterns its order list names are not all there
};

class ModHandler final : public TrackerHandler {
 public:
  // The layout of a 31-sample module with a known tag or of a 15-sample
  // module whose fields are all in range, or why the bytes are none.
  static Result<ModLayout, ModRefusal> Layout(ByteView bytes);

  // Every sample, 8-bit mono (ADPCM-packed: no shape), at the running sum of
  // the stored lengths before it, a sample without data too; a sample
  // reaching past the end of the bytes has the bytes there.
  bool GetSampleTable(ByteView bytes, SampleTable& table) override;
  bool GetSkeletonSampleTable(ByteView skeleton, SampleTable& table) override;

 protected:
  std::string Title(ByteView bytes) const override;
  uint32_t Channels(ByteView bytes, bool skeleton) const override;

 private:
  bool Walk(ByteView bytes, bool skeleton, SampleTable& table);
};

}  // namespace zpk
