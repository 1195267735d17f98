#include "library/streaming_library.h"

#include <algorithm>
#include <cstring>

namespace zpk {

Result<StreamingLibrary, LibraryError> StreamingLibrary::Begin(
    const std::string& path, const LibraryWriteOptions& options,
    std::optional<ByteView> existing) {
  using Reason = LibraryError::Reason;
  auto cannotWrite = [] {
    return Failure<LibraryError>{{Reason::CannotWrite, {FileError::Reason::CannotOpen, errno}}};
  };
  std::optional<AtomicFile> file = AtomicFile::Create(path);
  if (!file || !file->Write(LibraryHeaderBytes(0, options))) return cannotWrite();
  StreamingLibrary library(std::move(*file), options);
  if (!existing) return library;

  ByteReader reader(*existing);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (!header) return Failure<LibraryError>{{Reason::NotLibrary}};
  // Entries stored as this file stores them are copied as they are.
  const bool sameForm = header->compressed == options.compressed &&
                        header->scrambled == (options.scrambleAmount != 0);
  const int32_t descramble = header->scrambled ? options.scrambleAmount : 0;
  std::optional<LibraryError> failure;
  auto copy = [&](uint32_t index, const StoredEntry& entry) {
    std::optional<Bytes> encoded;
    bool encodedHere = !sameForm;
    if (sameForm) {
      encoded.emplace();
      ByteWriter writer(*encoded);
      writer.Append({reinterpret_cast<const std::byte*>(entry.signature.data()),
                     entry.signature.size()});
      if (options.compressed) writer.U32(uint32_t(entry.stored.size()));
      else writer.U32(entry.storedLength);
      writer.Append(entry.stored);
      if (options.compressed) writer.U32(entry.storedLength);
    } else {
      std::optional<Bytes> data = DecodeEntry(entry, header->compressed, descramble);
      if (!data) failure = LibraryError{Reason::DamagedEntry, {}, index};
      else encoded = EncodeEntry(entry.signature, *data, options);
    }
    if (!encoded) return false;
    if (library.Write(*encoded, {}, encodedHere)) return true;
    failure = cannotWrite().error;
    return false;
  };
  Result<LibraryWalk, LibraryError> walk = ForEachLibraryEntry(*existing, copy);
  if (!walk) return Failure<LibraryError>{failure.value_or(walk.error())};
  if (walk->damage) return Failure<LibraryError>{{Reason::DamagedTail, {}, walk->damage->firstEntry}};
  return library;
}

bool StreamingLibrary::Write(ByteView head, ByteView tail, bool encodedHere) {
  // The entry is head followed by tail, laid out as EncodeEntry makes it:
  // signature, then plain: S, data; compressed: P, stream, S.
  ByteReader reader(head);
  Entry entry{};
  ByteView signature = reader.Take(entry.signature.size());
  uint32_t first = reader.U32();
  const uint64_t storedAt = reader.position();
  if (!reader.ok()) return false;
  std::copy(signature.begin(), signature.end(),
            reinterpret_cast<std::byte*>(entry.signature.data()));
  entry.storedLength = first;
  if (options_.compressed) {
    entry.storedSize = first;
    reader.Skip(first);
    entry.storedLength = reader.U32();
  } else {
    entry.storedSize = uint32_t(reader.remaining() + tail.size());
  }
  if (!reader.ok() || entry.storedSize != (options_.compressed ? first : entry.storedLength) ||
      entries_.size() >= UINT32_MAX - 1)
    return false;
  entry.position = file_.size() + storedAt;
  entry.encodedHere = encodedHere;
  if (!file_.Write(head) || !file_.Write(tail)) {
    failed_ = true;
    return false;
  }
  // The disk starts on each few megabytes as they come, rather than on the
  // whole library in the sync before it is put in place.
  if (file_.size() - writebackFrom_ >= kWritebackStep) {
    file_.StartWriteback();
    writebackFrom_ = file_.size();
  }
  entries_.push_back(entry);
  return true;
}

bool StreamingLibrary::ReadStored(const Entry& entry) const {
  scratch_.resize(entry.storedSize);  // reused: no allocation per comparison
  if (file_.ReadAt(entry.position, scratch_)) return true;
  failed_ = true;
  return false;
}

bool StreamingLibrary::StoresEncoding(uint32_t i, const Bytes& encodedEntry) const {
  // The stored bytes follow the signature and the first size field.
  const size_t storedAt = std::tuple_size_v<SampleSignature> + 4;
  const Entry& entry = entries_[i];
  if (encodedEntry.size() != storedAt + entry.storedSize + (options_.compressed ? 4 : 0))
    return false;
  if (!ReadStored(entry)) return false;
  return std::memcmp(scratch_.data(), encodedEntry.data() + storedAt, scratch_.size()) == 0;
}

bool StreamingLibrary::HoldsData(const Entry& entry, ByteView data) const {
  if (options_.compressed) {
    std::optional<Bytes> stored = CopyEntry(uint32_t(&entry - entries_.data()));
    return stored && SameBytes(data, *stored);
  }
  // Plain entries store the data itself (scrambled or not): compared where
  // they are read back, without a copy.
  if (!ReadStored(entry)) return false;
  if (options_.scrambleAmount != 0) Descramble(scratch_, options_.scrambleAmount);
  return SameBytes(data, scratch_);
}

uint32_t StreamingLibrary::FindSample(const SampleSignature& signature, ByteView data,
                                      const Bytes* encodedEntry) const {
  index_.Update(entries_);
  for (uint32_t i = index_.First(signature, entries_); i != kNotFound; i = index_.Next(i)) {
    const Entry& entry = entries_[i];
    if (entry.storedLength != data.size()) continue;
    // The encoding is a function of the data, so equal data stores equal
    // bytes: comparing those spares expanding the entry.
    if (encodedEntry && entry.encodedHere) {
      if (StoresEncoding(i, *encodedEntry)) return i;
    } else if (HoldsData(entry, data)) {
      return i;
    }
    if (failed_) return kNotFound;  // nothing will be committed
  }
  return kNotFound;
}

uint32_t StreamingLibrary::Append(ByteView data, const SampleSignature& signature,
                                  const Bytes* encodedEntry) {
  if (failed_) return kNotFound;
  if (encodedEntry) return Write(*encodedEntry, {}, true) ? entryCount() - 1 : kNotFound;
  if (!options_.compressed && options_.scrambleAmount == 0) {
    // Stored as they are: the sample bytes go to the file without a copy.
    if (data.size() > UINT32_MAX) return kNotFound;
    Bytes head;
    ByteWriter writer(head);
    writer.Append({reinterpret_cast<const std::byte*>(signature.data()), signature.size()});
    writer.U32(uint32_t(data.size()));
    return Write(head, data, true) ? entryCount() - 1 : kNotFound;
  }
  std::optional<Bytes> encoded = EncodeEntry(signature, data, options_);
  return encoded && Write(*encoded, {}, true) ? entryCount() - 1 : kNotFound;
}

std::optional<Bytes> StreamingLibrary::CopyEntry(uint32_t index) const {
  if (index >= entries_.size() || failed_) return std::nullopt;
  const Entry& entry = entries_[index];
  if (!ReadStored(entry)) return std::nullopt;
  StoredEntry view{entry.signature, entry.storedLength, scratch_};
  std::optional<Bytes> data = DecodeEntry(view, options_.compressed, options_.scrambleAmount);
  if (!data) failed_ = true;
  return data;
}

bool StreamingLibrary::Commit() {
  Bytes count;
  ByteWriter(count).U32(uint32_t(entries_.size()));
  if (failed_ || !file_.WriteAt(kEntryCountOffset, count) || !file_.Sync() || !file_.Commit()) {
    failed_ = true;
    return false;
  }
  return true;
}

}  // namespace zpk
