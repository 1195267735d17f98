// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Damaged and hostile input, and output that cannot be written, through the
// exports.  Whatever the bytes, a conversion fails with the status of its
// stage (loading 3, converting 6, writing 4), writes nothing and leaves the
// files already there untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "exports_support.h"
#include "fixtures.h"
#include "module/tracker_handlers.h"
#include "packed/splice.h"
#include "convert/codec.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zpk::test {
namespace {

namespace fs = std::filesystem;

// The exports' status codes (zpkdll.h).
constexpr int32_t kNoError = 0, kCannotOpenFile = 3, kCannotCreateOutput = 4, kCannotConvert = 6;

// One conversion through the exports: a module packed with ZPKConvertMOD, or
// a tune rebuilt with ZPKConvertZPK (its library cleared afterwards).
int32_t RunConversion(const std::string& input, const std::string& output, bool encode) {
  return encode ? ZPKConvertMOD(input.c_str(), output.c_str())
                : ZPKConvertZPK(input.c_str(), output.c_str(), 1);
}

// A fresh session that packs into a new library named samples.zrb.
void StartPacking() {
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("samples.zrb"), 0);
}

// Every test starts and ends with no session and an empty password.
class BadInput : public Exports {
 protected:
  void SetUp() override {
    Exports::SetUp();
    ASSERT_EQ(InitZPKDll(1, 0), 0);
  }
};
using BadOutput = BadInput;

void Patch32(Bytes& bytes, size_t at, uint32_t value) {
  for (size_t k = 0; k < 4; ++k) bytes.at(at + k) = std::byte(uint8_t(value >> (8 * k)));
}
void Patch16(Bytes& bytes, size_t at, uint16_t value) {
  bytes.at(at) = std::byte(uint8_t(value));
  bytes.at(at + 1) = std::byte(uint8_t(value >> 8));
}
Bytes Prefix(const Bytes& bytes, size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + ptrdiff_t(length));
}

const Bytes kExisting = Text("an existing file that must survive");

// A folder holding the input of a conversion and a file already at the
// output path.
class Workspace {
 public:
  Workspace() { WriteFile(existing(), kExisting); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string existing() const { return File("existing.out"); }
  std::map<std::string, Bytes> Files() const { return Snapshot(dir_.path()); }

  // Runs the conversion twice, onto the existing file and onto a new path,
  // and checks that each fails with status and changes no file.
  void ExpectFailure(const std::string& input, bool encode, int32_t status,
                     const std::string& what) {
    std::map<std::string, Bytes> before = Files();
    for (const std::string& output : {existing(), File("new.out")}) {
      EXPECT_EQ(RunConversion(input, output, encode), status) << what;
      EXPECT_TRUE(Files() == before) << what << ": files changed";
    }
  }

 private:
  TempDir dir_;
};

// Small modules whose every proper prefix cuts into the last sample's data.
Bytes ItFixture() {
  return MakeIt({.samples = {{.frames = 40, .flags = 1 | 8, .data = Pattern(24, 1)},
                             {.frames = 30, .flags = 1 | 2 | 4, .data = Pattern(120, 2)},
                             {.frames = 64, .flags = 1, .data = Pattern(64, 3)}}});
}
Bytes S3mFixture() {
  return MakeS3m({.instruments = {{.type = 0},
                                  {.length = 20, .flags = 2 | 4, .data = Pattern(80, 4)},
                                  {.length = 48, .data = Pattern(48, 5)}}});
}
// Patterns at 336 (packed size at 343); the instrument at 361, its sample
// count at 388; sample headers at 624 and 664; data from 704.
Bytes XmFixture() {
  return MakeXm({.patterns = {{.headerLength = 9, .packedData = Pattern(16, 6)}},
                 .instruments = {{.samples = {{.length = 64}, {.length = 32, .type = 16}}}}});
}

struct ModuleFixture {
  std::string name;
  Bytes bytes;
};
std::vector<ModuleFixture> Modules() {
  return {{"song.it", ItFixture()}, {"song.s3m", S3mFixture()}, {"song.xm", XmFixture()}};
}

TEST_F(BadInput, EveryPrefixOfAModuleFailsToLoad) {
  for (const ModuleFixture& module : Modules()) {
    Workspace space;
    StartPacking();
    std::string input = space.File(module.name);
    for (size_t length = 0; length < module.bytes.size(); ++length) {
      WriteFile(input, Prefix(module.bytes, length));
      space.ExpectFailure(input, true, kCannotOpenFile,
                          module.name + " cut to " + std::to_string(length));
    }
    WriteFile(input, module.bytes);
    EXPECT_EQ(RunConversion(input, space.File("song.zpk"), true), kNoError)
        << module.name;
  }
}

// A packed tune of the Impulse Tracker fixture in one layout, with the
// library file that holds its samples.
struct PackedFixture {
  Bytes module, tune, library;
};
PackedFixture Packed(uint8_t version, uint8_t revision, LibraryFile library = {}) {
  PackedFixture fixture{ItFixture(), {}, {}};
  SampleTable table;
  EXPECT_TRUE(ItHandler().GetSampleTable(fixture.module, table));
  std::optional<Skeleton> skeleton = CutSamples(fixture.module, table);
  EXPECT_TRUE(skeleton);
  PackedTuneFile tune{.version = version, .revision = revision, .skeleton = skeleton->data,
                      .sizeChange = skeleton->sizeChange};
  for (uint32_t i = 0; i < table.size(); ++i) {
    ByteView data = ByteView(fixture.module).subspan(table[i].offset, table[i].byteLength);
    library.entries.push_back(
        {SignatureOfSample(ItHandler().RecordOf(fixture.module, table[i])),
         Bytes(data.begin(), data.end())});
    tune.records.push_back({i, table[i].byteLength, table[i].offset});
  }
  fixture.tune = MakePackedTune(tune);
  fixture.library = MakeLibraryFile(library);
  return fixture;
}

struct Layout {
  std::string name;
  uint8_t version, revision;
};
const Layout kTuneLayouts[] = {{"v0", 0, 7}, {"v1r11", 1, 11}, {"v1r14", 1, 14}};

TEST_F(BadInput, EveryPrefixOfAPackedTuneFailsToLoad) {
  for (const Layout& layout : kTuneLayouts) {
    PackedFixture fixture = Packed(layout.version, layout.revision);
    Workspace space;
    WriteFile(space.File("samples.zrb"), fixture.library);
    std::string input = space.File("song.zpk");
    // The 2-byte trailer is never read: a tune without it still decodes.
    const size_t readBytes = fixture.tune.size() - 2;
    for (size_t length = 0; length < readBytes; ++length) {
      WriteFile(input, Prefix(fixture.tune, length));
      space.ExpectFailure(input, false, kCannotOpenFile,
                          layout.name + " cut to " + std::to_string(length));
    }
    for (size_t length = readBytes; length <= fixture.tune.size(); ++length) {
      WriteFile(input, Prefix(fixture.tune, length));
      ASSERT_EQ(RunConversion(input, space.File("song.it"), false), kNoError);
      EXPECT_EQ(ReadFile(space.File("song.it")), fixture.module) << layout.name;
    }
  }
}

TEST_F(BadInput, EveryPrefixOfALibraryFileFailsTheDecode) {
  const std::pair<std::string, LibraryFile> layouts[] = {
      {"v0", {.version = 0, .revision = 9}},
      {"v1r22 compressed", {.revision = 22, .compressed = true}},
      {"v1r24 scrambled compressed",
       {.scrambled = true, .compressed = true, .scrambleAmount = -17}},
  };
  for (const auto& [name, layout] : layouts) {
    PackedFixture fixture = Packed(1, 14, layout);
    Workspace space;
    std::string input = space.File("song.zpk");
    WriteFile(input, fixture.tune);
    char password[] = "\xEF";  // one byte of -17: scramble amount -17
    ASSERT_EQ(ZPKSetPassword(password), 0);
    for (size_t length = 0; length < fixture.library.size(); ++length) {
      WriteFile(space.File("samples.zrb"), Prefix(fixture.library, length));
      space.ExpectFailure(input, false, kCannotOpenFile,
                          name + " cut to " + std::to_string(length));
    }
    WriteFile(space.File("samples.zrb"), fixture.library);
    ASSERT_EQ(RunConversion(input, space.File("song.it"), false), kNoError) << name;
    EXPECT_EQ(ReadFile(space.File("song.it")), fixture.module) << name;
  }
}

struct Damage {
  std::string what;
  std::function<void(Bytes&)> apply;
  int32_t status;
};

void ExpectEncodeFailures(const std::string& name, const Bytes& module,
                          const std::vector<Damage>& cases) {
  for (const Damage& damage : cases) {
    Bytes bytes = module;
    damage.apply(bytes);
    Workspace space;
    WriteFile(space.File(name), bytes);
    StartPacking();
    space.ExpectFailure(space.File(name), true, damage.status, name + ": " + damage.what);
  }
}

// The fault classes of module loaders: a count, pointer or size that points
// past the end, or a size whose arithmetic overflows 32 bits.
TEST_F(BadInput, ItCountsAndSizesPastTheEnd) {
  const size_t offsets = 194, header = 206;  // offset list, first sample header
  ExpectEncodeFailures("song.it", ItFixture(), {
      {"sample count past the offset list", [](Bytes& b) { Patch16(b, 36, 1000); }, kCannotOpenFile},
      {"order count past the end", [](Bytes& b) { Patch16(b, 32, 0xFFFF); }, kCannotOpenFile},
      {"sample header past the end",
       [&](Bytes& b) { Patch32(b, offsets + 4, 0xFFFFFFF0); }, kCannotOpenFile},
      {"sample header cut by the end",
       [&](Bytes& b) { Patch32(b, offsets + 8, uint32_t(b.size() - 40)); }, kCannotOpenFile},
      {"compressed sample pointer past the end",
       [&](Bytes& b) { Patch32(b, header + 72, 0xFFFFFFF0); }, kCannotOpenFile},
      {"sample pointer past the end",
       [&](Bytes& b) { Patch32(b, header + 80 + 72, uint32_t(b.size())); }, kCannotOpenFile},
      {"sample length past the end",
       [&](Bytes& b) { Patch32(b, header + 160 + 48, 65); }, kCannotOpenFile},
      {"frames x channels x bytes overflows 32 bits",
       [&](Bytes& b) { Patch32(b, header + 80 + 48, 0x40000000); }, kCannotOpenFile},
      {"two samples on the same bytes",
       [&](Bytes& b) { Patch32(b, header + 160 + 72, b.size() - 120 - 64); }, kCannotConvert},
  });
}

TEST_F(BadInput, S3mCountsAndSizesPastTheEnd) {
  const size_t pointers = 98;
  auto header = [&](const Bytes& b, int i) {
    return size_t(uint8_t(b[pointers + 2 * i])) * 16 + size_t(uint8_t(b[pointers + 2 * i + 1])) * 4096;
  };
  ExpectEncodeFailures("song.s3m", S3mFixture(), {
      {"instrument count past the pointers", [](Bytes& b) { Patch16(b, 34, 60000); }, kCannotOpenFile},
      {"instrument header past the end",
       [&](Bytes& b) { Patch16(b, pointers + 2, 0xFFFF); }, kCannotOpenFile},
      {"data pointer past the end",
       [&](Bytes& b) { Patch16(b, header(b, 2) + 14, 0xFFFF); }, kCannotOpenFile},
      {"length past the end",
       [&](Bytes& b) { Patch32(b, header(b, 2) + 16, 49); }, kCannotOpenFile},
      {"length x channels x bytes overflows 32 bits",
       [&](Bytes& b) { Patch32(b, header(b, 1) + 16, 0x40000000); }, kCannotOpenFile},
  });
}

TEST_F(BadInput, XmCountsAndSizesPastTheEnd) {
  ExpectEncodeFailures("song.xm", XmFixture(), {
      {"header size past the end", [](Bytes& b) { Patch32(b, 60, 0xFFFFFFF0); }, kCannotOpenFile},
      {"header size below its fields", [](Bytes& b) { Patch32(b, 60, 19); }, kCannotOpenFile},
      {"pattern count past the end", [](Bytes& b) { Patch16(b, 70, 0xFFFF); }, kCannotOpenFile},
      {"pattern header length below 9", [](Bytes& b) { Patch32(b, 336, 8); }, kCannotOpenFile},
      {"pattern header length past the end",
       [](Bytes& b) { Patch32(b, 336, 0xFFFFFFFF); }, kCannotOpenFile},
      {"packed pattern size past the end", [](Bytes& b) { Patch16(b, 343, 0xFFFF); }, kCannotOpenFile},
      {"instrument count past the end", [](Bytes& b) { Patch16(b, 72, 0xFFFF); }, kCannotOpenFile},
      {"instrument header size past the end",
       [](Bytes& b) { Patch32(b, 361, 0xFFFFFFFF); }, kCannotOpenFile},
      {"sample count past the end", [](Bytes& b) { Patch16(b, 388, 0xFFFF); }, kCannotOpenFile},
      {"sample length past the end", [](Bytes& b) { Patch32(b, 664, 33); }, kCannotOpenFile},
      {"sample length near 4 GiB", [](Bytes& b) { Patch32(b, 624, 0xFFFFFFFF); }, kCannotOpenFile},
      {"another version", [](Bytes& b) { Patch16(b, 58, 0x0103); }, kCannotOpenFile},
  });
}

// Offsets in the tune of the current layout: L at 41, the stream at 45,
// then the count, the size change and the records of 12 bytes.
TEST_F(BadInput, PackedTuneCountsAndSizes) {
  const PackedFixture fixture = Packed(1, 14);
  const size_t streamLength = fixture.tune.size() - 45 - 8 - 36 - 2;
  const size_t count = 45 + streamLength, records = count + 8;
  const std::vector<Damage> cases = {
      {"another version", [](Bytes& b) { b[4] = std::byte{2}; }, kCannotOpenFile},
      {"a newer revision", [](Bytes& b) { b[5] = std::byte{15}; }, kCannotOpenFile},
      {"another magic", [](Bytes& b) { b[3] = std::byte{'2'}; }, kCannotOpenFile},
      {"stream length past the end", [](Bytes& b) { Patch32(b, 41, 0xFFFFFFF0); }, kCannotOpenFile},
      {"skeleton size below the stream's",
       [&](Bytes& b) { Patch32(b, 37, 100); }, kCannotOpenFile},
      {"record count past the end", [&](Bytes& b) { Patch32(b, count, 4); }, kCannotOpenFile},
      {"record count x 12 past 32 bits",
       [&](Bytes& b) { Patch32(b, count, 0x20000000); }, kCannotOpenFile},
      {"record count 0xFFFFFFFF", [&](Bytes& b) { Patch32(b, count, 0xFFFFFFFF); }, kCannotOpenFile},
      {"index equal to the entry count", [&](Bytes& b) { Patch32(b, records, 3); }, kCannotOpenFile},
      {"index 0xFFFFFFFF", [&](Bytes& b) { Patch32(b, records + 12, 0xFFFFFFFF); }, kCannotOpenFile},
      {"byte length other than the entry's",
       [&](Bytes& b) { Patch32(b, records + 4, 25); }, kCannotOpenFile},
      {"source offset past the skeleton",
       [&](Bytes& b) { Patch32(b, records + 8, 0xFFFFFFF0); }, kCannotConvert},
      {"source offset off its placeholder",
       [&](Bytes& b) { Patch32(b, records + 24 + 8, 0); }, kCannotConvert},
      {"a module type without a handler",
       [](Bytes& b) { b[32 + 1] = std::byte{'M'}; b[32 + 2] = std::byte{'O'}; b[32 + 3] = std::byte{'D'}; },
       kCannotConvert},
  };
  for (const Damage& damage : cases) {
    Bytes tune = fixture.tune;
    damage.apply(tune);
    Workspace space;
    WriteFile(space.File("samples.zrb"), fixture.library);
    WriteFile(space.File("song.zpk"), tune);
    space.ExpectFailure(space.File("song.zpk"), false, damage.status, damage.what);
  }
}

// Offsets in a library of the current layout: the count at 8, the first
// entry's signature at 12 and its size (plain) or packed size at 42.
TEST_F(BadInput, LibraryCountsAndSizes) {
  const PackedFixture plain = Packed(1, 14);
  const PackedFixture compressed = Packed(1, 14, {.compressed = true});
  const size_t firstStream = uint8_t(compressed.library[42]);  // under 256 bytes
  const std::vector<std::pair<const PackedFixture*, Damage>> cases = {
      // (A count larger than the file holds damages only entries the tune
      // does not need: it decodes; see test_damaged_library.cpp.)
      {&plain, {"entry size past the end", [](Bytes& b) { Patch32(b, 42, 0xFFFFFFF0); }, kCannotOpenFile}},
      {&plain, {"another magic", [](Bytes& b) { b[0] = std::byte{'X'}; }, kCannotOpenFile}},
      {&plain, {"a newer revision", [](Bytes& b) { b[5] = std::byte{25}; }, kCannotOpenFile}},
      {&compressed,
       {"packed size past the end", [](Bytes& b) { Patch32(b, 42, 0xFFFFFFF0); }, kCannotOpenFile}},
      {&compressed,
       {"expands to fewer bytes than its size",
        [&](Bytes& b) { Patch32(b, 46 + firstStream, 25); }, kCannotOpenFile}},
      {&compressed,
       {"size near 4 GiB", [&](Bytes& b) { Patch32(b, 46 + firstStream, 0xFFFFFFFF); },
        kCannotOpenFile}},
      {&compressed,
       {"expands to more bytes than its size",
        [&](Bytes& b) { Patch32(b, 46 + firstStream, 23); }, kCannotOpenFile}},
  };
  for (const auto& [fixture, damage] : cases) {
    Bytes library = fixture->library;
    damage.apply(library);
    Workspace space;
    WriteFile(space.File("samples.zrb"), library);
    WriteFile(space.File("song.zpk"), fixture->tune);
    space.ExpectFailure(space.File("song.zpk"), false, damage.status, damage.what);
  }
  Workspace space;
  WriteFile(space.File("song.zpk"), plain.tune);
  space.ExpectFailure(space.File("song.zpk"), false, kCannotOpenFile, "no library file");
}

// A stored library name is a file beside the tune and nothing else, even
// when the file it would name elsewhere is a valid library.
TEST_F(BadInput, LibraryNamesThatLeaveTheTunesFolder) {
  const PackedFixture fixture = Packed(1, 14);
  TempDir root;
  fs::create_directories(root.path() / "tunes" / "sub");
  WriteFile(root.File("samples.zrb"), fixture.library);
  WriteFile((root.path() / "tunes" / "sub" / "samples.zrb").string(), fixture.library);
  const std::string tunePath = (root.path() / "tunes" / "song.zpk").string();
  for (const std::string name : {"../samples.zrb", "..", ".", "sub/samples.zrb",
                                 "sub\\samples.zrb", "..\\samples.zrb", "/samples.zrb",
                                 "C:samples.zrb", ""}) {
    Bytes tune = fixture.tune;
    for (size_t i = 0; i < 26; ++i) tune[6 + i] = std::byte(i < name.size() ? name[i] : 0);
    WriteFile(tunePath, tune);
    std::map<std::string, Bytes> before = Snapshot(root.path());
    EXPECT_EQ(RunConversion(tunePath, root.File("tunes/song.it"), false), kCannotOpenFile)
        << name;
    EXPECT_TRUE(Snapshot(root.path()) == before) << name;
  }
}

#ifndef _WIN32
// The output's file system refuses the bytes past a limit, as a full disk
// does: the file size limit of a child process that runs the conversions.
TEST_F(BadOutput, AWriteThatFailsPartWayLeavesNothingBehind) {
  const PackedFixture fixture = Packed(1, 14);
  for (uint64_t failAfter : {uint64_t(0), uint64_t(1), uint64_t(fixture.module.size() / 2),
                             uint64_t(fixture.module.size() - 1)}) {
    SCOPED_TRACE(failAfter);
    Workspace space;
    WriteFile(space.File("samples.zrb"), fixture.library);
    WriteFile(space.File("song.zpk"), fixture.tune);
    std::map<std::string, Bytes> before = space.Files();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{failAfter, failAfter};
      setrlimit(RLIMIT_FSIZE, &limit);
      int failures = 0;
      for (const std::string& output : {space.existing(), space.File("new.it")})
        failures += RunConversion(space.File("song.zpk"), output, false) == kCannotCreateOutput;
      _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << "both conversions fail with status 4";
    EXPECT_TRUE(space.Files() == before);
    // The same conversion succeeds once writes do.
    EXPECT_EQ(RunConversion(space.File("song.zpk"), space.existing(), false), kNoError);
    EXPECT_EQ(ReadFile(space.existing()), fixture.module);
  }
}
#endif

}  // namespace
}  // namespace zpk::test
