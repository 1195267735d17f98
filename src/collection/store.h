// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The store of a packed folder's files that are not modules.
//
// Other files are kept in the folder's subfolder "files", one file per
// distinct content, named by the XXH3-128 of the bytes in hex: as they are,
// or, when that is smaller, as zstd frames of kFrameContent bytes each (the
// last fewer), one after the other, with the suffix ".zst" (the zstd tool
// expands them as one file).  Each frame expands alone and carries its
// content size and checksum, so a range of the file is read from the frames
// that hold it.  Folders packed before hold one zstd frame of up to
// kWholeStoreLimit bytes, or an LZO1X stream (".lzo"), read as before.  A
// file is written whole before the catalogue names it, and a content stored
// once serves every path that holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "common/bytes.h"
#include "common/input_file.h"
#include "common/platform.h"
#include "common/result.h"

namespace zpk::collection {

// Why an other file cannot be stored or had back.
struct StoreFailure {
  enum class Reason : uint8_t {
    CannotReadSource,   // the file to store (file says why)
    CannotReachStore,   // the store folder at path (errno in error)
    CannotWrite,        // writing the stored file (errno in error; 0 when not known)
    UnknownStoredName,  // the row's stored name is not the one its hash and form give
    CannotReadStored,   // the stored file at path (file says why)
    DoesNotExpand,      // the stored zstd frame or LZO1X stream at path
    Damaged,            // the bytes at path differ from the row's size or hash
    Refused,            // the caller's consumer refused a piece
  };
  Reason reason = Reason::CannotWrite;
  std::string path;
  FileError file{};
  int error = 0;
};

// Where the content of hash in form is stored, relative to the folder: the
// one name a catalogue's row may give for it.
std::string StoredName(const Hash128& hash, StoredForm form);

// Files up to this size are read whole, to be compressed; larger ones are
// read, compressed and written a piece at a time.  Folders packed before
// hold frames of up to this much content.
inline constexpr uint64_t kWholeStoreLimit = uint64_t(8) << 20;
// The content of each stored frame but the last: a range read expands at
// most this much more than it gives at either end.
inline constexpr size_t kFrameContent = size_t(1) << 20;

// Reads the other file at source and stores its bytes in dir's store
// unless that content is there already, with the file's permission bits (a
// content stored before is made no more readable than this file), and fills
// the row's stamp, mode, hash, stored, form and storedSize from what
// was read (the stamp and mode from the open file).  A large file is read,
// hashed, compressed and written a piece at a time; when its frames are not
// smaller it is stored as it is (expanded from them, not read again).
// Fails when it cannot be read or written, or changed while it was read
// (then nothing is stored for it).
std::optional<StoreFailure> StoreOther(const std::string& dir, const std::string& source,
                                       OtherRow& row);

// Makes the stored file of row no more readable than mode (its permission
// bits) allows: for a content that several files held, stored for each at
// once, whose copies may have taken the name in any order.
void NarrowStoredMode(const std::string& dir, const OtherRow& row, uint32_t mode);

// The bytes of an other file from dir's store, expanded, given to consume a
// piece at a time (all at once for an LZO1X stream) and checked against
// the row's size and hash: nothing only when all were consumed and matched.
// On failure a caller drops what it was given.
std::optional<StoreFailure> ReadOther(const std::string& dir, const OtherRow& row,
                                      const std::function<bool(ByteView)>& consume);
// The same, gathered whole.
Result<Bytes, StoreFailure> LoadOther(const std::string& dir, const OtherRow& row);

// One stored file opened for reads of any range, from several threads at
// once.  Frames are found from their headers (and those of their blocks)
// when it is opened, and each is expanded and checked by its own checksum
// when a read first needs it; a few stay expanded.  A file as it is is read
// where asked: only its size is checked, and when it is small
// (kWholeStoreLimit) its hash as it is opened; a larger one is not hashed,
// so that its first byte does not wait for all of it: damage there is found
// by a whole read (ReadOther: unpack, cat, verify).  An LZO1X stream is
// expanded and checked whole as it is opened.
class StoredRanges {
 public:
  // Fails with UnknownStoredName, CannotReadStored, DoesNotExpand (an LZO1X
  // stream), or Damaged: the file's size is not the row's, or its frames
  // are not those zpk writes (one cut short, content sizes that are not
  // kFrameContent but the last, or do not add up to the row's size).
  static Result<std::unique_ptr<StoredRanges>, StoreFailure> Open(const std::string& dir,
                                                                  const OtherRow& row);
  uint64_t size() const { return size_; }
  // Fills out with the bytes from offset, up to the end of the file: how
  // many.  Fails with CannotReadStored, DoesNotExpand (a frame that does
  // not expand or fails its checksum) or Damaged (one of another size).
  Result<size_t, StoreFailure> ReadAt(uint64_t offset, std::span<std::byte> out);

  // Of nothing yet: Open fills it.
  StoredRanges(std::string path, uint64_t size) : path_(std::move(path)), size_(size) {}

 private:
  using Frame = std::shared_ptr<const Bytes>;
  Result<Frame, StoreFailure> Expanded(size_t index);

  const std::string path_;
  const uint64_t size_;
  std::optional<PositionedFile> file_;  // none: whole_ holds the bytes
  Bytes whole_;
  std::vector<uint64_t> frameEnds_;     // zstd: where each frame ends in the file
  Mutex mutex_;                         // guards expanded_
  std::vector<std::pair<size_t, Frame>> expanded_;  // the latest used last
};

// The size and XXH3-128 of the bytes of the file at path, read a piece at
// a time.
struct FileHash {
  uint64_t size = 0;
  Hash128 hash{};
};
Result<FileHash, FileError> HashFile(const std::string& path);

}  // namespace zpk::collection
