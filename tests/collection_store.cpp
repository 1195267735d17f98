// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The store of a packed folder's other files: each content stored once, raw
// or as zstd frames, a large one streamed, any range read from the frames
// that hold it, the single frames and LZO1X streams of older folders read,
// and damage found as a typed reason.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <zstd.h>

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

// Above the limit of a whole read (8 MiB) a file is streamed, compressed
// too, and kept raw when its frames are no smaller.
const Bytes kText(5000, std::byte{'a'});
const Bytes kNoise = Noise(300);
const Bytes kBig((size_t(8) << 20) + 3, std::byte{'b'});
const Bytes kBigNoise = Noise((size_t(8) << 20) + kFrameContent / 2);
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
      {"big, streamed", &kBig, StoredForm::Zstd, ".zst"},
      {"big, incompressible", &kBigNoise, StoredForm::Plain, ""},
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / kOtherFilesFolder), {}), 5);
  // No temporary file of a streamed one stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2);
}

// Some text: compresses, and differs from frame to frame.
Bytes Text(size_t size) {
  Bytes text(size);
  for (size_t i = 0; i < size; ++i) text[i] = std::byte("0123456789 abcdef\n"[(i * i / 7 + i / 3) % 18]);
  return text;
}

// The bytes of the file at offset, as a range read gives them; fails the
// test when it fails.
Bytes RangeOf(StoredRanges& ranges, uint64_t offset, size_t size) {
  Bytes out(size);
  Result<size_t, StoreFailure> got = ranges.ReadAt(offset, out);
  EXPECT_TRUE(got) << int(got.error().reason);
  out.resize(got ? *got : 0);
  return out;
}

Bytes Slice(const Bytes& bytes, uint64_t offset, size_t size) {
  if (offset >= bytes.size()) return {};
  const size_t count = size_t(std::min<uint64_t>(size, bytes.size() - offset));
  return Bytes(bytes.begin() + ptrdiff_t(offset), bytes.begin() + ptrdiff_t(offset + count));
}

// Every size round a frame's: stored in frames that zstd expands as a whole
// (each of at most kFrameContent), read back whole, and read by ranges at
// and across frame boundaries and the end, byte for byte.
TEST_F(StoreTest, FramesOfAnySizeGiveBackEveryRange) {
  constexpr size_t F = kFrameContent;
  const struct Case {
    const char* name;
    Bytes bytes;
    StoredForm form;
  } cases[] = {
      {"empty", {}, StoredForm::Plain},
      {"one byte", Bytes(1, std::byte{'x'}), StoredForm::Plain},
      {"a frame less a byte", Text(F - 1), StoredForm::Zstd},
      {"one frame", Text(F), StoredForm::Zstd},
      {"a frame and a byte", Text(F + 1), StoredForm::Zstd},
      {"several frames", Text(3 * F + 12345), StoredForm::Zstd},
      {"incompressible", Noise(2 * F + 7), StoredForm::Plain},
      {"streamed, past a whole read", Text(size_t(kWholeStoreLimit) + F + 99), StoredForm::Zstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / kOtherFilesFolder);
    const OtherRow row = Stored(c.bytes);
    ASSERT_EQ(row.form, c.form);
    if (c.form == StoredForm::Zstd) {
      const Bytes stored = *ReadWholeFile((dir_ / row.stored).string());
      size_t frames = 0;
      for (size_t at = 0; at < stored.size(); ++frames) {
        const size_t frame = ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
        ASSERT_FALSE(ZSTD_isError(frame));
        EXPECT_LE(ZSTD_getFrameContentSize(stored.data() + at, frame), F);
        at += frame;
      }
      EXPECT_EQ(frames, (c.bytes.size() + F - 1) / F);
      Bytes expanded(c.bytes.size());
      EXPECT_EQ(ZSTD_decompress(expanded.data(), expanded.size(), stored.data(), stored.size()),
                c.bytes.size());
      EXPECT_TRUE(expanded == c.bytes);
    }
    Result<Bytes, StoreFailure> back = LoadOther(dir_.string(), row);
    ASSERT_TRUE(back) << int(back.error().reason);
    EXPECT_TRUE(*back == c.bytes);
    auto ranges = StoredRanges::Open(dir_.string(), row);
    ASSERT_TRUE(ranges) << int(ranges.error().reason);
    EXPECT_EQ((*ranges)->size(), c.bytes.size());
    const uint64_t end = c.bytes.size();
    const std::pair<uint64_t, size_t> reads[] = {
        {0, 1},          {0, F},         {F - 1, 1}, {F - 1, 2}, {F, 1},      {F + 1, F},
        {F - 10, 2 * F + 20},            {end - 1, 1}, {end - 2, 10}, {end, 5}, {end + 3, 5},
        {0, size_t(end) + 1},
    };
    for (const auto& [offset, size] : reads) {
      if (offset > end + 3) continue;  // before the start of a short file
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(size));
      EXPECT_TRUE(RangeOf(**ranges, offset, size) == Slice(c.bytes, offset, size));
    }
  }
}

// Many threads reading one opened file at once, each its own ranges.
TEST_F(StoreTest, RangesAreReadFromSeveralThreadsAtOnce) {
  const Bytes bytes = Text(7 * kFrameContent + 1000);
  const OtherRow row = Stored(bytes);
  auto ranges = StoredRanges::Open(dir_.string(), row);
  ASSERT_TRUE(ranges);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (uint32_t seed = 1; seed <= 8; ++seed)
    threads.emplace_back([&, seed] {
      uint32_t state = seed;
      for (int i = 0; i < 200; ++i) {
        state = state * 1103515245 + 12345;
        const uint64_t offset = state % bytes.size();
        const size_t size = 1 + (state >> 8) % 70000;
        Bytes out(size);
        Result<size_t, StoreFailure> got = (*ranges)->ReadAt(offset, out);
        out.resize(got ? *got : 0);
        if (out != Slice(bytes, offset, size)) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// A folder packed before frames of kFrameContent holds one frame of up to
// 8 MiB (or an LZO1X stream): read whole and by ranges as before.
TEST_F(StoreTest, AnOlderFolderSingleFrameIsReadWholeAndByRanges) {
  const Bytes bytes = Text(5 * kFrameContent + 3);
  struct Case {
    const char* name;
    void (*store)(const fs::path&, const Bytes&, OtherRow&);
  } cases[] = {{"one frame", StoreAsOneFrame}, {"an LZO1X stream", StoreAsLzo1x}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherRow row;
    c.store(dir_, bytes, row);
    Result<Bytes, StoreFailure> back = LoadOther(dir_.string(), row);
    ASSERT_TRUE(back) << int(back.error().reason);
    EXPECT_TRUE(*back == bytes);
    auto ranges = StoredRanges::Open(dir_.string(), row);
    ASSERT_TRUE(ranges) << int(ranges.error().reason);
    for (const uint64_t offset : {uint64_t(0), uint64_t(kFrameContent) - 1, uint64_t(4) << 20,
                                  bytes.size() - 2})
      EXPECT_TRUE(RangeOf(**ranges, offset, 5000) == Slice(bytes, offset, 5000));
  }
}

// Each stored file whose frames are not those written, or damaged, and the
// reason the open or a range read gives; a read of the frames before a
// damaged one still gives them.
TEST_F(StoreTest, DamagedFramesFailTheirRangeRead) {
  constexpr size_t F = kFrameContent;
  const Bytes bytes = Text(3 * F + 500);
  // The stored file's frames, and where each begins.
  auto framesOf = [](const Bytes& stored) {
    std::vector<size_t> starts;
    for (size_t at = 0; at < stored.size(); at += ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at))
      starts.push_back(at);
    return starts;
  };
  auto rewrite = [](const fs::path& stored, const std::function<void(Bytes&)>& change) {
    Bytes file = *ReadWholeFile(stored.string());
    change(file);
    ASSERT_TRUE(WriteFileAtomically(stored.string(), file));
  };
  struct Case {
    const char* name;
    std::function<void(OtherRow&, const fs::path& stored)> damage;
    std::optional<Reason> open;  // none: opens, but the third frame fails its read
  } cases[] = {
      {"the last frame cut short",
       [&](OtherRow&, const fs::path& stored) { fs::resize_file(stored, fs::file_size(stored) - 5); },
       Reason::Damaged},
      {"the second frame cut short, the rest gone",
       [&](OtherRow&, const fs::path& stored) {
         rewrite(stored, [&](Bytes& file) { file.resize(framesOf(file)[1] + 20); });
       },
       Reason::Damaged},
      {"frames claiming more than the recorded size",
       [](OtherRow& row, const fs::path&) { row.stamp.size -= 1; }, Reason::Damaged},
      {"frames that do not add up to the recorded size",
       [](OtherRow& row, const fs::path&) { row.stamp.size += 1; }, Reason::Damaged},
      {"the short last frame moved first",
       [&](OtherRow&, const fs::path& stored) {
         rewrite(stored, [&](Bytes& file) {
           const Bytes last(file.begin() + ptrdiff_t(framesOf(file)[3]), file.end());
           file.resize(file.size() - last.size());
           file.insert(file.begin(), last.begin(), last.end());
         });
       },
       Reason::Damaged},
      {"bytes after the last frame",
       [&](OtherRow&, const fs::path& stored) {
         rewrite(stored, [](Bytes& file) { file.push_back(std::byte{0}); });
       },
       Reason::Damaged},
      {"a byte flipped in the third frame's blocks",
       [&](OtherRow&, const fs::path& stored) {
         rewrite(stored, [&](Bytes& file) {
           const std::vector<size_t> starts = framesOf(file);
           file[(starts[2] + starts[3]) / 2] ^= std::byte{0x20};
         });
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / kOtherFilesFolder);
    OtherRow row = Stored(bytes);
    ASSERT_EQ(row.form, StoredForm::Zstd);
    c.damage(row, dir_ / row.stored);
    auto ranges = StoredRanges::Open(dir_.string(), row);
    if (c.open) {
      ASSERT_FALSE(ranges);
      EXPECT_EQ(ranges.error().reason, *c.open);
      continue;
    }
    ASSERT_TRUE(ranges) << int(ranges.error().reason);
    EXPECT_TRUE(RangeOf(**ranges, 0, 2 * F) == Slice(bytes, 0, 2 * F));
    Bytes out(10);
    Result<size_t, StoreFailure> got = (*ranges)->ReadAt(2 * F + 5, out);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().reason, Reason::DoesNotExpand);
    // A whole read fails on it too.
    Result<Bytes, StoreFailure> whole = LoadOther(dir_.string(), row);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().reason, Reason::DoesNotExpand);
  }
}

// A file stored as it is has no check of its own: its size is checked as it
// is opened, and its hash too when it is small; a large one's damage is
// found by a whole read, not by the open.
TEST_F(StoreTest, AFileAsItIsIsCheckedAsItIsOpenedWhenSmall) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(const fs::path& stored)> damage;
    std::optional<Reason> open;  // none: opens
  } cases[] = {
      {"small, a byte flipped", Noise(3000),
       [](const fs::path& stored) { FlipMiddleByte(stored, std::byte{1}); }, Reason::Damaged},
      {"small, cut short", Noise(3000), [](const fs::path& stored) { fs::resize_file(stored, 10); },
       Reason::Damaged},
      {"large, cut short", Noise(size_t(kWholeStoreLimit) + 1),
       [](const fs::path& stored) { fs::resize_file(stored, 10); }, Reason::Damaged},
      {"large, a byte flipped", Noise(size_t(kWholeStoreLimit) + 1),
       [](const fs::path& stored) { FlipMiddleByte(stored, std::byte{1}); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / kOtherFilesFolder);
    const OtherRow row = Stored(c.bytes);
    ASSERT_EQ(row.form, StoredForm::Plain);
    c.damage(dir_ / row.stored);
    auto ranges = StoredRanges::Open(dir_.string(), row);
    if (c.open) {
      ASSERT_FALSE(ranges);
      EXPECT_EQ(ranges.error().reason, *c.open);
      continue;
    }
    ASSERT_TRUE(ranges);
    EXPECT_TRUE(RangeOf(**ranges, 0, 100) == Slice(c.bytes, 0, 100));
    Result<Bytes, StoreFailure> whole = LoadOther(dir_.string(), row);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().reason, Reason::Damaged);
  }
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
