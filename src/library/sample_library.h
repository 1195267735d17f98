// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The in-memory sample library: the entries of a library file it stands on
// (read in place, with the data of a few of them), then those added since.
// An entry's index is its position, and entries are only appended, so an
// index stays valid until Clear.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "library/library_file.h"
#include "library/sample_store.h"
#include "library/signature_index.h"

namespace zpk {

class SampleLibrary final : public SampleSource, public SampleIndex {
 public:
  // Whether the library whose entries it took last stores its data
  // scrambled.
  bool scrambled() const override { return scrambled_; }
  bool loaded() const { return loaded_; }

  // Replaces the entries with those of source (a library file read in
  // place), kept and asked for their signatures and sizes rather than
  // copied, so that taking a library of a million entries costs nothing per
  // entry; only the entries listed in withData get their data, copied now
  // (those source cannot give keep none).
  void TakeEntriesOf(std::unique_ptr<const SampleSource> source,
                     std::span<const uint32_t> withData);

  // Frees every entry.  False when there was nothing to clear.
  bool Clear();

  uint32_t entryCount() const override { return takenCount() + uint32_t(added_.size()); }
  // The entries added since the last TakeEntriesOf (every entry of a
  // library built by adding), in index order from takenCount().
  const std::vector<LibrarySample>& added() const { return added_; }
  uint32_t takenCount() const { return taken_ ? taken_->entryCount() : 0; }
  // A copy of the entry at index (without data when it has none in
  // memory), or nothing when there is none.
  std::optional<LibrarySample> Entry(uint32_t index) const;

  // The lowest index whose signature equals signature, or kNotFound.
  uint32_t FindBySignature(const SampleSignature& signature);
  // The lowest index that holds this very sample: equal signature and equal
  // data in memory.  An entry whose data was skipped at load is never found.
  // kNotFound when none does.
  uint32_t FindSample(const SampleSignature& signature, ByteView data,
                      const EncodedEntry* encoded = nullptr) override;
  // Appends an entry holding a copy of data; returns its index.
  uint32_t AddEntry(ByteView data, const SampleSignature& signature);
  uint32_t Append(ByteView data, const SampleSignature& signature, const EncodedEntry*) override {
    return AddEntry(data, signature);
  }
  // Empty for an entry taken without its data.
  std::optional<Bytes> CopyEntry(uint32_t index) const override;
  const SampleSignature& SignatureOf(uint32_t index) const override {
    return index < takenCount() ? taken_->SignatureOf(index)
                                : added_[index - takenCount()].signature;
  }
  uint32_t StoredLengthOf(uint32_t index) const override {
    return index < takenCount() ? taken_->StoredLengthOf(index)
                                : added_[index - takenCount()].storedLength;
  }

  // What the searches have compared and hashed, to show their cost.
  const SignatureIndex::Counts& searchCounts() const { return index_.counts(); }

 private:
  // Every entry as the signature index sees it: its signature.
  struct Signed {
    const SampleSignature& signature;
  };
  struct Signatures {
    const SampleLibrary& library;
    uint32_t size() const { return library.entryCount(); }
    Signed operator[](uint32_t index) const { return {library.SignatureOf(index)}; }
  };
  // Indexes the entries added since the last search: a decode that never
  // searches never pays for the index.
  void UpdateIndex();
  // The entry's data in memory; nothing when it has none (skipped at load).
  std::optional<ByteView> DataOf(uint32_t index) const;
  // The ContentHash of an entry's data; nothing when it was skipped at load.
  std::optional<uint64_t> ContentHashOf(uint32_t index) const;

  std::unique_ptr<const SampleSource> taken_;  // the library file's entries
  std::map<uint32_t, Bytes> takenData_;        // of those taken with data
  std::vector<LibrarySample> added_;
  SignatureIndex index_;
  bool scrambled_ = false;
  bool loaded_ = false;
};

}  // namespace zpk
