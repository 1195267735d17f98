// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The handler interface through which every tracker format is parsed, and
// the factory that makes the handler of a tracker file type.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "module/module_image.h"

namespace zpk {

class FormatHandler {
 public:
  virtual ~FormatHandler() = default;

  // Parses the whole file into an empty image.  On failure the image is left
  // empty.  The bytes belong to the caller; the image keeps copies.
  virtual bool Load(ByteView bytes, ModuleImage& image) = 0;

  // The same for a whole file's buffer that the caller hands over: a tracker
  // module's image keeps this buffer as its data instead of a copy.  On
  // failure the buffer is left as it was.
  virtual bool LoadFile(Bytes&& file, ModuleImage& image) { return Load(file, image); }

  // Locates every sample of a module file in the order of the module's
  // sample records.  Only headers are checked against the bytes: data regions
  // are left to whoever uses them, since the table is also taken of skeletons.
  virtual bool GetSampleTable(ByteView bytes, SampleTable& table) {
    (void)bytes;
    (void)table;
    return false;
  }

  // The sample table of a skeleton, whose samples with data each occupy just
  // their 4-byte placeholder, with the offsets the data had in the module.
  // Formats that record every offset in their headers need nothing else.
  virtual bool GetSkeletonSampleTable(ByteView skeleton, SampleTable& table) {
    return GetSampleTable(skeleton, table);
  }
};

// Base of the tracker handlers: their Load is one algorithm.
class TrackerHandler : public FormatHandler {
 public:
  bool Load(ByteView bytes, ModuleImage& image) final;
  // The title field of a module skeleton (the module with each sample's data
  // replaced by its placeholder); nothing when its headers do not parse.
  std::optional<std::string> SkeletonTitle(ByteView bytes) {
    SampleTable table;
    if (!GetSkeletonSampleTable(bytes, table)) return std::nullopt;
    return Title(bytes);
  }
  // The title field and the channels of a module skeleton, as its header
  // gives them; nothing when its headers do not parse.
  struct Heading {
    std::string title;
    uint32_t channels = 0;
  };
  std::optional<Heading> SkeletonHeading(ByteView bytes) {
    SampleTable table;
    if (!GetSkeletonSampleTable(bytes, table)) return std::nullopt;
    return Heading{Title(bytes), Channels(bytes, true)};
  }
  // The same of a whole module.
  std::optional<Heading> ModuleHeading(ByteView bytes) {
    SampleTable table;
    if (!GetSampleTable(bytes, table)) return std::nullopt;
    return Heading{Title(bytes), Channels(bytes, false)};
  }
  // The record Load makes of one sample of a module file, whose data region
  // must lie inside bytes: a copy of the data, and the shape when this
  // format's records keep it.
  SampleRecord RecordOf(ByteView bytes, const SampleLocation& location) const;
  // The same record without its data.
  SampleRecord ShapeOf(const SampleLocation& location) const;
  bool LoadFile(Bytes&& file, ModuleImage& image) final;

 protected:
  // The title field's bytes.  Called after a successful GetSampleTable.
  virtual std::string Title(ByteView bytes) const = 0;
  // The channels the header enables (of a skeleton, or of a whole module).
  // Called after a successful GetSampleTable.
  virtual uint32_t Channels(ByteView bytes, bool skeleton) const = 0;
  // Whether sample records carry the table's shape (channels, bits, frames).
  virtual bool RecordsKeepShape() const { return true; }

 private:
  // Everything of the image but its data: title and sample records.
  bool LoadSamples(ByteView bytes, ModuleImage& loaded);
};

// A new handler for a tracker type; none for any other type.
std::unique_ptr<TrackerHandler> CreateHandler(FileType type);

}  // namespace zpk
