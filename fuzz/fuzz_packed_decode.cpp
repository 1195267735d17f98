// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The packed tune decoder on a tune and a library file both taken from the
// input (see SplitTuneAndLibrary), through to the rebuilt module.
#include "fuzz_support.h"

using namespace zpk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TuneAndLibrary parts = fuzz::SplitTuneAndLibrary(fuzz::InputBytes(data, size));
  std::optional<Bytes> module = fuzz::DecodeTune(parts.tune, parts.library, 0);
  if (module && module->size() > UINT32_MAX) fuzz::Fault("rebuilt module exceeds 32 bits");
  return 0;
}
