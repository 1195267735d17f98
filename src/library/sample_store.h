// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What packing and rebuilding need of a sample library, wherever its
// entries live: a source that gives entries (rebuilding), and an index that
// finds and adds them (packing).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "library/library_file.h"

namespace zpk {

inline constexpr uint32_t kNotFound = 0xFFFFFFFF;

// The entries of a library, read-only.
class SampleSource {
 public:
  virtual ~SampleSource() = default;

  virtual uint32_t entryCount() const = 0;
  // A copy of an entry's data (empty when it was skipped at load); nothing
  // when there is no such entry or it cannot be read.
  virtual std::optional<Bytes> CopyEntry(uint32_t index) const = 0;
  // The entry's data into out, which must be its size: false when CopyEntry
  // gives nothing or data of another size.  A source that reads entries
  // from a file reads them straight into out, with no copy of its own.
  virtual bool ReadEntryInto(uint32_t index, std::span<std::byte> out) const {
    std::optional<Bytes> data = CopyEntry(index);
    if (!data || data->size() != out.size()) return false;
    std::copy(data->begin(), data->end(), out.begin());
    return true;
  }
  // The signature stored with entry index, which must be below entryCount():
  // what the entry's sample must give, so a decode can tell wrong bytes.
  virtual const SampleSignature& SignatureOf(uint32_t index) const = 0;
  // The byte count of entry index's sample as the file gives it, also when
  // its data was skipped; index must be below entryCount().
  virtual uint32_t StoredLengthOf(uint32_t index) const = 0;
  // Whether the entries' data is stored scrambled, so that a wrong password
  // gives wrong bytes.
  virtual bool scrambled() const = 0;
  // Where the library file is damaged: its entries from firstEntry up to
  // the declared count cannot be read and are not among entryCount().
  // Nothing for a sound file (and for sources that refuse damaged files).
  virtual std::optional<LibraryDamage> damage() const { return std::nullopt; }
};

// The entries of a library being grown: found by sample, and appended.
class SampleIndex {
 public:
  virtual ~SampleIndex() = default;

  virtual uint32_t entryCount() const = 0;
  // The lowest index that holds this very sample: equal signature and equal
  // data.  An entry whose data the index does not hold (skipped at load) is
  // never found: equal signatures and sizes do not make equal samples.
  // kNotFound when none does.  encoded, when given, is the sample encoded
  // as Append would store it, which an index may compare instead.
  virtual uint32_t FindSample(const SampleSignature& signature, ByteView data,
                              const EncodedEntry* encoded = nullptr) = 0;
  // Appends an entry holding data; encoded, when given, is the entry as the
  // library file stores it under this index's options (made ahead, off the
  // ordered path).  Its index, or kNotFound when it cannot be stored.
  virtual uint32_t Append(ByteView data, const SampleSignature& signature,
                          const EncodedEntry* encoded) = 0;
};

}  // namespace zpk
