// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "convert/codec.h"

#include "library/sample_signature.h"
#include "module/format_handler.h"
#include "packed/splice.h"

namespace zpk {

SampleSignature SignatureOfSample(const SampleRecord& record) {
  return SignatureOfSample(record.data, record);
}

SampleSignature SignatureOfSample(ByteView data, const SampleRecord& shape) {
  return ComputeSignature(data, shape.channels, shape.bits, shape.frames);
}

Result<PreparedTune, EncodeError> PrepareTune(const ModuleImage& image, CompressionLevel level) {
  const Failure<EncodeError> failed{EncodeError::Samples};
  const SampleTable& table = image.table;
  if (!IsTrackerType(image.type) || table.size() != image.sampleCount()) return failed;
  std::optional<Skeleton> skeleton = CutSamples(image.data, table);
  if (!skeleton) return failed;
  std::optional<Bytes> compressed = CompressBlock(skeleton->data, level);
  if (!compressed || compressed->size() > UINT32_MAX) return failed;

  PreparedTune prepared;
  PackedTune& tune = prepared.tune;
  tune.moduleType = image.type;
  tune.skeletonSize = uint32_t(skeleton->data.size());
  tune.compressedSkeleton = std::move(*compressed);
  tune.sizeChange = skeleton->sizeChange;
  for (uint32_t i = 0; i < image.sampleCount(); ++i) {
    const SampleRecord& record = image.samples[i];
    tune.records.push_back({0, table[i].byteLength, table[i].offset});
    prepared.signatures.push_back(SignatureOfSample(record));
  }
  return prepared;
}

bool EncodeLibraryEntries(PreparedTune& prepared, const ModuleImage& image,
                          const LibraryWriteOptions& options) {
  prepared.encodedEntries.clear();
  for (uint32_t i = 0; i < prepared.signatures.size(); ++i) {
    std::optional<EncodedEntry> entry =
        EncodeEntry(prepared.signatures[i], image.samples[i].data, options);
    if (!entry) return false;
    prepared.encodedEntries.push_back(std::move(*entry));
  }
  return true;
}

bool AssignLibraryIndices(PreparedTune& prepared, const ModuleImage& image,
                          SampleIndex& library) {
  for (uint32_t i = 0; i < prepared.tune.records.size(); ++i) {
    const SampleSignature& signature = prepared.signatures[i];
    ByteView data = image.samples[i].data;
    const EncodedEntry* encoded =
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

Result<PackedTune, EncodeError> PackModule(const ModuleImage& image, SampleIndex& library,
                                           const std::string& libraryName,
                                           CompressionLevel level) {
  Result<PreparedTune, EncodeError> prepared = PrepareTune(image, level);
  if (!prepared) return Failure<EncodeError>{prepared.error()};
  if (!AssignLibraryIndices(*prepared, image, library))
    return Failure<EncodeError>{EncodeError::Library};
  prepared->tune.libraryName = libraryName;
  return std::move(prepared->tune);
}

std::optional<uint64_t> RebuiltModuleSize(const PackedTune& tune) {
  // Each of at most 2^32 records adds at most 2^32 bytes: no overflow.
  uint64_t placeholders = 0, samples = 0;
  for (const PackedSampleRecord& record : tune.records) {
    if (record.byteLength == 0) continue;
    placeholders += kPlaceholder.size();
    samples += record.byteLength;
  }
  if (placeholders > tune.skeletonSize) return std::nullopt;
  return tune.skeletonSize - placeholders + samples;
}

namespace {

// Whether neither the module nor the sample copies a decode makes of the
// tune would exceed limit.  Records that cannot fit the skeleton are left
// to the restore, which refuses them.
bool FitsLimit(const PackedTune& tune, uint64_t limit) {
  uint64_t samples = 0;
  for (const PackedSampleRecord& record : tune.records) samples += record.byteLength;
  std::optional<uint64_t> size = RebuiltModuleSize(tune);
  return samples <= limit && (!size || *size <= limit);
}

// The skeleton with, for each record, the data of its entry in library
// (a copy kept here, or, for an entry the library gives at the record's
// size, a blank of that size, the entry being read straight into the
// module once it is laid out), and the signatures stored with those
// entries.
struct TuneImage {
  DecodedTune parts;
  std::vector<Bytes> copies;
  std::vector<SampleSignature> signatures;
  std::vector<uint32_t> deferred;  // the records read into the module, ascending
  Bytes blank;                     // zeros, as long as the longest of them
};

// Why record i cannot have its entry's data, read from library as a copy;
// nothing when it can, and copy receives it.
std::optional<DecodeError> CopyOfRecord(const PackedTune& tune, uint32_t i,
                                        const SampleSource& library, std::optional<Bytes>& copy) {
  using Reason = DecodeError::Reason;
  const PackedSampleRecord& record = tune.records[i];
  const uint32_t entry = record.libraryIndex;
  copy = library.CopyEntry(entry);
  if (!copy) {
    const std::optional<LibraryDamage> damage = library.damage();
    const bool damaged = entry < library.entryCount() || (damage && entry < damage->declaredCount);
    return DecodeError{damaged ? Reason::DamagedEntry : Reason::MissingEntry, i, entry};
  }
  if (copy->size() != record.byteLength) return DecodeError{Reason::LengthMismatch, i, entry};
  return std::nullopt;
}

// The first failure, in record order, of the records read into the module
// up to record before: each read as a copy, as when it failed.
std::optional<DecodeError> FirstDeferredFailure(const PackedTune& tune, const TuneImage& image,
                                                const SampleSource& library,
                                                uint32_t before = UINT32_MAX) {
  for (uint32_t i : image.deferred) {
    if (i >= before) break;
    std::optional<Bytes> copy;
    if (std::optional<DecodeError> failure = CopyOfRecord(tune, i, library, copy)) return failure;
  }
  return std::nullopt;
}

Result<TuneImage, DecodeError> ImageOfTune(const PackedTune& tune, Bytes skeleton,
                                           const SampleSource& library) {
  TuneImage decoded;
  DecodedTune& parts = decoded.parts;
  parts.skeleton = std::move(skeleton);
  uint32_t longest = 0;
  for (uint32_t i = 0; i < tune.records.size(); ++i) {
    const PackedSampleRecord& record = tune.records[i];
    const uint32_t entry = record.libraryIndex;
    if (entry < library.entryCount() && library.StoredLengthOf(entry) == record.byteLength) {
      decoded.deferred.push_back(i);
      longest = std::max(longest, record.byteLength);
      parts.samples.emplace_back();  // the blank, below
    } else {
      std::optional<Bytes> copy;
      std::optional<DecodeError> failure = CopyOfRecord(tune, i, library, copy);
      if (failure) {
        if (std::optional<DecodeError> earlier = FirstDeferredFailure(tune, decoded, library, i))
          failure = earlier;
        return Failure<DecodeError>{*failure};
      }
      // A vector's bytes stay where they are when the vector is moved.
      decoded.copies.push_back(std::move(*copy));
      parts.samples.push_back(decoded.copies.back());
    }
    decoded.signatures.push_back(library.SignatureOf(entry));
    if (tune.hasSourceOffsets) parts.offsets.push_back(record.sourceOffset);
  }
  decoded.blank.resize(longest);
  for (uint32_t i : decoded.deferred)
    parts.samples[i] = ByteView(decoded.blank).first(tune.records[i].byteLength);
  return decoded;
}

// Reads the deferred records' entries into the module, each where placed
// says its data begins; the first failure, in record order, when one
// cannot be read.
std::optional<DecodeError> FillDeferred(Bytes& module, const std::vector<uint64_t>& placed,
                                        const PackedTune& tune, const TuneImage& image,
                                        const SampleSource& library) {
  for (uint32_t i : image.deferred) {
    const uint32_t length = tune.records[i].byteLength;
    if (length == 0) continue;
    if (library.ReadEntryInto(tune.records[i].libraryIndex,
                              std::span(module).subspan(size_t(placed[i]), length)))
      continue;
    std::optional<Bytes> copy;
    if (std::optional<DecodeError> failure = CopyOfRecord(tune, i, library, copy)) return failure;
    // It read as a copy after all (the file changed meanwhile): damaged.
    return DecodeError{DecodeError::Reason::DamagedEntry, i, tune.records[i].libraryIndex};
  }
  return std::nullopt;
}

// The bytes as they would be descrambled by delta more.
Bytes Shifted(ByteView data, int32_t delta) {
  Bytes shifted(data.begin(), data.end());
  Descramble(shifted, delta);
  return shifted;
}

// Whether a sample that gives its signature would not give it with every
// byte shifted by one: only such a sample can confirm a scramble amount (a
// constant or square-wave sample, or one under 30 bytes, gives the same
// signature whatever the amount).
bool TellsAmounts(ByteView data, const SampleRecord& shape, const SampleSignature& signature) {
  return SignatureOfSample(Shifted(data, 1), shape) != signature;
}

// Whether every sample of the rebuilt module gives the signature of the
// entry it came from: the module's samples located and recorded as the
// encoder's load did, and each signed as the encoder signs it.  Samples
// without data carry nothing to check.  confirmed tells whether the
// samples could not have come from another scramble amount: one of them
// would have told it, or none has data to shift.
std::optional<DecodeError> CheckSignatures(ByteView module, TrackerHandler& tracker,
                                           const TuneImage& decoded, bool scrambled,
                                           bool& confirmed) {
  using Reason = DecodeError::Reason;
  const std::vector<ByteView>& samples = decoded.parts.samples;
  SampleTable table;
  if (!tracker.GetSampleTable(module, table) || table.size() != samples.size())
    return DecodeError{Reason::Layout};
  bool withData = false, told = false;
  for (uint32_t i = 0; i < table.size(); ++i) {
    const SampleLocation& location = table[i];
    const SampleSignature& signature = decoded.signatures[i];
    if (samples[i].empty()) continue;
    if (location.byteLength != samples[i].size() ||
        uint64_t(location.offset) + location.byteLength > module.size())
      return DecodeError{Reason::Layout, i};
    const ByteView data = module.subspan(location.offset, location.byteLength);
    const SampleRecord shape = tracker.ShapeOf(location);
    if (SignatureOfSample(data, shape) != signature)
      return DecodeError{Reason::SignatureMismatch, i, 0, scrambled};
    withData = true;
    if (scrambled && !told) told = TellsAmounts(data, shape, signature);
  }
  confirmed = !withData || told;
  return std::nullopt;
}

// The shapes a module handler gives a sample of this many bytes: the
// byte-wise form, and 8 or 16 bits in one or two channels.
std::vector<SampleRecord> ShapesOf(uint32_t length) {
  std::vector<SampleRecord> shapes(1);
  for (uint16_t bits : {8, 16})
    for (uint16_t channels : {1, 2})
      if (length % (channels * bits / 8) == 0)
        shapes.push_back({{}, channels, length / (channels * bits / 8u), bits, length});
  return shapes;
}

}  // namespace

AmountCheck CheckScrambleAmount(const SampleSource& library, uint32_t budget) {
  for (uint32_t i = 0; i < library.entryCount() && budget > 0; ++i) {
    const uint32_t size = library.StoredLengthOf(i);
    if (size < kSmallestWitness || size > kLargestWitness) continue;
    std::optional<Bytes> data = library.CopyEntry(i);
    if (!data || data->size() != size) continue;  // skipped at load, or damaged
    --budget;
    const SampleSignature& signature = library.SignatureOf(i);
    // The entry as descrambled, then as every other amount would give it.
    for (int32_t delta = 0; delta < 256; ++delta) {
      std::optional<bool> told;  // whether a shape that matches tells amounts
      const Bytes shifted = Shifted(*data, delta);
      for (const SampleRecord& shape : ShapesOf(uint32_t(shifted.size()))) {
        if (SignatureOfSample(shifted, shape) != signature) continue;
        told = TellsAmounts(shifted, shape, signature);
        if (*told) return delta == 0 ? AmountCheck::Confirmed : AmountCheck::Refuted;
      }
      if (told) break;  // it matches whatever the amount: no evidence
    }
  }
  return AmountCheck::Unknown;
}

std::vector<uint32_t> AmountWitnesses(const SampleSource& library, uint32_t budget) {
  std::vector<uint32_t> witnesses;
  for (uint32_t i = 0; i < library.entryCount() && witnesses.size() < budget; ++i) {
    const uint32_t size = library.StoredLengthOf(i);
    if (size >= kSmallestWitness && size <= kLargestWitness) witnesses.push_back(i);
  }
  return witnesses;
}

Result<Bytes, DecodeError> ExpandSkeleton(const PackedTune& tune, uint64_t moduleLimit) {
  if (!FitsLimit(tune, moduleLimit)) return Failure<DecodeError>{{DecodeError::Reason::TooLarge}};
  std::optional<Bytes> skeleton = ExpandBlock(tune.compressedSkeleton, tune.skeletonSize);
  if (!skeleton) return Failure<DecodeError>{{DecodeError::Reason::DamagedSkeleton}};
  return std::move(*skeleton);
}

Result<Bytes, DecodeError> RebuildModule(const PackedTune& tune, Bytes skeleton,
                                         const SampleSource& library, SampleCheck check) {
  using Reason = DecodeError::Reason;
  Result<TuneImage, DecodeError> decoded = ImageOfTune(tune, std::move(skeleton), library);
  if (!decoded) return Failure<DecodeError>{decoded.error()};
  // A failure of the module itself is told after any of its entries'.
  auto failed = [&](Reason reason) -> Failure<DecodeError> {
    if (std::optional<DecodeError> entry = FirstDeferredFailure(tune, *decoded, library))
      return {*entry};
    return {{reason}};
  };
  std::unique_ptr<TrackerHandler> handler = CreateHandler(tune.moduleType);
  if (!handler) return failed(Reason::NotTracker);
  Bytes module;
  std::vector<uint64_t> placed;
  if (!RestoreSamples(module, *handler, decoded->parts, &placed)) return failed(Reason::Layout);
  if (std::optional<DecodeError> failure = FillDeferred(module, placed, tune, *decoded, library))
    return Failure<DecodeError>{*failure};
  const bool scrambled = library.scrambled();
  if (check == SampleCheck::Later && !scrambled) return module;
  bool confirmed = false;
  if (std::optional<DecodeError> mismatch =
          CheckSignatures(module, *handler, *decoded, scrambled, confirmed)) {
    if (mismatch->sample < tune.records.size())
      mismatch->entry = tune.records[mismatch->sample].libraryIndex;
    return Failure<DecodeError>{*mismatch};
  }
  // Samples that give their signatures whatever the amount leave the
  // password to the library's other entries.
  if (scrambled && !confirmed && CheckScrambleAmount(library) == AmountCheck::Refuted)
    return Failure<DecodeError>{{Reason::WrongPassword, 0, 0, true}};
  return module;
}

Result<Bytes, DecodeError> RebuildModule(const PackedTune& tune, const SampleSource& library,
                                         uint64_t moduleLimit) {
  using Reason = DecodeError::Reason;
  if (!IsTrackerType(tune.moduleType)) return Failure<DecodeError>{{Reason::NotTracker}};
  if (!RebuiltModuleSize(tune)) return Failure<DecodeError>{{Reason::Layout}};
  Result<Bytes, DecodeError> skeleton = ExpandSkeleton(tune, moduleLimit);
  if (!skeleton) return skeleton;
  return RebuildModule(tune, std::move(*skeleton), library);
}

}  // namespace zpk
