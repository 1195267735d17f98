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
  int64_t Pragma(const std::string& name) {
    sqlite3* db = nullptr;
    int64_t value = -1;
    if (sqlite3_open((dir_ / kCatalogueName).c_str(), &db) == SQLITE_OK)
      sqlite3_exec(
          db, ("PRAGMA " + name).c_str(),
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
  } cases[] = {{"PRAGMA user_version = 4", Reason::OtherVersion, 4},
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

// A catalogue of version 1 (before folders, tune hashes and signatures were
// recorded) reads as one without them and takes them once written.
TEST_F(CatalogueTest, AVersion1CatalogueGainsWhatVersion2Records) {
  {
    Catalogue catalogue = Open();
    ASSERT_TRUE(catalogue.PutModule(Module("a.zpk", "src/a.it", {0})));
    ASSERT_TRUE(catalogue.PutEntry({"samples.zrb", 0, HashBytes({}), "a.zpk", SampleSignature{}}));
    ASSERT_TRUE(catalogue.Commit());
  }
  Sql("DROP TABLE folders; DROP TABLE roots; ALTER TABLE modules DROP COLUMN tune_hash;"
      "ALTER TABLE modules DROP COLUMN mode; ALTER TABLE others DROP COLUMN mode;"
      "ALTER TABLE entries DROP COLUMN signature; PRAGMA user_version = 1");
  {
    Catalogue catalogue = Open(false);
    EXPECT_EQ(catalogue.Folders(), std::vector<FolderRow>{});
    ASSERT_EQ(catalogue.Modules()->size(), 1u);
    EXPECT_EQ(catalogue.Modules()->front().tuneHash, std::nullopt);
    EXPECT_EQ(catalogue.Entries("samples.zrb")->front().signature, std::nullopt);
  }
  Catalogue catalogue = Open();
  EXPECT_FALSE(catalogue.created());
  ASSERT_TRUE(catalogue.PutFolder({"src/empty", {}, {}}));
  ASSERT_TRUE(catalogue.PutFolder({"src/empty", 0755, 5}));
  ASSERT_TRUE(catalogue.PutFolder({"src", {}, {}}));
  ModuleRow b = Module("b.zpk", "src/b.it", {1});
  b.tuneHash = HashBytes(as_bytes(std::span(b.tune)));
  SampleSignature signature{};
  signature[29] = 7;
  ASSERT_TRUE(catalogue.PutModule(b));
  ASSERT_TRUE(catalogue.PutEntry({"samples.zrb", 1, HashBytes({}), "b.zpk", signature}));
  ASSERT_TRUE(catalogue.Commit());
  Catalogue reopened = Open(false);
  EXPECT_EQ(reopened.Folders(), (std::vector<FolderRow>{{"src", {}, {}}, {"src/empty", 0755, 5}}));
  ASSERT_EQ(reopened.Modules()->size(), 2u);
  EXPECT_EQ(reopened.Modules()->at(1).tuneHash, b.tuneHash);
  EXPECT_EQ(reopened.Entries("samples.zrb")->at(1).signature, signature);
  EXPECT_EQ(reopened.Entries("samples.zrb")->at(0).signature, std::nullopt);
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

TEST_F(CatalogueTest, APathIsAModuleOrAnOtherFile) {
  Catalogue catalogue = Open();
  ASSERT_TRUE(catalogue.PutModule(Module("song.zpk", "src/song.it", {0})));
  ASSERT_TRUE(catalogue.PutModule(Module("keep.zpk", "src/keep.it", {0})));
  OtherRow other;
  other.path = "src/song.it";  // refused by its handler now
  ASSERT_TRUE(catalogue.PutOther(other));
  EXPECT_EQ(catalogue.Modules()->size(), 1u);
  EXPECT_EQ(catalogue.superseded(), std::vector<std::string>{"song.zpk"});
  EXPECT_EQ(catalogue.TunesUsing("samples.zrb", 0), std::vector<std::string>{"keep.zpk"});
  ASSERT_TRUE(catalogue.PutModule(Module("song.zpk", "src/song.it", {1})));  // taken again
  EXPECT_TRUE(catalogue.Others()->empty());
  EXPECT_EQ(catalogue.Modules()->size(), 2u);
  EXPECT_TRUE(catalogue.superseded().empty());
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
  const RowProblem notSet = Problem(Kind::NotRecordedSet);
  const std::vector<RowProblem> changed{Problem(Kind::RowChanged, "others", "src/notes.txt"),
                                        notSet};
  // A column added later: NULL in every row is a change until sealed.
  Sql("ALTER TABLE others ADD COLUMN note INTEGER");
  EXPECT_EQ(problems(), changed);
  seal();
  EXPECT_TRUE(problems().empty());
  Sql("UPDATE others SET note = 420");
  EXPECT_EQ(problems(), changed);
  seal();
  // A table of its own, keyed by two columns, and one without a key.
  Sql("CREATE TABLE extra(a TEXT, b INTEGER, v, PRIMARY KEY(a, b));"
      "INSERT INTO extra VALUES ('x', 7, 1); CREATE TABLE loose(v); INSERT INTO loose VALUES (1)");
  seal();
  EXPECT_TRUE(problems().empty());
  // A value of the same text but another type is another value.
  Sql("UPDATE extra SET v = '1'; UPDATE loose SET v = 2");
  EXPECT_EQ(problems(), (std::vector<RowProblem>{Problem(Kind::RowChanged, "extra", "x, 7"),
                                                 Problem(Kind::RowChanged, "loose", "1"), notSet}));
  seal();
  Sql("DELETE FROM folders");
  EXPECT_EQ(problems(),
            (std::vector<RowProblem>{Problem(Kind::RowDeleted, "folders", "src/empty"), notSet}));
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

}  // namespace
}  // namespace zpk::collection
