// A library file read in place: mapped, its entries indexed once by where
// they lie, and each entry's data expanded only when it is asked for.
// Memory holds a few words per entry, so rebuilding tunes from a library of
// any size costs the pages of the samples they use.  Read-only.
//
// A file damaged after some entries opens with those entries: entryCount()
// counts the intact ones, damage() says where the rest begins, and tunes
// that need only intact entries rebuild.  To report every damaged entry
// (verify), list the damaged tail from damage() and call CopyEntry on each
// intact entry: it fails for one whose stream is damaged.  A damaged file
// must not be grown: StreamingLibrary::Begin refuses it (DamagedTail).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/input_file.h"
#include "library/library_file.h"
#include "library/sample_store.h"

namespace zpk {

class MappedLibrary final : public SampleSource {
 public:
  // Fails when the file cannot be read (CannotRead: not a regular file, a
  // symlink loop, ...) or is not a library file (NotLibrary).  Data is
  // descrambled by the amount of passwordSum when the file is scrambled.
  static Result<MappedLibrary, LibraryError> Open(const std::string& path, int32_t passwordSum);

  uint32_t entryCount() const override { return uint32_t(entries_.size()); }
  const SampleSignature& SignatureOf(uint32_t index) const override {
    return entries_[index].signature;
  }
  uint32_t StoredLengthOf(uint32_t index) const override { return entries_[index].storedLength; }
  bool scrambled() const override { return header_.scrambled; }
  std::optional<LibraryDamage> damage() const override { return damage_; }
  const LibraryFileHeader& header() const { return header_; }
  // The whole file, for a caller that copies it (StreamingLibrary::Begin)
  // without opening it again.
  ByteView bytes() const { return file_.bytes(); }

  // Nothing also when the entry's stream is damaged.
  std::optional<Bytes> CopyEntry(uint32_t index) const override;
  std::optional<ByteView> ViewEntry(uint32_t index) const override;
  // An entry as the file stores it (views into the mapped file) and the
  // amount its bytes are descrambled by, to read them without a copy.
  const StoredEntry& StoredEntryOf(uint32_t index) const { return entries_[index]; }
  int32_t descrambleAmount() const { return descrambleAmount_; }

 private:
  MappedLibrary(InputFile file) : file_(std::move(file)) {}

  InputFile file_;
  LibraryFileHeader header_;
  std::optional<LibraryDamage> damage_;
  int32_t descrambleAmount_ = 0;
  std::vector<StoredEntry> entries_;  // views into file_
};

}  // namespace zpk
