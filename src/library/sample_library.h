// The in-memory sample library: entries in file order, then those added
// since.  An entry's index is its position, and entries are only appended,
// so an index stays valid until Clear.
#pragma once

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
  // place); only the entries listed in withData get their data (those
  // source cannot give keep none).
  void TakeEntriesOf(const SampleSource& source, std::span<const uint32_t> withData);

  // Frees every entry.  False when there was nothing to clear.
  bool Clear();

  uint32_t entryCount() const override { return uint32_t(entries_.size()); }
  const std::vector<LibrarySample>& entries() const { return entries_; }
  // The entry at index, or nothing when there is none.
  const LibrarySample* Entry(uint32_t index) const {
    return index < entries_.size() ? &entries_[index] : nullptr;
  }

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
  std::optional<Bytes> CopyEntry(uint32_t index) const override {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].data;
  }
  const SampleSignature& SignatureOf(uint32_t index) const override {
    return entries_[index].signature;
  }
  uint32_t StoredLengthOf(uint32_t index) const override { return entries_[index].storedLength; }

  // What the searches have compared and hashed, to show their cost.
  const SignatureIndex::Counts& searchCounts() const { return index_.counts(); }

 private:
  // Indexes the entries added since the last search: a decode that never
  // searches never pays for the index.
  void UpdateIndex();
  // The ContentHash of an entry's data; nothing when it was skipped at load.
  std::optional<uint64_t> ContentHashOf(uint32_t index) const;

  std::vector<LibrarySample> entries_;
  SignatureIndex index_;
  bool scrambled_ = false;
  bool loaded_ = false;
};

}  // namespace zpk
