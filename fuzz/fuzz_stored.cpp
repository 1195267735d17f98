// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A packed folder's stored file, read by ranges, on any bytes.  The input is
// a form byte, the size a catalogue row claims (8 bytes, little-endian) and
// the stored file.  A file it opens must give the same bytes read whole as
// read in pieces of any size from any offset, and never more than it holds.
#include <cstring>

#include "collection/store.h"
#include "fuzz_support.h"

using namespace zpk;
using namespace zpk::collection;

namespace {

// Reads [offset, end) of file in pieces of step bytes.
Bytes ReadPieces(StoredRanges& file, uint64_t offset, size_t step) {
  Bytes out;
  Bytes piece(step);
  while (offset < file.size()) {
    Result<size_t, StoreFailure> got = file.ReadAt(offset, piece);
    if (!got) return out;
    if (*got > piece.size()) fuzz::Fault("a range read gives more than was asked");
    if (*got == 0) fuzz::Fault("a range read inside the file gives nothing");
    out.insert(out.end(), piece.begin(), piece.begin() + std::ptrdiff_t(*got));
    offset += *got;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static test::TempDir dir;  // one folder for the whole run
  ByteReader reader(fuzz::InputBytes(data, size));
  const uint8_t formByte = reader.U8();
  const uint64_t low = reader.U32();
  const uint64_t claimed = low | uint64_t(reader.U32()) << 32;
  const ByteView stored = reader.Take(reader.remaining());

  OtherRow row;
  row.form = StoredForm(formByte % 3);
  row.stamp.size = claimed;
  row.storedSize = stored.size();
  row.stored = StoredName(row.hash, row.form);
  std::filesystem::create_directories(dir.path() / kOtherFilesFolder);
  test::WriteFile(dir.File(row.stored), stored);

  Result<std::unique_ptr<StoredRanges>, StoreFailure> opened =
      StoredRanges::Open(dir.path().string(), row);
  if (!opened) return 0;
  StoredRanges& file = **opened;
  if (file.size() != claimed) fuzz::Fault("an opened file is not the row's size");
  // Content is bounded by what the frames can expand to: read it all only
  // when small, as a fuzzing run's memory allows.
  if (file.size() > (uint64_t(8) << 20)) return 0;
  const Bytes whole = ReadPieces(file, 0, size_t(std::max<uint64_t>(file.size(), 1)));
  if (whole.size() != file.size()) return 0;  // a frame failed: told by ReadAt
  const uint64_t offset = file.size() / 3;
  const Bytes pieces = ReadPieces(file, offset, 4093);
  if (pieces.size() != whole.size() - offset ||
      !std::equal(pieces.begin(), pieces.end(), whole.begin() + std::ptrdiff_t(offset)))
    fuzz::Fault("range reads differ from the whole read");
  return 0;
}
