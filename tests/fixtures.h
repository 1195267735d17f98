// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Builders of small module files, library files and packed tunes, made in
// code so that each test shows exactly the bytes it is about.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/signature.h"
#include "library/library_file.h"
#include "library/sample_library.h"
#include "module/module_image.h"

namespace zpk::test {

Bytes Pattern(size_t length, uint8_t seed);  // deterministic, varied bytes
Bytes Text(std::string_view text);
std::string Hex(ByteView bytes);
std::string Hex(const SampleSignature& signature);

// The byte length of each sample in a loaded module's table.
inline std::vector<uint32_t> ByteLengthsOf(const ModuleImage& image) {
  std::vector<uint32_t> lengths;
  for (const SampleLocation& sample : image.table) lengths.push_back(sample.byteLength);
  return lengths;
}

// Impulse Tracker.  Samples' data follow the sample headers in order (or in
// reverse order), each at the pointer the header gives unless overridden.
struct ItSample {
  uint32_t frames = 0;
  uint8_t flags = 1;  // 1 present, 2 16-bit, 4 stereo, 8 compressed
  Bytes data;         // stored at the sample pointer
  std::optional<uint32_t> pointer;  // override of the data's position
};
struct ItModule {
  std::string title = "fixture";
  uint16_t orderCount = 2;
  uint16_t instrumentCount = 0;
  std::vector<ItSample> samples;
  bool reverseData = false;  // data of the last sample first
  Bytes trailer;             // appended after all data
};
Bytes MakeIt(const ItModule& module);
// Where MakeIt puts the header of sample i, and the first sample's data
// (after the header, the order list, the instrument and sample offset lists
// and the 80-byte sample headers).
size_t ItSampleHeaderOffset(const ItModule& module, size_t i);
size_t ItDataOffset(const ItModule& module);

// Scream Tracker 3.  Every slot is an instrument header; type 1 is a sample.
struct S3mInstrument {
  uint8_t type = 1;
  uint32_t length = 0;  // frames
  uint8_t flags = 0;    // 2 stereo, 4 16-bit
  Bytes data;           // stored at the data pointer
  std::optional<uint16_t> dataPointer;      // low word, paragraphs; default: where placed
  std::optional<uint8_t> pointerHighByte;   // header offset 13; default: where placed
  uint32_t gap = 0;     // zero bytes put before the data
  uint8_t packing = 0;  // header offset 30: 4 ADPCM
};
struct S3mModule {
  std::string title = "fixture";
  uint16_t orderCount = 2;
  std::vector<S3mInstrument> instruments;
};
Bytes MakeS3m(const S3mModule& module);
// Where MakeS3m puts the header of instrument i, and the first sample's data
// (with no gap and default pointers).
size_t S3mInstrumentHeaderOffset(const S3mModule& module, size_t i);
size_t S3mDataOffset(const S3mModule& module);

// Extended Module.
struct XmSample {
  uint32_t length = 0;  // bytes
  uint8_t type = 0;     // 16: 16-bit, 32: stereo
  Bytes data;           // defaults to a pattern of length bytes
};
struct XmInstrument {
  std::vector<XmSample> samples;
  std::optional<uint32_t> headerSize;  // default 263 with samples, 29 without
};
struct XmPattern {
  uint32_t headerLength = 9;
  Bytes packedData;
};
struct XmModule {
  std::string name = "fixture";
  uint16_t version = 0x0104;
  uint32_t headerSize = 276;
  uint8_t marker = 26;
  std::vector<XmPattern> patterns;
  std::vector<XmInstrument> instruments;
};
Bytes MakeXm(const XmModule& module);
// MakeXm's instrument header size with samples, and where the first pattern
// (or instrument) starts with the default header size.
inline constexpr uint32_t kXmInstrumentHeader = 263;
inline constexpr uint32_t kXmFirstPattern = 60 + 276;

// ProTracker MOD: 31 sample headers and a tag, or 15 and no tag.  The
// patterns (filled with varied bytes) and then each sample's data follow.
struct ModSample {
  uint16_t words = 0;  // length in 16-bit words
  uint8_t volume = 64;
  std::optional<Bytes> data;  // default: a pattern of 2 × words bytes
};
struct ModModule {
  std::string title = "fixture";
  std::string tag = "M.K.";  // empty: a 15-sample Soundtracker module
  uint32_t channels = 4;     // of the stored patterns
  uint8_t songLength = 1;
  std::vector<uint8_t> orders = {0};  // the rest of the 128 entries are 0
  std::optional<uint32_t> patterns;   // stored; default highest order + 1
  std::vector<ModSample> samples;     // the rest are empty
  Bytes trailer;                      // appended after all data
  size_t cut = 0;                     // bytes cut off the end of the file
};
Bytes MakeMod(const ModModule& module);

// A library file of any version and revision, entries as given.
struct LibraryEntry {
  SampleSignature signature{};
  Bytes data;  // the sample bytes before scrambling
};
struct LibraryFile {
  uint8_t version = 1;
  uint8_t revision = 24;
  bool scrambled = false;  // written only where the layout has the flag
  bool compressed = false;
  int32_t scrambleAmount = 0;  // added to every data byte when scrambled
  std::vector<LibraryEntry> entries;
};
Bytes MakeLibraryFile(const LibraryFile& file);

// A packed tune of any layout.
struct PackedRecord {
  uint32_t index = 0;
  uint32_t length = 0;
  uint32_t offset = 0;
};
struct PackedTuneFile {
  uint8_t version = 1;
  uint8_t revision = 14;
  std::string libraryName = "samples.zrb";
  std::string extension = ".IT";
  Bytes skeleton;
  std::optional<uint32_t> skeletonSize;  // default: the skeleton's size
  int32_t sizeChange = 0;
  std::vector<PackedRecord> records;
};
Bytes MakePackedTune(const PackedTuneFile& tune);

// A fresh empty directory under the test temp directory, removed at exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, ByteView bytes);
Bytes ReadFile(const std::string& path);
// Library entries holding samples, each signed as 8-bit mono data.
std::vector<LibrarySample> Entries(const std::vector<Bytes>& samples);

// The library file that the library's writer (StreamingLibrary) makes of
// entries under options, written in a temporary folder and read back;
// nothing when an entry holds no data (skipped at load) or the writer fails.
std::optional<Bytes> LibraryFileOf(std::span<const LibrarySample> entries,
                                   const LibraryWriteOptions& options = {});

// Fills library as a decode fills the session's: the library file in bytes
// read in place (MappedLibrary, from a temporary file) under passwordSum,
// its entries taken with the data of those in withData (all, when nothing).
// False when it does not open as a library file.
bool TakeFile(SampleLibrary& library, ByteView file, int32_t passwordSum = 0,
              std::optional<std::vector<uint32_t>> withData = std::nullopt);

// Every file under a folder (its path relative to the folder) with its bytes.
std::map<std::string, Bytes> Snapshot(const std::filesystem::path& dir);

// Ends the test process (SIGALRM) if it is still running after seconds, so
// that a call that blocks (on a FIFO, say) fails the test instead of
// hanging the suite.  POSIX only.
class Watchdog {
 public:
  explicit Watchdog(unsigned seconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

// The corpus of real modules, when it is there.
std::optional<std::filesystem::path> CorpusDirectory();
std::vector<std::filesystem::path> CorpusFiles(std::string_view extension);

}  // namespace zpk::test
