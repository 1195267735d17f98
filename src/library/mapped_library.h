// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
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
//    (where the heads of some entries lie, its anchors: one in every
//    kLibraryAnchorStep by IndexToKeep) but skips the walk: the heads from
//    one anchor to the next are walked the first time one of their entries
//    is asked about, and each must end where the next begins and the last
//    one exactly at the next anchor (after the last anchor, where the
//    counted entries end); otherwise all their entries fail.  Entry 0 is an
//    anchor without being given: it lies right after the header.  So a
//    missing anchor only makes a longer walk, and memory holds the anchors
//    and the places of the entries walked.  The open refuses an index whose
//    count or form is not the header's, or whose anchors cannot be those of
//    its entries in this file.  A file damaged after some entries is opened
//    by the walk only.  What the checks cannot tell is a run of heads
//    crafted inside entries' own sample bytes so that it ends just at the
//    next anchor, or a run of anchors each moved by the same number of
//    entries (only the spans at its ends fail, and spans are walked only
//    when asked for): the bytes are then the file's, and a decode checks
//    them against the signature they come with.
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

// One entry in every this many has its head's offset kept (IndexToKeep,
// and the catalogue of a packed folder): the heads between two of them are
// walked to read one entry, 64 heads of 34 bytes or so, which costs far
// less than opening the file, while the index is 1/64 of a dense one.
inline constexpr uint32_t kLibraryAnchorStep = 64;

// Where the head of one entry lies.
struct LibraryAnchor {
  uint32_t entry = 0;
  uint64_t headOffset = 0;
  bool operator==(const LibraryAnchor&) const = default;
};

// What a caller kept of a library file to open it again without the walk:
// its form, its entry count, where the heads of some entries lie (in
// ascending entry order; any entries, any number of them) and where the
// counted entries end (bytes after them are not the library's).
struct KnownLibraryIndex {
  bool compressed = false;
  uint32_t entryCount = 0;
  std::vector<LibraryAnchor> anchors;
  uint64_t countedEnd = 0;  // just past the last entry
  bool operator==(const KnownLibraryIndex&) const = default;
};

// The anchors of an index of kLibraryAnchorStep's entries that reading
// entries needs: for each, the one at or before it and the next one (which
// the library may not have), sorted, each once.
std::vector<uint32_t> AnchorsAround(const std::vector<uint32_t>& entries);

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

  uint32_t entryCount() const override { return entryCount_; }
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
  // A plain entry read straight into out and descrambled there, with one
  // positioned read; a compressed one expanded as by CopyEntry.
  bool ReadEntryInto(uint32_t index, std::span<std::byte> out) const override;
  // From now on CopyEntry and ReadEntryInto also fail for a compressed
  // entry whose stream does not end as every LZO1X stream does (damage its
  // expansion does not read), so that a module rebuilt from its entries
  // vouches for their stored bytes.
  void RequireStreamEnds() { requireStreamEnds_ = true; }
  // Where entry index lies (its head's offset is what a known index keeps);
  // nothing when it is not an entry, or not one where a known index says.
  std::optional<EntryPlace> PlaceAt(uint32_t index) const;
  // The entry's bytes as the file stores them (the LZO1X stream of a
  // compressed entry), not descrambled; nothing as for CopyEntry.
  std::optional<Bytes> ReadStoredEntry(uint32_t index) const;
  // The index to keep to open the file again without the walk, with the
  // entries 0, anchorStep, 2 * anchorStep, ... as anchors (anchorStep not 0);
  // nothing for a damaged file.  Opened by a known index: the anchors it was
  // opened by.
  std::optional<KnownLibraryIndex> IndexToKeep(uint32_t anchorStep = kLibraryAnchorStep) const;
  // Whether it was opened by the walk of all its entries, not by a known
  // index; and how many entry heads it has read so far, by the walk or
  // between anchors.
  bool walked() const { return !spans_; }
  uint64_t headsRead() const { return headsRead_->load(std::memory_order_relaxed); }
  // The amount stored bytes are descrambled by.
  int32_t descrambleAmount() const { return descrambleAmount_; }

 private:
  enum class Check : uint8_t { Unread, Reading, Sound, Unsound };
  // The entries from one anchor up to the next, opened by a known index:
  // Unread, being walked by one thread, or its result with (Sound) their
  // places.
  struct Span {
    std::atomic<Check> check{Check::Unread};
    std::unique_ptr<EntryPlace[]> places;
  };

  explicit LibraryReader(PositionedFile file) : file_(std::move(file)) {}
  // The place of index, walked first when a known index gave it; nullptr
  // when there is none or it is not where the index says.
  const EntryPlace* Find(uint32_t index) const;
  const EntryPlace& PlaceOf(uint32_t index) const;
  // Walks span (its heads, up to the next anchor) once, whichever thread
  // asks first.
  void CheckSpan(size_t span) const;
  // The places of span's entries; nullptr when they are not where its
  // anchors say.
  std::unique_ptr<EntryPlace[]> WalkSpan(size_t span) const;

  PositionedFile file_;
  LibraryFileHeader header_;
  std::optional<LibraryDamage> damage_;
  int32_t descrambleAmount_ = 0;
  uint32_t entryCount_ = 0;
  bool requireStreamEnds_ = false;
  uint64_t countedEnd_ = 0;  // just past the last intact entry
  // Every entry's place, filled at open by the walk; empty when opened by a
  // known index.
  std::vector<EntryPlace> places_;
  // Opened by a known index: its anchors (entry 0's first) and one span
  // from each.
  std::vector<LibraryAnchor> anchors_;
  std::unique_ptr<Span[]> spans_;
  // Shared by the threads that walk spans; apart, so that the reader moves.
  std::unique_ptr<std::atomic<uint64_t>> headsRead_ = std::make_unique<std::atomic<uint64_t>>(0);
};

// The name it had when it mapped the file; callers use either.
using MappedLibrary = LibraryReader;

}  // namespace zpk
