// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.h"
#include "library/sample_signature.h"
#include "module/format_handler.h"
#include "common/block_compression.h"
#include "packed/packed_tune.h"
#include "convert/codec.h"
#include "library/sample_library.h"
#include "session/converter_session.h"

namespace zpk::test {
namespace {

ModuleImage LoadModule(FileType type, const Bytes& bytes) {
  ModuleImage image;
  image.type = type;
  std::unique_ptr<FormatHandler> handler = CreateHandler(type);
  EXPECT_TRUE(handler && handler->Load(bytes, image)) << "fixture module rejected";
  return image;
}

Bytes Encode(const ModuleImage& image, SampleLibrary& library, const std::string& name = "") {
  Result<PackedTune, EncodeError> tune = PackModule(image, library, name);
  EXPECT_TRUE(tune);
  return tune ? WritePackedTune(*tune) : Bytes{};
}

Bytes ItWithSamples(std::vector<Bytes> samples) {
  ItModule module;
  for (Bytes& data : samples) {
    uint32_t frames = uint32_t(data.size());
    module.samples.push_back({frames, 1, std::move(data), std::nullopt});
  }
  return MakeIt(module);
}

Bytes S3mWithSamples() {
  S3mModule module;
  module.instruments.push_back({1, 300, 0, Pattern(300, 1), std::nullopt, 0});
  module.instruments.push_back({0, 0, 0, {}, std::nullopt, 0});  // an empty slot
  module.instruments.push_back({1, 100, 4, Pattern(200, 2), std::nullopt, 0});  // 16-bit
  return MakeS3m(module);
}

Bytes XmWithSamples() {
  XmModule module;
  module.patterns.push_back({9, Pattern(40, 7)});
  module.instruments.push_back({{{200, 0, {}}, {64, 16, {}}}, std::nullopt});
  module.instruments.push_back({{}, std::nullopt});
  return MakeXm(module);
}

// The module with the data region of every sample with data replaced by
// "ZPK_", regions taken in ascending order.
Bytes ExpectedSkeleton(const Bytes& module, SampleTable table) {
  std::sort(table.begin(), table.end(),
            [](const SampleLocation& a, const SampleLocation& b) { return a.offset < b.offset; });
  Bytes out;
  size_t at = 0;
  for (const SampleLocation& sample : table) {
    if (sample.byteLength == 0) continue;
    out.insert(out.end(), module.begin() + at, module.begin() + sample.offset);
    Bytes placeholder = Text("ZPK_");
    out.insert(out.end(), placeholder.begin(), placeholder.end());
    at = sample.offset + sample.byteLength;
  }
  out.insert(out.end(), module.begin() + at, module.end());
  return out;
}

struct EncoderCase {
  const char* what;
  FileType type;
  Bytes module;
  const char* extensionField;  // 5 bytes
};

TEST(PackedTuneEncoder, WritesTheLayoutByteForByte) {
  const EncoderCase cases[] = {
      {"IT", FileType::ImpulseTracker, ItWithSamples({Pattern(100, 1), Pattern(64, 2)}),
       ".IT\0\0"},
      {"S3M", FileType::ScreamTracker3, S3mWithSamples(), ".S3M\0"},
      {"XM", FileType::ExtendedModule, XmWithSamples(), ".XM\0\0"},
      {"IT without samples", FileType::ImpulseTracker, ItWithSamples({}), ".IT\0\0"},
  };
  for (const EncoderCase& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleImage image = LoadModule(c.type, c.module);
    SampleTable table;
    ASSERT_TRUE(CreateHandler(c.type)->GetSampleTable(c.module, table));
    SampleLibrary library;
    Bytes tune = Encode(image, library, "lib.zrb");

    ByteReader reader(tune);
    EXPECT_TRUE(Bytes(tune.begin(), tune.begin() + 4) == Text("ZPK1"));
    reader.Skip(4);
    EXPECT_EQ(reader.U8(), 1);
    EXPECT_EQ(reader.U8(), 14);
    Bytes name(26);
    std::copy_n(Text("lib.zrb").begin(), 7, name.begin());
    EXPECT_TRUE(Bytes(tune.begin() + 6, tune.begin() + 32) == name);
    reader.Skip(26);
    ByteView extension = reader.Take(5);
    EXPECT_TRUE(Bytes(extension.begin(), extension.end()) ==
                Bytes(AsBytes({c.extensionField, 5}).begin(), AsBytes({c.extensionField, 5}).end()));
    const uint32_t skeletonSize = reader.U32();
    const uint32_t compressedSize = reader.U32();
    std::optional<Bytes> skeleton = ExpandBlock(reader.Take(compressedSize), skeletonSize);
    ASSERT_TRUE(skeleton);
    const Bytes expected = ExpectedSkeleton(c.module, table);
    EXPECT_TRUE(*skeleton == expected);
    EXPECT_EQ(skeletonSize, expected.size());
    const uint32_t count = reader.U32();
    EXPECT_EQ(count, table.size());
    EXPECT_EQ(reader.I32(), int64_t(expected.size()) - int64_t(c.module.size()));
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t index = reader.U32();
      EXPECT_LT(index, library.entryCount());
      EXPECT_EQ(reader.U32(), table[i].byteLength) << i;
      EXPECT_EQ(reader.U32(), table[i].offset) << i;
      EXPECT_TRUE(library.Entry(index)->data == image.samples[i].data) << i;
    }
    EXPECT_EQ(reader.U16(), 0) << "trailer";
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(tune.size(), 55u + compressedSize + 12u * count);
  }
}

TEST(PackedTuneEncoder, ModuleWithoutSamples) {
  SampleLibrary library;
  Bytes tune = Encode(LoadModule(FileType::ImpulseTracker, ItWithSamples({})), library);
  std::optional<PackedTune> read = ReadPackedTune(tune);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->records.empty());
  EXPECT_EQ(read->sizeChange, 0);
  EXPECT_EQ(tune.size(), 55u + read->compressedSkeleton.size());
  EXPECT_EQ(library.entryCount(), 0u);
}

TEST(PackedTuneEncoder, LibraryNameFieldIsCutOrPaddedTo26Bytes) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  const std::pair<std::string, std::string> cases[] = {
      {"", std::string(26, '\0')},
      {"shared.zrb", "shared.zrb" + std::string(16, '\0')},
      {alphabet, alphabet},
      {alphabet + "0123", alphabet},
  };
  const ModuleImage image = LoadModule(FileType::ImpulseTracker, ItWithSamples({Pattern(50, 1)}));
  for (const auto& [name, field] : cases) {
    SampleLibrary library;
    Bytes tune = Encode(image, library, name);
    EXPECT_TRUE(Bytes(tune.begin() + 6, tune.begin() + 32) == Text(field)) << name;
    EXPECT_TRUE(Bytes(tune.begin() + 32, tune.begin() + 35) == Text(".IT")) << name;
    EXPECT_EQ(ReadPackedTune(tune)->libraryName, name.substr(0, 26));
  }
}

TEST(PackedTuneEncoder, EqualSamplesShareOneEntryAndReencodingAddsNothing) {
  const ModuleImage image = LoadModule(
      FileType::ImpulseTracker, ItWithSamples({Pattern(80, 1), Pattern(90, 2), Pattern(80, 1)}));
  SampleLibrary library;
  Bytes first = Encode(image, library);
  std::optional<PackedTune> tune = ReadPackedTune(first);
  ASSERT_TRUE(tune);
  ASSERT_EQ(tune->records.size(), 3u);
  EXPECT_EQ(tune->records[0].libraryIndex, 0u);
  EXPECT_EQ(tune->records[1].libraryIndex, 1u);
  EXPECT_EQ(tune->records[2].libraryIndex, 0u);
  EXPECT_EQ(library.entryCount(), 2u);

  Bytes second = Encode(image, library);
  EXPECT_TRUE(second == first);
  EXPECT_EQ(library.entryCount(), 2u);
}

TEST(PackedTuneEncoder, DifferentShortSamplesGetTheirOwnEntries) {
  // Both under 30 bytes: equal (all-zero) signatures, different sounds.
  const ModuleImage image = LoadModule(
      FileType::ImpulseTracker, ItWithSamples({Text("kick drum"), Text("snare hit"), Text("kick drum")}));
  SampleLibrary library;
  std::optional<PackedTune> tune = ReadPackedTune(Encode(image, library));
  ASSERT_TRUE(tune);
  EXPECT_EQ(tune->records[0].libraryIndex, 0u);
  EXPECT_EQ(tune->records[1].libraryIndex, 1u);
  EXPECT_EQ(tune->records[2].libraryIndex, 0u);
  EXPECT_TRUE(library.Entry(1)->data == Text("snare hit"));
}

TEST(PackedTuneEncoder, ZeroLengthSampleHasARecordAndIsNotCut) {
  ItModule module;
  module.samples.push_back({0, 1, {}, std::nullopt});
  module.samples.push_back({60, 1, Pattern(60, 4), std::nullopt});
  const Bytes bytes = MakeIt(module);
  const ModuleImage image = LoadModule(FileType::ImpulseTracker, bytes);
  SampleLibrary library;
  std::optional<PackedTune> tune = ReadPackedTune(Encode(image, library));
  ASSERT_TRUE(tune);
  ASSERT_EQ(tune->records.size(), 2u);
  EXPECT_EQ(tune->records[0].byteLength, 0u);
  EXPECT_EQ(tune->records[0].libraryIndex, 0u);
  EXPECT_TRUE(library.Entry(0)->data.empty());
  EXPECT_EQ(tune->records[1].libraryIndex, 1u);
  EXPECT_EQ(tune->sizeChange, 4 - 60) << "only the sample with data is cut";
  EXPECT_EQ(tune->skeletonSize, bytes.size() - 56);
}

TEST(PackedTuneEncoder, FailsWithoutTouchingTheLibrary) {
  ModuleImage broken = LoadModule(FileType::ImpulseTracker, ItWithSamples({Pattern(40, 1)}));
  broken.table.clear();  // no longer the table of its samples
  ItModule overlapping;
  overlapping.samples.push_back({50, 1, Pattern(50, 1), std::nullopt});
  overlapping.samples.push_back({50, 1, Pattern(50, 2), std::nullopt});
  Bytes bytes = MakeIt(overlapping);
  ModuleImage probe = LoadModule(FileType::ImpulseTracker, bytes);
  SampleTable table;
  ASSERT_TRUE(CreateHandler(FileType::ImpulseTracker)->GetSampleTable(bytes, table));
  overlapping.samples[1].pointer = table[0].offset + 10;  // inside sample 0's data
  ModuleImage overlap = LoadModule(FileType::ImpulseTracker, MakeIt(overlapping));

  for (const ModuleImage* image : {&broken, &overlap}) {
    SampleLibrary library;
    library.AddEntry(Text("kept"), SampleSignature{});
    EXPECT_FALSE(PackModule(*image, library, ""));
    EXPECT_EQ(library.entryCount(), 1u);
  }
}

// --- the decoder ---

struct DecodeSetup {
  TempDir dir;
  std::vector<LibraryEntry> entries;
  std::string tunePath;
  ConverterSession session;  // whose load reads the tune and its library

  DecodeSetup() : tunePath(dir.File("song.zpk")) {
    for (uint8_t i = 0; i < 3; ++i) {
      SampleSignature signature{};
      signature.fill(uint8_t(i + 1));
      entries.push_back({signature, Pattern(10 + 5 * i, i)});
    }
    WriteLibrary("samples.zrb");
  }
  void WriteLibrary(const std::string& name) {
    WriteFile(dir.File(name), MakeLibraryFile({1, 24, false, false, 0, entries}));
  }
  bool Decode(ByteView tune, const std::string& path = "") {
    return session.LoadBytes(tune, path.empty() ? tunePath : path);
  }
  PackedRecord Record(uint32_t index, uint32_t offset = 0) const {
    return {index, uint32_t(entries[index].data.size()), offset};
  }
};

// A packed tune of the newest layout naming the given records.
Bytes Tune(std::vector<PackedRecord> records, std::string libraryName = "samples.zrb") {
  PackedTuneFile file;
  file.libraryName = std::move(libraryName);
  file.records = std::move(records);
  return MakePackedTune(file);
}

struct LayoutCase {
  uint8_t version, revision;
  const char* extension;
  bool readable;
  FileType type;
  bool offsets;
};

TEST(PackedTuneDecoder, ReadsEveryLayoutAndRefusesNewerOnes) {
  const LayoutCase cases[] = {
      {0, 0, ".S3M", true, FileType::ImpulseTracker, false},
      {0, 200, ".XM", true, FileType::ImpulseTracker, false},
      {1, 10, ".XM", true, FileType::ImpulseTracker, false},
      {1, 11, ".S3M", true, FileType::ScreamTracker3, false},
      {1, 11, ".xm", true, FileType::ExtendedModule, false},
      {1, 12, ".It", true, FileType::ImpulseTracker, true},
      {1, 14, ".S3M", true, FileType::ScreamTracker3, true},
      {1, 14, ".MOD", true, FileType::Mod, true},
      {1, 14, ".ZPK", true, FileType::PackedTune, true},
      {1, 14, ".ABC", true, FileType::Unknown, true},
      {1, 15, ".IT", false, FileType::Unknown, false},
      {2, 0, ".IT", false, FileType::Unknown, false},
      {255, 14, ".IT", false, FileType::Unknown, false},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " revision "
                                    << int(c.revision) << " " << c.extension);
    DecodeSetup setup;
    PackedTuneFile file;
    file.version = c.version;
    file.revision = c.revision;
    file.extension = c.extension;
    file.skeleton = Text("skeleton ZPK_ with ZPK_ and ZPK_");
    file.sizeChange = -77;
    file.records = {setup.Record(2, 9), setup.Record(0, 19), setup.Record(2, 28)};
    const Bytes bytes = MakePackedTune(file);
    ASSERT_EQ(setup.Decode(bytes), c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(setup.session.currentType(), c.type);
    std::optional<PackedTune> tune = ReadPackedTune(bytes);
    ASSERT_TRUE(tune);
    EXPECT_TRUE(*ExpandSkeleton(*tune) == file.skeleton);
    EXPECT_EQ(tune->sizeChange, -77);
    ASSERT_EQ(tune->records.size(), 3u);
    const uint32_t indices[] = {2, 0, 2}, offsets[] = {9, 19, 28};
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(tune->records[i].libraryIndex, indices[i]) << i;
      EXPECT_EQ(tune->records[i].byteLength, setup.entries[indices[i]].data.size()) << i;
      EXPECT_EQ(tune->records[i].sourceOffset, c.offsets ? offsets[i] : 0) << i;
    }
    EXPECT_EQ(tune->hasSourceOffsets, c.offsets);
  }
}

TEST(PackedTuneDecoder, RefusesAnotherMagic) {
  DecodeSetup setup;
  Bytes tune = Tune({setup.Record(0)});
  ASSERT_TRUE(setup.Decode(tune));
  tune[3] = std::byte{'2'};
  EXPECT_FALSE(setup.Decode(tune));
}

TEST(PackedTuneDecoder, SaysWhyBytesAreNoReadableTune) {
  using Reason = TuneError::Reason;
  const Bytes good = Tune({{0, 4, 0}, {1, 8, 0}});
  ASSERT_TRUE(ReadPackedTune(good));
  auto changed = [&good](size_t at, uint8_t value) {
    Bytes bytes = good;
    bytes[at] = std::byte{value};
    return bytes;
  };
  auto cut = [&good](size_t size) { return Bytes(good.begin(), good.begin() + size); };
  struct ReasonCase {
    const char* what;
    Bytes bytes;
    Reason reason;
  };
  const ReasonCase cases[] = {
      {"empty", {}, Reason::Truncated},
      {"cut in the revision", cut(5), Reason::Truncated},
      {"another magic", changed(3, '2'), Reason::NotTune},
      {"a newer revision", changed(5, 15), Reason::NewerLayout},
      {"a newer version", changed(4, 2), Reason::NewerLayout},
      {"cut in the library name", cut(20), Reason::Damaged},
      {"cut in the records", cut(good.size() - 3), Reason::Damaged},
  };
  for (const ReasonCase& c : cases) {
    Result<PackedTune, TuneError> tune = ReadPackedTune(c.bytes);
    ASSERT_FALSE(tune) << c.what;
    EXPECT_EQ(tune.error().reason, c.reason) << c.what;
  }
  Result<PackedTune, TuneError> newer = ReadPackedTune(changed(5, 15));
  EXPECT_EQ(newer.error().version, 1);
  EXPECT_EQ(newer.error().revision, 15);
}

TEST(PackedTuneDecoder, ReplacesTheSessionsLibraryWithTheFilesEntries) {
  DecodeSetup setup;
  auto packedIndices = [&setup](uint8_t seed) {
    ItModule module;
    module.samples = {{90, 1, Pattern(90, seed), std::nullopt}};
    const std::string path = setup.dir.File("module.it");
    WriteFile(path, MakeIt(module));
    Bytes out;
    EXPECT_TRUE(setup.session.Load(path) && setup.session.Convert(out, true));
    std::optional<PackedTune> tune = ReadPackedTune(out);
    std::vector<uint32_t> indices;
    if (tune)
      for (const PackedSampleRecord& record : tune->records) indices.push_back(record.libraryIndex);
    return indices;
  };
  ASSERT_EQ(packedIndices(40), std::vector<uint32_t>{0u}) << "an earlier encode's entry";
  ASSERT_TRUE(setup.Decode(Tune({setup.Record(1)})));
  // The file's three entries, and nothing of before: a new sample comes next.
  EXPECT_EQ(packedIndices(41), std::vector<uint32_t>{3u});
}

TEST(PackedTuneDecoder, LibraryPathIsTheTunesFolderAndTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"D:\\tunes\\song.zpk", "D:\\tunes\\shared"},
      {"music/song.zpk", "music/shared"},
      {"song.zpk", "shared"},
      {"a\\b/song.zpk", "a\\b/shared"},  // the tune's real folder
      {"a/b\\song.zpk", "a/b\\shared"},
      {"/song.zpk", "/shared"},
  };
  for (const auto& [tune, library] : cases) EXPECT_EQ(LibraryPathBeside(tune, "shared"), library);

  // On this platform "a\b" is one folder name: the library is found in it.
  DecodeSetup setup;
  std::filesystem::create_directories(setup.dir.path() / "a\\b");
  WriteFile((setup.dir.path() / "a\\b" / "shared").string(),
            MakeLibraryFile({1, 24, false, false, 0, setup.entries}));
  Bytes tune = Tune({setup.Record(2)}, "shared");
  EXPECT_TRUE(setup.Decode(tune, (setup.dir.path() / "a\\b" / "song.zpk").string()));
  EXPECT_FALSE(setup.Decode(tune)) << "no library named shared beside song.zpk";
}

TEST(PackedTuneDecoder, LibraryNameOf26CharactersIsUsedWhole) {
  DecodeSetup setup;
  const std::string name = "abcdefghijklmnopqrstuvwxyz";
  Bytes tune = Tune({setup.Record(0)}, name);
  ASSERT_EQ(uint8_t(tune[31]), 'z') << "no NUL in the field";
  setup.WriteLibrary(name.substr(0, 25));
  EXPECT_FALSE(setup.Decode(tune));
  setup.WriteLibrary(name);
  EXPECT_TRUE(setup.Decode(tune));
}

TEST(PackedTuneDecoder, RefusesLibraryNamesThatLeaveTheFolder) {
  DecodeSetup setup;
  std::filesystem::create_directories(setup.dir.path() / "sub");
  setup.WriteLibrary("sub/samples.zrb");  // a real library that must not be reached
  const char* names[] = {"", "sub/samples.zrb", "sub\\samples.zrb", "c:samples.zrb", ".", ".."};
  for (const char* name : names) {
    EXPECT_FALSE(setup.Decode(Tune({setup.Record(0)}, name)))
        << "'" << name << "'";
    EXPECT_FALSE(IsPlainLibraryName(name)) << name;
  }
  for (const char* name : {"samples.zrb", "a", "..x", "x.", "lib file.zrb"})
    EXPECT_TRUE(IsPlainLibraryName(name)) << name;
  EXPECT_FALSE(IsPlainLibraryName(std::string(27, 'a')));
}

TEST(PackedTuneDecoder, FailsOnMissingEntriesAndOnLengthsThatDisagree) {
  DecodeSetup setup;
  PackedRecord tooLong = setup.Record(1), tooShort = setup.Record(1);
  ++tooLong.length;
  --tooShort.length;
  struct Case {
    const char* what;
    std::vector<PackedRecord> records;
    bool decodes;
  };
  const Case cases[] = {
      {"last index", {setup.Record(2)}, true},
      {"index == entry count", {{3, 10, 0}}, false},
      {"index far out", {{0xFFFFFFFF, 10, 0}}, false},
      {"stored length longer than the entry", {setup.Record(0), tooLong}, false},
      {"stored length shorter than the entry", {tooShort}, false},
      {"no records", {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setup.Decode(Tune(c.records)), c.decodes) << c.what;
  }
  std::filesystem::remove(setup.dir.File("samples.zrb"));
  EXPECT_FALSE(setup.Decode(Tune({}))) << "library missing";
  WriteFile(setup.dir.File("samples.zrb"), Text("not a library"));
  EXPECT_FALSE(setup.Decode(Tune({}))) << "not a library";
}

TEST(PackedTuneDecoder, SkeletonMustExpandWithinItsStoredSize) {
  DecodeSetup setup;
  const Bytes skeleton = Pattern(500, 3);
  for (auto [stored, decodes] : {std::pair{500u, true}, {499u, false}, {0u, false}, {501u, true}}) {
    PackedTuneFile file;
    file.skeleton = skeleton;
    file.skeletonSize = stored;
    const Bytes bytes = MakePackedTune(file);
    EXPECT_EQ(setup.Decode(bytes), decodes) << stored;
    if (decodes) {
      EXPECT_TRUE(*ExpandSkeleton(*ReadPackedTune(bytes)) == skeleton);
    }
  }
}

TEST(PackedTuneDecoder, RefusesEveryTruncatedTune) {
  for (uint8_t revision : {0, 11, 14}) {
    DecodeSetup setup;
    PackedTuneFile file;
    file.version = revision == 0 ? 0 : 1;
    file.revision = revision;
    file.skeleton = Pattern(200, 5);
    file.records = {setup.Record(0, 3), setup.Record(1, 50)};
    const Bytes tune = MakePackedTune(file);
    // The trailer is never read; every byte before it is needed.
    ASSERT_TRUE(setup.Decode(ByteView(tune).first(tune.size() - 2))) << int(revision);
    for (size_t length = 0; length < tune.size() - 2; ++length)
      EXPECT_FALSE(setup.Decode(ByteView(tune).first(length)))
          << "revision " << int(revision) << " cut to " << length;
  }
}

}  // namespace
}  // namespace zpk::test
