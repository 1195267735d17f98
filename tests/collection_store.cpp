// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The store of a packed folder's other files: each content stored once, raw
// or as a zstd frame, a large one streamed, the LZO1X streams of older
// folders read, and damage found as a typed reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "collection_fixture.h"
#include "collection_packed_folder.h"
#include "collection/names.h"
#include "collection/store.h"
#include "common/atomic_file.h"
#include "common/input_file.h"

namespace zpk::collection {
namespace {
namespace fs = std::filesystem;
using Reason = StoreFailure::Reason;

class StoreTest : public FolderOfItsOwn {
 protected:
  // Stores bytes as the file "source" and checks the row it fills.
  OtherRow Stored(const Bytes& bytes) {
    const std::string source = (dir_ / "source").string();
    EXPECT_TRUE(WriteFileAtomically(source, bytes));
    OtherRow row;
    std::optional<StoreFailure> failure = StoreOther(dir_.string(), source, row);
    EXPECT_FALSE(failure) << int(failure->reason);
    EXPECT_EQ(row.stamp.size, bytes.size());
    EXPECT_EQ(row.hash, HashBytes(bytes));
    EXPECT_EQ(row.storedSize, fs::file_size(dir_ / row.stored));
    return row;
  }
};

Bytes Noise(size_t size) {
  Bytes noise(size);
  uint32_t state = 1;
  for (std::byte& b : noise) b = std::byte((state = state * 1103515245 + 12345) >> 24);
  return noise;
}

// The stored file with its middle byte changed by mask.
void FlipMiddleByte(const fs::path& stored, std::byte mask) {
  Bytes bytes = *ReadWholeFile(stored.string());
  bytes[bytes.size() / 2] ^= mask;
  ASSERT_TRUE(WriteFileAtomically(stored.string(), bytes));
}

// Above the limit of a whole read (8 MiB) a file is streamed and kept raw
// even when it would compress.
const Bytes kText(5000, std::byte{'a'});
const Bytes kNoise = Noise(300);
const Bytes kBig((size_t(8) << 20) + 3, std::byte{'b'});
// Expands in several pieces of a read (1 MiB each).
const Bytes kPieces = [] {
  Bytes bytes = Noise(size_t(3) << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] &= std::byte(i % 64 < 60 ? 0x01 : 0xff);
  return bytes;
}();

TEST_F(StoreTest, StoresEachContentOnceAndGivesItBack) {
  struct Case {
    const char* name;
    const Bytes* bytes;
    StoredForm form;
    const char* suffix;
  } cases[] = {
      {"small, compressible", &kText, StoredForm::Zstd, ".zst"},
      {"small, incompressible", &kNoise, StoredForm::Plain, ""},
      {"the same again", &kText, StoredForm::Zstd, ".zst"},
      {"expanded in pieces", &kPieces, StoredForm::Zstd, ".zst"},
      {"big, streamed", &kBig, StoredForm::Plain, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OtherRow row = Stored(*c.bytes);
    EXPECT_EQ(row.form, c.form);
    EXPECT_EQ(row.stored, std::string(kOtherFilesFolder) + "/" + HexOf(row.hash) + c.suffix);
    if (c.form == StoredForm::Zstd) {
      EXPECT_LT(row.storedSize, c.bytes->size() / 3);
    }
    Result<Bytes, StoreFailure> back = LoadOther(dir_.string(), row);
    ASSERT_TRUE(back) << int(back.error().reason);
    EXPECT_TRUE(*back == *c.bytes);
    Result<FileHash, FileError> hashed = HashFile((dir_ / "source").string());
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->size, c.bytes->size());
    EXPECT_EQ(hashed->hash, row.hash);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / kOtherFilesFolder), {}), 4);
}

// A folder packed before zstd frames holds LZO1X streams: each is read back
// and checked as before, and one that does not expand is told.
TEST_F(StoreTest, AnOlderFolderLzo1xStreamIsReadBack) {
  for (const Bytes* bytes : {&kText, &kNoise}) {
    OtherRow row;
    StoreAsLzo1x(dir_, *bytes, row);
    Result<Bytes, StoreFailure> back = LoadOther(dir_.string(), row);
    ASSERT_TRUE(back) << int(back.error().reason);
    EXPECT_TRUE(*back == *bytes);
  }
  OtherRow row;
  StoreAsLzo1x(dir_, kText, row);
  FlipMiddleByte(dir_ / row.stored, std::byte{0x40});
  Result<Bytes, StoreFailure> back = LoadOther(dir_.string(), row);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().reason, Reason::DoesNotExpand);
  // Its stored name is that of its form: the same row read as a frame is not.
  row.form = StoredForm::Zstd;
  back = LoadOther(dir_.string(), row);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().reason, Reason::UnknownStoredName);
}


TEST_F(StoreTest, DamageIsATypedReason) {
  // Each change of the stored file or the row, and the reason it gives.
  struct Case {
    const char* name;
    const Bytes* bytes;
    std::function<void(OtherRow&, const fs::path& stored)> damage;
    Reason reason;
  } cases[] = {
      {"a raw byte flipped", &kNoise,
       [](OtherRow&, const fs::path& stored) { FlipMiddleByte(stored, std::byte{1}); },
       Reason::Damaged},
      {"a raw file cut short", &kNoise,
       [](OtherRow&, const fs::path& stored) { fs::resize_file(stored, 10); }, Reason::Damaged},
      {"a frame's byte flipped", &kText,
       [](OtherRow&, const fs::path& stored) { FlipMiddleByte(stored, std::byte{0x40}); },
       Reason::DoesNotExpand},
      {"a frame cut short", &kText,
       [](OtherRow&, const fs::path& stored) { fs::resize_file(stored, 3); },
       Reason::DoesNotExpand},
      {"a frame without its last byte (its checksum)", &kText,
       [](OtherRow&, const fs::path& stored) {
         fs::resize_file(stored, fs::file_size(stored) - 1);
       },
       Reason::DoesNotExpand},
      {"bytes after the frame", &kText,
       [](OtherRow&, const fs::path& stored) {
         Bytes bytes = *ReadWholeFile(stored.string());
         bytes.push_back(std::byte{0});
         ASSERT_TRUE(WriteFileAtomically(stored.string(), bytes));
       },
       Reason::DoesNotExpand},
      {"a frame that expands past the recorded size", &kText,
       [](OtherRow& row, const fs::path&) { --row.stamp.size; }, Reason::Damaged},
      {"a frame that expands short of the recorded size", &kText,
       [](OtherRow& row, const fs::path&) { ++row.stamp.size; }, Reason::Damaged},
      {"a frame of other bytes", &kText,
       [](OtherRow& row, const fs::path&) { row.hash[0] ^= std::byte{1}; },
       Reason::UnknownStoredName},
      {"the stored file gone", &kNoise,
       [](OtherRow&, const fs::path& stored) { fs::remove(stored); }, Reason::CannotReadStored},
      {"a stored name outside the store", &kNoise,
       [](OtherRow& row, const fs::path&) { row.stored = "../../etc/passwd"; },
       Reason::UnknownStoredName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / kOtherFilesFolder);
    OtherRow row = Stored(*c.bytes);
    c.damage(row, dir_ / row.stored);
    Result<Bytes, StoreFailure> back = LoadOther(dir_.string(), row);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().reason, c.reason);
  }
}

TEST_F(StoreTest, ASourceThatCannotBeReadIsTyped) {
  OtherRow row;
  std::optional<StoreFailure> failure =
      StoreOther(dir_.string(), (dir_ / "missing").string(), row);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason, Reason::CannotReadSource);
  EXPECT_EQ(failure->file.error, ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / kOtherFilesFolder));
}

TEST_F(StoreTest, AConsumerThatRefusesIsTold) {
  const OtherRow row = Stored(kNoise);
  std::optional<StoreFailure> failure =
      ReadOther(dir_.string(), row, [](ByteView) { return false; });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason, Reason::Refused);
}

}  // namespace
}  // namespace zpk::collection
