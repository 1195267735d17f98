// A library file read in place with positioned reads: its entries indexed by
// where they lie, and each entry's stored bytes read and expanded only when
// it is asked for.  Memory holds a few words per entry and the entries being
// read, whatever the file's size, and threads may read entries at once.
// Read-only.
//
// Two ways to open it:
//  - Open(path, passwordSum) walks the entries' heads (34 bytes each, and a
//    compressed entry's trailing size) to index them, none of their stored
//    bytes.  The whole walk is done at open: the count of intact entries
//    and where the file is damaged must be known before the first entry is
//    asked for.
//  - Open(path, passwordSum, known) trusts nothing of an index a caller kept
//    (the position of every entry's head) but skips the walk: each entry is
//    read and checked the first time it is asked about (its head must lie
//    where the index says and its sizes make it end where the next one
//    begins, the last one where the counted entries end), and fails
//    otherwise.  The open refuses an index whose count or form is not the
//    header's, or whose positions cannot be those of its entries in this
//    file.  A file damaged after some entries is opened by the walk only.
//    What the checks cannot tell is a head crafted inside an entry's own
//    sample bytes so that it ends just where the next entry begins: its
//    bytes are then the file's, and a decode checks them against the
//    signature they come with.
//
// A file damaged after some entries opens with those entries: entryCount()
// counts the intact ones, damage() says where the rest begins, and tunes
// that need only intact entries rebuild.  To report every damaged entry
// (verify), list the damaged tail from damage() and call CopyEntry on each
// intact entry: it fails for one whose stream is damaged.  A damaged file
// must not be grown: StreamingLibrary::Begin refuses it (DamagedTail).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/input_file.h"
#include "library/library_file.h"
#include "library/sample_store.h"

namespace zpk {

// What a caller kept of a library file to open it again without the walk:
// its form, its entry count, where each entry's head lies and where the
// counted entries end (bytes after them are not the library's).
struct KnownLibraryIndex {
  bool compressed = false;
  uint32_t entryCount = 0;
  std::vector<uint64_t> headOffsets;  // one per entry, in index order
  uint64_t countedEnd = 0;            // just past the last entry
  bool operator==(const KnownLibraryIndex&) const = default;
};

class LibraryReader final : public SampleSource {
 public:
  // Fails when the file cannot be read (CannotRead: not a regular file, a
  // symlink loop, ...) or is not a library file (NotLibrary).  Data is
  // descrambled by the amount of passwordSum when the file is scrambled.
  static Result<LibraryReader, LibraryError> Open(const std::string& path, int32_t passwordSum);
  // Opens it by known, reading no entry: fails also when known does not fit
  // the file's header and size (IndexMismatch).
  static Result<LibraryReader, LibraryError> Open(const std::string& path, int32_t passwordSum,
                                                  const KnownLibraryIndex& known);

  LibraryReader(LibraryReader&&) noexcept = default;
  LibraryReader& operator=(LibraryReader&&) noexcept = default;

  uint32_t entryCount() const override { return uint32_t(places_.size()); }
  // An entry opened by a known index and found not to lie where it says
  // has a signature of zeros and length 0, and CopyEntry fails for it.
  const SampleSignature& SignatureOf(uint32_t index) const override {
    return PlaceOf(index).signature;
  }
  uint32_t StoredLengthOf(uint32_t index) const override { return PlaceOf(index).storedLength; }
  bool scrambled() const override { return header_.scrambled; }
  std::optional<LibraryDamage> damage() const override { return damage_; }
  const LibraryFileHeader& header() const { return header_; }
  uint64_t fileSize() const { return file_.size(); }

  // Nothing also when the entry's stream is damaged, it cannot be read, or
  // (opened by a known index) it does not lie where the index says.
  std::optional<Bytes> CopyEntry(uint32_t index) const override;
  // Where entry index lies (its head's offset is what a known index keeps);
  // nothing when it is not an entry, or not one where a known index says.
  std::optional<EntryPlace> PlaceAt(uint32_t index) const;
  // The entry's bytes as the file stores them (the LZO1X stream of a
  // compressed entry), not descrambled; nothing as for CopyEntry.
  std::optional<Bytes> ReadStoredEntry(uint32_t index) const;
  // The index to keep to open the file again without the walk; nothing for
  // a damaged file.
  std::optional<KnownLibraryIndex> IndexToKeep() const;
  // The amount stored bytes are descrambled by.
  int32_t descrambleAmount() const { return descrambleAmount_; }

 private:
  enum class Check : uint8_t { Unread, Reading, Sound, Unsound };

  explicit LibraryReader(PositionedFile file) : file_(std::move(file)) {}
  // The place of index, checked first when a known index gave it (an
  // unsound one stays all zeros).
  const EntryPlace& PlaceOf(uint32_t index) const;
  bool Sound(uint32_t index) const;
  void CheckKnownEntry(uint32_t index) const;

  PositionedFile file_;
  LibraryFileHeader header_;
  std::optional<LibraryDamage> damage_;
  int32_t descrambleAmount_ = 0;
  uint64_t countedEnd_ = 0;  // just past the last intact entry
  // Filled at open by the walk; by a known index only headOffset, the rest
  // when the entry is checked (checks_[index] then Sound).
  mutable std::vector<EntryPlace> places_;
  // Empty after the walk (every entry sound); one per entry after a known
  // index: Unread, being read by one thread, or its result.
  std::unique_ptr<std::atomic<Check>[]> checks_;
};

// The name it had when it mapped the file; callers use either.
using MappedLibrary = LibraryReader;

}  // namespace zpk
