// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The store of a packed folder's files that are not modules.
//
// Other files are kept in the folder's subfolder "files", one file per
// distinct content, named by the XXH3-128 of the bytes in hex: as they are,
// or, when that is smaller, as one zstd frame with the suffix ".zst" (which
// the zstd tool reads); folders packed before hold LZO1X streams (".lzo")
// instead, read as before.  A file is written whole before the catalogue
// names it, and a content stored once serves every path that holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "collection/catalogue.h"
#include "common/bytes.h"
#include "common/input_file.h"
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

// Files up to this size are read whole, to be compressed; larger ones are
// stored as they are, a piece at a time.
inline constexpr uint64_t kWholeStoreLimit = uint64_t(8) << 20;

// Reads the other file at source and stores its bytes in dir's store
// unless that content is there already, with the file's permission bits (a
// content stored before is made no more readable than this file), and fills
// the row's stamp, mode, hash, stored, form and storedSize from what
// was read (the stamp and mode from the open file).  A large file is read,
// hashed and written a piece at a time, and stored as it is.  Fails when it
// cannot be read or written, or changed while it was read (then nothing is
// stored for it).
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

// The size and XXH3-128 of the bytes of the file at path, read a piece at
// a time.
struct FileHash {
  uint64_t size = 0;
  Hash128 hash{};
};
Result<FileHash, FileError> HashFile(const std::string& path);

}  // namespace zpk::collection
