// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A library file written as it grows: every new entry is appended to the
// file the moment it is added.  Memory holds only each entry's signature,
// sizes and position, so it grows with the number of entries, never with
// their sample bytes; a data comparison reads the entry back from the file.
//
// An existing library stored as this one stores its entries is grown in
// place: the new entries are appended after its last counted one, and only
// Commit writes the new count into its header, once they are on the disk.
// Readers read only the counted entries, so until then (or after a crash)
// they see the old library.  Otherwise the existing entries are copied
// (re-encoded) into a new file that replaces the path only on Commit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "library/library_file.h"
#include "library/sample_store.h"
#include "library/signature_index.h"

namespace zpk {

class StreamingLibrary final : public SampleIndex {
 public:
  // Starts the library for path, holding first the entries of existing
  // (the bytes of the library file there now, if any).  When existing is
  // stored as options store entries and the file at path is existing's own
  // (its header and entry frames) and may be grown in place
  // (AppendingFile::OpenExisting: a regular file, not a link, of one name,
  // the user's own), it is grown there, the bytes past its last counted
  // entry (a crashed run's) cut first; otherwise a new file starts with
  // existing's entries, re-encoded when their compression or scrambling
  // differs from options.  Fails when existing is
  // not a readable library file (NotLibrary), is damaged from an entry on
  // (DamagedTail: a damaged library is never grown, since new entries would
  // take the damaged ones' indices) or holds an entry whose stream is
  // damaged (DamagedEntry), or when the new file cannot be created or
  // written (CannotWrite, with the errno).  existingState, when given, is
  // what fstat said of the file existing was read from as it was read: a
  // file at path that is still that one (device, inode, size and time) is
  // known to be existing's own without its frames being compared, so that
  // growing it reads only the frames' heads, not the library's pages.
  static Result<StreamingLibrary, LibraryError> Begin(
      const std::string& path, const LibraryWriteOptions& options,
      std::optional<ByteView> existing, std::optional<FileState> existingState = std::nullopt);

  uint32_t entryCount() const override { return uint32_t(entries_.size()); }
  // Reads entries back from the file to compare their data.
  uint32_t FindSample(const SampleSignature& signature, ByteView data,
                      const EncodedEntry* encoded = nullptr) override;
  uint32_t Append(ByteView data, const SampleSignature& signature,
                  const EncodedEntry* encoded) override;
  // A copy of an entry's data, read back from the file; nothing when there
  // is no such entry or it cannot be read (the file then fails).
  std::optional<Bytes> CopyEntry(uint32_t index);
  // Of entry index, which must be below entryCount().
  const SampleSignature& SignatureOf(uint32_t index) const { return entries_[index].signature; }
  uint32_t StoredLengthOf(uint32_t index) const { return entries_[index].storedLength; }
  // Where the head of entry index (below entryCount()) starts in the file.
  uint64_t HeadOffsetOf(uint32_t index) const {
    return entries_[index].position - kEntryHeadSize;
  }
  bool scrambled() const { return options_.scrambleAmount != 0; }
  // What the searches have compared and hashed, to show their cost.
  const SignatureIndex::Counts& searchCounts() const { return index_.counts(); }

  // The entries as a source a decode reads back from the file, for checking
  // what was written; valid while this library is.
  class Source;
  Source AsSource();

  // Whether a write or a read-back failed; the file is then never committed.
  bool failed() const { return failed_; }
  // The errno of the failed write; 0 when none was given.
  int writeError() const { return file().error(); }
  uint64_t size() const { return file().size(); }
  // Whether the existing library is grown where it is.
  bool growsInPlace() const { return !rewritten_; }
  // Appends written by writer while the caller goes on (AppendingFile's
  // WriteBehind); nullptr waits for what it has and writes in place again.
  void WriteBehind(BackgroundWriter* writer) { file().WriteBehind(writer); }
  // Ends the entries: the file takes no entry after them.  A new file gets
  // its entry count in its header; every byte is written into the file, so
  // that a sync of its file system takes them.
  bool Complete();
  // Puts the library in place, completing it first if need be.  Its bytes
  // are flushed to the disk first, unless onDisk says the caller made sure
  // of that since Complete (with a sync of its whole file system).  Then a
  // new file is renamed over its path; a library grown in place gets its
  // new entry count in its header, flushed to the disk too, so that once
  // Commit returns tunes that use the new entries may take their names.
  // Failing, writeError() says why.
  bool Commit(bool onDisk = false);

 private:
  struct Entry {
    SampleSignature signature;
    uint32_t storedLength;  // the sample's byte count
    uint32_t storedSize;    // bytes stored: the data, or its LZO1X stream
    uint64_t position;      // of the stored bytes in the file
    bool encodedHere;       // by EncodeEntry under this file's options
  };
  StreamingLibrary(AtomicFile file, const LibraryWriteOptions& options)
      : rewritten_(std::move(file)), options_(options) {}
  StreamingLibrary(AppendingFile grown, const LibraryWriteOptions& options)
      : grown_(std::move(grown)), options_(options) {}
  // A new file of existing's entries (re-encoded when need be); or of none.
  static Result<StreamingLibrary, LibraryError> Rewrite(const std::string& path,
                                                        const LibraryWriteOptions& options,
                                                        std::optional<ByteView> existing);
  // The library at path grown in place, when it holds existing's entries
  // (header first) and can be; nothing otherwise.
  static std::optional<StreamingLibrary> GrowInPlace(const std::string& path,
                                                     const LibraryWriteOptions& options,
                                                     ByteView existing,
                                                     const std::optional<FileState>& existingState);
  AppendingFile& file() { return rewritten_ ? rewritten_->file() : grown_; }
  const AppendingFile& file() const { return rewritten_ ? rewritten_->file() : grown_; }
  // Appends one entry: its frame around its stored bytes.
  bool Write(const StoredEntry& entry, bool encodedHere);
  // Reads an entry's stored bytes into scratch_; ahead, through a window of
  // the file read ahead, for entries read in file order.
  bool ReadStored(const Entry& entry, bool ahead = false);
  // An entry's data, read back into scratch_ (plain) or expanded_
  // (compressed); valid until the next read.  Nothing when it cannot be
  // read (the file then fails).
  std::optional<ByteView> ReadData(uint32_t index, bool ahead = false);
  // Whether the entry's data equals data.
  bool HoldsData(uint32_t index, ByteView data);
  // The ContentHash of an entry's data, for the index.
  std::optional<uint64_t> ContentHashOf(uint32_t index);
  // Whether entry i stores what encoded stores (the same stored bytes).
  bool StoresEncoding(uint32_t i, const EncodedEntry& encoded);

  static constexpr uint64_t kWritebackStep = uint64_t(8) << 20;
  static constexpr size_t kReadAhead = size_t(64) << 10;
  // The new file that replaces the path, or (without one) the existing file
  // grown in place.
  std::optional<AtomicFile> rewritten_;
  AppendingFile grown_;
  uint64_t writebackFrom_ = 0;  // where the bytes not yet handed to the disk begin
  LibraryWriteOptions options_;
  std::vector<Entry> entries_;
  SignatureIndex index_;
  bool failed_ = false;
  bool completed_ = false;
  Bytes scratch_;
  Bytes expanded_;
  // Bytes of the file from readAheadStart_: entries never change once
  // written, so they stay valid.
  Bytes readAhead_;
  uint64_t readAheadStart_ = 0;
};

class StreamingLibrary::Source final : public SampleSource {
 public:
  explicit Source(StreamingLibrary& library) : library_(library) {}
  uint32_t entryCount() const override { return library_.entryCount(); }
  std::optional<Bytes> CopyEntry(uint32_t index) const override {
    return library_.CopyEntry(index);
  }
  const SampleSignature& SignatureOf(uint32_t index) const override {
    return library_.SignatureOf(index);
  }
  uint32_t StoredLengthOf(uint32_t index) const override { return library_.StoredLengthOf(index); }
  bool scrambled() const override { return library_.scrambled(); }

 private:
  StreamingLibrary& library_;  // whose reads may flush its file
};

inline StreamingLibrary::Source StreamingLibrary::AsSource() { return Source(*this); }

}  // namespace zpk
