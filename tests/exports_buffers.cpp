// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Converting from memory: ZPKConvertMODBuffer and ZPKConvertZPKBuffer give
// the bytes and statuses of the file functions, and hand out blocks that
// ZPKFreeBuffer takes back.
#include <functional>
#include <memory>

#include "exports_support.h"

namespace zpk::test {
namespace {

// A block handed out by the library, returned to it when it goes.
struct Result {
  void* data = nullptr;
  uint32_t size = 0;
  ~Result() { ZPKFreeBuffer(data); }
  Bytes bytes() const {
    const auto* begin = static_cast<const std::byte*>(data);
    return Bytes(begin, begin + size);
  }
};

int32_t EncodeBuffer(const Bytes& module, const char* name, Result& tune) {
  return ZPKConvertMODBuffer(module.data(), uint32_t(module.size()), name, &tune.data, &tune.size);
}
int32_t DecodeBuffer(const Bytes& tune, const std::string& path, int32_t clear, Result& module) {
  return ZPKConvertZPKBuffer(tune.data(), uint32_t(tune.size()), path.c_str(), clear,
                             &module.data, &module.size);
}

TEST_F(Exports, BuffersGiveTheBytesOfTheFileFunctions) {
  const FormatCase cases[] = {{"a.it", ModuleIt()}, {"b.s3m", ModuleS3m()}, {"c.xm", ModuleXm()}};
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string module = Module(c.name, c.module), tune = dir.File("file.zpk");
    // From the file, and from memory, each in a session of its own.
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
    ASSERT_EQ(ZPKConvertMOD(module.c_str(), tune.c_str()), 0);
    ASSERT_EQ(ZPKSaveLibrary(dir.File("file.zrb").c_str(), 0), 0);
    ASSERT_EQ(InitZPKDll(1, 0), 0);
    ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
    Result packed;
    ASSERT_EQ(EncodeBuffer(c.module, c.name, packed), 0);
    EXPECT_TRUE(packed.bytes() == ReadFile(tune));
    ASSERT_EQ(ZPKSaveLibrary(dir.File("lib.zrb").c_str(), 0), 0);
    EXPECT_TRUE(ReadFile(dir.File("lib.zrb")) == ReadFile(dir.File("file.zrb")));

    // The tune need not be on disk: its path only says where the library is.
    Result rebuilt;
    ASSERT_EQ(DecodeBuffer(packed.bytes(), dir.File("only in memory.zqm"), 1, rebuilt), 0);
    EXPECT_TRUE(rebuilt.bytes() == c.module);
    ASSERT_EQ(FreeZPKDll(), 0);
  }
}

struct BufferCase {
  const char* what;
  std::function<int32_t(Result&)> call;
  int32_t status;
};

TEST_F(Exports, BuffersGiveTheStatusesOfTheFileFunctions) {
  const Bytes module = ModuleIt(), overlapping = OverlappingIt();
  Bytes broken = module;
  broken[1] = std::byte{'X'};
  // A tune of module, packed against lib.zrb in the folder.
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  ASSERT_EQ(ZPKSetLibraryName("lib.zrb"), 0);
  Result packed;
  ASSERT_EQ(EncodeBuffer(module, "a.it", packed), 0);
  ASSERT_EQ(ZPKSaveLibrary(dir.File("lib.zrb").c_str(), 0), 0);
  ASSERT_EQ(FreeZPKDll(), 0);
  const Bytes tune = packed.bytes();
  PackedTuneFile misplaced;  // its placeholder is not where the record says
  misplaced.libraryName = "lib.zrb";
  misplaced.skeleton = ModuleIt();
  misplaced.records = {{0, 120, 200}};
  const Bytes misplacedTune = MakePackedTune(misplaced);
  const std::string beside = dir.File("t.zpk"), elsewhere = (dir.path() / "sub" / "t.zpk").string();

  const BufferCase cases[] = {
      {"encode", [&](Result& r) { return EncodeBuffer(module, "a.it", r); }, 0},
      {"encode, no name", [&](Result& r) { return EncodeBuffer(module, nullptr, r); }, 3},
      {"encode, packed name", [&](Result& r) { return EncodeBuffer(module, "a.ZQM", r); }, 7},
      {"encode, MOD name", [&](Result& r) { return EncodeBuffer(module, "a.mod", r); }, 3},
      {"encode, no extension", [&](Result& r) { return EncodeBuffer(module, "it", r); }, 3},
      {"encode, extension only", [&](Result& r) { return EncodeBuffer(module, ".IT", r); }, 0},
      {"encode, not that type", [&](Result& r) { return EncodeBuffer(module, "a.s3m", r); }, 3},
      {"encode, damaged", [&](Result& r) { return EncodeBuffer(broken, "a.it", r); }, 3},
      {"encode, empty", [&](Result& r) { return EncodeBuffer({}, "a.it", r); }, 3},
      {"encode, NULL bytes", [&](Result& r) {
         return ZPKConvertMODBuffer(nullptr, 100, "a.it", &r.data, &r.size);
       }, 3},
      {"encode, cannot be cut", [&](Result& r) { return EncodeBuffer(overlapping, "a.it", r); }, 6},
      {"encode, no result pointer", [&](Result& r) {
         return ZPKConvertMODBuffer(module.data(), uint32_t(module.size()), "a.it", nullptr, &r.size);
       }, 4},
      {"encode, no size pointer", [&](Result& r) {
         return ZPKConvertMODBuffer(module.data(), uint32_t(module.size()), "a.it", &r.data, nullptr);
       }, 4},
      {"decode", [&](Result& r) { return DecodeBuffer(tune, beside, 0, r); }, 0},
      {"decode, no path", [&](Result& r) {
         return ZPKConvertZPKBuffer(tune.data(), uint32_t(tune.size()), nullptr, 0, &r.data, &r.size);
       }, 3},
      {"decode, tracker path", [&](Result& r) { return DecodeBuffer(tune, dir.File("t.it"), 0, r); }, 5},
      {"decode, no library there", [&](Result& r) { return DecodeBuffer(tune, elsewhere, 0, r); }, 3},
      {"decode, damaged", [&](Result& r) {
         return DecodeBuffer(Bytes(tune.begin(), tune.begin() + 40), beside, 0, r);
       }, 3},
      {"decode, NULL bytes", [&](Result& r) {
         return ZPKConvertZPKBuffer(nullptr, 64, beside.c_str(), 0, &r.data, &r.size);
       }, 3},
      {"decode, cannot be rebuilt", [&](Result& r) { return DecodeBuffer(misplacedTune, beside, 0, r); }, 6},
      {"decode, no result pointer", [&](Result& r) {
         return ZPKConvertZPKBuffer(tune.data(), uint32_t(tune.size()), beside.c_str(), 0, nullptr,
                                    &r.size);
       }, 4},
  };
  for (bool started : {false, true}) {
    for (const BufferCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (started ? "" : " before InitZPKDll"));
      if (started) {
        ASSERT_EQ(InitZPKDll(1, 0), 0);
      }
      Result result;
      const int32_t status = started ? c.status : 9;
      EXPECT_EQ(c.call(result), status);
      if (status == 0) {
        EXPECT_NE(result.data, nullptr);
        EXPECT_GT(result.size, 0u);
      } else {
        EXPECT_EQ(result.data, nullptr);
        EXPECT_EQ(result.size, 0u);
      }
      if (started) {
        ASSERT_EQ(FreeZPKDll(), 0);
      }
    }
  }
  EXPECT_EQ(FilesIn(dir.path()), 1u) << "only lib.zrb: nothing written";
  ZPKFreeBuffer(nullptr);
}

TEST_F(Exports, ResultPointersAreResetOnFailure) {
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  for (int32_t clear : {0, 1}) {
    int host = 0;  // what the pointers held before the call
    void* data = &host;
    uint32_t size = 99;
    const Bytes junk = Text("not a module");
    EXPECT_EQ(ZPKConvertMODBuffer(junk.data(), uint32_t(junk.size()), "a.it", &data, &size), 3);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    data = &host;
    size = 99;
    EXPECT_EQ(ZPKConvertZPKBuffer(junk.data(), uint32_t(junk.size()), "a.zpk", clear, &data, &size),
              3);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
  }
}

TEST_F(Exports, AResultThatCannotBeHandedOutClearsTheLibraryOnlyWhenDecoding) {
  const LibraryProbe probe = MakeProbe(dir);  // lib.zrb of two samples; both.zpk
  const Bytes tune = ReadFile(probe.tune), second = ReadFile(probe.secondOnly);
  uint32_t size = 0;
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  // Decoding: 4, and the library is gone although clearLibrary is 0.
  EXPECT_EQ(ZPKConvertZPKBuffer(tune.data(), uint32_t(tune.size()), probe.tune.c_str(), 0,
                                nullptr, &size), 4);
  Result packed;
  ASSERT_EQ(EncodeBuffer(second, "second.it", packed), 0);
  EXPECT_EQ(ReadPackedTune(packed.bytes())->records[0].libraryIndex, 0u);
  // Encoding: 4, and the library decoded before stays.
  Result rebuilt;
  ASSERT_EQ(DecodeBuffer(tune, probe.tune, 0, rebuilt), 0);
  EXPECT_EQ(ZPKConvertMODBuffer(second.data(), uint32_t(second.size()), "second.it", nullptr,
                                &size), 4);
  Result again;
  ASSERT_EQ(EncodeBuffer(second, "second.it", again), 0);
  EXPECT_EQ(ReadPackedTune(again.bytes())->records[0].libraryIndex, 1u);
}

}  // namespace
}  // namespace zpk::test
