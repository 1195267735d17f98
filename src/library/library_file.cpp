// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "library/library_file.h"

#include <algorithm>

#include "common/block_compression.h"
#include "common/input_file.h"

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

namespace {

Failure<LibraryError> LibraryFailure(LibraryError::Reason reason, uint32_t entry = 0) {
  return {{reason, {}, entry}};
}

// Where a walk reads a library file from, front to back: its bytes in
// memory, or the file itself at positions, with the data of unwanted
// entries passed over.
class LibrarySource {
 public:
  virtual ~LibrarySource() = default;
  // The next count bytes, valid until the next call; nothing when the
  // source ends first or cannot be read.
  virtual std::optional<ByteView> Take(uint64_t count) = 0;
  virtual bool Skip(uint64_t count) = 0;
  virtual uint64_t remaining() const = 0;
  // Why a Take failed when the bytes were there; nothing when none did.
  virtual std::optional<FileError> readError() const { return std::nullopt; }
};

class MemorySource final : public LibrarySource {
 public:
  explicit MemorySource(ByteView bytes) : reader_(bytes) {}
  std::optional<ByteView> Take(uint64_t count) override {
    ByteView view = reader_.Take(count);
    if (!reader_.ok()) return std::nullopt;
    return view;
  }
  bool Skip(uint64_t count) override { return reader_.Skip(count); }
  uint64_t remaining() const override { return reader_.remaining(); }

 private:
  ByteReader reader_;
};

// A file read at positions from start on.  A short Take reads a little
// ahead, so that a compressed entry's trailing size and the next entry's
// head (or a run of tiny entries) cost one read; a long one reads just the
// bytes asked for.  How far it reads ahead follows the entries: it doubles
// (up to kMostReadAhead) each time the walk uses up what it read and skips
// little past it, so that a library of tiny entries costs a read per many
// of them, and falls back to kLeastReadAhead when the walk skips far past
// it, so that one of large samples does not copy the bytes it skips.
class PositionedSource final : public LibrarySource {
 public:
  PositionedSource(const PositionedFile& file, uint64_t start) : file_(file), position_(start) {}
  std::optional<ByteView> Take(uint64_t count) override {
    if (count > remaining()) return std::nullopt;
    const uint64_t bufferEnd = bufferStart_ + buffer_.size();
    const bool buffered = position_ >= bufferStart_ && position_ <= bufferEnd &&
                          count <= bufferEnd - position_;
    if (!buffered) {
      // What the walk skipped past the bytes read ahead.
      const uint64_t skippedPast = position_ > bufferEnd ? position_ - bufferEnd : 0;
      if (!buffer_.empty() && position_ >= bufferStart_)
        readAhead_ = skippedPast < readAhead_ / 8 ? std::min(2 * readAhead_, kMostReadAhead)
                                                  : kLeastReadAhead;
      buffer_.resize(size_t(std::max<uint64_t>(count, std::min<uint64_t>(readAhead_, remaining()))));
      bufferStart_ = position_;
      // Only the count bytes asked for must be there: those read ahead may
      // lie past the entries the header counts, which a pack growing the
      // file in place cuts back meanwhile.
      Result<size_t, FileError> read = file_.ReadAhead(position_, buffer_, size_t(count));
      if (!read) {
        error_ = read.error();
        buffer_.clear();
        return std::nullopt;
      }
      buffer_.resize(*read);
    }
    const ByteView view = ByteView(buffer_).subspan(size_t(position_ - bufferStart_), size_t(count));
    position_ += count;
    return view;
  }
  bool Skip(uint64_t count) override {
    if (count > remaining()) return false;
    position_ += count;
    return true;
  }
  uint64_t remaining() const override {
    return position_ < file_.size() ? file_.size() - position_ : 0;
  }
  std::optional<FileError> readError() const override { return error_; }

 private:
  static constexpr uint64_t kLeastReadAhead = 1024, kMostReadAhead = 64 << 10;
  const PositionedFile& file_;
  uint64_t position_;
  uint64_t readAhead_ = kLeastReadAhead;
  Bytes buffer_;  // the file's bytes from bufferStart_ on
  uint64_t bufferStart_ = 0;
  std::optional<FileError> error_;
};

using WantStored = std::function<bool(uint32_t)>;
using Visit = std::function<bool(uint32_t, const StoredEntry&, const EntryPlace&)>;

// The file's header and its size, read from the source's start.
Result<std::pair<LibraryFileHeader, uint64_t>, LibraryError> ReadHeaderFrom(
    LibrarySource& source) {
  using Reason = LibraryError::Reason;
  auto ended = [&]() -> Failure<LibraryError> {
    if (std::optional<FileError> error = source.readError()) return {{Reason::CannotRead, *error, 0}};
    return LibraryFailure(Reason::NotLibrary);
  };
  // The header is 11 or 12 bytes, as its version and revision say.
  std::optional<ByteView> start = source.Take(6);
  if (!start) return ended();
  Bytes head(start->begin(), start->end());
  const uint8_t version = uint8_t(head[4]), revision = uint8_t(head[5]);
  const uint64_t headerSize = HasScrambledFlag(version, revision) ? 12 : 11;
  std::optional<ByteView> rest = source.Take(headerSize - 6);
  if (!rest) return ended();
  head.insert(head.end(), rest->begin(), rest->end());
  ByteReader headReader(head);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(headReader);
  if (!header) return LibraryFailure(Reason::NotLibrary);
  return std::pair{*header, headerSize};
}

// The entry at the source's position and the size its head gives (P or S),
// with its stored bytes when wanted; nothing where the file ends inside it.
std::optional<std::pair<StoredEntry, uint32_t>> ReadEntry(LibrarySource& source,
                                                          bool compressed, bool wanted) {
  StoredEntry entry;
  std::optional<ByteView> fixed = source.Take(kEntryHeadSize);
  if (!fixed) return std::nullopt;
  ByteReader fields(*fixed);
  std::memcpy(entry.signature.data(), fields.Take(kSignatureSize).data(), kSignatureSize);
  const uint32_t size = fields.U32();
  if (compressed) {
    // The stream and the size after it, in one piece.
    std::optional<ByteView> tail;
    if (wanted) {
      tail = source.Take(uint64_t(size) + 4);
      if (tail) entry.stored = tail->first(size);
    } else if (source.Skip(size)) {
      tail = source.Take(4);
    }
    if (!tail) return std::nullopt;
    entry.storedLength = ByteReader(tail->last(4)).U32();
  } else {
    entry.storedLength = size;
    if (wanted) {
      std::optional<ByteView> data = source.Take(size);
      if (!data) return std::nullopt;
      entry.stored = *data;
    } else if (!source.Skip(size)) {
      return std::nullopt;
    }
  }
  return std::pair{entry, size};
}

// Walks the intact entries in index order.  wantStored says which entries'
// stored bytes the visitor needs; the others come with an empty stored
// view.  onHeader learns the header and how many entries the file can hold
// at most.
Result<LibraryWalk, LibraryError> WalkLibrary(
    LibrarySource& source,
    const std::function<void(const LibraryFileHeader&, uint32_t)>& onHeader,
    const WantStored& wantStored, const Visit& visit, uint32_t countLimit = UINT32_MAX) {
  using Reason = LibraryError::Reason;
  Result<std::pair<LibraryFileHeader, uint64_t>, LibraryError> read = ReadHeaderFrom(source);
  if (!read) return Failure<LibraryError>{read.error()};
  auto [header, headerSize] = *read;
  header.entryCount = std::min(header.entryCount, countLimit);
  LibraryWalk walk{header, std::nullopt, headerSize};
  // Every entry takes at least its signature and one size field.
  const uint64_t minimumEntry = kEntryHeadSize + (header.compressed ? 4 : 0);
  onHeader(header, uint32_t(std::min<uint64_t>(header.entryCount,
                                               source.remaining() / minimumEntry)));

  uint64_t offset = headerSize;  // of entry i
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    const uint64_t before = source.remaining();
    std::optional<std::pair<StoredEntry, uint32_t>> entry =
        ReadEntry(source, header.compressed, wantStored(i));
    if (std::optional<FileError> error = source.readError())
      return Failure<LibraryError>{{Reason::CannotRead, *error, i}};
    if (!entry) {
      walk.damage = LibraryDamage{i, header.entryCount, offset};
      break;
    }
    const EntryPlace place{entry->first.signature, entry->first.storedLength, offset,
                           entry->second};
    if (!visit(i, entry->first, place)) return LibraryFailure(Reason::Stopped, i);
    offset += before - source.remaining();
  }
  return walk;
}

// Collects a library's intact entries, with the data of the wanted ones.
Result<LibraryContents, LibraryError> CollectLibrary(
    LibrarySource& source, std::optional<std::span<const uint32_t>> wanted,
    int32_t scrambleAmount) {
  LibraryContents contents;
  std::vector<bool> isWanted;
  auto onHeader = [&](const LibraryFileHeader& header, uint32_t mostEntries) {
    contents.header = header;
    isWanted.assign(mostEntries, !wanted);
    if (wanted)
      for (uint32_t index : *wanted)
        if (index < isWanted.size()) isWanted[index] = true;
    contents.entries.reserve(mostEntries);
  };
  // An entry the file cannot hold whole is never visited; asking about one
  // is harmless.
  auto want = [&](uint32_t i) { return i < isWanted.size() && isWanted[i]; };
  auto collect = [&](uint32_t index, const StoredEntry& stored, const EntryPlace&) {
    LibrarySample& entry = contents.entries.emplace_back();
    entry.signature = stored.signature;
    entry.storedLength = stored.storedLength;
    if (!want(index)) return true;
    std::optional<Bytes> data = DecodeEntry(stored, contents.header.compressed,
                                            contents.header.scrambled ? scrambleAmount : 0);
    if (!data) return false;
    entry.data = std::move(*data);
    return true;
  };
  Result<LibraryWalk, LibraryError> walked =
      WalkLibrary(source, onHeader, want, collect);
  if (!walked) {
    LibraryError error = walked.error();
    if (error.reason == LibraryError::Reason::Stopped)
      error.reason = LibraryError::Reason::DamagedEntry;  // its stream
    return Failure<LibraryError>{error};
  }
  if (const std::optional<LibraryDamage>& damage = walked->damage) {
    if (!wanted) return LibraryFailure(LibraryError::Reason::DamagedTail, damage->firstEntry);
    for (uint32_t index : *wanted)
      if (index >= damage->firstEntry && index < damage->declaredCount)
        return LibraryFailure(LibraryError::Reason::DamagedEntry, index);
    contents.damage = damage;
  }
  return contents;
}

}  // namespace

uint32_t CountLimitOf(ByteView lead) {
  ByteReader reader(lead);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  return header ? header->entryCount : UINT32_MAX;
}

Result<LibraryWalk, LibraryError> ForEachLibraryEntry(
    ByteView bytes, const std::function<bool(uint32_t, const StoredEntry&)>& visit,
    uint32_t countLimit) {
  MemorySource source(bytes);
  return WalkLibrary(
      source, [](const LibraryFileHeader&, uint32_t) {}, [](uint32_t) { return true; },
      [&](uint32_t i, const StoredEntry& entry, const EntryPlace&) { return visit(i, entry); },
      countLimit);
}

Result<std::pair<LibraryFileHeader, uint64_t>, LibraryError> ReadLibraryHeader(
    const PositionedFile& file) {
  PositionedSource source(file, 0);
  return ReadHeaderFrom(source);
}

Result<LibraryWalk, LibraryError> IndexLibraryEntries(
    const PositionedFile& file, const std::function<void(const EntryPlace&)>& visit,
    uint32_t countLimit) {
  PositionedSource source(file, 0);
  return WalkLibrary(
      source, [](const LibraryFileHeader&, uint32_t) {}, [](uint32_t) { return false; },
      [&](uint32_t, const StoredEntry&, const EntryPlace& place) {
        visit(place);
        return true;
      },
      countLimit);
}

std::optional<EntryPlace> ReadEntryPlace(const PositionedFile& file,
                                         const LibraryFileHeader& header, uint64_t offset,
                                         std::optional<FileError>& error) {
  PositionedSource source(file, offset);
  std::optional<std::pair<StoredEntry, uint32_t>> entry =
      ReadEntry(source, header.compressed, false);
  error = source.readError();
  if (!entry || error) return std::nullopt;
  return EntryPlace{entry->first.signature, entry->first.storedLength, offset, entry->second};
}

Result<LibraryContents, LibraryError> ReadLibraryFile(
    ByteView bytes, std::optional<std::span<const uint32_t>> wanted,
    int32_t scrambleAmount) {
  MemorySource source(bytes);
  return CollectLibrary(source, wanted, scrambleAmount);
}

std::optional<Bytes> DecodeEntry(Bytes stored, uint32_t storedLength, bool compressed,
                                 int32_t descrambleAmount) {
  if (compressed) return DecodeEntry(StoredEntry{{}, storedLength, stored}, true, descrambleAmount);
  if (stored.size() != storedLength) return std::nullopt;
  if (descrambleAmount != 0) Descramble(stored, descrambleAmount);
  return stored;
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

std::optional<EncodedEntry> EncodeEntry(const SampleSignature& signature, ByteView data,
                                        const LibraryWriteOptions& options) {
  if (data.size() > UINT32_MAX) return std::nullopt;
  EncodedEntry entry{signature, uint32_t(data.size()), {}};
  Bytes scrambled;
  if (options.scrambleAmount != 0) {
    scrambled.assign(data.begin(), data.end());
    Scramble(scrambled, options.scrambleAmount);
    data = scrambled;
  }
  if (options.compressed) {
    std::optional<Bytes> stream = CompressBlock(
        data, options.bestCompression ? CompressionLevel::Best : CompressionLevel::Fast);
    if (!stream || stream->size() > UINT32_MAX) return std::nullopt;
    entry.stored = std::move(*stream);
  } else if (!scrambled.empty()) {
    entry.stored = std::move(scrambled);
  } else {
    entry.stored.assign(data.begin(), data.end());
  }
  return entry;
}

EntryFrame FrameOf(const StoredEntry& entry, bool compressed) {
  EntryFrame frame;
  ByteWriter head(frame.head);
  head.Append({reinterpret_cast<const std::byte*>(entry.signature.data()), kSignatureSize});
  head.U32(compressed ? uint32_t(entry.stored.size()) : entry.storedLength);
  if (compressed) ByteWriter(frame.tail).U32(entry.storedLength);
  return frame;
}

}  // namespace zpk
