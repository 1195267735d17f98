// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The library of a tune (both taken from the input, see SplitTuneAndLibrary)
// compacted to the entries the tune uses and the tune reindexed: a tune that
// rebuilt before must rebuild into the same module after.
#include "fuzz_support.h"
#include "library/compact_library.h"
#include "packed/reindex_tune.h"

using namespace zpk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TuneAndLibrary parts = fuzz::SplitTuneAndLibrary(fuzz::InputBytes(data, size));
  std::optional<PackedTune> tune = ReadPackedTune(parts.tune);
  if (!tune) return 0;
  std::vector<uint32_t> keep;
  for (const PackedSampleRecord& record : tune->records) keep.push_back(record.libraryIndex);

  test::TempDir dir;
  test::WriteFile(dir.File("old.zrb"), parts.library);
  Result<CompactedLibrary, LibraryError> compacted =
      CompactLibrary(dir.File("old.zrb"), dir.File("new.zrb"), keep);
  if (!compacted) return 0;
  if (!compacted->library.Commit()) fuzz::Fault("compacted library not committed");
  Result<Bytes, ReindexError> reindexed = ReindexTune(parts.tune, compacted->newIndexOf);
  if (!reindexed) fuzz::Fault("a tune's own entries kept, yet it does not reindex");

  std::optional<Bytes> before = fuzz::DecodeTune(parts.tune, parts.library, 0);
  if (!before) return 0;
  std::optional<Bytes> after = fuzz::DecodeTune(*reindexed, test::ReadFile(dir.File("new.zrb")), 0);
  if (!after || *after != *before) fuzz::Fault("the reindexed tune does not rebuild its module");
  return 0;
}
