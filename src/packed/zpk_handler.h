// The packed tune handler: the encoder turns a loaded tracker module into a
// packed tune, finding or adding each sample in the session's library; the
// decoder (Load) reads a packed tune and fetches its samples from the
// library file beside it.
#pragma once

#include <optional>
#include <string>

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

// The image a decoded tune rebuilds its module from: the expanded skeleton
// and, for each record, the data of its entry in library.  Nothing when an
// index is missing or an entry's length differs from the record's.
std::optional<ModuleImage> ImageOfTune(const PackedTune& tune, Bytes skeleton,
                                       const SampleStore& library);

// The module a packed tune rebuilds into with the samples of library:
// skeleton expanded, samples put back.  Nothing when the skeleton is damaged,
// an entry is missing or differs in length, or the samples do not fit.
std::optional<Bytes> RebuildModule(const PackedTune& tune, const SampleStore& library);

class ZpkHandler final : public FormatHandler {
 public:
  std::string path;         // of the packed tune being decoded
  std::string libraryName;  // stored in the packed tunes encoded
  SampleLibrary* library = nullptr;
  SampleStore* store = nullptr;  // where Encode finds and adds samples, when not library

  // The decoder.  The library is cleared and refilled from the file beside
  // the tune.  Fails on a damaged tune, a library name that would leave the
  // tune's folder, a library that cannot be read, an index it lacks, or an
  // entry whose size differs from the length the tune stores.
  bool Load(ByteView bytes, ModuleImage& image) override;

  // The encoder: the packed tune of a loaded tracker module into out.
  bool Encode(Bytes& out, const ModuleImage& image);
};

}  // namespace zpk
