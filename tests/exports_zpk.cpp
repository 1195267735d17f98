// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The reentrant interface (zpk.h) through the shared library: sessions on
// threads at once, a library used from a file or from memory, and the
// statuses and words of its failures.
#include "zpk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "exports_support.h"

namespace zpk::test {
namespace {

using Session = std::unique_ptr<zpk_session, decltype(&zpk_session_free)>;
Session NewSession() { return Session(zpk_session_new(), &zpk_session_free); }

// A block zpk_encode or zpk_decode handed out, as bytes.
Bytes Take(void* block, size_t size) {
  const auto* bytes = static_cast<const std::byte*>(block);
  Bytes copy(bytes, bytes + size);
  zpk_free(block);
  return copy;
}

std::optional<Bytes> Encode(zpk_session* s, const Bytes& module, const std::string& name) {
  void* tune = nullptr;
  size_t size = 0;
  if (zpk_encode(s, module.data(), module.size(), name.c_str(), &tune, &size) != ZPK_OK)
    return std::nullopt;
  return Take(tune, size);
}

// zpk_decode's status, and the module when there is one.
int Decode(zpk_session* s, const Bytes& tune, Bytes* module = nullptr) {
  void* out = reinterpret_cast<void*>(1);  // overwritten whatever happens
  size_t size = 1;
  const int status = zpk_decode(s, tune.data(), tune.size(), &out, &size);
  if (status != ZPK_OK) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    return status;
  }
  Bytes rebuilt = Take(out, size);
  if (module) *module = std::move(rebuilt);
  return status;
}

struct CorpusModule {
  std::string name;
  Bytes bytes;
};

std::vector<CorpusModule> Corpus() {
  std::vector<CorpusModule> modules;
  for (const char* extension : {".it", ".xm", ".s3m", ".mod"})
    for (const auto& file : CorpusFiles(extension))
      modules.push_back({file.filename().string(), ReadFile(file.string())});
  return modules;
}

// What one session makes of the corpus: each module's tune (nothing for
// those it refuses) and whether each tune rebuilt its module.
struct CorpusRun {
  std::vector<std::optional<Bytes>> tunes;
  size_t mismatches = 0;
  std::string failure;
};

CorpusRun RunCorpus(const std::vector<CorpusModule>& modules) {
  CorpusRun run;
  Session s = NewSession();
  if (!s || zpk_session_set_library_name(s.get(), "corpus.zrb") != ZPK_OK) {
    run.failure = "no session";
    return run;
  }
  for (const CorpusModule& module : modules) {
    run.tunes.push_back(Encode(s.get(), module.bytes, module.name));
    Bytes rebuilt;
    if (run.tunes.back() && (Decode(s.get(), *run.tunes.back(), &rebuilt) != ZPK_OK ||
                             rebuilt != module.bytes)) {
      ++run.mismatches;
      run.failure += module.name + ": " + zpk_session_error(s.get()) + "\n";
    }
  }
  return run;
}

// Eight sessions on eight threads encode and decode every module of the
// corpus at once: each gives the tunes one session alone gives, and every
// tune rebuilds its module.
TEST(ZpkSessions, EightThreadsPackAndRebuildTheCorpusAtOnce) {
  const std::vector<CorpusModule> modules = Corpus();
  if (modules.empty()) GTEST_SKIP() << "no corpus folder (../shared/corpus): skipped";
  const CorpusRun alone = RunCorpus(modules);
  ASSERT_EQ(alone.mismatches, 0u) << alone.failure;
  size_t packed = 0, mods = 0;
  for (size_t i = 0; i < modules.size(); ++i)
    if (alone.tunes[i]) {
      ++packed;
      mods += GetFileType(modules[i].name) == FileType::Mod;
    }
  ASSERT_GT(mods, 0u) << "MOD modules are packed too";

  constexpr int kThreads = 8;
  std::vector<CorpusRun> runs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { runs[t] = RunCorpus(modules); });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(runs[t].mismatches, 0u) << runs[t].failure;
    EXPECT_TRUE(runs[t].tunes == alone.tunes) << "other tunes than one session's";
  }
  std::printf("[ corpus ] %zu modules, %zu packed (%zu MOD) by each of %d sessions at once\n",
              modules.size(), packed, mods, kThreads);
}

class ZpkLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = NewSession();
    ASSERT_TRUE(session_);
    ASSERT_EQ(zpk_session_set_password(session_.get(), "Secret"), ZPK_OK);
    ASSERT_EQ(zpk_session_set_library_name(session_.get(), "samples.zrb"), ZPK_OK);
    for (const auto& [name, module] : modules_) {
      std::optional<Bytes> tune = Encode(session_.get(), module, name);
      ASSERT_TRUE(tune) << name << ": " << zpk_session_error(session_.get());
      tunes_.push_back(*tune);
    }
    ASSERT_EQ(zpk_session_save_library(session_.get(), library_.c_str(), 1), ZPK_OK)
        << zpk_session_error(session_.get());
  }
  // A session with the password, using the saved library from its file.
  Session FromFile(const char* password = "secret") {
    Session s = NewSession();
    EXPECT_EQ(zpk_session_set_password(s.get(), password), ZPK_OK);
    EXPECT_EQ(zpk_session_use_library_file(s.get(), library_.c_str()), ZPK_OK)
        << zpk_session_error(s.get());
    return s;
  }

  TempDir dir_;
  const std::string library_ = dir_.File("samples.zrb");
  const std::vector<std::pair<std::string, Bytes>> modules_ = {
      {"a.it", ModuleIt(1)}, {"b.S3M", ModuleS3m(3)}, {"c.xm", ModuleXm()},
      {"d.mod", MakeMod({.samples = {{.words = 60}, {.words = 20}}})}};
  Session session_{nullptr, &zpk_session_free};
  std::vector<Bytes> tunes_;
};

TEST_F(ZpkLibrary, ALibraryInMemoryRebuildsWhatItsFileRebuilds) {
  Session file = FromFile();
  Session memory = NewSession();
  ASSERT_EQ(zpk_session_set_password(memory.get(), "secret"), ZPK_OK);
  const Bytes bytes = ReadFile(library_);
  ASSERT_EQ(zpk_session_use_library_memory(memory.get(), bytes.data(), bytes.size()), ZPK_OK)
      << zpk_session_error(memory.get());
  for (size_t i = 0; i < tunes_.size(); ++i) {
    SCOPED_TRACE(modules_[i].first);
    Bytes fromFile, fromMemory, fromAuthor;
    ASSERT_EQ(Decode(file.get(), tunes_[i], &fromFile), ZPK_OK) << zpk_session_error(file.get());
    ASSERT_EQ(Decode(memory.get(), tunes_[i], &fromMemory), ZPK_OK)
        << zpk_session_error(memory.get());
    ASSERT_EQ(Decode(session_.get(), tunes_[i], &fromAuthor), ZPK_OK);
    EXPECT_TRUE(fromFile == modules_[i].second);
    EXPECT_TRUE(fromMemory == fromFile);
    EXPECT_TRUE(fromAuthor == fromFile) << "the authoring session decodes its own tunes";
  }
}

TEST_F(ZpkLibrary, GrowingAUsedLibraryKeepsItsTunesAndMatchesItsSamples) {
  Session s = FromFile();
  // A module already in the library adds no entry: the same tune again.
  std::optional<Bytes> again = Encode(s.get(), modules_[0].second, modules_[0].first);
  ASSERT_TRUE(again) << zpk_session_error(s.get());
  EXPECT_TRUE(*again == tunes_[0]);
  std::optional<Bytes> fresh = Encode(s.get(), ModuleIt(9), "e.it");
  ASSERT_TRUE(fresh) << zpk_session_error(s.get());
  ASSERT_EQ(zpk_session_save_library(s.get(), library_.c_str(), 1), ZPK_OK)
      << zpk_session_error(s.get());
  Session reader = FromFile();
  Bytes rebuilt;
  EXPECT_EQ(Decode(reader.get(), tunes_[3], &rebuilt), ZPK_OK);
  EXPECT_TRUE(rebuilt == modules_[3].second);
  EXPECT_EQ(Decode(reader.get(), *fresh, &rebuilt), ZPK_OK);
  EXPECT_TRUE(rebuilt == ModuleIt(9));
  // The authoring session's own save is stale now.
  EXPECT_EQ(zpk_session_save_library(session_.get(), library_.c_str(), 1),
            ZPK_ERROR_LIBRARY_CHANGED);
  EXPECT_NE(std::strstr(zpk_session_error(session_.get()), library_.c_str()), nullptr);
}

// Each failure: its status, and words naming what failed and why.
TEST_F(ZpkLibrary, FailuresGiveTheirStatusAndWords) {
  TempDir other;
  const std::string otherLibrary = other.File("other.zrb");
  {
    Session author = NewSession();
    ASSERT_EQ(zpk_session_set_library_name(author.get(), "other.zrb"), ZPK_OK);
    // Of other lengths than the tune's samples: a tune records no more of
    // them than their library index and length.
    ASSERT_TRUE(Encode(author.get(), ModuleXm(), "x.xm"));
    ASSERT_EQ(zpk_session_save_library(author.get(), otherLibrary.c_str(), 0), ZPK_OK);
  }
  const Bytes junk = Pattern(300, 5);
  Bytes cut(tunes_[0].begin(), tunes_[0].begin() + 30);
  struct Case {
    const char* what;
    std::function<int(zpk_session*)> call;
    int status;
    std::vector<std::string> words;  // each found in zpk_session_error
  };
  const std::vector<Case> cases = {
      {"junk as a module", [&](zpk_session* s) { return Encode(s, junk, "junk.it") ? 0 : -1; }, -1,
       {"junk.it", "not a valid"}},
      {"a module of no known type",
       [&](zpk_session* s) { return zpk_encode(s, junk.data(), junk.size(), "song.txt", nullptr, nullptr); },
       ZPK_ERROR_ARGUMENT, {"NULL"}},
      {"junk as a tune", [&](zpk_session* s) { return Decode(s, junk); }, ZPK_ERROR_BAD_TUNE,
       {"not a packed tune"}},
      {"a tune cut short", [&](zpk_session* s) { return Decode(s, cut); }, ZPK_ERROR_BAD_TUNE,
       {"damaged"}},
      {"the wrong password",
       [&](zpk_session* s) {
         zpk_session_set_password(s, "wrong");
         zpk_session_use_library_file(s, library_.c_str());
         return Decode(s, tunes_[0]);
       },
       ZPK_ERROR_WRONG_PASSWORD, {"samples.zrb", "sample", "wrong or missing password"}},
      {"no library in use", [&](zpk_session* s) { return Decode(s, tunes_[0]); },
       ZPK_ERROR_NO_LIBRARY, {"no library in use", "samples.zrb"}},
      {"encoding with no library",
       [&](zpk_session* s) { return Encode(s, modules_[0].second, "a.it") ? 0 : -1; }, -1,
       {"no library in use"}},
      {"a missing library file",
       [&](zpk_session* s) { return zpk_session_use_library_file(s, dir_.File("none.zrb").c_str()); },
       ZPK_ERROR_LIBRARY_UNREADABLE, {"none.zrb", "No such file"}},
      {"another tune's library",
       [&](zpk_session* s) {
         zpk_session_use_library_file(s, otherLibrary.c_str());
         return Decode(s, tunes_[0]);
       },
       ZPK_ERROR_LIBRARY_MISMATCH, {"sample 0", "other.zrb"}},
      {"a library name with a slash",
       [&](zpk_session* s) { return zpk_session_set_library_name(s, "../x.zrb"); },
       ZPK_ERROR_ARGUMENT, {"../x.zrb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s = NewSession();
    EXPECT_EQ(c.call(s.get()), c.status);
    const std::string words = zpk_session_error(s.get());
    for (const std::string& word : c.words)
      EXPECT_NE(words.find(word), std::string::npos) << "\"" << word << "\" not in: " << words;
  }
  // The statuses that Encode above folds into -1, checked apart.
  Session s = NewSession();
  void* tune = nullptr;
  size_t size = 0;
  EXPECT_EQ(zpk_encode(s.get(), junk.data(), junk.size(), "song.txt", &tune, &size),
            ZPK_ERROR_UNKNOWN_TYPE);
  EXPECT_EQ(zpk_encode(s.get(), modules_[0].second.data(), modules_[0].second.size(), "a.it",
                       &tune, &size),
            ZPK_ERROR_NO_LIBRARY);
  ASSERT_EQ(zpk_session_set_library_name(s.get(), "n.zrb"), ZPK_OK);
  EXPECT_EQ(zpk_encode(s.get(), junk.data(), junk.size(), "junk.mod", &tune, &size),
            ZPK_ERROR_BAD_MODULE);
  EXPECT_NE(std::string(zpk_session_error(s.get())).find("MOD"), std::string::npos);
  EXPECT_EQ(tune, nullptr);
  // A call that succeeds clears the words.
  ASSERT_TRUE(Encode(s.get(), modules_[0].second, "a.it"));
  EXPECT_STREQ(zpk_session_error(s.get()), "");
  EXPECT_STRNE(zpk_status_string(ZPK_ERROR_WRONG_PASSWORD), zpk_status_string(ZPK_OK));
  EXPECT_STREQ(zpk_status_string(-3), "unknown status");
}

TEST(ZpkSession, ThePasswordIsOnlyRead) {
  Session s = NewSession();
  const char literal[] = "MiXeD";  // would crash if written, in read-only memory
  ASSERT_EQ(zpk_session_set_password(s.get(), literal), ZPK_OK);
  EXPECT_STREQ(literal, "MiXeD");
  EXPECT_EQ(zpk_session_set_password(s.get(), nullptr), ZPK_ERROR_ARGUMENT);
  EXPECT_EQ(zpk_session_set_password(nullptr, "x"), ZPK_ERROR_ARGUMENT);
}

TEST_F(ZpkLibrary, DescribeTellsModulesTunesAndLibraries) {
  struct Case {
    Bytes bytes;
    int kind, type;
    uint32_t samples;
    std::string title, library;
  };
  const Bytes library = ReadFile(library_);
  const std::vector<Case> cases = {
      {modules_[0].second, ZPK_KIND_MODULE, ZPK_TYPE_IT, 2, "fixture", ""},
      {modules_[3].second, ZPK_KIND_MODULE, ZPK_TYPE_MOD, 31, "fixture", ""},
      {tunes_[2], ZPK_KIND_TUNE, ZPK_TYPE_XM, 2, "", "samples.zrb"},
      {tunes_[3], ZPK_KIND_TUNE, ZPK_TYPE_MOD, 31, "fixture", "samples.zrb"},
      {library, ZPK_KIND_LIBRARY, ZPK_TYPE_NONE, 0, "", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    zpk_description out;
    ASSERT_EQ(zpk_describe(cases[i].bytes.data(), cases[i].bytes.size(), &out), ZPK_OK);
    EXPECT_EQ(out.kind, cases[i].kind);
    EXPECT_EQ(out.type, cases[i].type);
    if (cases[i].kind != ZPK_KIND_LIBRARY) {
      EXPECT_EQ(out.samples, cases[i].samples);
    } else {
      EXPECT_GT(out.samples, 0u);
    }
    if (cases[i].type != ZPK_TYPE_XM) {
      EXPECT_EQ(out.title, cases[i].title);
    }
    EXPECT_EQ(out.library_name, cases[i].library);
  }
  const Bytes junk = Pattern(10, 1);
  zpk_description out;
  EXPECT_EQ(zpk_describe(junk.data(), junk.size(), &out), ZPK_ERROR_UNKNOWN_DATA);
  EXPECT_EQ(zpk_describe(nullptr, 4, &out), ZPK_ERROR_ARGUMENT);
  EXPECT_STREQ(zpk_version_string(), ZPK_VERSION_STRING);
}

}  // namespace
}  // namespace zpk::test
