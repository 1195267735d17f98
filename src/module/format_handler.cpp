#include "module/format_handler.h"

#include "module/tracker_handlers.h"
#include "packed/zpk_handler.h"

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
  loaded.samples.resize(table.size());
  loaded.sampleLengths.resize(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const SampleLocation& location = table[i];
    SampleRecord& record = loaded.samples[i];
    loaded.sampleLengths[i] = location.byteLength;
    record.storedLength = location.byteLength;
    if (RecordsKeepShape()) {
      record.channels = location.channels;
      record.bits = location.bits;
      record.frames = location.frames;
    }
    if (location.byteLength == 0) continue;
    ByteView region = bytes.subspan(location.offset, location.byteLength);
    record.data.assign(region.begin(), region.end());
  }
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

bool TrackerHandler::LoadFile(Bytes&& file, ModuleImage& image) {
  ModuleImage loaded;
  loaded.type = image.type;
  if (!LoadSamples(file, loaded)) return false;
  loaded.data = std::move(file);
  image = std::move(loaded);
  return true;
}

std::unique_ptr<FormatHandler> CreateHandler(FileType type) {
  switch (type) {
    case FileType::ImpulseTracker:
      return std::make_unique<ItHandler>();
    case FileType::ExtendedModule:
      return std::make_unique<XmHandler>();
    case FileType::ScreamTracker3:
      return std::make_unique<S3mHandler>();
    case FileType::PackedTune:
    case FileType::PackedTuneAlt:
      return std::make_unique<ZpkHandler>();
    default:
      return nullptr;
  }
}

}  // namespace zpk
