#include "collection/rebuild.h"

#include <algorithm>
#include <new>
#include <thread>

#include "collection/events.h"
#include "common/input_file.h"

namespace zpk::collection {

Result<const MappedLibrary*, LibraryError> LibraryCache::Get(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<MappedLibrary>& library = libraries_[path];
  if (library) return library.get();
  Result<MappedLibrary, LibraryError> opened = MappedLibrary::Open(path, passwordSum_);
  if (!opened) return Failure<LibraryError>{opened.error()};
  library = std::make_unique<MappedLibrary>(std::move(*opened));
  return library.get();
}

Rebuilt RebuildTuneFile(const std::string& path, LibraryCache& libraries) {
  try {
    Result<Bytes, FileError> bytes = ReadWholeFile(path);
    if (!bytes) {
      Rebuilt unread;
      unread.failure = FailureEvent(Topic::TuneUnreadable, path, CauseOf(bytes.error()));
      return unread;
    }
    return RebuildTune(*bytes, path, libraries);
  } catch (const std::bad_alloc&) {
    Rebuilt failed;
    failed.failure = FailureEvent(Topic::RebuildOutOfMemory, path);
    return failed;
  }
}

// A thread per core, but one per kTunesPerThread tunes at most: a worker
// costs more to start (and its stack and heap arena more address space)
// than rebuilding a few small tunes.
constexpr size_t kTunesPerThread = 8;
unsigned RebuildThreads(size_t tunes) {
  return unsigned(std::clamp<size_t>(tunes / kTunesPerThread, 1,
                                     std::max(1u, std::thread::hardware_concurrency())));
}

uint64_t RebuiltWeight(const Rebuilt& rebuilt) { return rebuilt.module ? rebuilt.module->size() : 0; }

TuneRebuilds::TuneRebuilds(Executor& executor, const std::vector<FoundFile>& tunes,
                           LibraryCache& libraries, unsigned threads)
    : OrderedStage(
          executor, tunes.size(), threads ? threads : RebuildThreads(tunes.size()),
          [&tunes, &libraries](size_t i) { return RebuildTuneFile(tunes[i].path.string(), libraries); },
          [&tunes](size_t i) { return tunes[i].size; }, RebuiltWeight, kRebuiltPerThread) {}

}  // namespace zpk::collection
