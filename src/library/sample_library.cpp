// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "library/sample_library.h"

namespace zpk {

void SampleLibrary::TakeEntriesOf(std::unique_ptr<const SampleSource> source,
                                  std::span<const uint32_t> withData) {
  std::map<uint32_t, Bytes> data;
  for (uint32_t index : withData) {
    if (index >= source->entryCount() || data.count(index)) continue;
    if (std::optional<Bytes> copy = source->CopyEntry(index)) data.emplace(index, std::move(*copy));
  }
  Clear();
  scrambled_ = source->scrambled();
  taken_ = std::move(source);
  takenData_ = std::move(data);
  loaded_ = true;
}

bool SampleLibrary::Clear() {
  if (!loaded_) return false;
  taken_.reset();
  takenData_.clear();
  added_.clear();
  index_.Clear();
  loaded_ = false;
  return true;
}

std::optional<LibrarySample> SampleLibrary::Entry(uint32_t index) const {
  if (index >= entryCount()) return std::nullopt;
  if (index >= takenCount()) return added_[index - takenCount()];
  LibrarySample entry;
  entry.signature = SignatureOf(index);
  entry.storedLength = StoredLengthOf(index);
  if (auto data = takenData_.find(index); data != takenData_.end()) entry.data = data->second;
  return entry;
}

std::optional<Bytes> SampleLibrary::CopyEntry(uint32_t index) const {
  if (index >= entryCount()) return std::nullopt;
  if (index >= takenCount()) return added_[index - takenCount()].data;
  auto data = takenData_.find(index);
  return data != takenData_.end() ? data->second : Bytes{};
}

std::optional<ByteView> SampleLibrary::DataOf(uint32_t index) const {
  ByteView data;
  if (index >= takenCount()) {
    data = added_[index - takenCount()].data;
  } else if (auto taken = takenData_.find(index); taken != takenData_.end()) {
    data = taken->second;
  }
  // Data of another length than the file gives is none (an entry of no
  // bytes holds all of its data).
  if (data.size() != StoredLengthOf(index)) return std::nullopt;
  return data;
}

std::optional<uint64_t> SampleLibrary::ContentHashOf(uint32_t index) const {
  std::optional<ByteView> data = DataOf(index);
  if (!data) return std::nullopt;
  return ContentHash(*data);
}

void SampleLibrary::UpdateIndex() {
  index_.Update(Signatures{*this}, [this](uint32_t index) { return ContentHashOf(index); });
}

uint32_t SampleLibrary::FindBySignature(const SampleSignature& signature) {
  UpdateIndex();
  return index_.First(signature, Signatures{*this});
}

uint32_t SampleLibrary::FindSample(const SampleSignature& signature, ByteView data,
                                   const EncodedEntry*) {
  // Signatures collide easily (every sample under 30 bytes has the same
  // one), so only the bytes themselves can tell: an entry whose data was
  // skipped at load is never taken for the sample.
  UpdateIndex();
  return index_.FindSample(
      signature, data, Signatures{*this}, [this](uint32_t index) { return ContentHashOf(index); },
      [&](uint32_t index) {
        std::optional<ByteView> held = DataOf(index);
        return held && SameBytes(data, *held);
      });
}

uint32_t SampleLibrary::AddEntry(ByteView data, const SampleSignature& signature) {
  LibrarySample& entry = added_.emplace_back();
  entry.data.assign(data.begin(), data.end());
  entry.storedLength = entry.length();
  entry.signature = signature;
  loaded_ = true;
  return entryCount() - 1;
}

}  // namespace zpk
