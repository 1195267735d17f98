// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Rebuilding the module of one packed tune with the library beside it: the
// one path by which a packed folder's runs and the conversion session
// rebuild tunes.  Needs neither threads nor the catalogue (the C
// interface's library is built from it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/hashing.h"
#include "common/bytes.h"
#include "common/result.h"
#include "convert/codec.h"
#include "library/mapped_library.h"
#include "module/file_type.h"
#include "zpk/collection.h"

namespace zpk::collection {

// Where the libraries that tunes name come from: which names a tune may
// give, and each library read in place.
class TuneLibraries {
 public:
  virtual ~TuneLibraries() = default;
  // Whether a tune may name the library file name (checked before the
  // library's path is made from it).
  virtual bool Accepts(std::string_view name) const = 0;
  // The library at path, valid while this lives, or why it cannot be read.
  virtual Result<const MappedLibrary*, LibraryError> Get(const std::string& path) = 0;
};

// The library that one tune names in its folder, under any plain file name
// (a host names its library as it likes): read in place at Get, and kept
// while this lives.
class LibraryBeside final : public TuneLibraries {
 public:
  explicit LibraryBeside(int32_t passwordSum) : passwordSum_(passwordSum) {}
  bool Accepts(std::string_view name) const override;
  Result<const MappedLibrary*, LibraryError> Get(const std::string& path) override;
  // The library read, if it could be.
  const MappedLibrary* opened() const { return library_.get(); }
  // The library read, handed over (nothing when it could not be).
  std::unique_ptr<MappedLibrary> Take() { return std::move(library_); }

 private:
  int32_t passwordSum_;
  std::unique_ptr<MappedLibrary> library_;
};

// The module of a tune, or the failure (an event about the tune) of why
// there is none.
struct Rebuilt {
  std::optional<Bytes> module;
  FileType type = FileType::Unknown;  // once its library is read
  std::optional<Event> failure;
  // Once the tune is read and its library name accepted: the library's
  // path, and the library index of each sample record.
  std::string libraryPath;
  std::vector<uint32_t> entries;
  std::optional<LibraryDamage> libraryDamage;  // where its library is damaged
  uint64_t libraryBytes = 0;  // the stored bytes of the entries its samples read
  // Hashed where the tune is rebuilt (on a worker), so that the thread
  // taking the results in order only compares them with the catalogue's.
  Hash128 tuneHash{};    // of the tune's bytes
  Hash128 moduleHash{};  // of module, when there is one
  // Rebuilt with SampleCheck::Later, its samples unchecked: the module may
  // be taken only where it has the hash recorded for it (VouchedFor).
  bool samplesUnchecked = false;
};

// Reads the packed tune in bytes (path names it, and the folder of its
// library) and rebuilds it with the library it names, every sample checked
// against its entry's signature (so a wrong password or a library of other
// tunes fails), unless check is SampleCheck::Later (RebuildModule).
// Running out of memory fails this tune only.
Rebuilt RebuildTune(ByteView bytes, const std::string& path, TuneLibraries& libraries,
                    SampleCheck check = SampleCheck::Signatures);

}  // namespace zpk::collection
