#include "library/sample_library.h"


#include "common/input_file.h"

namespace zpk {

bool SampleLibrary::Load(const std::string& path,
                         std::optional<std::span<const uint32_t>> wanted) {
  if constexpr (sizeof(void*) < 8) {
    // A 32-bit process cannot map a large library: read it front to back.
    std::optional<LibraryContents> contents = ReadLibraryFile(path, wanted, scrambleAmount_);
    return contents && Take(std::move(*contents));
  }
  std::optional<InputFile> file = InputFile::Open(path);
  return file && LoadBytes(file->bytes(), wanted);
}

bool SampleLibrary::Take(LibraryContents contents) {
  Clear();
  entries_ = std::move(contents.entries);
  scrambled_ = contents.header.scrambled;
  loaded_ = true;
  return true;
}

bool SampleLibrary::LoadBytes(ByteView bytes,
                              std::optional<std::span<const uint32_t>> wanted) {
  std::optional<LibraryContents> contents = ReadLibraryFile(bytes, wanted, scrambleAmount_);
  return contents && Take(std::move(*contents));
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

std::optional<Bytes> SampleLibrary::Serialize(bool compressed, bool bestCompression) const {
  return WriteLibraryFile(entries_, {scrambleAmount_, compressed, bestCompression});
}

}  // namespace zpk
