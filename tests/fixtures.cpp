// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/block_compression.h"
#include "library/sample_signature.h"
#include "library/mapped_library.h"
#include "library/streaming_library.h"

namespace zpk::test {
namespace {

void Put(Bytes& out, size_t at, ByteView bytes) {
  if (out.size() < at + bytes.size()) out.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + at);
}
void Put8(Bytes& out, size_t at, uint8_t v) { Put(out, at, {reinterpret_cast<std::byte*>(&v), 1}); }
void Put16(Bytes& out, size_t at, uint16_t v) {
  Put8(out, at, uint8_t(v));
  Put8(out, at + 1, uint8_t(v >> 8));
}
void Put32(Bytes& out, size_t at, uint32_t v) {
  Put16(out, at, uint16_t(v));
  Put16(out, at + 2, uint16_t(v >> 16));
}
void PutText(Bytes& out, size_t at, std::string_view text, size_t width) {
  Bytes field(width);
  for (size_t i = 0; i < width && i < text.size(); ++i) field[i] = std::byte(text[i]);
  Put(out, at, field);
}
size_t AlignUp(size_t value, size_t to) { return (value + to - 1) / to * to; }

}  // namespace

Bytes Pattern(size_t length, uint8_t seed) {
  Bytes out(length);
  uint32_t state = 0x9E3779B9u * (seed + 1u);
  for (std::byte& b : out) {
    state = state * 1664525u + 1013904223u;
    b = std::byte(state >> 24);
  }
  return out;
}

Bytes Text(std::string_view text) {
  ByteView view = AsBytes(text);
  return {view.begin(), view.end()};
}

std::string Hex(ByteView bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::byte b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[uint8_t(b) >> 4];
    out += digits[uint8_t(b) & 15];
  }
  return out;
}

std::string Hex(const SampleSignature& signature) {
  return Hex({reinterpret_cast<const std::byte*>(signature.data()), signature.size()});
}

Bytes MakeIt(const ItModule& module) {
  Bytes out(192);
  PutText(out, 0, "IMPM", 4);
  PutText(out, 4, module.title, 26);
  Put16(out, 32, module.orderCount);
  Put16(out, 34, module.instrumentCount);
  Put16(out, 36, uint16_t(module.samples.size()));
  Put16(out, 40, 0x0214);  // created with
  Put16(out, 42, 0x0214);  // compatible with
  Put8(out, 48, 128);      // global volume
  size_t at = 192;
  for (uint16_t i = 0; i < module.orderCount; ++i) Put8(out, at++, 255);
  at += 4 * module.instrumentCount;
  out.resize(at);
  size_t offsetList = at;
  size_t headers = offsetList + 4 * module.samples.size();
  size_t data = headers + 80 * module.samples.size();
  std::vector<size_t> dataAt(module.samples.size());
  size_t cursor = data;
  for (size_t n = 0; n < module.samples.size(); ++n) {
    size_t i = module.reverseData ? module.samples.size() - 1 - n : n;
    dataAt[i] = cursor;
    cursor += module.samples[i].data.size();
  }
  for (size_t i = 0; i < module.samples.size(); ++i) {
    const ItSample& sample = module.samples[i];
    size_t h = headers + 80 * i;
    Put32(out, offsetList + 4 * i, uint32_t(h));
    out.resize(std::max(out.size(), h + 80));
    PutText(out, h, "IMPS", 4);
    PutText(out, h + 4, "SAMPLE.WAV", 12);
    Put8(out, h + 17, 64);
    Put8(out, h + 18, sample.flags);
    Put8(out, h + 19, 64);
    PutText(out, h + 20, "sample " + std::to_string(i), 26);
    Put8(out, h + 46, 1);
    Put32(out, h + 48, sample.frames);
    Put32(out, h + 60, 8363);
    Put32(out, h + 72, sample.pointer.value_or(uint32_t(dataAt[i])));
  }
  for (size_t i = 0; i < module.samples.size(); ++i) Put(out, dataAt[i], module.samples[i].data);
  out.insert(out.end(), module.trailer.begin(), module.trailer.end());
  return out;
}

size_t ItSampleHeaderOffset(const ItModule& module, size_t i) {
  return 192 + module.orderCount + 4 * module.instrumentCount + 4 * module.samples.size() +
         80 * i;
}
size_t ItDataOffset(const ItModule& module) {
  return ItSampleHeaderOffset(module, module.samples.size());
}

size_t S3mInstrumentHeaderOffset(const S3mModule& module, size_t i) {
  return AlignUp(96 + module.orderCount + 2 * module.instruments.size(), 16) + 80 * i;
}
size_t S3mDataOffset(const S3mModule& module) {
  return S3mInstrumentHeaderOffset(module, module.instruments.size());
}

Bytes MakeS3m(const S3mModule& module) {
  Bytes out(96);
  PutText(out, 0, module.title, 28);
  Put8(out, 28, 26);
  Put8(out, 29, 16);
  Put16(out, 32, module.orderCount);
  Put16(out, 34, uint16_t(module.instruments.size()));
  Put16(out, 40, 0x1320);
  Put16(out, 42, 2);
  PutText(out, 44, "SCRM", 4);
  Put8(out, 48, 64);
  Put8(out, 49, 6);
  Put8(out, 50, 125);
  size_t at = 96;
  for (uint16_t i = 0; i < module.orderCount; ++i) Put8(out, at++, 255);
  size_t pointers = at;
  at = AlignUp(pointers + 2 * module.instruments.size(), 16);
  std::vector<size_t> headerAt;
  for (size_t i = 0; i < module.instruments.size(); ++i, at += 80) headerAt.push_back(at);
  out.resize(at);
  for (size_t i = 0; i < module.instruments.size(); ++i) {
    const S3mInstrument& instrument = module.instruments[i];
    size_t h = headerAt[i];
    Put16(out, pointers + 2 * i, uint16_t(h / 16));
    Put8(out, h, instrument.type);
    PutText(out, h + 1, "SAMPLE.RAW", 12);
    Put32(out, h + 16, instrument.length);
    Put8(out, h + 28, 64);
    Put8(out, h + 30, instrument.packing);
    Put8(out, h + 31, instrument.flags);
    Put32(out, h + 32, 8363);
    PutText(out, h + 48, "instrument " + std::to_string(i), 28);
    PutText(out, h + 76, instrument.type == 1 ? "SCRS" : "SCRI", 4);
    size_t dataAt = 0;
    if (!instrument.data.empty()) {
      dataAt = AlignUp(out.size() + instrument.gap, 16);
      Put(out, dataAt, instrument.data);
    }
    Put8(out, h + 13, instrument.pointerHighByte.value_or(uint8_t(dataAt / 16 >> 16)));
    Put16(out, h + 14, instrument.dataPointer.value_or(uint16_t(dataAt / 16)));
  }
  return out;
}

Bytes MakeMod(const ModModule& module) {
  const size_t sampleCount = module.tag.empty() ? 15 : 31;
  Bytes out;
  PutText(out, 0, module.title, 20);
  for (size_t i = 0; i < sampleCount; ++i) {
    size_t h = 20 + 30 * i;
    ModSample sample = i < module.samples.size() ? module.samples[i] : ModSample{};
    out.resize(h + 30);
    Put8(out, h + 22, uint8_t(sample.words >> 8));  // big-endian words
    Put8(out, h + 23, uint8_t(sample.words));
    Put8(out, h + 25, sample.volume);
    Put8(out, h + 29, 1);  // loop length 1: no loop
  }
  size_t song = out.size();
  Put8(out, song, module.songLength);
  Put8(out, song + 1, 127);
  out.resize(song + 130);
  for (size_t i = 0; i < module.orders.size() && i < 128; ++i)
    Put8(out, song + 2 + i, module.orders[i]);
  if (!module.tag.empty()) PutText(out, out.size(), module.tag, 4);
  uint8_t highest = 0;
  for (uint8_t order : module.orders) highest = std::max(highest, order);
  uint32_t patterns = module.patterns.value_or(highest + 1u);
  Put(out, out.size(), Pattern(size_t(patterns) * 64 * 4 * module.channels, 99));
  for (size_t i = 0; i < module.samples.size(); ++i) {
    const ModSample& sample = module.samples[i];
    Put(out, out.size(), sample.data.value_or(Pattern(2 * size_t(sample.words), uint8_t(i))));
  }
  Put(out, out.size(), module.trailer);
  out.resize(out.size() - std::min(module.cut, out.size()));
  return out;
}

Bytes MakeXm(const XmModule& module) {
  Bytes out;
  PutText(out, 0, "Extended Module: ", 17);
  PutText(out, 17, module.name, 20);
  Put8(out, 37, module.marker);
  PutText(out, 38, "FastTracker v2.00", 20);
  Put16(out, 58, module.version);
  Put32(out, 60, module.headerSize);
  Put16(out, 64, 1);  // song length
  Put16(out, 68, 4);  // channels
  Put16(out, 70, uint16_t(module.patterns.size()));
  Put16(out, 72, uint16_t(module.instruments.size()));
  Put16(out, 76, 6);
  Put16(out, 78, 125);
  out.resize(std::max<size_t>(out.size(), 60 + module.headerSize));
  for (const XmPattern& pattern : module.patterns) {
    size_t p = out.size();
    out.resize(p + pattern.headerLength);
    Put32(out, p, pattern.headerLength);
    Put16(out, p + 5, 64);
    Put16(out, p + 7, uint16_t(pattern.packedData.size()));
    Put(out, out.size(), pattern.packedData);
  }
  uint8_t seed = 1;
  for (const XmInstrument& instrument : module.instruments) {
    size_t i = out.size();
    uint32_t headerSize = instrument.headerSize.value_or(instrument.samples.empty() ? 29 : 263);
    out.resize(i + headerSize);
    Put32(out, i, headerSize);
    PutText(out, i + 4, "instrument", 22);
    Put16(out, i + 27, uint16_t(instrument.samples.size()));
    if (!instrument.samples.empty() && headerSize >= 33) Put32(out, i + 29, 40);
    for (const XmSample& sample : instrument.samples) {
      size_t s = out.size();
      out.resize(s + 40);
      Put32(out, s, sample.length);
      Put8(out, s + 12, 64);
      Put8(out, s + 14, sample.type);
      Put8(out, s + 15, 128);
      PutText(out, s + 18, "sample", 22);
    }
    for (const XmSample& sample : instrument.samples) {
      Bytes data = sample.data.empty() ? Pattern(sample.length, seed++) : sample.data;
      Put(out, out.size(), data);
    }
  }
  return out;
}

Bytes MakeLibraryFile(const LibraryFile& file) {
  Bytes out;
  ByteWriter writer(out);
  writer.Append(AsBytes("ZRB1"));
  writer.U8(file.version);
  writer.U8(file.revision);
  if (file.version == 1 && file.revision >= 23) writer.U8(file.scrambled ? 1 : 0);
  writer.U8(file.compressed ? 1 : 0);
  writer.U32(uint32_t(file.entries.size()));
  for (const LibraryEntry& entry : file.entries) {
    Bytes data = entry.data;
    if (file.scrambled)
      for (std::byte& b : data) b = std::byte(uint8_t(uint8_t(b) + file.scrambleAmount));
    writer.Append({reinterpret_cast<const std::byte*>(entry.signature.data()), 30});
    if (file.compressed) {
      Bytes stream = *CompressBlock(data);
      writer.U32(uint32_t(stream.size()));
      writer.Append(stream);
      writer.U32(uint32_t(data.size()));
    } else {
      writer.U32(uint32_t(data.size()));
      writer.Append(data);
    }
  }
  return out;
}

Bytes MakePackedTune(const PackedTuneFile& tune) {
  Bytes out;
  ByteWriter writer(out);
  writer.Append(AsBytes("ZPK1"));
  writer.U8(tune.version);
  writer.U8(tune.revision);
  writer.FixedText(tune.libraryName, 26);
  bool modern = tune.version == 1;
  if (modern && tune.revision >= 11) writer.FixedText(tune.extension, 5);
  Bytes stream = *CompressBlock(tune.skeleton);
  writer.U32(tune.skeletonSize.value_or(uint32_t(tune.skeleton.size())));
  writer.U32(uint32_t(stream.size()));
  writer.Append(stream);
  writer.U32(uint32_t(tune.records.size()));
  writer.I32(tune.sizeChange);
  for (const PackedRecord& record : tune.records) {
    writer.U32(record.index);
    writer.U32(record.length);
    if (modern && tune.revision >= 12) writer.U32(record.offset);
  }
  writer.U16(0);
  return out;
}

TempDir::TempDir() {
  // mkdtemp makes a name no other process holds, whatever runs in parallel.
  std::string pattern = (std::filesystem::temp_directory_path() / "zpk-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out(chars.size());
  if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

std::vector<LibrarySample> Entries(const std::vector<Bytes>& samples) {
  std::vector<LibrarySample> entries;
  for (const Bytes& data : samples) {
    LibrarySample& entry = entries.emplace_back();
    entry.data = data;
    entry.storedLength = entry.length();
    entry.signature = ComputeSignature(data, 1, 8, entry.length());
  }
  return entries;
}

std::optional<Bytes> LibraryFileOf(std::span<const LibrarySample> entries,
                                   const LibraryWriteOptions& options) {
  TempDir dir;
  const std::string path = dir.File("library.zrb");
  Result<StreamingLibrary, LibraryError> library =
      StreamingLibrary::Begin(path, options, std::nullopt);
  if (!library) return std::nullopt;
  for (const LibrarySample& entry : entries)
    if (!HasData(entry) || library->Append(entry.data, entry.signature, nullptr) == kNotFound)
      return std::nullopt;
  // A fixture need not reach the disk: no flush.
  if (!library->Commit(/*onDisk=*/true)) return std::nullopt;
  return ReadFile(path);
}

bool TakeFile(SampleLibrary& library, ByteView file, int32_t passwordSum,
              std::optional<std::vector<uint32_t>> withData) {
  TempDir dir;
  const std::string path = dir.File("library.zrb");
  WriteFile(path, file);
  Result<MappedLibrary, LibraryError> opened = MappedLibrary::Open(path, passwordSum);
  if (!opened) return false;
  if (!withData) {
    withData.emplace(opened->entryCount());
    for (uint32_t i = 0; i < withData->size(); ++i) (*withData)[i] = i;
  }
  library.TakeEntriesOf(std::make_unique<MappedLibrary>(std::move(*opened)), *withData);
  return true;
}

std::map<std::string, Bytes> Snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
  return files;
}

std::optional<std::filesystem::path> CorpusDirectory() {
  std::filesystem::path dir = ZPK_CORPUS_DIR;
  if (const char* override = std::getenv("ZPK_CORPUS")) dir = override;
  if (std::filesystem::is_directory(dir)) return dir;
  return std::nullopt;
}

std::vector<std::filesystem::path> CorpusFiles(std::string_view extension) {
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> dir = CorpusDirectory();
  if (!dir) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(*dir)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == extension) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

#ifndef _WIN32
Watchdog::Watchdog(unsigned seconds) { ::alarm(seconds); }
Watchdog::~Watchdog() { ::alarm(0); }
#else
Watchdog::Watchdog(unsigned) {}
Watchdog::~Watchdog() {}
#endif

}  // namespace zpk::test
