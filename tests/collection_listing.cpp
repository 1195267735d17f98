// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// ListRecords: what a packed folder records, listed only from a catalogue
// whose rows are as sealed and whose names a pack gives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "collection/catalogue.h"
#include "collection_fixture.h"
#include "fixtures.h"
#include "zpk/collection.h"

namespace zpk::collection {
namespace {
namespace fs = std::filesystem;

class RecordingSink final : public EventSink {
 public:
  void Report(const Event& event) override { events.push_back(event); }
  std::vector<Event> events;
};

ModuleRow Module(std::string tune, std::optional<std::string> path, std::vector<uint32_t> entries) {
  ModuleRow row;
  row.tune = std::move(tune);
  row.path = std::move(path);
  row.stamp = {1000 + row.tune.size(), 1700000000123456789};
  row.hash = HashBytes(as_bytes(std::span(row.tune)));
  row.library = "samples.zrb";
  row.type = "XM";
  row.tuneSize = 100;
  row.addedBytes = 10 * entries.size();
  row.entries = std::move(entries);
  row.mode = 0644;
  return row;
}

OtherRow Other(std::string path) {
  OtherRow row;
  row.path = std::move(path);
  row.stamp = {77, 1600000000000000001};
  row.stored = "files/0123";
  row.storedSize = 50;
  row.mode = 0600;
  return row;
}

// Each record as one line, every field that its kind fills.
std::string Line(const Record& record) {
  std::string line = "path=" + record.path + " size=" + std::to_string(record.size) +
                     " mode=" + (record.mode ? std::to_string(*record.mode) : "-") +
                     " mtime=" + (record.mtimeNs ? std::to_string(*record.mtimeNs) : "-");
  switch (record.kind) {
    case Record::Kind::Module:
      return "module " + line + " tune=" + record.tune + " type=" + record.type +
             " library=" + record.library + " tune_size=" + std::to_string(record.tuneSize) +
             " packed=" + std::to_string(record.packedSize) +
             " samples=" + std::to_string(record.samples) +
             " shared=" + std::to_string(record.sharedSamples);
    case Record::Kind::OtherFile:
      return "other " + line + " stored=" + std::to_string(record.storedSize);
    case Record::Kind::Folder:
      return "folder " + line;
  }
  return "?";
}

std::string Line(const Event& event) {
  return std::to_string(unsigned(event.topic)) + " " + event.path +
         (event.name.empty() ? "" : " name=" + event.name) +
         (event.cause.kind == Cause::Kind::None
              ? ""
              : " cause=" + std::to_string(int(event.cause.kind)) + "/" +
                    std::to_string(int(event.cause.code)) +
                    (event.cause.path.empty() ? "" : " " + event.cause.path));
}

class ListRecordsTest : public FolderOfItsOwn {
 protected:
  // Records rows as a pack does: in one transaction, sealed by its commit.
  void Pack(const std::function<void(Catalogue&)>& put) {
    CatalogueError error;
    std::optional<Catalogue> catalogue = Catalogue::Open(dir_.string(), true, error);
    ASSERT_TRUE(catalogue) << error.message;
    put(*catalogue);
    ASSERT_TRUE(catalogue->Commit()) << catalogue->error().message;
  }
  // Changes the catalogue as another program would, after its seal.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / kCatalogueName).c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  void PackAFolder() {
    Pack([](Catalogue& catalogue) {
      ASSERT_TRUE(catalogue.PutModule(Module("b.zpk", "music/b.xm", {0, 1})));
      ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "music/a.xm", {1, 2, 3})));
      ASSERT_TRUE(catalogue.PutModule(Module("found.zpk", std::nullopt, {4})));
      ASSERT_TRUE(catalogue.PutOther(Other("music/notes.txt")));
      ASSERT_TRUE(catalogue.PutFolder({"music", 0755, 1500000000000000000}));
      ASSERT_TRUE(catalogue.PutFolder({"music/empty", 0700, 1400000000000000000}));
    });
  }
};

TEST_F(ListRecordsTest, ListsATrustedCatalogueAndRefusesOneNotToBeTrusted) {
  const std::string dir = dir_.string();
  const std::string catalogue = (dir_ / kCatalogueName).string();
  const std::string damaged = std::to_string(unsigned(Topic::FolderDamaged)) + " " + dir;
  auto crafted = [&](const std::string& name, CraftedName::What what) {
    return std::to_string(unsigned(Topic::RecordedNameCrafted)) + " " + catalogue + " cause=" +
           std::to_string(int(Cause::Kind::CraftedName)) + "/" + std::to_string(unsigned(what)) +
           " " + name;
  };
  auto rowProblem = [&](RowProblem::Kind kind, const std::string& key) {
    return std::to_string(unsigned(Topic::CatalogueFailed)) + " " + catalogue +
           " cause=" + std::to_string(int(Cause::Kind::Rows)) + "/" + std::to_string(int(kind)) + key;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::vector<std::string>> records;  // nothing: not listed
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"a packed folder", [&] { PackAFolder(); },
       std::vector<std::string>{
           "folder path=music size=0 mode=493 mtime=1500000000000000000",
           "module path=music/a.xm size=1005 mode=420 mtime=1700000000123456789 tune=a.zpk "
           "type=XM library=samples.zrb tune_size=100 packed=130 samples=3 shared=1",
           "module path=music/b.xm size=1005 mode=420 mtime=1700000000123456789 tune=b.zpk "
           "type=XM library=samples.zrb tune_size=100 packed=120 samples=2 shared=1",
           "folder path=music/empty size=0 mode=448 mtime=1400000000000000000",
           "other path=music/notes.txt size=77 mode=384 mtime=1600000000000000001 stored=50",
           "module path= size=1009 mode=420 mtime=1700000000123456789 tune=found.zpk type=XM "
           "library=samples.zrb tune_size=100 packed=110 samples=1 shared=0"},
       {}},
      {"an empty packed folder", [&] { Pack([](Catalogue&) {}); }, std::vector<std::string>{}, {}},
      {"no catalogue", [] {}, std::nullopt,
       {std::to_string(unsigned(Topic::NoCatalogue)) + " " + dir}},
      {"no catalogue, though its record says it had one",
       [&] {
         PackAFolder();
         fs::remove(catalogue);
       },
       std::nullopt, {std::to_string(unsigned(Topic::CatalogueMissing)) + " " + catalogue, damaged}},
      {"a file that is no catalogue",
       [&] { std::ofstream(catalogue) << "not a database, but some bytes of text"; },
       std::nullopt,
       {std::to_string(unsigned(Topic::CatalogueFailed)) + " " + catalogue + " cause=" +
        std::to_string(int(Cause::Kind::Catalogue)) + "/" +
        std::to_string(int(CatalogueError::Reason::Sqlite)) + " " + catalogue}},
      {"an edited entry row, which a listing reads none of",
       [&] {
         Pack([](Catalogue& catalogue) {
           ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "music/a.xm", {0})));
           ASSERT_TRUE(catalogue.PutEntry({"samples.zrb", 0, Hash128{}, "a.zpk"}));
         });
         Sql("UPDATE entries SET hash = zeroblob(16) || x'01'");
       },
       std::vector<std::string>{
           "module path=music/a.xm size=1005 mode=420 mtime=1700000000123456789 tune=a.zpk "
           "type=XM library=samples.zrb tune_size=100 packed=110 samples=1 shared=0"},
       {}},
      {"a tampered row",
       [&] {
         PackAFolder();
         Sql("UPDATE modules SET size = 1 WHERE tune = 'a.zpk'");
       },
       std::nullopt,
       // The bucket of the row (the sealed set still the recorded one).
       {rowProblem(RowProblem::Kind::RowsChanged, ""), damaged}},
      {"a deleted row of a table listed whole",
       [&] {
         PackAFolder();
         Sql("DELETE FROM folders WHERE path = 'music/empty'");
       },
       std::nullopt, {rowProblem(RowProblem::Kind::RowsDeleted, ""), damaged}},
      {"crafted names, sealed",
       [&] {
         Pack([](Catalogue& catalogue) {
           ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "../outside.xm", {0})));
           ASSERT_TRUE(catalogue.PutModule(Module("../b.zpk", "b.xm", {0})));
           ModuleRow ownLibrary = Module("c.zpk", "c.xm", {0});
           ownLibrary.library = std::string(kCatalogueName);
           ASSERT_TRUE(catalogue.PutModule(ownLibrary));
           ASSERT_TRUE(catalogue.PutOther(Other("/etc/passwd")));
           ASSERT_TRUE(catalogue.PutFolder({"music/../..", 0755, 1}));
         });
       },
       std::nullopt,
       {crafted("../outside.xm", CraftedName::What::Path), crafted("../b.zpk", CraftedName::What::Tune),
        crafted(std::string(kCatalogueName), CraftedName::What::Library),
        crafted("/etc/passwd", CraftedName::What::Path), crafted("music/../..", CraftedName::What::Path),
        damaged}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    test.make();
    if (::testing::Test::HasFatalFailure()) return;
    RecordingSink sink;
    std::optional<std::vector<Record>> records = ListRecords(dir, sink);
    std::vector<std::string> events;
    for (const Event& event : sink.events) {
      EXPECT_EQ(event.severity, Severity::Failure);
      events.push_back(Line(event));
    }
    EXPECT_EQ(events, test.events);
    ASSERT_EQ(records.has_value(), test.records.has_value());
    if (!records) continue;
    std::vector<std::string> lines;
    for (const Record& record : *records) lines.push_back(Line(record));
    EXPECT_EQ(lines, *test.records);
  }
}

// Each module's title and channels, as each format enables channels: as
// the pack recorded them, or where it recorded none, from its tune's header.
TEST_F(ListRecordsTest, GivesEachModulesTitleAndChannels) {
  auto set = [](Bytes bytes, size_t offset, std::vector<uint8_t> values) {
    for (size_t i = 0; i < values.size(); ++i) bytes[offset + i] = std::byte(values[i]);
    return bytes;
  };
  // IT: 64 channel pans at 64, bit 7 disabling; S3M: 32 channel settings
  // at 64, likewise; XM: the count at 68.
  std::vector<uint8_t> itPans(64, 0xA0), s3mSettings(32, 0xFF);
  for (size_t i = 0; i < 6; ++i) itPans[i] = uint8_t(i == 2 ? 100 : 32);  // 100: surround
  for (size_t i = 0; i < 10; ++i) s3mSettings[i] = uint8_t(i < 5 ? i : i + 3);
  const Bytes sample = test::Pattern(400, 5);
  struct Case {
    std::string file;
    Bytes bytes;
    std::string title;
    uint32_t channels;
  };
  const std::vector<Case> cases = {
      {"a.it",
       set(test::MakeIt({.title = "An IT song  ", .samples = {{.frames = 400, .data = sample}}}),
           64, itPans),
       "An IT song", 6},
      {"b.s3m",
       set(test::MakeS3m({.title = "S3M", .instruments = {{.length = 400, .data = sample}}}), 64,
           s3mSettings),
       "S3M", 10},
      {"c.xm",
       set(test::MakeXm({.name = "Extended", .instruments = {{.samples = {{.length = 400}}}}}),
           68, {12, 0}),
       "Extended", 12},
      {"d.mod", test::MakeMod({.title = "four", .samples = {{.words = 200}}}), "four", 4},
      {"e.mod",
       test::MakeMod({.title = "eight", .tag = "8CHN", .channels = 8, .samples = {{.words = 200}}}),
       "eight", 8},
  };
  const fs::path music = dir_ / "music";
  fs::create_directories(music);
  for (const Case& test : cases) test::WriteFile((music / test.file).string(), test.bytes);
  PackSettings settings;
  settings.outputDir = (dir_ / "packed").string();
  settings.threads = 1;
  settings.paths = {music.string()};
  RecordingSink packing;
  const PackResult packed = collection::Pack(settings, packing);
  ASSERT_EQ(packed.modulesPacked, cases.size());

  // As the pack recorded them in the rows, then as an older pack that
  // recorded none leaves them to the tunes.
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "from the tunes");
    {
      CatalogueError error;
      std::optional<Catalogue> catalogue = Catalogue::Open(settings.outputDir, !recorded, error);
      ASSERT_TRUE(catalogue) << error.message;
      std::optional<std::vector<ModuleRow>> rows = catalogue->Modules();
      ASSERT_TRUE(rows);
      for (ModuleRow& row : *rows) {
        if (recorded) {
          auto test = std::find_if(cases.begin(), cases.end(),
                                   [&](const Case& c) { return row.path == "music/" + c.file; });
          ASSERT_NE(test, cases.end());
          EXPECT_EQ(row.title, std::optional<std::string>(test->title));
          EXPECT_EQ(row.channels, std::optional<uint32_t>(test->channels));
          continue;
        }
        row.title.reset();
        row.channels.reset();
        ASSERT_TRUE(catalogue->PutModule(row));
      }
      if (!recorded) {
        ASSERT_TRUE(catalogue->Commit()) << catalogue->error().message;
      }
    }
    RecordingSink sink;
    const std::optional<std::vector<Record>> records = ListRecords(settings.outputDir, sink);
    ASSERT_TRUE(records);
    for (const Case& test : cases) {
      SCOPED_TRACE(test.file);
      auto record = std::find_if(records->begin(), records->end(), [&](const Record& r) {
        return r.path == "music/" + test.file;
      });
      ASSERT_NE(record, records->end());
      EXPECT_EQ(record->title, test.title);
      EXPECT_EQ(record->channels, std::optional<uint32_t>(test.channels));
    }
  }
}

}  // namespace
}  // namespace zpk::collection
