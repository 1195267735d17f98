// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A packed folder made for a test of unpacking, verifying or rebuilding:
// small modules packed with the session into tunes and a library, and the
// catalogue rows a pack records for them, sealed; and a sink that keeps
// the events a run tells.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zstd.h>

#include "collection/catalogue.h"
#include "collection/names.h"
#include "collection/store.h"
#include "common/block_compression.h"
#include "common/bytes.h"
#include "fixtures.h"
#include "library/mapped_library.h"
#include "packed/packed_tune.h"
#include "session/converter_session.h"
#include "zpk/collection.h"

namespace zpk::collection {

// Keeps what a run tells.
class RecordingSink final : public EventSink {
 public:
  void Report(const Event& event) override { events.push_back(event); }
  void WritesInto(const std::string& folder) override { watched.push_back(folder); }
  // The topics of the events of this severity, in order.
  std::vector<Topic> Topics(Severity severity = Severity::Failure) const {
    std::vector<Topic> topics;
    for (const Event& event : events)
      if (event.severity == severity) topics.push_back(event.topic);
    return topics;
  }
  const Event* Find(Topic topic) const {
    auto found = std::find_if(events.begin(), events.end(),
                              [&](const Event& event) { return event.topic == topic; });
    return found == events.end() ? nullptr : &*found;
  }
  std::vector<Event> events;
  std::vector<std::string> watched;
};

// A small IT module of two samples, different for each seed.
inline Bytes SmallModule(uint8_t seed) {
  test::ItModule module;
  module.samples.push_back({120, 1, test::Pattern(120, seed), std::nullopt});
  module.samples.push_back({300, 1, test::Pattern(300, uint8_t(seed + 7)), std::nullopt});
  return test::MakeIt(module);
}

// Stores bytes in dir's store as zpk did before it wrote zstd frames: one
// LZO1X-1 stream named by the hash with ".lzo", which folders packed then
// hold; fills row's hash, stored name, form and sizes.
inline void StoreAsLzo1x(const std::filesystem::path& dir, const Bytes& bytes, OtherRow& row) {
  std::optional<Bytes> stream = CompressBlock(bytes);
  ASSERT_TRUE(stream);
  row.hash = HashBytes(bytes);
  row.stamp.size = bytes.size();
  row.form = StoredForm::Lzo1x;
  row.stored = std::string(kOtherFilesFolder) + "/" + HexOf(row.hash) + ".lzo";
  row.storedSize = stream->size();
  std::filesystem::create_directories(dir / kOtherFilesFolder);
  test::WriteFile((dir / row.stored).string(), *stream);
}

// Stores bytes in dir's store as zpk did before it wrote frames of
// kFrameContent: one zstd frame at level 1, with its content size and
// checksum, named by the hash with ".zst"; fills row as StoreAsLzo1x does.
inline void StoreAsOneFrame(const std::filesystem::path& dir, const Bytes& bytes, OtherRow& row) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  Bytes frame(ZSTD_compressBound(bytes.size()));
  const size_t made =
      ZSTD_compress2(context.get(), frame.data(), frame.size(), bytes.data(), bytes.size());
  ASSERT_FALSE(ZSTD_isError(made));
  frame.resize(made);
  row.hash = HashBytes(bytes);
  row.stamp.size = bytes.size();
  row.form = StoredForm::Zstd;
  row.stored = std::string(kOtherFilesFolder) + "/" + HexOf(row.hash) + ".zst";
  row.storedSize = frame.size();
  std::filesystem::create_directories(dir / kOtherFilesFolder);
  test::WriteFile((dir / row.stored).string(), frame);
}

// Packs modules (by recorded path) into dir with a catalogue, as a pack of
// a folder would: tune NAME.zpk for a module NAME.it, one library.
class PackedFolder {
 public:
  static constexpr const char* kLibrary = "samples.zrb";
  static constexpr int64_t kModuleTime = 1'600'000'000'123'456'789;

  PackedFolder(std::filesystem::path dir, std::filesystem::path scratch, int32_t passwordSum = 0)
      : dir_(std::move(dir)), scratch_(std::move(scratch)), passwordSum_(passwordSum) {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(scratch_);
    session_.SetScrambleAmount(passwordSum);
    EXPECT_TRUE(session_.BeginLibrary(kLibrary));
  }

  // Packs module, recorded at path with mode.
  void AddModule(const std::string& path, const Bytes& module, uint32_t mode = 0640) {
    const std::string stem = std::filesystem::path(path).stem().string();
    const std::string source = (scratch_ / (stem + ".it")).string();
    test::WriteFile(source, module);
    ASSERT_TRUE(session_.Load(source));
    Bytes tune;
    ASSERT_TRUE(session_.Convert(tune, true));
    ModuleRow row;
    row.tune = stem + ".zpk";
    test::WriteFile((dir_ / row.tune).string(), tune);
    row.path = path;
    row.stamp = {module.size(), kModuleTime};
    row.hash = HashBytes(module);
    row.library = kLibrary;
    row.type = "IT";
    row.tuneSize = tune.size();
    row.tuneHash = HashBytes(tune);
    row.mode = mode;
    Result<PackedTune, TuneError> packed = ReadPackedTune(tune);
    ASSERT_TRUE(packed);
    for (const PackedSampleRecord& record : packed->records)
      row.entries.push_back(record.libraryIndex);
    modules_.push_back(std::move(row));
  }
  // Stores bytes as the other file recorded at path, with mode and time
  // (old: as an older zpk stored them, StoreAsLzo1x).
  void AddOther(const std::string& path, const Bytes& bytes, uint32_t mode, int64_t mtimeNs,
                bool old = false) {
    const std::string source = (scratch_ / ("other-" + std::to_string(others_.size()))).string();
    test::WriteFile(source, bytes);
    OtherRow row;
    row.path = path;
    if (old)
      StoreAsLzo1x(dir_, bytes, row);
    else
      ASSERT_FALSE(StoreOther(dir_.string(), source, row).has_value());
    // As recorded of the file packed, not of the copy made here.
    row.stamp.mtimeNs = mtimeNs;
    row.mode = mode;
    others_.push_back(std::move(row));
  }
  void AddFolder(const FolderRow& row) { folders_.push_back(row); }

  // Writes the library (compressed when asked) and the catalogue, its rows
  // sealed; rows changes the rows first (to record what no pack would).
  void Finish(const std::function<void(std::vector<ModuleRow>&)>& rows = {},
              bool compressed = false) {
    ASSERT_EQ(session_.SaveLibrary((dir_ / kLibrary).string(), compressed),
              ConverterSession::SaveResult::kSaved);
    Result<MappedLibrary, LibraryError> library =
        MappedLibrary::Open((dir_ / kLibrary).string(), passwordSum_);
    ASSERT_TRUE(library);
    if (rows) rows(modules_);
    CatalogueError error;
    std::optional<Catalogue> catalogue = Catalogue::Open(dir_.string(), true, error);
    ASSERT_TRUE(catalogue) << error.message;
    for (uint32_t index = 0; index < library->entryCount(); ++index) {
      std::optional<Bytes> data = library->CopyEntry(index);
      ASSERT_TRUE(data);
      ASSERT_TRUE(catalogue->PutEntry(
          {kLibrary, index, HashBytes(*data), modules_.front().tune, library->SignatureOf(index)}));
    }
    for (const ModuleRow& row : modules_) ASSERT_TRUE(catalogue->PutModule(row));
    for (const OtherRow& row : others_) ASSERT_TRUE(catalogue->PutOther(row));
    for (const FolderRow& row : folders_) ASSERT_TRUE(catalogue->PutFolder(row));
    ASSERT_TRUE(catalogue->Commit());
  }

  const std::vector<ModuleRow>& modules() const { return modules_; }

 private:
  std::filesystem::path dir_, scratch_;
  int32_t passwordSum_;
  ConverterSession session_;
  std::vector<ModuleRow> modules_;
  std::vector<OtherRow> others_;
  std::vector<FolderRow> folders_;
};

}  // namespace zpk::collection
