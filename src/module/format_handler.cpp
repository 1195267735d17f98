// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "module/format_handler.h"

#include "module/tracker_handlers.h"

namespace zpk {

bool TrackerHandler::LoadSamples(ByteView bytes, ModuleImage& loaded) {
  SampleTable table;
  if (!GetSampleTable(bytes, table)) return false;
  // Every sample's data must lie inside the file before anything is kept; an
  // empty sample has no data, so its pointer does not matter.
  for (const SampleLocation& sample : table)
    if (sample.byteLength != 0 && uint64_t(sample.offset) + sample.byteLength > bytes.size())
      return false;

  loaded.title = Title(bytes);
  loaded.table = table;
  loaded.samples.resize(table.size());
  for (size_t i = 0; i < table.size(); ++i) loaded.samples[i] = RecordOf(bytes, table[i]);
  return true;
}

bool TrackerHandler::Load(ByteView bytes, ModuleImage& image) {
  ModuleImage loaded;
  loaded.type = image.type;
  if (!LoadSamples(bytes, loaded)) return false;
  loaded.data.assign(bytes.begin(), bytes.end());
  image = std::move(loaded);
  return true;
}

SampleRecord TrackerHandler::RecordOf(ByteView bytes, const SampleLocation& location) const {
  SampleRecord record = ShapeOf(location);
  if (location.byteLength == 0) return record;
  ByteView region = bytes.subspan(location.offset, location.byteLength);
  record.data.assign(region.begin(), region.end());
  return record;
}

SampleRecord TrackerHandler::ShapeOf(const SampleLocation& location) const {
  SampleRecord record;
  record.storedLength = location.byteLength;
  if (RecordsKeepShape()) {
    record.channels = location.channels;
    record.bits = location.bits;
    record.frames = location.frames;
  }
  return record;
}

bool TrackerHandler::LoadFile(Bytes&& file, ModuleImage& image) {
  ModuleImage loaded;
  loaded.type = image.type;
  if (!LoadSamples(file, loaded)) return false;
  loaded.data = std::move(file);
  image = std::move(loaded);
  return true;
}

std::unique_ptr<TrackerHandler> CreateHandler(FileType type) {
  switch (type) {
    case FileType::ImpulseTracker:
      return std::make_unique<ItHandler>();
    case FileType::ExtendedModule:
      return std::make_unique<XmHandler>();
    case FileType::ScreamTracker3:
      return std::make_unique<S3mHandler>();
    case FileType::Mod:
      return std::make_unique<ModHandler>();
    default:
      return nullptr;
  }
}

}  // namespace zpk
