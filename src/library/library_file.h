// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The sample library file ("ZRB1"): its layout, its reader and its writer.
//
//   offset  size  field
//   0       4     magic "ZRB1"
//   4       1     version: 0 or 1
//   5       1     revision: any with version 0; 0 to 24 with version 1
//   6       1     scrambled flag: only with version 1, revision 23 or 24
//   6 or 7  1     compressed flag: every entry compressed when non-zero
//   7 or 8  4     entry count
//   then the entries, back to back; entry i has index i:
//     plain:      signature (30), size S (4), data (S)
//     compressed: signature (30), packed size P (4), LZO1X stream (P)
//                 expanding to exactly S bytes, size S (4)
// Integers are unsigned 32-bit little-endian.  In a scrambled file every
// sample byte is stored plus the scramble amount, modulo 256; a compressed
// entry holds the compressed form of the scrambled bytes.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/input_file.h"
#include "common/result.h"
#include "common/signature.h"

namespace zpk {

inline constexpr uint8_t kLibraryVersion = 1;
inline constexpr uint8_t kLibraryRevision = 24;  // the newest readable one
// Where the entry count lies in the header written (LibraryHeaderBytes).
inline constexpr uint64_t kLibraryCountOffset = 8;
// The bytes of an entry before its stored bytes: its signature, then P
// (compressed) or S.
inline constexpr size_t kEntryHeadSize = 34;

// One entry of a sample library: its signature, and its sample's bytes when
// they were loaded.
struct LibrarySample {
  SampleSignature signature{};
  Bytes data;                 // empty when skipped at load (or no data)
  uint32_t storedLength = 0;  // the size the file gives, kept when skipped

  uint32_t length() const { return uint32_t(data.size()); }
};

struct LibraryFileHeader {
  uint8_t version = 0;
  uint8_t revision = 0;
  bool scrambled = false;
  bool compressed = false;
  uint32_t entryCount = 0;
};

// Why a library file, or an entry it must give, cannot be read.
struct LibraryError {
  enum class Reason : uint8_t {
    CannotRead,    // the file cannot be read: file says why
    NotLibrary,    // not a library file of a readable version, or shorter
                   // than its header
    DamagedEntry,  // an entry that was needed is damaged: entry says which
    DamagedTail,   // the file is damaged from entry on, and all of it was
                   // needed (to grow it, or to load every entry)
    IndexMismatch, // the index a caller kept of the file does not fit it
    CannotWrite,   // a library file being written: file.error is the errno
    Stopped,       // the visitor of ForEachLibraryEntry said stop
  };
  Reason reason = Reason::NotLibrary;
  FileError file{};    // CannotRead, CannotWrite
  uint32_t entry = 0;  // DamagedEntry, DamagedTail
};

// The header of a library file; nothing when it is not a readable one.
std::optional<LibraryFileHeader> ReadLibraryHeader(ByteReader& reader);

// One entry as the file stores it.
struct StoredEntry {
  SampleSignature signature{};
  uint32_t storedLength = 0;  // S, the sample's byte count
  ByteView stored;            // the S stored bytes, or the LZO1X stream
};

// Where a library file is damaged: it ends inside entry firstEntry (or its
// sizes run past the end), so that entry and all after it, up to the count
// the header declares, cannot be located.  The entries before it are
// intact: each lies wholly inside the file.  (An intact entry's compressed
// stream may still be damaged; that shows only when it is expanded.)
struct LibraryDamage {
  uint32_t firstEntry = 0;     // also the number of intact entries
  uint32_t declaredCount = 0;  // the header's entry count
  uint64_t offset = 0;         // where the first damaged entry starts
  bool operator==(const LibraryDamage&) const = default;
};

// What a walk over a library file found: its header and where it is
// damaged, if it is.
struct LibraryWalk {
  LibraryFileHeader header;
  std::optional<LibraryDamage> damage;
  uint64_t headerSize = 0;  // 11 or 12: where entry 0 starts
};

// The largest header, what a reader reads of a file before its size
// (the lead of InputFile or PositionedFile) to learn how many entries it
// counted then.
inline constexpr size_t kLibraryHeaderSize = 12;
// The entry count of the header that lead begins with; no limit when it is
// no readable header.  A library grown in place gets its new entries before
// its new count, so all the entries its header counted before the file's
// size was taken lie within that size, however many it counts by the time
// they are read: a walk of it takes at most countLimit entries.
uint32_t CountLimitOf(ByteView lead);

// Walks the intact entries of a library file in index order and says where
// the rest is damaged: the entries its header counts, at most countLimit.
// Fails when it is not a readable library file, or visit says stop by
// returning false (Stopped).
Result<LibraryWalk, LibraryError> ForEachLibraryEntry(
    ByteView bytes, const std::function<bool(uint32_t, const StoredEntry&)>& visit,
    uint32_t countLimit = UINT32_MAX);

// Where an entry lies in its file, and what its head says.
struct EntryPlace {
  SampleSignature signature{};
  uint32_t storedLength = 0;  // S, the sample's byte count
  uint64_t headOffset = 0;    // where its signature starts
  uint32_t storedSize = 0;    // its stored bytes: P when compressed, else S

  uint64_t storedOffset() const { return headOffset + kEntryHeadSize; }
  // Just past the entry: its stored bytes, and S after them when compressed.
  uint64_t end(bool compressed) const { return storedOffset() + storedSize + (compressed ? 4 : 0); }
  bool operator==(const EntryPlace&) const = default;
};

// The header of the library file and its size (11 or 12 bytes); fails as
// ForEachLibraryEntry does, and with CannotRead when the file cannot be read.
Result<std::pair<LibraryFileHeader, uint64_t>, LibraryError> ReadLibraryHeader(
    const PositionedFile& file);
// The places of a library file's intact entries in index order (at most
// countLimit), each read from its head alone (34 bytes, and a compressed
// entry's trailing S): no stored bytes are read.  Fails as
// ForEachLibraryEntry does, and with CannotRead when the file cannot be
// read.
Result<LibraryWalk, LibraryError> IndexLibraryEntries(
    const PositionedFile& file, const std::function<void(const EntryPlace&)>& visit,
    uint32_t countLimit = UINT32_MAX);
// The place of the entry whose head is at offset in a file of header's form,
// read as the walk reads it: nothing (error unset) when it does not lie
// wholly in the file, or (error set) when the file cannot be read.
std::optional<EntryPlace> ReadEntryPlace(const PositionedFile& file,
                                         const LibraryFileHeader& header, uint64_t offset,
                                         std::optional<FileError>& error);

// The sample bytes of a stored entry, expanded and descrambled; nothing when
// the stream is damaged or does not expand to exactly S bytes.
std::optional<Bytes> DecodeEntry(const StoredEntry& entry, bool compressed,
                                 int32_t descrambleAmount);
// The same for stored bytes read into memory, descrambled in place when the
// entry is plain.
std::optional<Bytes> DecodeEntry(Bytes stored, uint32_t storedLength, bool compressed,
                                 int32_t descrambleAmount);

struct LibraryContents {
  LibraryFileHeader header;
  std::vector<LibrarySample> entries;  // signature and storedLength for all
                                      // intact entries
  std::optional<LibraryDamage> damage;
};

// Reads a library file.  Entries whose index is in wanted (all, when wanted
// is nothing) get their data, expanded and descrambled by scrambleAmount
// when the file is scrambled; the others keep signature and stored size
// only.  A file damaged after some entries keeps those entries when no
// wanted entry is damaged: damage says where the rest is.  Fails when the
// file is not a library file, a wanted entry is damaged (DamagedEntry: its
// stream, or it lies in the damaged tail), or every entry is wanted and the
// file is damaged (DamagedTail).
Result<LibraryContents, LibraryError> ReadLibraryFile(
    ByteView bytes, std::optional<std::span<const uint32_t>> wanted,
    int32_t scrambleAmount);
// How a library file is written: always version 1 revision 24.
struct LibraryWriteOptions {
  int32_t scrambleAmount = 0;    // scrambled (flag 1) when not 0
  bool compressed = false;       // LZO1X-compressed entries
  bool bestCompression = false;  // LZO1X-999 instead of LZO1X-1
};

// The 12-byte header of a file of entryCount entries, the header of every
// file written (version 1 revision 24).
Bytes LibraryHeaderBytes(uint32_t entryCount, const LibraryWriteOptions& options);

// One entry ready to be written: its signature, the sample's byte count S
// and what the file stores of its bytes (scrambled, and compressed in a
// compressed file).
struct EncodedEntry {
  SampleSignature signature{};
  uint32_t storedLength = 0;  // S
  Bytes stored;
  StoredEntry view() const { return {signature, storedLength, stored}; }
};

// The entry of a sample under options.  Nothing when the sizes do not fit
// the file's 32-bit fields.
std::optional<EncodedEntry> EncodeEntry(const SampleSignature& signature, ByteView data,
                                        const LibraryWriteOptions& options);

// The bytes the file stores around an entry's stored bytes: head before
// them (the signature, then P when compressed, else S), tail after them (S,
// in a compressed file only).  The stored bytes must fit a 32-bit size.
struct EntryFrame {
  Bytes head, tail;
};
EntryFrame FrameOf(const StoredEntry& entry, bool compressed);

// Scrambling: stored byte = sample byte + amount (mod 256), and back.
void Scramble(std::span<std::byte> bytes, int32_t amount);
void Descramble(std::span<std::byte> bytes, int32_t amount);

// The password sum that sets the scramble amount: the password lower-cased
// in place (ASCII A-Z only), then its bytes added up as signed 8-bit values.
int32_t HashPassword(std::span<char> password);
// The amount a password sum scrambles by: the sum modulo 50 (with the sign
// of the sum), -49 to 49; 0 scrambles nothing.
inline int32_t ScrambleAmountOf(int32_t passwordSum) { return passwordSum % 50; }

// Whether an entry holds its sample's bytes (it was not skipped at load).
inline bool HasData(const LibrarySample& entry) {
  return entry.length() == entry.storedLength;
}

}  // namespace zpk
