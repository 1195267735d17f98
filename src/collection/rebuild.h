// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Rebuilding modules from packed tunes against libraries held in memory, so
// a run reads each library file once, not once per tune.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collection/found_files.h"
#include "collection/names.h"
#include "collection/tune_rebuild.h"
#include "common/platform.h"
#ifndef _WIN32
#include "common/executor.h"
#include "common/ordered_stage.h"
#endif

namespace zpk::collection {

// The library files that the tunes of a run in a packed folder name (none
// of the folder's own files), each read in place once and kept while the
// cache lives.  Get may be called from several threads.
class LibraryCache final : public TuneLibraries {
 public:
  // requireStreamEnds: each library as by LibraryReader::RequireStreamEnds.
  explicit LibraryCache(int32_t passwordSum, bool requireStreamEnds = false)
      : passwordSum_(passwordSum), requireStreamEnds_(requireStreamEnds) {}
  bool Accepts(std::string_view name) const override { return IsLibraryName(name); }
  // A library that cannot be read is tried again at the next call.  One
  // of known heads is opened by them (no walk of all its entries, only of
  // the heads around those asked for) when each entry asked for lies where
  // they say; otherwise, or without them, by a walk.
  Result<const MappedLibrary*, LibraryError> Get(const std::string& path) override;
  // Where entries of the library at path lie (their heads' offsets, as a
  // catalogue recorded them), for Get: a run that rebuilds a few modules
  // gives their entries (asked) and the anchors around each (see
  // AnchorsAround), so that the library opens without the walk.  Trusted
  // for nothing: the reader checks each entry, and a module's bytes are
  // checked against its row.
  void KnowHeads(const std::string& path, const std::vector<uint32_t>& asked,
                 const std::map<uint32_t, uint64_t>& heads);
  // Whether the library at path is open already (its heads then serve no more).
  bool IsOpen(const std::string& path);

 private:
  int32_t passwordSum_;
  bool requireStreamEnds_;
  Mutex mutex_;
  std::map<std::string, std::unique_ptr<MappedLibrary>> libraries_;
  struct KnownHeads {
    std::vector<uint32_t> asked;
    std::map<uint32_t, uint64_t> heads;
  };
  std::map<std::string, KnownHeads> knownHeads_;  // by path
};

// RebuildTune of the tune file at path.  Safe to call from several threads
// with one cache.
Rebuilt RebuildTuneFile(const std::string& path, LibraryCache& libraries,
                        SampleCheck check = SampleCheck::Signatures);

// The worker threads worth starting to rebuild this many tunes.
unsigned RebuildThreads(size_t tunes);

// What a rebuilt tune holds while it waits to be taken: its module (far
// more than the tune, by the samples it takes from the library), which the
// pipeline's budget counts once it is made.  With that bound in bytes, many
// small modules may wait per thread, so that the workers keep going while
// the thread taking them is busy.
uint64_t RebuiltWeight(const Rebuilt& rebuilt);
inline constexpr size_t kRebuiltPerThread = 32;

#ifndef _WIN32
// RebuildTuneFile over the tunes on up to threads loops of executor (0: as
// many as the work is worth, one per core at most), taken in order; with
// checks, each tune's SampleCheck (all Signatures when empty).  For the runs
// over a folder, which Windows builds have not.
class TuneRebuilds : public OrderedStage<Rebuilt> {
 public:
  TuneRebuilds(Executor& executor, const std::vector<FoundFile>& tunes, LibraryCache& libraries,
               unsigned threads = 0, std::vector<SampleCheck> checks = {});
};
#endif

}  // namespace zpk::collection
