// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The packed folder's catalogue, the seal of its rows, and its names.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "collection/catalogue.h"
#include "collection/names.h"
#include "common/input_file.h"
#include "library/library_file.h"

namespace zpk::collection {
namespace {
namespace fs = std::filesystem;

using Kind = RowProblem::Kind;

RowProblem Problem(Kind kind, std::string table = {}, std::string key = {}) {
  RowProblem problem;
  problem.kind = kind;
  problem.table = std::move(table);
  problem.key = std::move(key);
  return problem;
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zpk-collection-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The catalogue of dir_; a test that cannot open it fails (by the
  // exception, which the test's body does not catch).
  Catalogue Open(bool create = true) {
    CatalogueError error;
    std::optional<Catalogue> catalogue = Catalogue::Open(dir_.string(), create, error);
    if (!catalogue)
      throw std::runtime_error("the catalogue does not open: reason " +
                               std::to_string(int(error.reason)) + " " + error.message);
    return std::move(*catalogue);
  }
  // The integer PRAGMA name of the catalogue file, read directly.
  int64_t Pragma(const std::string& name) { return Integer("PRAGMA " + name); }
  // The integer the query sql gives, read directly.
  int64_t Integer(const std::string& sql) {
    sqlite3* db = nullptr;
    int64_t value = -1;
    if (sqlite3_open((dir_ / kCatalogueName).c_str(), &db) == SQLITE_OK)
      sqlite3_exec(
          db, sql.c_str(),
          [](void* out, int, char** values, char**) {
            *static_cast<int64_t*>(out) = values[0] ? std::stoll(values[0]) : -1;
            return 0;
          },
          &value, nullptr);
    sqlite3_close(db);
    return value;
  }
  // Runs sql on the catalogue file directly, as another program would.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / kCatalogueName).c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  fs::path dir_;
};

ModuleRow Module(std::string tune, std::optional<std::string> path, std::vector<uint32_t> entries,
                 uint64_t size = 1000) {
  ModuleRow row;
  row.tune = std::move(tune);
  row.path = std::move(path);
  row.stamp = {size, 1234567890123456789};
  row.hash = HashBytes(as_bytes(std::span(row.tune)));
  row.library = "samples.zrb";
  row.type = "IT";
  row.tuneSize = 100;
  row.addedBytes = 10 * entries.size();
  row.entries = std::move(entries);
  return row;
}

TEST(Hash, IsXxh3128InCanonicalForm) {
  EXPECT_EQ(HexOf(HashBytes({})), "99aa06d3014798d86001c324468d497f");
  const std::string a = "a";
  EXPECT_NE(HashBytes(as_bytes(std::span(a))), HashBytes({}));
}

TEST(Hash, OfScrambledBytesIsTheHashOfTheBytes) {
  for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(200001)}) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = std::byte(i * 7 + i / 300);
    for (int32_t amount : {0, 1, 49}) {
      Bytes stored = bytes;
      Scramble(stored, amount);
      EXPECT_EQ(HashDescrambled(stored, amount), HashBytes(bytes)) << size << " " << amount;
    }
  }
}

TEST_F(CatalogueTest, IsCreatedOnceWithItsSchemaVersion) {
  {
    CatalogueError error;
    EXPECT_FALSE(Catalogue::Open(dir_.string(), false, error)) << "opened without create";
    EXPECT_FALSE(fs::exists(dir_ / kCatalogueName));
  }
  EXPECT_TRUE(Open().created());  // not committed: made again
  Catalogue made = Open();
  EXPECT_TRUE(made.created());
  ASSERT_TRUE(made.Commit());
  EXPECT_FALSE(Open().created());
  EXPECT_FALSE(Open(false).created());
}

TEST_F(CatalogueTest, RefusesAnotherSchemaOrFile) {
  using Reason = CatalogueError::Reason;
  const struct {
    const char* sql;
    Reason reason;
    int64_t version;
  } cases[] = {{"PRAGMA user_version = 8", Reason::OtherVersion, 8},
               {"PRAGMA user_version = 0", Reason::NotACatalogue, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Open().Commit());
    Sql(c.sql);
    CatalogueError error;
    EXPECT_FALSE(Catalogue::Open(dir_.string(), false, error)) << c.sql;
    EXPECT_EQ(error.reason, c.reason) << c.sql;
    EXPECT_EQ(error.number, c.version) << c.sql;
    EXPECT_EQ(error.path, (dir_ / kCatalogueName).string());
    fs::remove(dir_ / kCatalogueName);
  }
  std::ofstream(dir_ / kCatalogueName) << "this is no database, just some text in a file....";
  CatalogueError error;
  EXPECT_FALSE(Catalogue::Open(dir_.string(), true, error));
  EXPECT_EQ(error.reason, Reason::Sqlite);
  EXPECT_FALSE(error.message.empty());
}

// The application_id tells a catalogue from another program's database: one
// older than it (0) is read as it is and gains it at its next write; a
// database of another program is refused, and left as it was.
TEST_F(CatalogueTest, IsKnownByItsApplicationId) {
  constexpr int64_t kAnother = 0x12345678;
  const struct {
    int64_t id;
    bool opens;
    int64_t afterWrite;
  } cases[] = {{0, true, kCatalogueApplicationId},
               {kCatalogueApplicationId, true, kCatalogueApplicationId},
               {kAnother, false, kAnother}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Open().Commit());
    Sql("PRAGMA application_id = " + std::to_string(c.id));
    CatalogueError error;
    EXPECT_EQ(bool(Catalogue::Open(dir_.string(), false, error)), c.opens) << c.id;
    EXPECT_EQ(Pragma("application_id"), c.id) << "a reader changed it";
    std::optional<Catalogue> written = Catalogue::Open(dir_.string(), true, error);
    ASSERT_EQ(bool(written), c.opens) << c.id;
    if (written) {
      EXPECT_TRUE(written->Commit());
    } else {
      EXPECT_EQ(error.reason, CatalogueError::Reason::OtherApplication);
      EXPECT_EQ(error.number, kAnother);
      EXPECT_EQ(error.path, (dir_ / kCatalogueName).string());
    }
    written.reset();
    EXPECT_EQ(Pragma("application_id"), c.afterWrite) << c.id;
    fs::remove(dir_ / kCatalogueName);
  }
}

// A module row as text, every field, for comparing rows.
std::string Text(const ModuleRow& row) {
  std::string text = row.tune + "|" + row.path.value_or("(none)") + "|" +
                     std::to_string(row.stamp.size) + "|" + std::to_string(row.stamp.mtimeNs) +
                     "|" + HexOf(row.hash) + "|" + row.library + "|" + row.type + "|" +
                     std::to_string(row.tuneSize) + "|" + std::to_string(row.addedBytes) + "|" +
                     (row.tuneHash ? HexOf(*row.tuneHash) : "(none)") + "|" +
                     (row.mode ? std::to_string(*row.mode) : "(none)") + "|";
  for (uint32_t entry : row.entries) text += std::to_string(entry) + ",";
  return text;
}
std::vector<std::string> Texts(const std::optional<std::vector<ModuleRow>>& rows) {
  std::vector<std::string> texts;
  for (const ModuleRow& row : rows.value_or(std::vector<ModuleRow>{})) texts.push_back(Text(row));
  return texts;
}
std::string Text(const EntryRow& row) {
  return row.library + "|" + std::to_string(row.index) + "|" + HexOf(row.hash) + "|" + row.tune +
         "|" + (row.signature ? HexOf(as_bytes(std::span(*row.signature))) : "(none)") + "|" +
         (row.offset ? std::to_string(*row.offset) : "(none)");
}

// The tables of each older version as that zpk made them, and rows in
// them: versions 1 and 2 record no modes, version 1 no folders, tune
// hashes or signatures, none of them roots; each sample record is a row.
constexpr const char* kVersion1Tables = R"sql(
CREATE TABLE modules(tune TEXT PRIMARY KEY, path TEXT UNIQUE, size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL, hash BLOB NOT NULL, library TEXT NOT NULL, type TEXT NOT NULL,
  tune_size INTEGER NOT NULL, added_bytes INTEGER NOT NULL);
CREATE TABLE records(tune TEXT NOT NULL, position INTEGER NOT NULL, entry INTEGER NOT NULL,
  PRIMARY KEY(tune, position));
CREATE INDEX records_by_entry ON records(entry);
CREATE TABLE entries(library TEXT NOT NULL, entry INTEGER NOT NULL, hash BLOB NOT NULL,
  tune TEXT NOT NULL, PRIMARY KEY(library, entry));
CREATE TABLE others(path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
  hash BLOB NOT NULL, stored TEXT NOT NULL, form TEXT NOT NULL, stored_size INTEGER NOT NULL);
INSERT INTO modules VALUES
  ('a.zpk', 'src/a.it', 1000, 5, x'000102030405060708090a0b0c0d0e0f', 'samples.zrb', 'IT', 100, 20),
  ('old.zpk', NULL, 2000, 6, x'0f0e0d0c0b0a09080706050403020100', 'samples.zrb', 'XM', 200, 10),
  ('quiet.zpk', 'src/quiet.s3m', 30, 7, x'00000000000000000000000000000000', 'more.zrb', 'S3M', 30, 0);
INSERT INTO records VALUES ('a.zpk', 0, 2), ('a.zpk', 1, 0), ('old.zpk', 0, 0), ('old.zpk', 1, 1);
INSERT INTO entries VALUES
  ('samples.zrb', 0, x'11111111111111111111111111111111', 'a.zpk'),
  ('samples.zrb', 1, x'22222222222222222222222222222222', 'old.zpk'),
  ('samples.zrb', 2, x'33333333333333333333333333333333', 'a.zpk');
INSERT INTO others VALUES ('src/notes.txt', 6, 8, x'44444444444444444444444444444444',
  'files/44', 'plain', 6);
)sql";
constexpr const char* kVersion2Tables = R"sql(
CREATE TABLE folders(path TEXT PRIMARY KEY);
ALTER TABLE modules ADD COLUMN tune_hash BLOB;
ALTER TABLE entries ADD COLUMN signature BLOB;
INSERT INTO folders VALUES ('src/empty');
UPDATE modules SET tune_hash = x'55555555555555555555555555555555' WHERE tune = 'a.zpk';
UPDATE entries SET signature = zeroblob(30) WHERE entry = 1;
)sql";
constexpr const char* kVersion3Tables = R"sql(
ALTER TABLE modules ADD COLUMN mode INTEGER;
ALTER TABLE others ADD COLUMN mode INTEGER;
ALTER TABLE folders ADD COLUMN mode INTEGER;
ALTER TABLE folders ADD COLUMN mtime_ns INTEGER;
CREATE TABLE roots(path TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE);
UPDATE modules SET mode = 420 WHERE tune = 'a.zpk';
UPDATE others SET mode = 384;
UPDATE folders SET mode = 493, mtime_ns = 9;
INSERT INTO roots VALUES ('/music/src', 'src');
)sql";

// Version 4: the same rows, modules by id with their records in one blob,
// entries naming their library and module by id.
constexpr const char* kVersion4Tables = R"sql(
CREATE TABLE libraries(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE modules(id INTEGER PRIMARY KEY AUTOINCREMENT, tune TEXT NOT NULL UNIQUE,
  path TEXT UNIQUE, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, hash BLOB NOT NULL,
  library INTEGER NOT NULL, type TEXT NOT NULL, tune_size INTEGER NOT NULL,
  added_bytes INTEGER NOT NULL, tune_hash BLOB, mode INTEGER, records BLOB NOT NULL);
CREATE TABLE entries(library INTEGER NOT NULL, entry INTEGER NOT NULL, hash BLOB NOT NULL,
  module INTEGER, signature BLOB, offset INTEGER, PRIMARY KEY(library, entry)) WITHOUT ROWID;
CREATE TABLE others(path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
  hash BLOB NOT NULL, stored TEXT NOT NULL, form TEXT NOT NULL, stored_size INTEGER NOT NULL,
  mode INTEGER) WITHOUT ROWID;
CREATE TABLE folders(path TEXT PRIMARY KEY, mode INTEGER, mtime_ns INTEGER) WITHOUT ROWID;
CREATE TABLE roots(path TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE) WITHOUT ROWID;
INSERT INTO libraries VALUES (1, 'samples.zrb'), (2, 'more.zrb');
INSERT INTO modules VALUES
  (1, 'a.zpk', 'src/a.it', 1000, 5, x'000102030405060708090a0b0c0d0e0f', 1, 'IT', 100, 20,
   x'55555555555555555555555555555555', 420, x'0200000000000000'),
  (2, 'old.zpk', NULL, 2000, 6, x'0f0e0d0c0b0a09080706050403020100', 1, 'XM', 200, 10, NULL, NULL,
   x'0000000001000000'),
  (3, 'quiet.zpk', 'src/quiet.s3m', 30, 7, x'00000000000000000000000000000000', 2, 'S3M', 30, 0,
   NULL, NULL, x'');
INSERT INTO entries VALUES
  (1, 0, x'11111111111111111111111111111111', 1, NULL, NULL),
  (1, 1, x'22222222222222222222222222222222', 2, zeroblob(30), NULL),
  (1, 2, x'33333333333333333333333333333333', 1, NULL, NULL);
INSERT INTO others VALUES ('src/notes.txt', 6, 8, x'44444444444444444444444444444444',
  'files/44', 'plain', 6, 384);
INSERT INTO folders VALUES ('src/empty', 493, 9);
INSERT INTO roots VALUES ('/music/src', 'src');
)sql";

// What version 6 added to version 5 (whose modules gain title and
// channels): the runs, the history, and one run recorded; a row of id 9 was
// once put and removed.
constexpr const char* kVersion6Tables = R"sql(
ALTER TABLE modules ADD COLUMN title TEXT;
ALTER TABLE modules ADD COLUMN channels INTEGER;
ALTER TABLE modules ADD COLUMN run INTEGER;
ALTER TABLE others ADD COLUMN run INTEGER;
ALTER TABLE folders ADD COLUMN run INTEGER;
CREATE TABLE runs(id INTEGER PRIMARY KEY, time_ns INTEGER, added INTEGER NOT NULL,
  changed INTEGER NOT NULL, moved INTEGER NOT NULL, removed INTEGER NOT NULL,
  bytes_added INTEGER NOT NULL);
CREATE TABLE past_modules(id INTEGER PRIMARY KEY, tune TEXT NOT NULL, path TEXT,
  size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, hash BLOB NOT NULL, library INTEGER NOT NULL,
  type TEXT NOT NULL, tune_size INTEGER NOT NULL, added_bytes INTEGER NOT NULL, tune_hash BLOB,
  mode INTEGER, records BLOB NOT NULL, title TEXT, channels INTEGER, run INTEGER NOT NULL,
  removed INTEGER NOT NULL);
CREATE TABLE past_others(id INTEGER PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL, hash BLOB NOT NULL, stored TEXT NOT NULL, form TEXT NOT NULL,
  stored_size INTEGER NOT NULL, mode INTEGER, run INTEGER NOT NULL, removed INTEGER NOT NULL);
CREATE TABLE past_folders(id INTEGER PRIMARY KEY, path TEXT NOT NULL, mode INTEGER,
  mtime_ns INTEGER, run INTEGER NOT NULL, removed INTEGER NOT NULL);
INSERT INTO runs VALUES (1, NULL, 3, 0, 0, 0, 0);
UPDATE sqlite_sequence SET seq = 9 WHERE name = 'modules';
)sql";

// A reader reads a catalogue of each older version as it is, writing
// nothing; a writer moves it to version 7 in its transaction: the same rows
// come back, sealed, as run 1 (a reader too reads them as run 1), their ids
// as they were and no id used again.
TEST_F(CatalogueTest, OlderVersionsReadAsTheyAreAndAWriterMovesThemToVersion7) {
  for (int version = 1; version <= 6; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    fs::remove(dir_ / kCatalogueName);
    fs::remove(dir_ / kRowsRecordName);
    Sql((version >= 4 ? std::string(kVersion4Tables) +
                            (version == 5 ? "ALTER TABLE modules ADD COLUMN title TEXT;"
                                            "ALTER TABLE modules ADD COLUMN channels INTEGER;"
                                          : "") +
                            (version == 6 ? kVersion6Tables : "")
                      : std::string(kVersion1Tables) + (version >= 2 ? kVersion2Tables : "") +
                            (version >= 3 ? kVersion3Tables : "")) +
        "PRAGMA user_version = " + std::to_string(version));
    ModuleRow a = Module("a.zpk", "src/a.it", {2, 0});
    a.stamp = {1000, 5};
    for (size_t i = 0; i < a.hash.size(); ++i) a.hash[i] = std::byte(i);
    a.addedBytes = 20;
    if (version >= 2) a.tuneHash.emplace().fill(std::byte{0x55});
    if (version >= 3) a.mode = 0644;
    ModuleRow quiet = Module("quiet.zpk", "src/quiet.s3m", {}, 30);
    quiet.stamp.mtimeNs = 7;
    quiet.hash = {};
    quiet.library = "more.zrb";
    quiet.type = "S3M";
    quiet.tuneSize = 30;
    ModuleRow old = Module("old.zpk", std::nullopt, {0, 1}, 2000);
    old.stamp.mtimeNs = 6;
    for (size_t i = 0; i < old.hash.size(); ++i) old.hash[i] = std::byte(15 - i);
    old.type = "XM";
    old.tuneSize = 200;
    old.addedBytes = 10;
    const std::vector<std::string> modules = {Text(a), Text(quiet), Text(old)};
    auto entry = [&](uint32_t index, const char* tune) {
      EntryRow row{"samples.zrb", index, {}, tune, std::nullopt};
      row.hash.fill(std::byte(0x11 * (index + 1)));
      if (index == 1 && version >= 2) row.signature.emplace();
      return Text(row);
    };
    const std::vector<std::string> entries = {entry(0, "a.zpk"), entry(1, "old.zpk"),
                                              entry(2, "a.zpk")};
    std::vector<FolderRow> folders;
    if (version >= 2)
      folders.push_back({"src/empty", version >= 3 ? std::optional(0755u) : std::nullopt,
                         version >= 3 ? std::optional<int64_t>(9) : std::nullopt});
    const std::vector<RootRow> roots =
        version >= 3 ? std::vector<RootRow>{{"/music/src", "src"}} : std::vector<RootRow>{};
    auto same = [&](Catalogue& catalogue) {
      EXPECT_EQ(Texts(catalogue.Modules()), modules);
      std::vector<std::string> read;
      for (const EntryRow& row : catalogue.Entries("samples.zrb").value_or(std::vector<EntryRow>{}))
        read.push_back(Text(row));
      EXPECT_EQ(read, entries);
      EXPECT_EQ(catalogue.Libraries(), std::vector<std::string>{"samples.zrb"});
      ASSERT_EQ(catalogue.Others()->size(), 1u);
      EXPECT_EQ(catalogue.Others()->front().mode,
                version >= 3 ? std::optional(0600u) : std::nullopt);
      EXPECT_EQ(catalogue.Folders(), folders);
      EXPECT_EQ(catalogue.Roots(), roots);
      EXPECT_EQ(catalogue.TunesUsing("samples.zrb", 0),
                (std::vector<std::string>{"a.zpk", "old.zpk"}));
      std::optional<std::vector<ListedModule>> listed = catalogue.List();
      ASSERT_TRUE(listed && listed->size() == 3);
      EXPECT_EQ((*listed)[0].samples, 2u);
      EXPECT_EQ((*listed)[0].sharedSamples, 1u);  // entry 0, which old.zpk uses too
      EXPECT_EQ((*listed)[2].tune, "old.zpk");
      EXPECT_EQ(catalogue.Sizes()->libraries,
                (std::vector<std::string>{"more.zrb", "samples.zrb"}));
      std::optional<std::optional<ModuleRow>> found = catalogue.ModuleByPath("src/a.it");
      ASSERT_TRUE(found && *found);
      EXPECT_EQ(Text(**found), Text(a));
      EXPECT_EQ(catalogue.Stamps(),
                (std::vector<ModuleStamp>{{"src/a.it", a.stamp, "a.zpk", a.mode},
                                          {"src/quiet.s3m", quiet.stamp, "quiet.zpk", {}}}));
    };
    // Its paths, modules and other files alike, are what run 1 added.
    const RunRow run1{1, std::nullopt, 3, 0, 0, 0, 0};
    {
      Catalogue reader = Open(false);
      same(reader);
      EXPECT_TRUE(reader.CheckRows()->empty());  // never sealed
      EXPECT_EQ(reader.Runs(), std::vector<RunRow>{run1});
    }
    EXPECT_EQ(Pragma("user_version"), version) << "a reader changed it";
    Catalogue writer = Open();
    EXPECT_FALSE(writer.created());
    EXPECT_EQ(writer.run(), 2);
    same(writer);
    ASSERT_TRUE(writer.Commit()) << writer.error().message;
    EXPECT_EQ(writer.Runs(), std::vector<RunRow>{run1});
    EXPECT_EQ(Pragma("user_version"), 7);
    EXPECT_EQ(Integer("SELECT count(*) FROM sqlite_master WHERE name = 'records'"), 0);
    EXPECT_EQ(Integer("SELECT id FROM modules WHERE tune = 'quiet.zpk'"), version >= 4 ? 3 : 2);
    EXPECT_EQ(Integer("SELECT seq FROM sqlite_sequence WHERE name = 'modules'"),
              version == 6 ? 9 : 3);
    Catalogue reopened = Open(false);
    same(reopened);
    EXPECT_EQ(reopened.CheckRows(), std::vector<RowProblem>{});
  }
}

// A catalogue of version 4 as that zpk packed and sealed it (a hash per
// row), with its record: a reader checks that seal as it was, each edit
// told by its row, and a writer moves it to version 5 and seals its rows
// anew by buckets.
constexpr const char* kSealedVersion4 = R"sql(
CREATE TABLE libraries(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE);
INSERT INTO libraries VALUES(1,'samples.zrb');
CREATE TABLE modules(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tune TEXT NOT NULL UNIQUE,
  path TEXT UNIQUE,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  hash BLOB NOT NULL,
  library INTEGER NOT NULL,
  type TEXT NOT NULL,
  tune_size INTEGER NOT NULL,
  added_bytes INTEGER NOT NULL,
  tune_hash BLOB,
  mode INTEGER,
  records BLOB NOT NULL);
INSERT INTO modules VALUES(1,'a.zpk','src/a.it',6106,1798215810262459949,X'274d4f4005d839f5b0efd27fafdf6910',1,'IT',425,5566,X'62df7b9f3e49874a91bed2fa0516778b',420,X'0000000001000000020000000300000004000000');
CREATE TABLE entries(
  library INTEGER NOT NULL,
  entry INTEGER NOT NULL,
  hash BLOB NOT NULL,
  module INTEGER,
  signature BLOB,
  offset INTEGER,
  PRIMARY KEY(library, entry)) WITHOUT ROWID;
INSERT INTO entries VALUES(1,0,X'ba37c974bfdc8905eb081b2bc4618783',1,X'd6fffffffffffeffffffffffb8ffffffffffffffffffffffffdb9cffffff',12);
INSERT INTO entries VALUES(1,1,X'5507b10d45f3a2de3fc44a49182a8c2b',1,X'dcffffffffffffffffffffffffffff9cffffffffffffffffffffffffffff',650);
INSERT INTO entries VALUES(1,2,X'5f0a3580061121c6a6eb1738d66b1395',1,X'e6feffff9cfffeffffffffff9dfefeffffffffffb8ffffffffffffffdb9c',1946);
INSERT INTO entries VALUES(1,3,X'0269f09d3faa207b1706d4209c555fad',1,X'd09dffffffb9fffeffff9dfefffeb8ffffffdbb8ffffffb9fefffeff9dff',3127);
INSERT INTO entries VALUES(1,4,X'8a904e01ec42846470455e235111c735',1,X'd3ffffffffffffffffff9cffffffffffffffffff9cffffffffffffffffff',4526);
CREATE TABLE others(
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  hash BLOB NOT NULL,
  stored TEXT NOT NULL,
  form TEXT NOT NULL,
  stored_size INTEGER NOT NULL,
  mode INTEGER) WITHOUT ROWID;
INSERT INTO "others" VALUES('src/notes.txt',2,1798215810270459949,X'7e66b7537fe4907b6d0212540de76271','files/7e66b7537fe4907b6d0212540de76271','plain',2,420);
CREATE TABLE folders(
  path TEXT PRIMARY KEY,
  mode INTEGER,
  mtime_ns INTEGER) WITHOUT ROWID;
INSERT INTO folders VALUES('src',493,1798215810270459949);
CREATE TABLE roots(
  path TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE) WITHOUT ROWID;
INSERT INTO roots VALUES('/tmp/seal-fx/src','src');
CREATE TABLE zpk_row_hashes(
  tbl TEXT NOT NULL,
  key BLOB NOT NULL,
  hash BLOB NOT NULL,
  PRIMARY KEY(tbl, key)) WITHOUT ROWID;
INSERT INTO zpk_row_hashes VALUES('entries',X'490000000000000001490000000000000000',X'88bd073df2554db0dc5b52a7a5bd083d');
INSERT INTO zpk_row_hashes VALUES('entries',X'490000000000000001490000000000000001',X'5486f02c91fa57d3da834f67971f6734');
INSERT INTO zpk_row_hashes VALUES('entries',X'490000000000000001490000000000000002',X'2c3c60960f4cf9c94ef4a24ebd9f84fa');
INSERT INTO zpk_row_hashes VALUES('entries',X'490000000000000001490000000000000003',X'c97df3bbdec63ac71b46b604f0fd9a93');
INSERT INTO zpk_row_hashes VALUES('entries',X'490000000000000001490000000000000004',X'3d70653d45e325f56020efb44ed66a0c');
INSERT INTO zpk_row_hashes VALUES('folders',X'540000000000000003737263',X'057a98336126f4537a77fc3eb04ba300');
INSERT INTO zpk_row_hashes VALUES('libraries',X'490000000000000001',X'ac7ee6705c3f74f53c8472680c403221');
INSERT INTO zpk_row_hashes VALUES('modules',X'490000000000000001',X'2e2ae12c81c825d971fe64b7db820a95');
INSERT INTO zpk_row_hashes VALUES('others',X'54000000000000000d7372632f6e6f7465732e747874',X'bf2bcf08053db9941ac62660f8639823');
INSERT INTO zpk_row_hashes VALUES('roots',X'5400000000000000102f746d702f7365616c2d66782f737263',X'dac4b6d602b6ab9c0b39935b27ff5aa5');
CREATE TABLE zpk_row_set(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  hash BLOB NOT NULL);
INSERT INTO zpk_row_set VALUES(1,X'22c9886d22ed2b9de21d6e82ba34c072');
CREATE TABLE zpk_row_tables(
  tbl TEXT PRIMARY KEY,
  hash BLOB NOT NULL) WITHOUT ROWID;
INSERT INTO zpk_row_tables VALUES('entries',X'107b67513e80ea18af43da536cfb400c');
INSERT INTO zpk_row_tables VALUES('folders',X'c9d3f8bee552d5e37e8aa0b1ffd74a19');
INSERT INTO zpk_row_tables VALUES('libraries',X'830bdb2bc731dca30fa23c150d2d652c');
INSERT INTO zpk_row_tables VALUES('modules',X'cfac260b5777f46f7a728ed6b2242523');
INSERT INTO zpk_row_tables VALUES('others',X'97e44c4b9e1c43a62b5a5dff31649628');
INSERT INTO zpk_row_tables VALUES('roots',X'a2bfd6ce9d0fa343c7a2be3d4b8f8b2b');
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('modules',1);
PRAGMA user_version = 4;
PRAGMA application_id = 1515211619;
)sql";

TEST_F(CatalogueTest, AVersion4SealIsCheckedAsItWasAndAWriterSealsItAnew) {
  auto make = [&] {
    fs::remove(dir_ / kCatalogueName);
    Sql(kSealedVersion4);
    std::ofstream(dir_ / kRowsRecordName) << "zpk catalogue rows 1\n22c9886d22ed2b9de21d6e82ba34c072\n";
  };
  const RowProblem notSet = Problem(Kind::NotRecordedSet);
  RowProblem moduleChanged = Problem(Kind::RowChanged, "modules", "1");
  moduleChanged.path = "src/a.it";
  const struct {
    const char* edit;
    std::vector<RowProblem> problems;
  } cases[] = {
      {"", {}},
      {"UPDATE modules SET size = size + 1", {moduleChanged, notSet}},
      {"UPDATE others SET size = 3", {Problem(Kind::RowChanged, "others", "src/notes.txt"), notSet}},
      {"DELETE FROM entries WHERE entry = 4", {Problem(Kind::RowDeleted, "entries", "1, 4"), notSet}},
      {"DELETE FROM entries WHERE entry = 4; DELETE FROM zpk_row_hashes WHERE tbl = 'entries' AND "
       "key = x'490000000000000001490000000000000004'",
       {Problem(Kind::SetNotSealed), notSet}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit);
    make();
    if (*c.edit) Sql(c.edit);
    EXPECT_EQ(Open(false).CheckRows(), c.problems);
    // One module's rows are checked whole: the seal has no buckets.
    EXPECT_EQ(Open(false).CheckModuleByTune("a.zpk"), c.problems);
  }
  make();
  {
    Catalogue writer = Open();
    ASSERT_TRUE(writer.Commit()) << writer.error().message;
  }
  EXPECT_EQ(Pragma("user_version"), 7);
  EXPECT_EQ(Integer("SELECT count(*) FROM sqlite_master WHERE name IN ('zpk_row_hashes', "
                    "'zpk_row_tables')"),
            0);
  EXPECT_EQ(Open(false).CheckRows(), std::vector<RowProblem>{});
  Sql("UPDATE others SET size = 3");
  EXPECT_EQ(Open(false).CheckRows(), std::vector<RowProblem>{Problem(Kind::RowsChanged, "others", "")});
}

// Each entry keeps the offset of its header in its library file, and the
// offsets of given entries come back in their order.
TEST_F(CatalogueTest, EntriesKeepTheOffsetOfTheirHeader) {
  Catalogue catalogue = Open();
  EntryRow placed{"samples.zrb", 3, HashBytes({}), "", std::nullopt};
  placed.offset = uint64_t(1) << 40;  // past 4 GiB
  EntryRow unplaced{"samples.zrb", 0, HashBytes({}), "", std::nullopt};
  EntryRow elsewhere{"more.zrb", 3, HashBytes({}), "", std::nullopt};
  elsewhere.offset = 64;
  ASSERT_TRUE(catalogue.PutEntry(placed) && catalogue.PutEntry(unplaced) &&
              catalogue.PutEntry(elsewhere));
  ASSERT_TRUE(catalogue.Commit());
  Catalogue reader = Open(false);
  std::optional<std::vector<EntryRow>> entries = reader.Entries("samples.zrb");
  ASSERT_TRUE(entries && entries->size() == 2);
  EXPECT_EQ((*entries)[0].offset, std::nullopt);
  EXPECT_EQ((*entries)[1].offset, placed.offset);
  using Offsets = std::vector<std::optional<uint64_t>>;
  EXPECT_EQ(reader.EntryOffsets("samples.zrb", {3, 0, 7, 3}),
            (Offsets{placed.offset, std::nullopt, std::nullopt, placed.offset}));
  EXPECT_EQ(reader.EntryOffsets("more.zrb", {3}), Offsets{64});
  EXPECT_EQ(reader.EntryOffsets("none.zrb", {3}), Offsets{std::nullopt});
}

// What a run reads of a large catalogue comes in the order of an index, or
// by one: no read sorts rows.
TEST_F(CatalogueTest, ReadsNeedNoSort) {
  {
    Catalogue catalogue = Open();
    ASSERT_TRUE(catalogue.PutModule(Module("b.zpk", "src/b.it", {0, 1})));
    ASSERT_TRUE(catalogue.PutModule(Module("z.zpk", std::nullopt, {1})));
    ASSERT_TRUE(catalogue.PutModule(Module("y.zpk", std::nullopt, {})));
    ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "src/a.it", {2})));
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(catalogue.PutEntry({"samples.zrb", i, HashBytes({}), "b.zpk", std::nullopt}));
    OtherRow other;
    other.path = "src/notes.txt";
    ASSERT_TRUE(catalogue.PutOther(other) && catalogue.PutFolder({"src/empty", {}, {}}) &&
                catalogue.PutRoot({"/music/src", "src"}));
    ASSERT_TRUE(catalogue.Commit());
  }
  Catalogue catalogue = Open(false);
  std::vector<std::string> tunes;
  for (const ModuleRow& row : catalogue.Modules().value_or(std::vector<ModuleRow>{}))
    tunes.push_back(row.tune);
  EXPECT_EQ(tunes, (std::vector<std::string>{"a.zpk", "b.zpk", "y.zpk", "z.zpk"}));
  tunes.clear();
  for (const ListedModule& row : catalogue.List().value_or(std::vector<ListedModule>{}))
    tunes.push_back(row.tune);
  EXPECT_EQ(tunes, (std::vector<std::string>{"a.zpk", "b.zpk", "y.zpk", "z.zpk"}));
  EXPECT_EQ(catalogue.Stamps(),
            (std::vector<ModuleStamp>{{"src/a.it", {1000, 1234567890123456789}, "a.zpk", {}},
                                      {"src/b.it", {1000, 1234567890123456789}, "b.zpk", {}}}));
  std::optional<std::optional<ModuleRow>> byPath = catalogue.ModuleByPath("src/b.it");
  std::optional<std::optional<ModuleRow>> byTune = catalogue.ModuleByTune("z.zpk");
  ASSERT_TRUE(byPath && *byPath && byTune && *byTune);
  EXPECT_EQ(Text(**byPath), Text(Module("b.zpk", "src/b.it", {0, 1})));
  EXPECT_EQ(Text(**byTune), Text(Module("z.zpk", std::nullopt, {1})));
  for (auto none : {catalogue.ModuleByPath("src/c.it"), catalogue.ModuleByTune("b.it")}) {
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(catalogue.TunesUsing("samples.zrb", 1), (std::vector<std::string>{"b.zpk", "z.zpk"}));
  EXPECT_TRUE(catalogue.Entries("samples.zrb") && catalogue.EntryOffsets("samples.zrb", {1, 2}) &&
              catalogue.Libraries() && catalogue.Others() && catalogue.Folders() &&
              catalogue.Roots());
  EXPECT_EQ(catalogue.sorts(), 0u);
}

TEST_F(CatalogueTest, KeepsModulesWithTheirRecordsAndNamesAsGiven) {
  {
    Catalogue catalogue = Open();
    // Names are bound, never spliced into SQL.
    ASSERT_TRUE(catalogue.PutModule(Module("b.zpk", "src/it's'; DROP TABLE modules;--.it", {0, 1})));
    ASSERT_TRUE(catalogue.PutModule(Module("old.zpk", std::nullopt, {1})));
    ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "src/sub/A.IT", {2, 2, 0})));
    ASSERT_TRUE(catalogue.Commit());
  }
  Catalogue catalogue = Open(false);
  std::optional<std::vector<ModuleRow>> rows = catalogue.Modules();
  ASSERT_TRUE(rows) << catalogue.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].path, "src/it's'; DROP TABLE modules;--.it");  // by path, path-less last
  EXPECT_EQ((*rows)[1].path, "src/sub/A.IT");
  EXPECT_EQ((*rows)[2].path, std::nullopt);
  const ModuleRow expected = Module("a.zpk", "src/sub/A.IT", {2, 2, 0});
  const ModuleRow& a = (*rows)[1];
  EXPECT_EQ(a.tune, expected.tune);
  EXPECT_EQ(a.stamp, expected.stamp);
  EXPECT_EQ(a.hash, expected.hash);
  EXPECT_EQ(a.library, expected.library);
  EXPECT_EQ(a.type, expected.type);
  EXPECT_EQ(a.tuneSize, expected.tuneSize);
  EXPECT_EQ(a.addedBytes, expected.addedBytes);
  EXPECT_EQ(a.entries, expected.entries);
}

TEST_F(CatalogueTest, AModuleHasOneTune) {
  Catalogue catalogue = Open();
  ASSERT_TRUE(catalogue.PutModule(Module("song.zpk", "src/song.it", {0, 1})));
  ASSERT_TRUE(catalogue.PutModule(Module("song.zpk", "src/song.it", {2})));  // repacked
  ASSERT_TRUE(catalogue.PutModule(Module("song-2.zpk", "src/song.it", {3})));  // renamed
  ASSERT_TRUE(catalogue.Commit());
  std::optional<std::vector<ModuleRow>> rows = catalogue.Modules();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].tune, "song-2.zpk");
  EXPECT_EQ((*rows)[0].entries, std::vector<uint32_t>{3});
}

// Modules of the same bytes at several paths name one tune: each path its
// row, the tune and its entries counted once, and a row's removal or
// change leaving the others' as they are.
TEST_F(CatalogueTest, ModulesOfTheSameBytesShareATune) {
  ModuleRow x = Module("same.zpk", "x/same.it", {0, 1});
  ModuleRow y = Module("same.zpk", "y/same.it", {0, 1});
  y.stamp.mtimeNs = 5;
  y.mode = 0600;
  {
    Catalogue catalogue = Open();
    ASSERT_TRUE(catalogue.PutModule(Module("other.zpk", "other.it", {1})));
    ASSERT_TRUE(catalogue.PutModule(x));
    for (uint32_t index : {0u, 1u})
      ASSERT_TRUE(catalogue.PutEntry({"samples.zrb", index, {}, "same.zpk", std::nullopt}));
    ASSERT_TRUE(catalogue.PutModule(y));
    ASSERT_TRUE(catalogue.PutModule(Module("found.zpk", std::nullopt, {})));
    ASSERT_TRUE(catalogue.PutRun({}));
    ASSERT_TRUE(catalogue.Commit()) << catalogue.error().message;
  }
  Catalogue reader = Open(false);
  EXPECT_EQ(Texts(reader.ModulesByTune("same.zpk")),
            (std::vector<std::string>{Text(x), Text(y)}));
  EXPECT_EQ(Text(**reader.ModuleByTune("same.zpk")), Text(x));
  EXPECT_EQ(Text(**reader.ModuleByPath("y/same.it")), Text(y));
  EXPECT_EQ(reader.CheckModuleByTune("same.zpk"), std::vector<RowProblem>{});
  EXPECT_EQ(reader.Entries("samples.zrb")->front().tune, "same.zpk");
  EXPECT_EQ(reader.TunesUsing("samples.zrb", 1),
            (std::vector<std::string>{"other.zpk", "same.zpk"}));
  EXPECT_EQ(reader.TunesUsing("samples.zrb", 0), std::vector<std::string>{"same.zpk"});
  std::optional<std::vector<ListedModule>> listed = reader.List();
  ASSERT_TRUE(listed && listed->size() == 4);
  EXPECT_EQ((*listed)[1].path, "x/same.it");
  EXPECT_EQ((*listed)[1].sharedSamples, 1u);  // entry 1, which other.zpk uses; not entry 0
  EXPECT_EQ((*listed)[2].sharedSamples, 1u);
  EXPECT_EQ(reader.Sizes()->tunes, 300u);  // same.zpk once
  EXPECT_EQ(reader.TunesOfRuns({1}),
            (std::vector<std::string>{"found.zpk", "other.zpk", "same.zpk"}));
  // A row changed in the other path's bucket is told by the tune's check.
  Sql("UPDATE modules SET mode = 0644 WHERE path = 'y/same.it'");
  EXPECT_FALSE(Open(false).CheckModuleByTune("same.zpk")->empty());
  Sql("UPDATE modules SET mode = 384 WHERE path = 'y/same.it'");
  {
    // The module found without a record is claimed under its path, keeping
    // its id; one copy goes, the other changes.
    Catalogue writer = Open();
    const int64_t found = Integer("SELECT id FROM modules WHERE tune = 'found.zpk'");
    ASSERT_TRUE(writer.PutModule(Module("found.zpk", "z/found.it", {})));
    ASSERT_TRUE(writer.RemoveModule("x/same.it"));
    ASSERT_TRUE(writer.PutModule(Module("changed.zpk", "y/same.it", {2})));
    ASSERT_TRUE(writer.PutRun({}));
    ASSERT_TRUE(writer.Commit()) << writer.error().message;
    EXPECT_EQ(Integer("SELECT id FROM modules WHERE path = 'z/found.it'"), found);
  }
  Catalogue after = Open(false);
  EXPECT_EQ(after.CheckRows(), std::vector<RowProblem>{});
  EXPECT_EQ(Integer("SELECT count(*) FROM modules WHERE path IS NULL"), 0);
  EXPECT_EQ(after.TunesOfRuns({2}),
            (std::vector<std::string>{"changed.zpk", "found.zpk", "other.zpk"}));
  // Run 1 keeps both copies (the claimed row is the module's all along).
  EXPECT_EQ(Texts(after.ModulesOfRuns({1})),
            (std::vector<std::string>{Text(Module("other.zpk", "other.it", {1})), Text(x), Text(y),
                                      Text(Module("found.zpk", "z/found.it", {}))}));
}

TEST_F(CatalogueTest, APathIsAModuleOrAnOtherFile) {
  Catalogue catalogue = Open();
  ASSERT_TRUE(catalogue.PutModule(Module("song.zpk", "src/song.it", {0})));
  ASSERT_TRUE(catalogue.PutModule(Module("keep.zpk", "src/keep.it", {0})));
  OtherRow other;
  other.path = "src/song.it";  // refused by its handler now
  ASSERT_TRUE(catalogue.PutOther(other));
  EXPECT_EQ(catalogue.Modules()->size(), 1u);
  EXPECT_EQ(catalogue.TunesUsing("samples.zrb", 0), std::vector<std::string>{"keep.zpk"});
  EXPECT_EQ(catalogue.TunesUsing("samples.zrb", 1), std::vector<std::string>{});
  ASSERT_TRUE(catalogue.PutModule(Module("song.zpk", "src/song.it", {1})));  // taken again
  EXPECT_EQ(catalogue.TunesUsing("samples.zrb", 1), std::vector<std::string>{"song.zpk"});
  EXPECT_TRUE(catalogue.Others()->empty());
  EXPECT_EQ(catalogue.Modules()->size(), 2u);
}

TEST_F(CatalogueTest, ARunThatDoesNotCommitLeavesNothing) {
  ASSERT_TRUE(Open().Commit());
  {
    Catalogue catalogue = Open();
    ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "a.it", {0})));
    ASSERT_TRUE(catalogue.PutEntry({"samples.zrb", 0, {}, "a.zpk", std::nullopt}));
  }
  Catalogue catalogue = Open(false);
  EXPECT_TRUE(catalogue.Modules()->empty());
  EXPECT_TRUE(catalogue.Entries("samples.zrb")->empty());
}

TEST_F(CatalogueTest, ListsPackedSizeAndSharedSamples) {
  Catalogue catalogue = Open();
  ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "x/a.it", {0, 1, 1})));
  ASSERT_TRUE(catalogue.PutModule(Module("b.zpk", "x/b.it", {1, 2})));
  ModuleRow other = Module("c.zpk", "x/c.it", {0});
  other.library = "other.zrb";  // the same index in another library is another entry
  ASSERT_TRUE(catalogue.PutModule(other));
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(catalogue.PutEntry({"samples.zrb", i, HashBytes({}), i < 2 ? "a.zpk" : "b.zpk", std::nullopt}));
  ASSERT_TRUE(catalogue.Commit());

  std::optional<std::vector<ListedModule>> listed = catalogue.List();
  ASSERT_TRUE(listed) << catalogue.error().message;
  ASSERT_EQ(listed->size(), 3u);
  const ListedModule& a = (*listed)[0];
  EXPECT_EQ(a.path, "x/a.it");
  EXPECT_EQ(a.samples, 3u);
  EXPECT_EQ(a.sharedSamples, 2u);  // both records of entry 1, which b uses
  EXPECT_EQ(a.packedSize, 100u + 30u);
  EXPECT_EQ(a.size, 1000u);
  EXPECT_EQ((*listed)[1].sharedSamples, 1u);
  EXPECT_EQ((*listed)[2].sharedSamples, 0u);

  EXPECT_EQ(catalogue.TunesUsing("samples.zrb", 1), (std::vector<std::string>{"a.zpk", "b.zpk"}));
  EXPECT_EQ(catalogue.TunesUsing("samples.zrb", 0), std::vector<std::string>{"a.zpk"});
  EXPECT_EQ(catalogue.TunesUsing("other.zrb", 0), std::vector<std::string>{"c.zpk"});
  std::optional<Catalogue::Totals> sizes = catalogue.Sizes();
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->tunes, 300u);
  EXPECT_EQ(sizes->collection, 3000u);
  EXPECT_EQ(sizes->libraries, (std::vector<std::string>{"other.zrb", "samples.zrb"}));
  std::optional<std::vector<EntryRow>> entries = catalogue.Entries("samples.zrb");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[2].index, 2u);
  EXPECT_EQ((*entries)[2].tune, "b.zpk");
  EXPECT_EQ((*entries)[2].hash, HashBytes({}));
}

TEST(Names, ASafeRelativePathStaysBelowItsFolder) {
  for (const char* good : {"music/a/song.it", "x", "a b/c..d/.e"})
    EXPECT_EQ(SafeRelativePath(good), fs::path(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "a/../../b", "..", "a//b", "./a", "a/", "a/."})
    EXPECT_FALSE(SafeRelativePath(bad)) << bad;
}

// The names a catalogue gives for files in the packed folder itself.
TEST(Names, TuneAndLibraryNamesAreOneFileOfTheirOwnKind) {
  for (const char* good : {"song.zpk", "Song-2.ZPK", "old.zqm", "..x.zpk"})
    EXPECT_TRUE(IsTuneName(good)) << good;
  for (const char* bad : {"", ".", "..", "/home/user/notes.zpk", "../x.zpk", "a/b.zpk", "a\\b.zpk",
                          "samples.zrb", "catalogue.sqlite", ".zpk.lock", "files", "song.it",
                          ".a.zpk.zpk-tmp-12-3"})
    EXPECT_FALSE(IsTuneName(bad)) << bad;
  EXPECT_FALSE(IsTuneName(std::string("a\0b.zpk", 7)));
  for (const char* good : {"samples.zrb", "lib", ".hidden.zrb"}) EXPECT_TRUE(IsLibraryName(good)) << good;
  for (const char* bad : {"", "..", "../samples.zrb", "a/b", "Catalogue.sqlite", ".zpk.lock", "FILES",
                          "x.zpk", "x.it", ".samples.zrb.zpk-tmp-1-0", "a:b"})
    EXPECT_FALSE(IsLibraryName(bad)) << bad;
  const std::vector<std::string> libraries = {"samples.zrb", "more.zrb"};
  for (const char* own : {"samples.zrb", "MORE.zrb", "catalogue.sqlite", "files", ".zpk.lock", "a.zpk",
                          ".x.zpk-tmp-1-2"})
    EXPECT_TRUE(IsPackedFolderName(own, libraries)) << own;
  for (const char* user : {"music", "notes.txt", "song.it", "samples.zrb.bak"})
    EXPECT_FALSE(IsPackedFolderName(user, libraries)) << user;
}

TEST(Names, EveryModuleGetsATuneNameThatReadersTake) {
  const struct {
    const char* module;
    const char* stem;
  } cases[] = {
      {"music/song.it", "song"},
      {"caf\xe9 \x01\"\\.it", "caf\xe9 \x01\"_"},  // a backslash is a separator to readers
      {"a\\b\\c.xm", "a_b_c"},
      {"..x.s3m", "..x"},
      {"music/x.tar.mod", "x.tar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TuneStemOf(c.module), c.stem) << c.module;
    EXPECT_TRUE(IsTuneName(TuneStemOf(c.module) + ".zpk")) << c.module;
  }
}

TEST(Names, AUniqueNameIsTheFirstFreeNumberedOneAndIsKnownAsSuch) {
  std::set<std::string> taken;
  auto take = [&](const std::string& lower) { return taken.insert(lower).second; };
  EXPECT_EQ(UniqueName("Menu", take), "Menu");
  EXPECT_EQ(UniqueName("MENU", take), "MENU-2");
  taken.insert("menu-3");
  EXPECT_EQ(UniqueName("menu", take), "menu-4");
  for (const char* name : {"Menu", "menu-2", "MENU-14"}) EXPECT_TRUE(CouldBeUniqueName("menu", name)) << name;
  for (const char* name : {"menu-", "menu-x", "menus", "menu-2-2", "men"})
    EXPECT_FALSE(CouldBeUniqueName("menu", name)) << name;
}

// The rows are sealed at each commit: every column of every table, those a
// later schema or another program adds too, and a change is named by its
// table and key.
TEST_F(CatalogueTest, ACommitSealsEveryColumnOfEveryTable) {
  {
    Catalogue catalogue = Open();
    ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "src/a.it", {0})));
    OtherRow other;
    other.path = "src/notes.txt";
    ASSERT_TRUE(catalogue.PutOther(other));
    ASSERT_TRUE(catalogue.PutFolder({"src/empty", 0700, 1}));
    ASSERT_TRUE(catalogue.Commit()) << catalogue.error().message;
  }
  auto problems = [&] {
    std::optional<std::vector<RowProblem>> found = Open(false).CheckRows();
    EXPECT_TRUE(found);
    return found.value_or(std::vector<RowProblem>{Problem(Kind::MoreRows)});
  };
  auto seal = [&] {
    Catalogue catalogue = Open();
    ASSERT_TRUE(catalogue.Commit()) << catalogue.error().message;
  };
  EXPECT_TRUE(problems().empty());
  // Told by their bucket: a table keyed by text is one.
  const std::vector<RowProblem> changed{Problem(Kind::RowsChanged, "others", "")};
  // A column added later: NULL in every row is a change until sealed, and
  // the next commit seals the rows anew under the new schema.
  Sql("ALTER TABLE others ADD COLUMN note INTEGER");
  EXPECT_EQ(problems(), changed);
  seal();
  EXPECT_TRUE(problems().empty());
  // An edit is not sealed by a commit that does not write it.
  Sql("UPDATE others SET note = 420");
  EXPECT_EQ(problems(), changed);
  seal();
  EXPECT_EQ(problems(), changed);
  Sql("UPDATE others SET note = NULL");
  EXPECT_TRUE(problems().empty());
  // A table of its own, keyed by two columns, and one without a key.
  Sql("CREATE TABLE extra(a TEXT, b INTEGER, v, PRIMARY KEY(a, b));"
      "INSERT INTO extra VALUES ('x', 7, 1); CREATE TABLE loose(v); INSERT INTO loose VALUES (1)");
  seal();
  EXPECT_TRUE(problems().empty());
  // A value of the same text but another type is another value.
  Sql("UPDATE extra SET v = '1'; UPDATE loose SET v = 2");
  EXPECT_EQ(problems(), (std::vector<RowProblem>{Problem(Kind::RowsChanged, "extra", ""),
                                                 Problem(Kind::RowsChanged, "loose", "rowid 0 to 63")}));
  Sql("UPDATE extra SET v = 1; UPDATE loose SET v = 1");
  EXPECT_TRUE(problems().empty());
  RowProblem deleted = Problem(Kind::RowsDeleted, "folders", "");
  deleted.count = 1;
  Sql("DELETE FROM folders");
  EXPECT_EQ(problems(), std::vector<RowProblem>{deleted});
}

// A commit that writes nothing new leaves the catalogue and its record
// untouched.
TEST_F(CatalogueTest, ACommitOfTheSameRowsWritesNothing) {
  {
    Catalogue catalogue = Open();
    ASSERT_TRUE(catalogue.PutFolder({"src/empty", 0700, 1}));
    ASSERT_TRUE(catalogue.Commit());
  }
  const Bytes catalogue = *ReadWholeFile((dir_ / kCatalogueName).string());
  const Bytes record = *ReadWholeFile((dir_ / ".catalogue.rows").string());
  ASSERT_TRUE(Open().Commit());
  EXPECT_EQ(*ReadWholeFile((dir_ / kCatalogueName).string()), catalogue);
  EXPECT_EQ(*ReadWholeFile((dir_ / ".catalogue.rows").string()), record);
}

// A module's records are 4-byte little-endian indices; a damaged blob (a
// piece too short for an index) gives only its whole indices.
TEST_F(CatalogueTest, RecordsReadAsWholeLittleEndianIndices) {
  {
    Catalogue catalogue = Open();
    ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "src/a.it", {0x01020304, 0, 7})));
    ASSERT_TRUE(catalogue.Commit());
  }
  EXPECT_EQ(Integer("SELECT hex(records) = '04030201' || '00000000' || '07000000' FROM modules"), 1);
  const struct {
    const char* blob;
    std::vector<uint32_t> entries;
  } cases[] = {{"x'0100000002'", {1}}, {"x'05'", {}}, {"x''", {}},
               {"x'ffffffff'", {0xffffffff}}};
  for (const auto& c : cases) {
    Sql(std::string("UPDATE modules SET records = ") + c.blob);
    std::optional<std::vector<ModuleRow>> rows = Open(false).Modules();
    ASSERT_TRUE(rows && rows->size() == 1) << c.blob;
    EXPECT_EQ(rows->front().entries, c.entries) << c.blob;
  }
}

// A command that reads one module checks that row and its library's, and
// the seal's hashes that vouch for them, against the record: each edit of
// them, a deletion and an emptied table is seen; an edit of another row is
// left to the command that reads it.
TEST_F(CatalogueTest, CheckingOneModuleSeesEveryEditOfWhatItReads) {
  {
    Catalogue catalogue = Open();
    ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "src/a.it", {0})));
    // Enough modules between them for b.zpk to be of another bucket.
    for (int i = 0; i < 64; ++i)
      ASSERT_TRUE(catalogue.PutModule(
          Module("f" + std::to_string(i) + ".zpk", "src/f" + std::to_string(i) + ".it", {0})));
    ASSERT_TRUE(catalogue.PutModule(Module("b.zpk", "src/b.it", {0, 1})));
    OtherRow other;
    other.path = "src/notes.txt";
    ASSERT_TRUE(catalogue.PutOther(other) && catalogue.PutFolder({"src/empty", {}, {}}));
    ASSERT_TRUE(catalogue.Commit());
  }
  fs::copy(dir_, dir_.string() + "-good", fs::copy_options::recursive);
  auto counted = [](Kind kind, const char* table, const char* key, uint64_t count) {
    RowProblem problem = Problem(kind, table, key);
    problem.count = count;
    return problem;
  };
  const RowProblem changed = Problem(Kind::RowsChanged, "modules", "id 0 to 63");
  const RowProblem notSealed = Problem(Kind::SetNotSealed);
  const struct {
    const char* edit;
    std::vector<RowProblem> problems;
  } cases[] = {
      {"", {}},
      {"UPDATE modules SET size = 1 WHERE path = 'src/a.it'", {changed}},
      {"UPDATE modules SET records = x'01000000' WHERE path = 'src/a.it'", {changed}},
      // Another row of its bucket is read with it.
      {"UPDATE modules SET size = 1 WHERE path = 'src/f0.it'", {changed}},
      {"UPDATE libraries SET name = 'other.zrb'",
       {Problem(Kind::RowsChanged, "libraries", "id 0 to 63")}},
      {"DELETE FROM modules WHERE path = 'src/a.it'",
       {counted(Kind::RowsDeleted, "modules", "id 0 to 63", 1)}},
      {"DELETE FROM modules",
       {counted(Kind::RowsDeleted, "modules", "id 0 to 63", 63),
        counted(Kind::RowsDeleted, "modules", "id 64 to 127", 3)}},
      {"INSERT INTO modules (id, tune, path, size, mtime_ns, hash, library, type, tune_size, "
       "added_bytes, records) SELECT 200, 'c.zpk', 'src/c.it', size, mtime_ns, hash, library, type, "
       "tune_size, added_bytes, records FROM modules WHERE id = 1; DELETE FROM modules WHERE id = 1",
       {counted(Kind::RowsDeleted, "modules", "id 0 to 63", 1),
        counted(Kind::RowsAdded, "modules", "id 192 to 255", 1)}},
      // A row moved out of its bucket.
      {"UPDATE modules SET id = 100 WHERE path = 'src/f0.it'",
       {counted(Kind::RowsDeleted, "modules", "id 0 to 63", 1)}},
      // The sealed hashes made to match an edit.
      {"UPDATE modules SET size = 1 WHERE path = 'src/a.it';"
       "UPDATE zpk_seal_buckets SET sum = zeroblob(16) WHERE tbl = 'modules'",
       {changed, notSealed}},
      {"UPDATE zpk_seal_buckets SET rows = rows + 1 WHERE tbl = 'modules' AND bucket = 0",
       {counted(Kind::RowsDeleted, "modules", "id 0 to 63", 1), notSealed}},
      {"UPDATE zpk_seal_tables SET hash = zeroblob(16) WHERE tbl = 'others'", {notSealed}},
      {"UPDATE zpk_row_set SET hash = zeroblob(16)", {notSealed, Problem(Kind::NotRecordedSet)}},
      {"DROP TABLE zpk_seal_buckets; DROP TABLE zpk_row_set; DROP TABLE zpk_seal_tables",
       {Problem(Kind::HashesGone)}},
      // Not what it reads: for the command that reads them.
      {"UPDATE modules SET size = 1 WHERE path = 'src/b.it'", {}},
      {"DELETE FROM others", {}},
      {"DELETE FROM entries", {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::copy(dir_.string() + "-good", dir_, fs::copy_options::recursive);
    if (*c.edit) Sql(c.edit);
    EXPECT_EQ(Open(false).CheckModuleByPath("src/a.it"), c.problems) << c.edit;
    EXPECT_EQ(Open(false).CheckModuleByTune("a.zpk"), c.problems) << c.edit;
  }
  fs::remove(dir_ / kRowsRecordName);
  EXPECT_EQ(Open(false).CheckModuleByPath("src/a.it"),
            std::vector<RowProblem>{Problem(Kind::RecordMissing)});
  fs::remove_all(dir_.string() + "-good");
}

}  // namespace
}  // namespace zpk::collection
