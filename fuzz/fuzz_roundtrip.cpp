// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Every module a tracker handler accepts must come back byte for byte from
// its packed tune and library file: encoded as the session encodes, both
// files written out as bytes, then decoded.  The encoder may refuse a module
// (overlapping samples), but what it packs must rebuild exactly.
#include "fuzz_support.h"
#include "module/tracker_handlers.h"

using namespace zpk;

namespace {

void RoundTrip(ByteView input, FormatHandler& handler, FileType type) {
  ModuleImage image;
  image.type = type;
  if (!handler.Load(input, image)) return;
  // Scrambling, compression and its level vary with the input so that
  // each is met.
  const int32_t passwordSum = int32_t(input.size() % 99) - 49;
  const bool compressed = input.size() % 2 == 1;
  const bool best = input.size() % 3 == 0;
  SampleLibrary library;
  Result<PackedTune, EncodeError> packed = PackModule(
      image, library, "samples.zrb", best ? CompressionLevel::Best : CompressionLevel::Fast);
  if (!packed) return;
  Bytes tune = WritePackedTune(*packed);
  std::optional<Bytes> libraryFile =
      test::LibraryFileOf(library.added(), {ScrambleAmountOf(passwordSum), compressed, best});
  if (!libraryFile) fuzz::Fault("the library of an encoded module cannot be written");

  std::optional<Bytes> decoded = fuzz::DecodeTune(tune, *libraryFile, passwordSum);
  if (!decoded) fuzz::Fault("an encoded module does not decode");
  if (!std::equal(decoded->begin(), decoded->end(), input.begin(), input.end()))
    fuzz::Fault("the decoded module differs from the original");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input = fuzz::InputBytes(data, size);
  ItHandler it;
  S3mHandler s3m;
  XmHandler xm;
  ModHandler mod;
  RoundTrip(input, it, FileType::ImpulseTracker);
  RoundTrip(input, s3m, FileType::ScreamTracker3);
  RoundTrip(input, xm, FileType::ExtendedModule);
  RoundTrip(input, mod, FileType::Mod);
  return 0;
}
