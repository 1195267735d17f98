#include "library/library_file.h"

#include "packed/block_compression.h"

namespace zpk {
namespace {

constexpr size_t kSignatureSize = std::tuple_size_v<SampleSignature>;
constexpr uint8_t kFirstScrambledRevision = 23;

bool HasScrambledFlag(uint8_t version, uint8_t revision) {
  return version == 1 && revision >= kFirstScrambledRevision;
}

}  // namespace

void Scramble(std::span<std::byte> bytes, int32_t amount) {
  for (std::byte& b : bytes) b = std::byte(uint8_t(uint8_t(b) + amount));
}

void Descramble(std::span<std::byte> bytes, int32_t amount) {
  for (std::byte& b : bytes) b = std::byte(uint8_t(uint8_t(b) - amount));
}

int32_t HashPassword(std::span<char> password) {
  int32_t sum = 0;
  for (char& c : password) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    sum += int32_t(static_cast<signed char>(c));
  }
  return sum;
}

std::optional<LibraryFileHeader> ReadLibraryHeader(ByteReader& reader) {
  std::array<char, 4> magic{};
  reader.Read(magic);
  LibraryFileHeader header;
  header.version = reader.U8();
  header.revision = reader.U8();
  if (!reader.ok() || !MagicIs(magic, "ZRB1") || header.version > 1 ||
      (header.version == 1 && header.revision > kLibraryRevision))
    return std::nullopt;
  if (HasScrambledFlag(header.version, header.revision))
    header.scrambled = reader.U8() != 0;
  header.compressed = reader.U8() != 0;
  header.entryCount = reader.U32();
  if (!reader.ok()) return std::nullopt;
  return header;
}

std::optional<LibraryContents> ReadLibraryFile(
    ByteView bytes, std::optional<std::span<const uint32_t>> wanted,
    int32_t scrambleAmount) {
  ByteReader reader(bytes);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (!header) return std::nullopt;
  // Every entry takes at least its signature and one size field.
  const uint64_t minimumEntry = kSignatureSize + 4 + (header->compressed ? 4 : 0);
  if (uint64_t(header->entryCount) * minimumEntry > reader.remaining())
    return std::nullopt;

  std::vector<bool> isWanted(header->entryCount, !wanted);
  if (wanted)
    for (uint32_t index : *wanted)
      if (index < isWanted.size()) isWanted[index] = true;
  const bool descramble = header->scrambled && scrambleAmount != 0;

  LibraryContents contents{*header, std::vector<SampleRecord>(header->entryCount)};
  for (uint32_t i = 0; i < header->entryCount; ++i) {
    SampleRecord& entry = contents.entries[i];
    ByteView signature = reader.Take(kSignatureSize);
    if (!reader.ok()) return std::nullopt;
    std::memcpy(entry.signature.data(), signature.data(), kSignatureSize);
    if (header->compressed) {
      ByteView stream = reader.Take(reader.U32());
      entry.storedLength = reader.U32();
      if (!reader.ok()) return std::nullopt;
      if (isWanted[i]) {
        std::optional<Bytes> data = ExpandBlock(stream, entry.storedLength);
        if (!data || data->size() != entry.storedLength) return std::nullopt;
        entry.data = std::move(*data);
      }
    } else {
      entry.storedLength = reader.U32();
      ByteView data = reader.Take(entry.storedLength);
      if (!reader.ok()) return std::nullopt;
      if (isWanted[i]) entry.data.assign(data.begin(), data.end());
    }
    if (descramble) Descramble(entry.data, scrambleAmount);
  }
  return contents;
}

std::optional<Bytes> WriteLibraryFile(std::span<const SampleRecord> entries,
                                      const LibraryWriteOptions& options) {
  if (entries.size() > UINT32_MAX) return std::nullopt;
  Bytes out;
  ByteWriter writer(out);
  writer.Append(AsBytes("ZRB1"));
  writer.U8(kLibraryVersion);
  writer.U8(kLibraryRevision);
  writer.U8(options.scrambleAmount != 0 ? 1 : 0);
  writer.U8(options.compressed ? 1 : 0);
  writer.U32(uint32_t(entries.size()));
  Bytes scrambled;
  for (const SampleRecord& entry : entries) {
    if (!HasData(entry)) return std::nullopt;
    ByteView data = entry.data;
    if (options.scrambleAmount != 0) {
      scrambled.assign(data.begin(), data.end());
      Scramble(scrambled, options.scrambleAmount);
      data = scrambled;
    }
    writer.Append({reinterpret_cast<const std::byte*>(entry.signature.data()),
                   kSignatureSize});
    if (options.compressed) {
      std::optional<Bytes> stream = CompressBlock(
          data, options.bestCompression ? CompressionLevel::Best : CompressionLevel::Fast);
      if (!stream || stream->size() > UINT32_MAX) return std::nullopt;
      writer.U32(uint32_t(stream->size()));
      writer.Append(*stream);
    }
    writer.U32(uint32_t(data.size()));
    if (!options.compressed) writer.Append(data);
  }
  return out;
}

}  // namespace zpk
