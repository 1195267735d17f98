// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The one encoder (a tracker module into a packed tune, its samples found in
// or added to a sample library) and the one decoder (a packed tune and the
// entries of its library back into the module, byte for byte).  Reading the
// packed tune's file and opening its library are the caller's steps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/block_compression.h"
#include "common/result.h"
#include "library/library_file.h"
#include "library/sample_store.h"
#include "module/module_image.h"
#include "packed/packed_tune.h"

namespace zpk {

// --- the encoder ---

// A packed tune but for its library indices, and every sample's signature:
// the work of an encode that does not touch the library.
struct PreparedTune {
  PackedTune tune;  // records without library indices yet
  std::vector<SampleSignature> signatures;
  std::vector<EncodedEntry> encodedEntries;  // optional: each sample as a library entry
};

// Why a module does not pack.
enum class EncodeError : uint8_t {
  Samples,  // no loaded tracker module, or its samples cannot be cut out
  Library,  // an entry cannot be stored in the library
};

// Cuts, compresses and signs a loaded tracker module, at the places of the
// sample table its load kept: the first step of PackModule, which needs no
// library and may run on any thread.  Fails (Samples) when the image is no
// tracker module loaded by its handler, or its samples overlap or their
// sizes exceed the packed tune's fields.
Result<PreparedTune, EncodeError> PrepareTune(const ModuleImage& image,
                                              CompressionLevel level = CompressionLevel::Fast);

// Encodes every sample as the library file would store it, so that a store
// writing a file need not compress on the ordered path.
bool EncodeLibraryEntries(PreparedTune& prepared, const ModuleImage& image,
                          const LibraryWriteOptions& options);

// The second step: gives every sample its library index, the entry that
// holds this very sample or a new entry appended to the store.  False when
// an entry cannot be stored.
bool AssignLibraryIndices(PreparedTune& prepared, const ModuleImage& image, SampleIndex& library);

// Both steps: the packed tune of a loaded tracker module, naming libraryName.
Result<PackedTune, EncodeError> PackModule(const ModuleImage& image, SampleIndex& library,
                                           const std::string& libraryName,
                                           CompressionLevel level = CompressionLevel::Fast);

// The signature the encoder gives a sample of a loaded module: its data
// with the shape its record carries (that of shape, for the data given).
SampleSignature SignatureOfSample(const SampleRecord& record);
SampleSignature SignatureOfSample(ByteView data, const SampleRecord& shape);

// --- the decoder ---

// Why a packed tune does not rebuild into its module.
struct DecodeError {
  enum class Reason : uint8_t {
    DamagedSkeleton,    // the skeleton stream does not expand
    NotTracker,         // the module inside is no IT, XM, S3M or MOD
    MissingEntry,       // the library has no entry at the sample's index
    DamagedEntry,       // the sample's entry is damaged: in the file's
                        // damaged tail, or its stream does not expand
    LengthMismatch,     // the entry's length is not the sample's
    Layout,             // the samples cannot be put back: positions
                        // unknown, or placeholders not where they say
    SignatureMismatch,  // a rebuilt sample does not give its entry's
                        // signature: wrong bytes came back
    TooLarge,           // the module would exceed the size limit
    WrongPassword,      // every sample gives its signature, but none could
                        // tell the amount, and the library's other entries
                        // say the password is wrong (CheckScrambleAmount)
  };
  Reason reason = Reason::DamagedSkeleton;
  uint32_t sample = 0;     // the entry reasons: the tune's sample index
  uint32_t entry = 0;      // and the library entry it names
  bool scrambled = false;  // SignatureMismatch: the library is scrambled,
                           // so a wrong or missing password is the cause
};

// The largest module a decode rebuilds: 4 GiB - 1, the limit of the size
// fields.  Callers may set a smaller one.
inline constexpr uint64_t kMaxModuleSize = UINT32_MAX;

// The size of the module a tune rebuilds into, from its header and records
// alone (checked 64-bit arithmetic): the skeleton with each placeholder of
// a sample with data replaced by its bytes.  Nothing when the records claim
// more placeholders than the skeleton holds.
std::optional<uint64_t> RebuiltModuleSize(const PackedTune& tune);

// The first step of a decode, which needs no library: the tune's skeleton,
// expanded.  A module (or the samples' copies a decode makes) that would be
// larger than moduleLimit fails (TooLarge) before anything is allocated; a
// damaged stream fails (DamagedSkeleton).
Result<Bytes, DecodeError> ExpandSkeleton(const PackedTune& tune,
                                          uint64_t moduleLimit = kMaxModuleSize);

// The second step: the module of the tune, from its expanded skeleton and
// the entries of library.  Fails with the sample and the entry it names
// when an entry is missing (MissingEntry), cannot be read (DamagedEntry) or
// has another length (LengthMismatch); when the module inside is no tracker
// module (NotTracker); when the samples cannot be put back or the rebuilt
// module's samples cannot be located as the encoder located them (Layout).
// Every rebuilt sample with data is checked against the signature of the
// entry it came from, computed as the encoder computes it, so that wrong
// bytes are never returned (SignatureMismatch).  When the library is
// scrambled and no sample of the tune could tell a wrong amount (all
// constant, square-wave or short), the library's other entries are asked
// (CheckScrambleAmount), and WrongPassword fails the decode when they
// refute it.
// With SampleCheck::Later and a library that is not scrambled, the samples
// are not checked here: for a caller that takes the module only once it has
// the hash recorded for it, and otherwise rebuilds it with the checks.
enum class SampleCheck : uint8_t { Signatures, Later };
Result<Bytes, DecodeError> RebuildModule(const PackedTune& tune, Bytes skeleton,
                                         const SampleSource& library,
                                         SampleCheck check = SampleCheck::Signatures);

// Both steps, after refusing a tune whose module is no tracker module
// (NotTracker) and records that cannot fit the skeleton (Layout), before
// anything is allocated.
Result<Bytes, DecodeError> RebuildModule(const PackedTune& tune, const SampleSource& library,
                                         uint64_t moduleLimit = kMaxModuleSize);

// What a scrambled library's entries say of the amount they were
// descrambled by.
enum class AmountCheck {
  Confirmed,  // an entry gives its signature, and would not by another amount
  Refuted,    // an entry gives its signature by another amount only
  Unknown,    // no entry examined tells amounts apart
};

// The entries that can confirm an amount, and how many are examined.
inline constexpr uint32_t kSmallestWitness = 31, kLargestWitness = 64 << 10;
inline constexpr uint32_t kAmountWitnesses = 8;

// The indices of the entries CheckScrambleAmount examines (when they have
// data): those of 31 bytes to 64 KiB, up to budget, in index order.  A
// caller that loads only the entries a tune needs loads these too.
std::vector<uint32_t> AmountWitnesses(const SampleSource& library,
                                      uint32_t budget = kAmountWitnesses);

// Examines up to budget entries that have data, of 31 bytes to 64 KiB,
// in index order.  An entry's shape is not stored, so each is tried in
// every shape a module handler gives a sample of its length (byte-wise, 8
// or 16 bits, one or two channels); an entry whose signature does not
// change with the amount (constant, square-wave) tells nothing.  For
// decodes whose own samples cannot tell the amount, and for growing a
// scrambled library: open it as a MappedLibrary with the password and
// check before StreamingLibrary::Begin copies it.
AmountCheck CheckScrambleAmount(const SampleSource& library,
                                uint32_t budget = kAmountWitnesses);

}  // namespace zpk
