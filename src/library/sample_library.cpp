#include "library/sample_library.h"

namespace zpk {

void SampleLibrary::TakeEntriesOf(const SampleSource& source,
                                  std::span<const uint32_t> withData) {
  std::vector<LibrarySample> entries(source.entryCount());
  for (uint32_t i = 0; i < entries.size(); ++i) {
    entries[i].signature = source.SignatureOf(i);
    entries[i].storedLength = source.StoredLengthOf(i);
  }
  for (uint32_t index : withData) {
    if (index >= entries.size() || HasData(entries[index])) continue;
    if (std::optional<Bytes> data = source.CopyEntry(index)) entries[index].data = std::move(*data);
  }
  Clear();
  entries_ = std::move(entries);
  scrambled_ = source.scrambled();
  loaded_ = true;
}

bool SampleLibrary::Clear() {
  if (!loaded_) return false;
  entries_.clear();
  index_.Clear();
  loaded_ = false;
  return true;
}

std::optional<uint64_t> SampleLibrary::ContentHashOf(uint32_t index) const {
  const LibrarySample& entry = entries_[index];
  if (!HasData(entry)) return std::nullopt;
  return ContentHash(entry.data);
}

void SampleLibrary::UpdateIndex() {
  index_.Update(entries_, [this](uint32_t index) { return ContentHashOf(index); });
}

uint32_t SampleLibrary::FindBySignature(const SampleSignature& signature) {
  UpdateIndex();
  return index_.First(signature, entries_);
}

uint32_t SampleLibrary::FindSample(const SampleSignature& signature, ByteView data,
                                   const EncodedEntry*) {
  // Signatures collide easily (every sample under 30 bytes has the same
  // one), so only the bytes themselves can tell: an entry whose data was
  // skipped at load is never taken for the sample.
  UpdateIndex();
  return index_.FindSample(
      signature, data, entries_, [this](uint32_t index) { return ContentHashOf(index); },
      [&](uint32_t index) {
        const LibrarySample& entry = entries_[index];
        return HasData(entry) && SameBytes(data, entry.data);
      });
}

uint32_t SampleLibrary::AddEntry(ByteView data, const SampleSignature& signature) {
  LibrarySample& entry = entries_.emplace_back();
  entry.data.assign(data.begin(), data.end());
  entry.storedLength = entry.length();
  entry.signature = signature;
  loaded_ = true;
  return uint32_t(entries_.size() - 1);
}

}  // namespace zpk
