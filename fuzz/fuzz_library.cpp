// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The library file reader on any bytes.  A library it accepts whole must
// write back and read again to the same entries, and every entry must be
// found by its own signature and data.  A partial read (with indices that
// may be missing) runs on the same bytes.
#include "fuzz_support.h"
#include "library/library_file.h"

using namespace zpk;

namespace {

bool SameEntries(const std::vector<LibrarySample>& a, const std::vector<LibrarySample>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].data != b[i].data || a[i].signature != b[i].signature) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input = fuzz::InputBytes(data, size);
  // The scramble amount varies with the input so that every amount is met.
  const int32_t passwordSum = int32_t(size % 99) - 49;

  const uint32_t wanted[] = {0, 2, 2, 0xFFFFFFFF};
  ReadLibraryFile(input, std::span<const uint32_t>(wanted), passwordSum);

  std::optional<LibraryContents> contents = ReadLibraryFile(input, std::nullopt, passwordSum);
  if (!contents) return 0;
  const std::vector<LibrarySample>& entries = contents->entries;
  SampleLibrary library;
  for (const LibrarySample& entry : entries) library.AddEntry(entry.data, entry.signature);
  for (uint32_t i = 0; i < library.entryCount(); ++i) {
    const LibrarySample& entry = entries[i];
    uint32_t found = library.FindSample(entry.signature, entry.data);
    if (found > i || entries[found].data != entry.data)
      fuzz::Fault("an entry is not found by its signature and data");
  }
  for (bool compressed : {false, true}) {
    std::optional<Bytes> file =
        test::LibraryFileOf(entries, {ScrambleAmountOf(passwordSum), compressed});
    if (!file) fuzz::Fault("a fully read library cannot be written");
    std::optional<LibraryContents> again = ReadLibraryFile(*file, std::nullopt, passwordSum);
    if (!again || !SameEntries(entries, again->entries))
      fuzz::Fault("a written library reads back different");
  }
  return 0;
}
