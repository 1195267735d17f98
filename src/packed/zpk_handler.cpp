#include "packed/zpk_handler.h"

#include "library/sample_signature.h"
#include "packed/splice.h"

namespace zpk {

std::optional<PreparedTune> PrepareTune(const ModuleImage& image, CompressionLevel level) {
  std::unique_ptr<FormatHandler> handler = CreateHandler(image.type);
  SampleTable table;
  if (!IsTrackerType(image.type) || !handler ||
      !handler->GetSampleTable(image.data, table) || table.size() != image.sampleCount())
    return std::nullopt;
  std::optional<Skeleton> skeleton = CutSamples(image.data, table);
  if (!skeleton) return std::nullopt;
  std::optional<Bytes> compressed = CompressBlock(skeleton->data, level);
  if (!compressed || compressed->size() > UINT32_MAX) return std::nullopt;

  PreparedTune prepared;
  PackedTune& tune = prepared.tune;
  tune.moduleType = image.type;
  tune.skeletonSize = uint32_t(skeleton->data.size());
  tune.compressedSkeleton = std::move(*compressed);
  tune.sizeChange = skeleton->sizeChange;
  for (uint32_t i = 0; i < image.sampleCount(); ++i) {
    const SampleRecord& record = image.samples[i];
    tune.records.push_back({0, image.sampleLengths[i], table[i].offset});
    prepared.signatures.push_back(
        ComputeSignature(record.data, record.channels, record.bits, record.frames));
  }
  return prepared;
}

bool EncodeLibraryEntries(PreparedTune& prepared, const ModuleImage& image,
                          const LibraryWriteOptions& options) {
  prepared.encodedEntries.clear();
  for (uint32_t i = 0; i < prepared.signatures.size(); ++i) {
    std::optional<Bytes> entry =
        EncodeEntry(prepared.signatures[i], image.samples[i].data, options);
    if (!entry) return false;
    prepared.encodedEntries.push_back(std::move(*entry));
  }
  return true;
}

bool AssignLibraryIndices(PreparedTune& prepared, const ModuleImage& image,
                          SampleStore& library) {
  for (uint32_t i = 0; i < prepared.tune.records.size(); ++i) {
    const SampleSignature& signature = prepared.signatures[i];
    ByteView data = image.samples[i].data;
    const Bytes* encoded =
        i < prepared.encodedEntries.size() ? &prepared.encodedEntries[i] : nullptr;
    uint32_t index = library.FindSample(signature, data, encoded);
    if (index == kNotFound) {
      index = library.Append(data, signature, encoded);
      if (index == kNotFound) return false;
    }
    prepared.tune.records[i].libraryIndex = index;
  }
  return true;
}

bool ZpkHandler::Encode(Bytes& out, const ModuleImage& image) {
  std::optional<PreparedTune> prepared = PrepareTune(image);
  SampleStore* target = store ? store : library;
  if (!prepared || !target || !AssignLibraryIndices(*prepared, image, *target)) return false;
  prepared->tune.libraryName = libraryName;
  out = WritePackedTune(prepared->tune);
  return true;
}

bool ZpkHandler::Load(ByteView bytes, ModuleImage& image) {
  std::optional<PackedTune> tune = ReadPackedTune(bytes);
  if (!tune || !library || !IsPlainLibraryName(tune->libraryName)) return false;
  std::optional<Bytes> skeleton = ExpandBlock(tune->compressedSkeleton, tune->skeletonSize);
  if (!skeleton) return false;

  std::vector<uint32_t> indices;
  for (const PackedSampleRecord& record : tune->records)
    indices.push_back(record.libraryIndex);
  library->Clear();
  if (!library->Load(LibraryPathBeside(path, tune->libraryName), indices)) return false;

  std::optional<ModuleImage> decoded = ImageOfTune(*tune, std::move(*skeleton), *library);
  if (!decoded) return false;
  image = std::move(*decoded);
  return true;
}

std::optional<ModuleImage> ImageOfTune(const PackedTune& tune, Bytes skeleton,
                                       const SampleStore& library) {
  ModuleImage decoded;
  decoded.type = tune.moduleType;
  decoded.data = std::move(skeleton);
  decoded.sizeDelta = tune.sizeChange;
  for (const PackedSampleRecord& record : tune.records) {
    std::optional<Bytes> data = library.CopyEntry(record.libraryIndex);
    if (!data || data->size() != record.byteLength) return std::nullopt;
    SampleRecord& sample = decoded.samples.emplace_back();
    sample.data = std::move(*data);
    decoded.sampleLengths.push_back(record.byteLength);
    if (tune.hasSourceOffsets) decoded.sampleOffsets.push_back(record.sourceOffset);
  }
  return decoded;
}

std::optional<Bytes> RebuildModule(const PackedTune& tune, const SampleStore& library) {
  std::optional<Bytes> skeleton = ExpandBlock(tune.compressedSkeleton, tune.skeletonSize);
  if (!skeleton || !IsTrackerType(tune.moduleType)) return std::nullopt;
  std::optional<ModuleImage> image = ImageOfTune(tune, std::move(*skeleton), library);
  std::unique_ptr<FormatHandler> handler = CreateHandler(tune.moduleType);
  Bytes module;
  if (!image || !handler || !RestoreSamples(module, *handler, *image)) return std::nullopt;
  return module;
}

}  // namespace zpk
