// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "session/describe.h"

#include "common/block_compression.h"
#include "library/library_file.h"
#include "module/format_handler.h"
#include "packed/packed_tune.h"

namespace zpk {

std::optional<Description> Describe(ByteView bytes) {
  Description description;
  if (Result<PackedTune, TuneError> tune = ReadPackedTune(bytes)) {
    description.kind = Description::Kind::Tune;
    description.type = tune->moduleType;
    description.samples = uint32_t(tune->records.size());
    description.libraryName = tune->libraryName;
    std::unique_ptr<TrackerHandler> handler = CreateHandler(tune->moduleType);
    std::optional<Bytes> skeleton = ExpandBlock(tune->compressedSkeleton, tune->skeletonSize);
    if (handler && skeleton)
      if (std::optional<std::string> title = handler->SkeletonTitle(*skeleton))
        description.title = std::string(TitleText(*title));
    return description;
  }
  ByteReader reader(bytes);
  if (std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader)) {
    description.kind = Description::Kind::Library;
    description.samples = header->entryCount;
    return description;
  }
  // MOD last: its layouts are told by the fewest bytes.
  for (FileType type : {FileType::ImpulseTracker, FileType::ExtendedModule,
                        FileType::ScreamTracker3, FileType::Mod}) {
    ModuleImage image;
    image.type = type;
    if (!CreateHandler(type)->Load(bytes, image)) continue;
    description.type = type;
    description.title = std::string(TitleText(image.title));
    description.samples = image.sampleCount();
    return description;
  }
  return std::nullopt;
}

}  // namespace zpk
