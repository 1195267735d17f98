// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The C interface as a host uses it: every status, the library-wide state,
// and packing and unpacking collections with the exports alone.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "exports_support.h"
#include "library/library_file.h"
#include "session/converter_session.h"

namespace zpk::test {
namespace {

struct VersionCase {
  int32_t major, minor, status;
};

TEST_F(Exports, InitAcceptsEveryVersionUpTo1Point0) {
  const VersionCase cases[] = {{1, 0, 0},       {0, 7, 0},       {1, -1, 0}, {-3, 9, 0},
                               {0, INT_MAX, 0}, {INT_MIN, 0, 0}, {1, 1, 8},  {2, 0, 8},
                               {INT_MAX, -5, 8}, {1, INT_MAX, 8}};
  const std::string missing = dir.File("missing.it"), out = dir.File("out.zpk");
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    EXPECT_EQ(InitZPKDll(c.major, c.minor), c.status);
    EXPECT_EQ(ZPKConvertMOD(missing.c_str(), out.c_str()), c.status == 0 ? 3 : 9)
        << "a refused version starts nothing";
    EXPECT_EQ(FreeZPKDll(), c.status == 0 ? 0 : 9);
  }
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  EXPECT_EQ(InitZPKDll(2, 0), 8);
  EXPECT_EQ(ZPKConvertMOD(missing.c_str(), out.c_str()), 3) << "still started";
}

TEST_F(Exports, SecondInitReplacesTheSession) {
  const std::string module = Module("a.it", ModuleIt());
  const std::string lib = dir.File("lib.zrb");
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKConvertMOD(module.c_str(), dir.File("a.zpk").c_str()), 0);
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  EXPECT_EQ(ZPKSaveLibrary(lib.c_str(), 0), 6) << "no library begun in the new session";
  ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
  ASSERT_EQ(ZPKSaveLibrary(lib.c_str(), 0), 0);
  std::optional<LibraryContents> saved = ReadLibraryFile(ReadFile(lib), std::nullopt, 0);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->entries.empty()) << "a fresh session has an empty library";
}

TEST_F(Exports, ErrorStrNamesEveryCode) {
  const char* messages[] = {"No Error",
                            "Bad Internal Mod",
                            "File Not Found",
                            "Couldn't open file",
                            "Couldn't create output mod",
                            "Not a ZPK",
                            "Couldn't convert ZPK to mod",
                            "Can't convert ZPK to a ZPK",
                            "Wrong Version",
                            "Not Inited"};
  for (int32_t code = 0; code < 10; ++code) {
    ASSERT_NE(ZPKErrorStr(code), nullptr) << code;
    EXPECT_STREQ(ZPKErrorStr(code), messages[code]);
  }
  for (int32_t code : {10, 11, -1, INT_MIN, INT_MAX}) EXPECT_EQ(ZPKErrorStr(code), nullptr) << code;
}

TEST_F(Exports, EverythingButPasswordAndMessagesNeedsASession) {
  const std::string module = Module("a.it", ModuleIt());
  const std::string out = dir.File("out.zpk"), lib = dir.File("lib.zrb");
  WriteFile(lib, MakeLibraryFile({}));
  auto expectNotInited = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(ZPKConvertMOD(module.c_str(), out.c_str()), 9);
    EXPECT_EQ(ZPKConvertZPK(out.c_str(), dir.File("b.it").c_str(), 0), 9);
    EXPECT_EQ(ZPKSetLibraryName("lib.zrb"), 9);
    EXPECT_EQ(ZPKLoadLibrary(lib.c_str()), 9);
    EXPECT_EQ(ZPKSaveLibrary(dir.File("saved.zrb").c_str(), 0), 9);
    EXPECT_EQ(FreeZPKDll(), 9);
    EXPECT_EQ(SetPassword("works"), 0);
    EXPECT_STREQ(ZPKErrorStr(9), "Not Inited");
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(dir.File("saved.zrb")));
  };
  expectNotInited("before InitZPKDll");
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(FreeZPKDll(), 0);
  expectNotInited("after FreeZPKDll");
}

struct PasswordCase {
  std::string password, lowered;
  int32_t amount;  // the sum modulo 50, worked out by hand
};

TEST_F(Exports, PasswordIsLowerCasedInPlaceAndSetsTheScrambleAmount) {
  const PasswordCase cases[] = {
      {"HeLLo", "hello", 32},         // 532
      {"", "", 0},                    //
      {"\xC8", "\xC8", -6},           // -56: bytes of 0x80 and above count negative
      {"A\xFF", "a\xFF", 46},         // 97 - 1
      {"ZZ\x80", "zz\x80", 16},       // 244 - 128
      {"Q", "q", 13},                 // 113
      {"[@]", "[@]", 48},             // 91 + 64 + 93: only A to Z change
  };
  // A module packed by a session; its library written scrambled per case.
  const Bytes module = ModuleIt();
  const std::string modulePath = Module("song.it", module);
  ConverterSession session;
  ASSERT_TRUE(session.BeginLibrary("lib.zrb"));
  ASSERT_TRUE(session.Load(modulePath));
  Bytes tune;
  ASSERT_TRUE(session.Convert(tune, true));
  WriteFile(dir.File("song.zpk"), tune);
  const SampleLibrary entries = InMemoryLibraryOf({modulePath});

  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "password \"" << c.password << "\"");
    WriteFile(dir.File("lib.zrb"),
              *LibraryFileOf(entries.added(), {c.amount, false}));
    std::string buffer = c.password;
    EXPECT_EQ(ZPKSetPassword(buffer.data()), 0);  // before InitZPKDll: applies after
    EXPECT_EQ(buffer, c.lowered);
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    const std::string rebuilt = dir.File("rebuilt.it");
    ASSERT_EQ(ZPKConvertZPK(dir.File("song.zpk").c_str(), rebuilt.c_str(), 1), 0);
    EXPECT_TRUE(ReadFile(rebuilt) == module);
    ASSERT_EQ(FreeZPKDll(), 0);
    ASSERT_EQ(InitZPKDll(1, 0), 0);  // the sum outlives the session
    ASSERT_EQ(ZPKConvertZPK(dir.File("song.zpk").c_str(), rebuilt.c_str(), 1), 0);
    EXPECT_TRUE(ReadFile(rebuilt) == module);
    ASSERT_EQ(FreeZPKDll(), 0);
  }
}

TEST_F(Exports, WrongDirectionIsRefusedBeforeAnythingIsOpened) {
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  const std::string out = dir.File("out");
  for (const char* name : {"x.zpk", "x.ZPK", "x.ZqM", "x.zqm", "a.it/x.Zpk"})
    EXPECT_EQ(ZPKConvertMOD(dir.File(name).c_str(), out.c_str()), 7) << name;
  for (const char* name : {"x.it", "x.XM", "x.s3m", "x.mod", "x", "x.zpk.bak"})
    EXPECT_EQ(ZPKConvertZPK(dir.File(name).c_str(), out.c_str(), 1), 5) << name;
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(Exports, ModulesThatCannotBeLoadedGive3) {
  Bytes broken = ModuleIt();
  broken[1] = std::byte{'X'};
  Module("song.mod", ModuleIt());
  Module("song", ModuleIt());
  Module("broken.it", broken);
  Module("garbage.xm", Text("Extended Module: but nothing after"));
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  const std::string out = dir.File("out.zpk");
  for (const char* name : {"song.mod", "song", "missing.it", "broken.it", "garbage.xm"}) {
    EXPECT_EQ(ZPKConvertMOD(dir.File(name).c_str(), out.c_str()), 3) << name;
    EXPECT_FALSE(std::filesystem::exists(out)) << name;
  }
}

TEST_F(Exports, ClearLibraryDecidesWhatTheNextEncodeFinds) {
  const LibraryProbe probe = MakeProbe(dir);
  struct Case {
    int32_t clearLibrary;
    uint32_t index;     // of the second sample in the tune packed next
    const char* name;   // the library name that tune stores
  };
  for (const Case& c : {Case{0, 1, "name.zrb"}, Case{1, 0, ""}, Case{-1, 0, ""}}) {
    SCOPED_TRACE(c.clearLibrary);
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKSetLibraryName("name.zrb"), 0);
    ASSERT_EQ(ZPKConvertZPK(probe.tune.c_str(), dir.File("both.out.it").c_str(), c.clearLibrary), 0);
    EXPECT_TRUE(ReadFile(dir.File("both.out.it")) == ReadFile(dir.File("both.it")));
    const std::string next = dir.File("second.zpk");
    ASSERT_EQ(ZPKConvertMOD(probe.secondOnly.c_str(), next.c_str()), 0);
    EXPECT_EQ(IndicesIn(next), std::vector<uint32_t>{c.index});
    EXPECT_EQ(TuneAt(next)->libraryName, c.name);
    ASSERT_EQ(FreeZPKDll(), 0);
  }
}

TEST_F(Exports, UnwritableOutputGives4AndClearsTheLibraryOnlyWhenDecoding) {
  const LibraryProbe probe = MakeProbe(dir);
  const std::string nowhere = dir.File("missing/folder/out");
  const std::string next = dir.File("second.zpk");
  ASSERT_EQ(InitZPKDll(1, 0), 0);

  // Decoding: 4, and the library is gone although clearLibrary is 0.
  EXPECT_EQ(ZPKConvertZPK(probe.tune.c_str(), nowhere.c_str(), 0), 4);
  ASSERT_EQ(ZPKConvertMOD(probe.secondOnly.c_str(), next.c_str()), 0);
  EXPECT_EQ(IndicesIn(next), std::vector<uint32_t>{0});

  // Encoding: 4, and the library decoded before stays.
  ASSERT_EQ(ZPKConvertZPK(probe.tune.c_str(), dir.File("out.it").c_str(), 0), 0);
  EXPECT_EQ(ZPKConvertMOD(probe.secondOnly.c_str(), nowhere.c_str()), 4);
  ASSERT_EQ(ZPKConvertMOD(probe.secondOnly.c_str(), next.c_str()), 0);
  EXPECT_EQ(IndicesIn(next), std::vector<uint32_t>{1});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST_F(Exports, FailedConversionsLeaveAnExistingOutputAlone) {
  // A library and tunes that fail at each stage.
  WriteFile(dir.File("lib.zrb"),
            MakeLibraryFile({1, 24, false, false, 0, {{SampleSignature{}, Pattern(16, 1)}}}));
  PackedTuneFile misplaced;  // its placeholder is not where the record says
  misplaced.libraryName = "lib.zrb";
  misplaced.skeleton = ModuleIt();
  misplaced.records = {{0, 16, 200}};
  WriteFile(dir.File("misplaced.zpk"), MakePackedTune(misplaced));
  Bytes damaged = MakePackedTune(misplaced);
  damaged.resize(damaged.size() / 2);
  WriteFile(dir.File("damaged.zpk"), damaged);
  Bytes broken = ModuleIt();
  broken[0] = std::byte{0};
  Module("broken.it", broken);
  Module("overlap.it", OverlappingIt());
  Module("good.it", ModuleIt());
  std::filesystem::create_directories(dir.path() / "out" / "folder");

  struct Case {
    const char* what;
    bool encode;
    const char* input;
    const char* output;  // in out/
    int32_t status;
  };
  const Case cases[] = {
      {"module rejected", true, "broken.it", "kept", 3},
      {"module cannot be cut", true, "overlap.it", "kept", 6},
      {"tune damaged", false, "damaged.zpk", "kept", 3},
      {"tune cannot be rebuilt", false, "misplaced.zpk", "kept", 6},
      {"a folder at the output path", true, "good.it", "folder", 4},
  };
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  const Bytes old = Text("an earlier output");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = (dir.path() / "out" / c.output).string();
    if (!std::filesystem::is_directory(output)) WriteFile(output, old);
    const std::string input = dir.File(c.input);
    int32_t status = c.encode ? ZPKConvertMOD(input.c_str(), output.c_str())
                              : ZPKConvertZPK(input.c_str(), output.c_str(), 0);
    EXPECT_EQ(status, c.status);
    if (std::filesystem::is_directory(output))
      EXPECT_TRUE(std::filesystem::is_empty(output));
    else
      EXPECT_TRUE(ReadFile(output) == old);
    EXPECT_EQ(FilesIn(dir.path() / "out"), 2u) << "no temporary file left behind";
  }
}

TEST_F(Exports, OutputMayNameTheInput) {
  const Bytes module = ModuleIt();
  const std::string same = Module("same.it", module), other = Module("other.it", module);
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
  ASSERT_EQ(ZPKConvertMOD(other.c_str(), dir.File("other.zpk").c_str()), 0);
  ASSERT_EQ(ZPKConvertMOD(same.c_str(), same.c_str()), 0);
  EXPECT_TRUE(ReadFile(same) == ReadFile(dir.File("other.zpk")));
  ASSERT_EQ(ZPKSaveLibrary(dir.File("lib.zrb").c_str(), 0), 0);

  const std::string tune = dir.File("other.zpk");
  ASSERT_EQ(ZPKConvertZPK(tune.c_str(), tune.c_str(), 1), 0);
  EXPECT_TRUE(ReadFile(tune) == module);
}

TEST_F(Exports, PathsOf300CharactersWork) {
  std::filesystem::path deep = dir.path();
  while (deep.string().size() < 300) deep /= std::string(40, 'd');
  std::filesystem::create_directories(deep);
  const std::string module = (deep / "song.xm").string(), tune = (deep / "song.zpk").string();
  const std::string library = (deep / "lib.zrb").string(), rebuilt = (deep / "back.xm").string();
  ASSERT_GT(rebuilt.size(), 300u);
  WriteFile(module, ModuleXm());
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
  ASSERT_EQ(ZPKConvertMOD(module.c_str(), tune.c_str()), 0);
  ASSERT_EQ(ZPKSaveLibrary(library.c_str(), 1), 0);
  ASSERT_EQ(ZPKLoadLibrary(library.c_str()), 0);
  ASSERT_EQ(ZPKConvertZPK(tune.c_str(), rebuilt.c_str(), 1), 0);
  EXPECT_TRUE(ReadFile(rebuilt) == ModuleXm());
}

// What ZPKConvertMOD writes, checked against the modules' own layout: one
// record per sample with data, at its place in the module, holding its
// length; an entry per distinct sample (the S3M's first sample is the IT's);
// the library name begun, none without; and the tune rebuilds the module.
TEST_F(Exports, ConvertModWritesARecordPerSampleAndATuneThatRebuildsTheModule) {
  struct Expected {
    const char* name;
    Bytes module;
    FileType type;
    std::vector<PackedSampleRecord> records;  // offsets checked by the data below
    std::vector<std::optional<Bytes>> data;   // each sample's bytes, when known
  };
  const Expected cases[] = {
      {"a.it", ModuleIt(), FileType::ImpulseTracker, {{0, 120}, {1, 80}},
       {Pattern(120, 1), Pattern(80, 2)}},
      {"a.s3m", ModuleS3m(), FileType::ScreamTracker3, {{0, 120}, {2, 128}},
       {Pattern(120, 1), Pattern(128, 50)}},
      {"a.xm", ModuleXm(), FileType::ExtendedModule, {{3, 150}, {4, 100}},
       {std::nullopt, std::nullopt}},
  };
  for (const char* libraryName : {"", "lib.zrb"}) {
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    if (*libraryName) {
      ASSERT_EQ(ZPKSetLibraryName(libraryName), 0);
    }
    for (const Expected& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", library \"" << libraryName << '"');
      const std::string module = Module(c.name, c.module);
      const std::string tunePath = dir.File(std::string(c.name) + ".zpk");
      ASSERT_EQ(ZPKConvertMOD(module.c_str(), tunePath.c_str()), 0);
      std::optional<PackedTune> tune = TuneAt(tunePath);
      ASSERT_TRUE(tune);
      EXPECT_EQ(tune->libraryName, libraryName);
      EXPECT_EQ(tune->moduleType, c.type);
      ASSERT_EQ(tune->records.size(), c.records.size());
      for (size_t i = 0; i < c.records.size(); ++i) {
        const PackedSampleRecord& record = tune->records[i];
        EXPECT_EQ(record.libraryIndex, c.records[i].libraryIndex) << i;
        EXPECT_EQ(record.byteLength, c.records[i].byteLength) << i;
        ASSERT_LE(uint64_t(record.sourceOffset) + record.byteLength, c.module.size()) << i;
        if (c.data[i]) {
          EXPECT_TRUE(Bytes(c.module.begin() + record.sourceOffset,
                            c.module.begin() + record.sourceOffset + record.byteLength) ==
                      *c.data[i]) << i;
        }
      }
    }
    if (!*libraryName) continue;
    ASSERT_EQ(ZPKSaveLibrary(dir.File(libraryName).c_str(), 0), 0);
    for (const Expected& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string tunePath = dir.File(std::string(c.name) + ".zpk");
      ASSERT_EQ(ZPKConvertZPK(tunePath.c_str(), dir.File("rebuilt").c_str(), 0), 0);
      EXPECT_TRUE(ReadFile(dir.File("rebuilt")) == c.module);
    }
  }
}

TEST_F(Exports, SessionEncodedTunesDecodeThroughTheExports) {
  const FormatCase cases[] = {{"a.it", ModuleIt()}, {"b.s3m", ModuleS3m()}, {"c.xm", ModuleXm()}};
  for (bool compressed : {false, true}) {
    for (const FormatCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " compressed " << compressed);
      ConverterSession session;
      ASSERT_TRUE(session.BeginLibrary("beside.zrb"));
      ASSERT_TRUE(session.Load(Module(c.name, c.module)));
      Bytes tune;
      ASSERT_TRUE(session.Convert(tune, true));
      WriteFile(dir.File("tune.zqm"), tune);
      ASSERT_EQ(session.SaveLibrary(dir.File("beside.zrb"), compressed),
                ConverterSession::SaveResult::kSaved);
      ASSERT_EQ(InitZPKDll(1, 0), 0);
      ASSERT_EQ(ZPKConvertZPK(dir.File("tune.zqm").c_str(), dir.File("rebuilt").c_str(), 1), 0);
      EXPECT_TRUE(ReadFile(dir.File("rebuilt")) == c.module);
      ASSERT_EQ(FreeZPKDll(), 0);
    }
  }
}

TEST_F(Exports, ScrambledLibraryDecodesOnlyWithAPasswordOfTheSameAmount) {
  const Bytes module = ModuleS3m();
  const std::string modulePath = Module("song.s3m", module), tune = dir.File("song.zpk");
  ASSERT_EQ(SetPassword("Secret"), 0);  // 646: amount 46
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("secret.zrb"), 0);
  ASSERT_EQ(ZPKConvertMOD(modulePath.c_str(), tune.c_str()), 0);
  ASSERT_EQ(ZPKSaveLibrary(dir.File("secret.zrb").c_str(), 1), 0);
  ASSERT_EQ(FreeZPKDll(), 0);
  EXPECT_EQ(uint8_t(ReadFile(dir.File("secret.zrb"))[6]), 1) << "marked scrambled";

  const std::pair<const char*, bool> passwords[] = {
      {"secret", true}, {"SECRET", true}, {"a\xFF", true},  // 96: amount 46 as well
      {"", false},      {"secreu", false}, {"secres", false}};
  for (auto [password, same] : passwords) {
    SCOPED_TRACE(password);
    ASSERT_EQ(SetPassword(password), 0);
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    // Another amount gives other bytes, which their signatures refuse.
    std::filesystem::remove(dir.File("back.s3m"));
    EXPECT_EQ(ZPKConvertZPK(tune.c_str(), dir.File("back.s3m").c_str(), 1), same ? 0 : 6);
    EXPECT_EQ(std::filesystem::exists(dir.File("back.s3m")), same);
    if (same) {
      EXPECT_TRUE(ReadFile(dir.File("back.s3m")) == module);
    }
    ASSERT_EQ(FreeZPKDll(), 0);
  }
}

TEST_F(Exports, HostPacksAndGrowsACollectionWithTheExportsAlone) {
  const FormatCase firstBatch[] = {{"one.it", ModuleIt(1)}, {"two.s3m", ModuleS3m(1)},
                                   {"three.xm", ModuleXm()}};
  const FormatCase secondBatch[] = {{"four.it", ModuleIt(7)}, {"five.s3m", ModuleS3m(1)}};
  for (int32_t compressed : {0, 1}) {
    SCOPED_TRACE(compressed);
    TempDir out;
    const std::string library = out.File("collection.zrb");
    auto pack = [&](const FormatCase& c) {
      const std::string tune = out.File(std::string(c.name) + ".zpk");
      ASSERT_EQ(ZPKConvertMOD(Module(c.name, c.module).c_str(), tune.c_str()), 0) << c.name;
    };
    auto unpackAll = [&](std::span<const FormatCase> batch) {
      ASSERT_EQ(InitZPKDll(1, 0), 0);
      for (const FormatCase& c : batch) {
        const std::string tune = out.File(std::string(c.name) + ".zpk");
        const std::string back = out.File(std::string(c.name) + ".back");
        ASSERT_EQ(ZPKConvertZPK(tune.c_str(), back.c_str(), 0), 0) << c.name;
        EXPECT_TRUE(ReadFile(back) == c.module) << c.name;
      }
      ASSERT_EQ(FreeZPKDll(), 0);
    };

    ASSERT_EQ(SetPassword("Collection"), 0);
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKSetLibraryName("collection.zrb"), 0);
    for (const FormatCase& c : firstBatch) pack(c);
    ASSERT_EQ(ZPKSaveLibrary(library.c_str(), compressed), 0);
    ASSERT_EQ(FreeZPKDll(), 0);
    std::optional<LibraryContents> first = ReadLibraryFile(ReadFile(library), std::nullopt, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.compressed, compressed != 0);
    EXPECT_EQ(first->entries.size(), 5u) << "six samples, one shared by the IT and the S3M";
    unpackAll(firstBatch);

    // Grow it: load, pack more, save; earlier tunes stay valid.
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKLoadLibrary(library.c_str()), 0);
    for (const FormatCase& c : secondBatch) pack(c);
    EXPECT_EQ(TuneAt(out.File("four.it.zpk"))->libraryName, "collection.zrb");
    EXPECT_EQ(IndicesIn(out.File("five.s3m.zpk")), IndicesIn(out.File("two.s3m.zpk")));
    ASSERT_EQ(ZPKSaveLibrary(library.c_str(), compressed), 0);
    ASSERT_EQ(FreeZPKDll(), 0);
    std::optional<LibraryContents> grown = ReadLibraryFile(ReadFile(library), std::nullopt, 0);
    ASSERT_TRUE(grown);
    ASSERT_EQ(grown->entries.size(), 7u);
    for (size_t i = 0; i < first->entries.size(); ++i) {
      EXPECT_EQ(grown->entries[i].signature, first->entries[i].signature) << i;
      EXPECT_TRUE(grown->entries[i].data == first->entries[i].data) << i;
    }
    unpackAll(firstBatch);
    unpackAll(secondBatch);
  }
}

TEST_F(Exports, SetLibraryNameTakesOnlyPlainNames) {
  const std::string module = Module("a.it", ModuleIt()), tune = dir.File("a.zpk");
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("good.zrb"), 0);
  const std::string tooLong(27, 'n');
  for (const char* name : {"", "a/b", "a\\b", "c:lib", ".", "..", "/lib.zrb", tooLong.c_str()})
    EXPECT_EQ(ZPKSetLibraryName(name), 3) << name;
  ASSERT_EQ(ZPKConvertMOD(module.c_str(), tune.c_str()), 0);
  EXPECT_EQ(TuneAt(tune)->libraryName, "good.zrb") << "a refused name changes nothing";
  const std::string longest(26, 'n');
  ASSERT_EQ(ZPKSetLibraryName(longest.c_str()), 0);
  ASSERT_EQ(ZPKConvertMOD(module.c_str(), tune.c_str()), 0);
  EXPECT_EQ(TuneAt(tune)->libraryName, longest);
}

// Every plain name is the host's to give, those that a packed folder keeps
// for its own files too: a tune naming one decodes from the file of that
// name beside it.
TEST_F(Exports, TunesDecodeWithWhateverPlainNameTheHostGaveTheirLibrary) {
  const Bytes module = ModuleIt();
  const std::string modulePath = Module("a.it", module), tune = dir.File("a.zpk");
  for (const char* name : {"catalogue.sqlite", ".catalogue.rows", ".zpk.lock", "files",
                           "songs.it", "other.zpk", ".lib.zpk-tmp-1-1"}) {
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKSetLibraryName(name), 0) << name;
    ASSERT_EQ(ZPKConvertMOD(modulePath.c_str(), tune.c_str()), 0) << name;
    ASSERT_EQ(ZPKSaveLibrary(dir.File(name).c_str(), 0), 0) << name;
    ASSERT_EQ(ZPKConvertZPK(tune.c_str(), dir.File("back.it").c_str(), 1), 0) << name;
    EXPECT_TRUE(ReadFile(dir.File("back.it")) == module) << name;
    ASSERT_EQ(FreeZPKDll(), 0);
  }
}

TEST_F(Exports, LoadLibraryRefusesWhatIsNoLibraryAndKeepsTheOldOne) {
  const LibraryProbe probe = MakeProbe(dir);  // lib.zrb: two entries
  Bytes truncated = ReadFile(dir.File("lib.zrb"));
  truncated.pop_back();
  WriteFile(dir.File("truncated.zrb"), truncated);
  WriteFile(dir.File("text.zrb"), Text("just some text, no library"));
  std::filesystem::create_directories(dir.path() / "folder.zrb");
  std::filesystem::create_directories(dir.path() / "sub");
  WriteFile(dir.File("sub/lib.zrb"), ReadFile(dir.File("lib.zrb")));

  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKLoadLibrary(dir.File("lib.zrb").c_str()), 0);
  for (const char* name : {"missing.zrb", "truncated.zrb", "text.zrb", "folder.zrb", "sub/"})
    EXPECT_EQ(ZPKLoadLibrary(dir.File(name).c_str()), 3) << name;
  const std::string next = dir.File("second.zpk");
  ASSERT_EQ(ZPKConvertMOD(probe.secondOnly.c_str(), next.c_str()), 0);
  EXPECT_EQ(IndicesIn(next), std::vector<uint32_t>{1}) << "the library loaded first is kept";
  EXPECT_EQ(TuneAt(next)->libraryName, "lib.zrb");
  ASSERT_EQ(ZPKLoadLibrary(dir.File("sub/lib.zrb").c_str()), 0) << "the folder is not the name";
}

}  // namespace
}  // namespace zpk::test
