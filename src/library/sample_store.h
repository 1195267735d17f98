// What packing and rebuilding need of a sample library, wherever its
// entries live: in memory, or in a library file being written.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "library/library_file.h"

namespace zpk {

inline constexpr uint32_t kNotFound = 0xFFFFFFFF;

class SampleStore {
 public:
  virtual ~SampleStore() = default;

  virtual uint32_t entryCount() const = 0;
  // The lowest index that holds this very sample: equal signature and equal
  // data.  An entry whose data the store does not hold (skipped at load) is
  // never found: equal signatures and sizes do not make equal samples.
  // kNotFound when none does.  encodedEntry, when given, is the sample
  // encoded as Append would store it, which a store may compare instead.
  virtual uint32_t FindSample(const SampleSignature& signature, ByteView data,
                              const Bytes* encodedEntry = nullptr) const = 0;
  // Appends an entry holding data; encodedEntry, when given, is the entry as
  // the library file stores it under this store's options (made ahead, off
  // the ordered path).  Its index, or kNotFound when it cannot be stored.
  virtual uint32_t Append(ByteView data, const SampleSignature& signature,
                          const Bytes* encodedEntry) = 0;
  // A copy of an entry's data (empty when it was skipped at load); nothing
  // when there is no such entry or it cannot be read.
  virtual std::optional<Bytes> CopyEntry(uint32_t index) const = 0;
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
  // Nothing for a sound file (and for stores that refuse damaged files).
  virtual std::optional<LibraryDamage> damage() const { return std::nullopt; }
};

}  // namespace zpk
