// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/tune_rebuild.h"

#include <new>

#include "collection/events.h"
#include "convert/codec.h"
#include "packed/packed_tune.h"

namespace zpk::collection {

bool LibraryBeside::Accepts(std::string_view name) const { return IsPlainLibraryName(name); }

Result<const MappedLibrary*, LibraryError> LibraryBeside::Get(const std::string& path) {
  Result<MappedLibrary, LibraryError> opened = MappedLibrary::Open(path, passwordSum_);
  if (!opened) return Failure<LibraryError>{opened.error()};
  library_ = std::make_unique<MappedLibrary>(std::move(*opened));
  return library_.get();
}

namespace {

Rebuilt Rebuild(ByteView bytes, const std::string& path, TuneLibraries& libraries,
                SampleCheck check) {
  Rebuilt result;
  result.tuneHash = HashBytes(bytes);
  Result<PackedTune, TuneError> tune = ReadPackedTune(bytes);
  if (!tune) {
    result.failure = FailureEvent(Topic::TuneRefused, path, CauseOf(tune.error()));
    return result;
  }
  if (!libraries.Accepts(tune->libraryName)) {
    result.failure = FailureEvent(Topic::TuneLibraryNameRefused, path);
    result.failure->name = tune->libraryName;
    return result;
  }
  result.libraryPath = LibraryPathBeside(path, tune->libraryName);
  for (const PackedSampleRecord& record : tune->records)
    result.entries.push_back(record.libraryIndex);
  // The decoder's two steps: the tune's own skeleton before its library is
  // read, its module checked only once its samples are in (so that a tune
  // that also lacks its entries fails on them, which the C interface
  // reports as a tune it cannot read).
  Result<Bytes, DecodeError> module = ExpandSkeleton(*tune);
  if (!module) {
    result.failure = FailureEvent(Topic::ModuleNotRebuilt, path, CauseOf(module.error()));
    return result;
  }
  Result<const MappedLibrary*, LibraryError> library = libraries.Get(result.libraryPath);
  if (!library) {
    result.failure = FailureEvent(Topic::TuneLibraryUnreadable, path, CauseOf(library.error()));
    result.failure->name = result.libraryPath;
    return result;
  }
  result.type = tune->moduleType;
  result.libraryDamage = (*library)->damage();
  module = RebuildModule(*tune, std::move(*module), **library, check);
  if (!module) {
    result.failure = FailureEvent(Topic::ModuleNotRebuilt, path, CauseOf(module.error()));
    return result;
  }
  for (uint32_t index : result.entries)
    if (std::optional<EntryPlace> place = (*library)->PlaceAt(index))
      result.libraryBytes += place->storedSize;
  result.moduleHash = HashBytes(*module);
  result.module = std::move(*module);
  result.samplesUnchecked = check == SampleCheck::Later && !(*library)->scrambled();
  return result;
}

}  // namespace

Rebuilt RebuildTune(ByteView bytes, const std::string& path, TuneLibraries& libraries,
                    SampleCheck check) {
  try {
    return Rebuild(bytes, path, libraries, check);
  } catch (const std::bad_alloc&) {
    Rebuilt failed;
    failed.failure = FailureEvent(Topic::RebuildOutOfMemory, path);
    return failed;
  }
}

}  // namespace zpk::collection
