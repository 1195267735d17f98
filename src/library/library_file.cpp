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

std::optional<LibraryFileHeader> ForEachLibraryEntry(
    ByteView bytes, const std::function<bool(uint32_t, const StoredEntry&)>& visit) {
  ByteReader reader(bytes);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (!header) return std::nullopt;
  // Every entry takes at least its signature and one size field.
  const uint64_t minimumEntry = kSignatureSize + 4 + (header->compressed ? 4 : 0);
  if (uint64_t(header->entryCount) * minimumEntry > reader.remaining())
    return std::nullopt;
  for (uint32_t i = 0; i < header->entryCount; ++i) {
    StoredEntry entry;
    ByteView signature = reader.Take(kSignatureSize);
    if (header->compressed) {
      entry.stored = reader.Take(reader.U32());
      entry.storedLength = reader.U32();
    } else {
      entry.storedLength = reader.U32();
      entry.stored = reader.Take(entry.storedLength);
    }
    if (!reader.ok()) return std::nullopt;
    std::memcpy(entry.signature.data(), signature.data(), kSignatureSize);
    if (!visit(i, entry)) return std::nullopt;
  }
  return header;
}

std::optional<Bytes> DecodeEntry(const StoredEntry& entry, bool compressed,
                                 int32_t descrambleAmount) {
  Bytes data;
  if (compressed) {
    std::optional<Bytes> expanded = ExpandBlock(entry.stored, entry.storedLength);
    if (!expanded || expanded->size() != entry.storedLength) return std::nullopt;
    data = std::move(*expanded);
  } else {
    data.assign(entry.stored.begin(), entry.stored.end());
  }
  if (descrambleAmount != 0) Descramble(data, descrambleAmount);
  return data;
}

std::optional<LibraryContents> ReadLibraryFile(
    ByteView bytes, std::optional<std::span<const uint32_t>> wanted,
    int32_t scrambleAmount) {
  LibraryContents contents;
  std::vector<bool> isWanted;
  bool compressed = false, scrambled = false;
  auto collect = [&](uint32_t index, const StoredEntry& stored) {
    SampleRecord& entry = contents.entries.emplace_back();
    entry.signature = stored.signature;
    entry.storedLength = stored.storedLength;
    if (!isWanted[index]) return true;
    std::optional<Bytes> data = DecodeEntry(stored, compressed, scrambled ? scrambleAmount : 0);
    if (!data) return false;
    entry.data = std::move(*data);
    return true;
  };
  ByteReader reader(bytes);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (!header) return std::nullopt;
  compressed = header->compressed;
  scrambled = header->scrambled;
  isWanted.assign(header->entryCount, !wanted);
  if (wanted)
    for (uint32_t index : *wanted)
      if (index < isWanted.size()) isWanted[index] = true;
  if (uint64_t(header->entryCount) * (30 + 4) > bytes.size()) return std::nullopt;
  contents.entries.reserve(header->entryCount);
  if (!ForEachLibraryEntry(bytes, collect)) return std::nullopt;
  contents.header = *header;
  return contents;
}

Bytes LibraryHeaderBytes(uint32_t entryCount, const LibraryWriteOptions& options) {
  Bytes out;
  ByteWriter writer(out);
  writer.Append(AsBytes("ZRB1"));
  writer.U8(kLibraryVersion);
  writer.U8(kLibraryRevision);
  writer.U8(options.scrambleAmount != 0 ? 1 : 0);
  writer.U8(options.compressed ? 1 : 0);
  writer.U32(entryCount);
  return out;
}

std::optional<Bytes> EncodeEntry(const SampleSignature& signature, ByteView data,
                                 const LibraryWriteOptions& options) {
  if (data.size() > UINT32_MAX) return std::nullopt;
  Bytes scrambled;
  if (options.scrambleAmount != 0) {
    scrambled.assign(data.begin(), data.end());
    Scramble(scrambled, options.scrambleAmount);
    data = scrambled;
  }
  Bytes out;
  ByteWriter writer(out);
  writer.Append({reinterpret_cast<const std::byte*>(signature.data()), kSignatureSize});
  if (options.compressed) {
    std::optional<Bytes> stream = CompressBlock(
        data, options.bestCompression ? CompressionLevel::Best : CompressionLevel::Fast);
    if (!stream || stream->size() > UINT32_MAX) return std::nullopt;
    writer.U32(uint32_t(stream->size()));
    writer.Append(*stream);
    writer.U32(uint32_t(data.size()));
  } else {
    writer.U32(uint32_t(data.size()));
    writer.Append(data);
  }
  return out;
}

std::optional<Bytes> WriteLibraryFile(std::span<const SampleRecord> entries,
                                      const LibraryWriteOptions& options) {
  if (entries.size() > UINT32_MAX) return std::nullopt;
  Bytes out = LibraryHeaderBytes(uint32_t(entries.size()), options);
  for (const SampleRecord& entry : entries) {
    if (!HasData(entry)) return std::nullopt;
    std::optional<Bytes> encoded = EncodeEntry(entry.signature, entry.data, options);
    if (!encoded) return std::nullopt;
    out.insert(out.end(), encoded->begin(), encoded->end());
  }
  return out;
}

}  // namespace zpk
