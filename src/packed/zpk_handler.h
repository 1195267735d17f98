// The packed tune handler: the encoder turns a loaded tracker module into a
// packed tune, finding or adding each sample in the session's library; the
// decoder (Load) reads a packed tune and fetches its samples from the
// library file beside it.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "library/sample_library.h"
#include "module/format_handler.h"
#include "packed/packed_tune.h"

namespace zpk {

// A packed tune but for its library indices, and every sample's signature:
// the work of an encode that does not touch the library.
struct PreparedTune {
  PackedTune tune;  // records without library indices yet
  std::vector<SampleSignature> signatures;
  std::vector<Bytes> encodedEntries;  // optional: each sample as a library entry
};

// Cuts, compresses and signs a loaded tracker module.  Nothing when its
// handler cannot locate its samples or they cannot be cut.
std::optional<PreparedTune> PrepareTune(const ModuleImage& image,
                                        CompressionLevel level = CompressionLevel::Fast);

// Encodes every sample as the library file would store it, so that a store
// writing a file need not compress on the ordered path.
bool EncodeLibraryEntries(PreparedTune& prepared, const ModuleImage& image,
                          const LibraryWriteOptions& options);

// Gives every sample its library index: the entry that holds this very
// sample, or a new entry appended to the store.  False when an entry cannot
// be stored.
bool AssignLibraryIndices(PreparedTune& prepared, const ModuleImage& image,
                          SampleStore& library);

// Why a packed tune does not rebuild into its module.
struct DecodeError {
  enum class Reason : uint8_t {
    DamagedSkeleton,    // the skeleton stream does not expand
    NotTracker,         // the module inside is no IT, XM or S3M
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

// A short text of the reason: "sample 3 (library entry 17) ...: wrong or
// missing password" for a mismatch in a scrambled library, "...: the
// library does not belong to the tune" otherwise.
std::string DescribeDecodeError(const DecodeError& error);

// The largest module a decode rebuilds: 4 GiB - 1, the limit of the size
// fields.  Callers may set a smaller one.
inline constexpr uint64_t kMaxModuleSize = UINT32_MAX;

// The size of the module a tune rebuilds into, from its header and records
// alone (checked 64-bit arithmetic): the skeleton with each placeholder of
// a sample with data replaced by its bytes.  Nothing when the records claim
// more placeholders than the skeleton holds.
std::optional<uint64_t> RebuiltModuleSize(const PackedTune& tune);

// The signature the encoder gives a sample of a loaded module: its data
// with the shape its record carries (that of shape, for the data given).
SampleSignature SignatureOfSample(const SampleRecord& record);
SampleSignature SignatureOfSample(ByteView data, const SampleRecord& shape);

// The image a decoded tune rebuilds its module from: the expanded skeleton
// and, for each record, the data of its entry in library and the
// signature stored with it.  Fails when an index is missing (MissingEntry),
// an entry cannot be read (DamagedEntry) or an entry's length differs from
// the record's (LengthMismatch).
Result<ModuleImage, DecodeError> ImageOfTune(const PackedTune& tune, Bytes skeleton,
                                             const SampleStore& library);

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

// Examines up to budget entries that have data, of 31 bytes to 64 KiB,
// in index order.  An entry's shape is not stored, so each is tried in
// every shape a module handler gives a sample of its length (byte-wise, 8
// or 16 bits, one or two channels); an entry whose signature does not
// change with the amount (constant, square-wave) tells nothing.  For
// decodes whose own samples cannot tell the amount, and for growing a
// scrambled library: open it as a MappedLibrary with the password and
// check before StreamingLibrary::Begin copies it.
AmountCheck CheckScrambleAmount(const SampleStore& library,
                                uint32_t budget = kAmountWitnesses);

// The module of a decoded tune's image (ImageOfTune) with the entries of
// library: every sample put back (RestoreSamples), then every rebuilt
// sample with data checked against the signature of the entry it came
// from, computed as the encoder computes it, so that wrong bytes are never
// returned.  Fails with Layout when the samples cannot be put back or the
// rebuilt module's samples cannot be located as the encoder located them,
// SignatureMismatch (sample index, and scrambled from library; entry left
// 0) when a sample differs.  When the library is scrambled and no sample
// of the tune could tell a wrong amount (all constant, square-wave or
// short), the library's other entries are asked (CheckScrambleAmount), and
// WrongPassword fails the decode when they refute it.  Decoding in the
// session and RebuildModule both end here.
Result<Bytes, DecodeError> RestoreTuneModule(const ModuleImage& image, const SampleStore& library);

// The module a packed tune rebuilds into with the samples of library:
// skeleton expanded, samples put back and checked against their entries'
// signatures.  A module that would be larger than moduleLimit fails
// (TooLarge), and records that cannot fit the skeleton (Layout), before
// anything is allocated.  Fails also as ImageOfTune and
// RestoreTuneModule do, with the entry of the failing sample named, or when
// the skeleton is damaged or the module inside is no tracker module.
Result<Bytes, DecodeError> RebuildModule(const PackedTune& tune, const SampleStore& library,
                                         uint64_t moduleLimit = kMaxModuleSize);

class ZpkHandler final : public FormatHandler {
 public:
  std::string path;         // of the packed tune being decoded
  std::string libraryName;  // stored in the packed tunes encoded
  SampleLibrary* library = nullptr;
  uint64_t moduleLimit = kMaxModuleSize;  // of the modules decoded

  // The decoder.  The library is cleared and refilled from the file beside
  // the tune; each sample record takes its entry's data and signature, which
  // the session's decoding Convert checks (RestoreTuneModule).  From a
  // scrambled library the entries that CheckScrambleAmount examines get
  // their data too.  Fails on a
  // damaged tune, a module (or the samples' copies) larger than moduleLimit,
  // before the library is read or anything allocated, a library name that would leave the tune's
  // folder, a library that cannot be read, an index it lacks, or an entry
  // whose size differs from the length the tune stores.
  bool Load(ByteView bytes, ModuleImage& image) override;

  // The encoder: the packed tune of a loaded tracker module into out.
  bool Encode(Bytes& out, const ModuleImage& image);
};

}  // namespace zpk
