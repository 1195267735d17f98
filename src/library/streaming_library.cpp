// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "library/streaming_library.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zpk {

Result<StreamingLibrary, LibraryError> StreamingLibrary::Begin(
    const std::string& path, const LibraryWriteOptions& options,
    std::optional<ByteView> existing, std::optional<FileState> existingState) {
  if (existing)
    if (std::optional<StreamingLibrary> grown =
            GrowInPlace(path, options, *existing, existingState))
      return std::move(*grown);
  return Rewrite(path, options, existing);
}

std::optional<StreamingLibrary> StreamingLibrary::GrowInPlace(const std::string& path,
                                                              const LibraryWriteOptions& options,
                                                              ByteView existing,
                                                              const std::optional<FileState>& existingState) {
  // Only a header this library writes (layout, flags) is kept as it is.
  ByteReader reader(existing);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (!header) return std::nullopt;
  const Bytes headerBytes = LibraryHeaderBytes(header->entryCount, options);
  if (existing.size() < headerBytes.size() ||
      !SameBytes(existing.first(headerBytes.size()), headerBytes))
    return std::nullopt;
  Result<AppendingFile, WriteError> opened = AppendingFile::OpenExisting(path);
  if (!opened) return std::nullopt;
  StreamingLibrary library(std::move(*opened), options);
  AppendingFile& file = library.grown_;
  const uint64_t fileSize = file.size();
  // The file opened is the one existing was read from, unchanged since:
  // its frames need no comparing with existing's, whose pages then stay
  // unread.
  const std::optional<FileState> state = file.State();
  const bool sameFile = existingState && state && state->SameFileAs(*existingState) &&
                        existing.size() == fileSize;

  // The entries are indexed from their frames, read from the file (never
  // their stored bytes); each must be existing's frame at the same place,
  // so that the file grown is the library the caller read.
  Bytes head(headerBytes.size());
  if (!file.ReadAt(0, head) || !SameBytes(head, headerBytes)) return std::nullopt;
  const uint64_t tailSize = options.compressed ? 4 : 0;  // S after the stream
  library.entries_.reserve(size_t(std::min<uint64_t>(header->entryCount, fileSize / kEntryHeadSize)));
  uint64_t offset = head.size();  // of entry i; never past fileSize
  std::array<std::byte, kEntryHeadSize> frame;
  // A compressed entry's tail and the next entry's head are read at once.
  std::array<std::byte, 4 + kEntryHeadSize> tailAndHead;
  bool headRead = false;  // frame holds the head of the entry at offset
  for (uint32_t i = 0; i < header->entryCount; ++i) {
    if (!headRead && (fileSize - offset < frame.size() || !file.ReadAt(offset, frame)))
      return std::nullopt;
    headRead = false;
    ByteReader fields(frame);
    Entry& entry = library.entries_.emplace_back();
    std::memcpy(entry.signature.data(), fields.Take(entry.signature.size()).data(),
                entry.signature.size());
    entry.storedSize = fields.U32();
    entry.storedLength = entry.storedSize;
    entry.position = offset + frame.size();
    entry.encodedHere = false;
    if (fileSize - entry.position < uint64_t(entry.storedSize) + tailSize) return std::nullopt;
    const uint64_t end = entry.position + entry.storedSize + tailSize;
    if (existing.size() < end ||
        (!sameFile && !SameBytes(existing.subspan(size_t(offset), frame.size()), frame)))
      return std::nullopt;
    if (tailSize > 0) {
      const uint64_t tailAt = entry.position + entry.storedSize;
      const bool withNext =
          i + 1 < header->entryCount && fileSize - tailAt >= tailAndHead.size();
      const std::span<std::byte> read =
          std::span(tailAndHead).first(withNext ? tailAndHead.size() : size_t(tailSize));
      const std::span<std::byte> tail = read.first(size_t(tailSize));
      if (!file.ReadAt(tailAt, read) ||
          (!sameFile && !SameBytes(existing.subspan(size_t(tailAt), tail.size()), tail)))
        return std::nullopt;
      entry.storedLength = ByteReader(tail).U32();
      if (withNext) {
        std::copy(read.begin() + ptrdiff_t(tail.size()), read.end(), frame.begin());
        headRead = true;
      }
    }
    offset = end;
  }
  // Bytes past the last counted entry are a crashed run's, which no reader
  // reads: the new entries take their place.
  if (fileSize > offset && !file.Truncate(offset)) return std::nullopt;
  // A run that ends without its commit leaves the file as it found it.
  file.CutBackWhenDropped(offset);
  library.writebackFrom_ = offset;
  return library;
}

Result<StreamingLibrary, LibraryError> StreamingLibrary::Rewrite(
    const std::string& path, const LibraryWriteOptions& options,
    std::optional<ByteView> existing) {
  using Reason = LibraryError::Reason;
  auto cannotWrite = [](int error) {
    return Failure<LibraryError>{{Reason::CannotWrite, {FileError::Reason::CannotOpen, error}}};
  };
  Result<AtomicFile, WriteError> file = AtomicFile::Create(path);
  if (!file) return cannotWrite(file.error().error);
  if (WriteResult header = file->Write(LibraryHeaderBytes(0, options)); !header)
    return cannotWrite(header.error().error);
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
    if (sameForm) {
      if (library.Write(entry, false)) return true;
    } else {
      std::optional<Bytes> data = DecodeEntry(entry, header->compressed, descramble);
      if (!data) {
        failure = LibraryError{Reason::DamagedEntry, {}, index};
        return false;
      }
      std::optional<EncodedEntry> encoded = EncodeEntry(entry.signature, *data, options);
      if (!encoded) return false;
      if (library.Write(encoded->view(), true)) return true;
    }
    failure = cannotWrite(library.writeError()).error;
    return false;
  };
  Result<LibraryWalk, LibraryError> walk = ForEachLibraryEntry(*existing, copy);
  if (!walk) return Failure<LibraryError>{failure.value_or(walk.error())};
  if (walk->damage) return Failure<LibraryError>{{Reason::DamagedTail, {}, walk->damage->firstEntry}};
  return library;
}

bool StreamingLibrary::Write(const StoredEntry& stored, bool encodedHere) {
  if (completed_ || entries_.size() >= UINT32_MAX - 1 || stored.stored.size() > UINT32_MAX)
    return false;
  const EntryFrame frame = FrameOf(stored, options_.compressed);
  entries_.push_back({stored.signature, stored.storedLength, uint32_t(stored.stored.size()),
                      file().size() + frame.head.size(), encodedHere});
  if (!file().Write(frame.head) || !file().Write(stored.stored) || !file().Write(frame.tail)) {
    entries_.pop_back();
    failed_ = true;
    return false;
  }
  // The disk starts on each few megabytes as they come, rather than on the
  // whole library in the sync before it is put in place.
  if (file().size() - writebackFrom_ >= kWritebackStep) {
    file().StartWriteback();
    writebackFrom_ = file().size();
  }
  return true;
}

bool StreamingLibrary::ReadStored(const Entry& entry, bool ahead) {
  if (ahead && entry.storedSize <= kReadAhead) {
    // Hashing a chain reads its entries in file order: one read serves the
    // many small ones in a window, not one each.
    const uint64_t end = entry.position + entry.storedSize;
    if (entry.position < readAheadStart_ || end > readAheadStart_ + readAhead_.size()) {
      readAhead_.resize(size_t(std::min<uint64_t>(kReadAhead, file().size() - entry.position)));
      readAheadStart_ = entry.position;
      if (!file().ReadAt(readAheadStart_, readAhead_)) {
        readAhead_.clear();
        failed_ = true;
        return false;
      }
    }
    const auto from = readAhead_.begin() + ptrdiff_t(entry.position - readAheadStart_);
    scratch_.assign(from, from + entry.storedSize);
    return true;
  }
  scratch_.resize(entry.storedSize);  // reused: no allocation per comparison
  if (file().ReadAt(entry.position, scratch_)) return true;
  failed_ = true;
  return false;
}

bool StreamingLibrary::StoresEncoding(uint32_t i, const EncodedEntry& encoded) {
  const Entry& entry = entries_[i];
  return encoded.stored.size() == entry.storedSize && ReadStored(entry) &&
         SameBytes(scratch_, encoded.stored);
}

std::optional<ByteView> StreamingLibrary::ReadData(uint32_t index, bool ahead) {
  if (failed_ || !ReadStored(entries_[index], ahead)) return std::nullopt;
  if (options_.compressed) {
    const Entry& entry = entries_[index];
    std::optional<Bytes> data = DecodeEntry({entry.signature, entry.storedLength, scratch_},
                                            true, options_.scrambleAmount);
    if (!data) {
      failed_ = true;
      return std::nullopt;
    }
    expanded_ = std::move(*data);
    return ByteView(expanded_);
  }
  // Plain entries store the data itself (scrambled or not): read where they
  // are read back, without a copy.
  if (options_.scrambleAmount != 0) Descramble(scratch_, options_.scrambleAmount);
  return ByteView(scratch_);
}

bool StreamingLibrary::HoldsData(uint32_t index, ByteView data) {
  std::optional<ByteView> held = ReadData(index);
  return held && SameBytes(data, *held);
}

std::optional<uint64_t> StreamingLibrary::ContentHashOf(uint32_t index) {
  std::optional<ByteView> held = ReadData(index, true);
  if (!held) return std::nullopt;
  return ContentHash(*held);
}

uint32_t StreamingLibrary::FindSample(const SampleSignature& signature, ByteView data,
                                      const EncodedEntry* encoded) {
  auto hashOf = [this](uint32_t index) { return ContentHashOf(index); };
  index_.Update(entries_, hashOf);
  auto holds = [&](uint32_t index) {
    const Entry& entry = entries_[index];
    if (failed_ || entry.storedLength != data.size()) return false;
    // The encoding is a function of the data, so equal data stores equal
    // bytes: comparing those spares expanding the entry.
    if (encoded && entry.encodedHere) return StoresEncoding(index, *encoded);
    return HoldsData(index, data);
  };
  const uint32_t found = index_.FindSample(signature, data, entries_, hashOf, holds);
  return failed_ ? kNotFound : found;  // nothing will be committed
}

uint32_t StreamingLibrary::Append(ByteView data, const SampleSignature& signature,
                                  const EncodedEntry* encoded) {
  if (failed_) return kNotFound;
  bool written = false;
  if (encoded) {
    written = Write(encoded->view(), true);
  } else if (!options_.compressed && options_.scrambleAmount == 0) {
    // Stored as they are: the sample bytes go to the file without a copy.
    written = data.size() <= UINT32_MAX && Write({signature, uint32_t(data.size()), data}, true);
  } else {
    std::optional<EncodedEntry> made = EncodeEntry(signature, data, options_);
    written = made && Write(made->view(), true);
  }
  if (!written) return kNotFound;
  const uint32_t index = entryCount() - 1;
  // A library being searched indexes the entry now, hashing data rather
  // than reading it back should its chain be indexed by bytes; one only
  // written (a copy being saved) builds no index.
  if (!index_.empty() && index_.size() == index)
    index_.Update(entries_, [&](uint32_t) -> std::optional<uint64_t> { return ContentHash(data); });
  return index;
}

std::optional<Bytes> StreamingLibrary::CopyEntry(uint32_t index) {
  if (index >= entries_.size() || failed_) return std::nullopt;
  const Entry& entry = entries_[index];
  if (!ReadStored(entry)) return std::nullopt;
  StoredEntry view{entry.signature, entry.storedLength, scratch_};
  std::optional<Bytes> data = DecodeEntry(view, options_.compressed, options_.scrambleAmount);
  if (!data) failed_ = true;
  return data;
}

bool StreamingLibrary::Complete() {
  // A new file's header, written first, now gets the count; a library grown
  // in place gets it only at Commit, once its new entries are on the disk.
  const bool done =
      !failed_ && (rewritten_ ? bool(file().WriteAt(0, LibraryHeaderBytes(entryCount(), options_)))
                              : bool(file().Flush()));
  if (!done) {
    failed_ = true;
    return false;
  }
  completed_ = true;
  return true;
}

bool StreamingLibrary::Commit(bool onDisk) {
  bool done = (completed_ || Complete()) && (onDisk || file().Sync(/*dataOnly=*/!rewritten_));
  if (done && rewritten_) {
    done = bool(rewritten_->Commit());
  } else if (done) {
    // Once the count may be written, the new entries are the library's: the
    // file is never cut back to the old count's end again.
    grown_.Keep();
    Bytes count;
    ByteWriter(count).U32(entryCount());
    done = grown_.WriteAt(kLibraryCountOffset, count) && grown_.Sync(/*dataOnly=*/true);
  }
  if (!done) failed_ = true;
  return done;
}

}  // namespace zpk
