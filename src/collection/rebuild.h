// Rebuilding modules from packed tunes against libraries held in memory, so
// a run reads each library file once, not once per tune.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "collection/found_files.h"
#include "common/bytes.h"
#include "common/ordered_pipeline.h"
#include "common/result.h"
#include "library/mapped_library.h"
#include "module/file_type.h"
#include "zpk/collection.h"

namespace zpk::collection {

// The library files that the tunes of a run name, each read in place once
// and kept while the cache lives.  Get may be called from several threads.
class LibraryCache {
 public:
  explicit LibraryCache(int32_t passwordSum) : passwordSum_(passwordSum) {}
  // The library at path (valid while the cache lives), or why it cannot be
  // read; a library that cannot be read is tried again at the next call.
  Result<const MappedLibrary*, LibraryError> Get(const std::string& path);

 private:
  int32_t passwordSum_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<MappedLibrary>> libraries_;
};

// The module of the tune at path, or the failure (an event about the tune)
// of why there is none.
struct Rebuilt {
  std::optional<Bytes> module;
  FileType type = FileType::Unknown;
  std::optional<Event> failure;
  std::string libraryPath;                     // once the tune is read
  std::optional<LibraryDamage> libraryDamage;  // where its library is damaged
  // Hashed where the tune is rebuilt (on a worker), so that the thread
  // taking the results in order only compares them with the catalogue's.
  Hash128 tuneHash{};    // of the tune file's bytes, once read
  Hash128 moduleHash{};  // of module, when there is one
};

// Reads and rebuilds the packed tune at path with the library beside it,
// every sample checked against its entry's signature (so a wrong password
// or a library of other tunes fails).  Running out of memory fails this
// tune only.  Safe to call from several threads with one cache.
Rebuilt RebuildTuneFile(const std::string& path, LibraryCache& libraries);

// The worker threads worth starting to rebuild this many tunes.
unsigned RebuildThreads(size_t tunes);

// What a rebuilt tune holds while it waits to be taken: its module (far
// more than the tune, by the samples it takes from the library), which the
// pipeline's budget counts once it is made.  With that bound in bytes, many
// small modules may wait per thread, so that the workers keep going while
// the thread taking them is busy.
uint64_t RebuiltWeight(const Rebuilt& rebuilt);
inline constexpr size_t kRebuiltPerThread = 32;

// RebuildTuneFile over the tunes on worker threads (as many as the work
// is worth, one per core at most), taken in order.
class TuneRebuilds : public OrderedPipeline<Rebuilt> {
 public:
  TuneRebuilds(const std::vector<FoundFile>& tunes, LibraryCache& libraries);
};

}  // namespace zpk::collection
