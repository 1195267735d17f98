// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/catalogue.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "collection/catalogue_integrity.h"
#include "common/durable_steps.h"
#include "common/platform.h"
#include "library/library_file.h"
#include "library/sample_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace zpk::collection {
namespace {

constexpr int kSchemaVersion = 7;
constexpr int kBusyTimeoutMs = 60'000;

// An other file's form as its row names it.  A name no zpk writes reads as
// plain: the stored name and the hash are checked all the same.
StoredForm StoredFormOf(std::string_view name) {
  if (name == "zstd") return StoredForm::Zstd;
  if (name == "lzo1x") return StoredForm::Lzo1x;
  return StoredForm::Plain;
}
std::string_view StoredFormName(StoredForm form) {
  switch (form) {
    case StoredForm::Zstd:
      return "zstd";
    case StoredForm::Lzo1x:
      return "lzo1x";
    case StoredForm::Plain:
      break;
  }
  return "plain";
}

// What version 2 added to version 1.
constexpr const char* kVersion2 = R"sql(
CREATE TABLE folders(path TEXT PRIMARY KEY);
ALTER TABLE modules ADD COLUMN tune_hash BLOB;
ALTER TABLE entries ADD COLUMN signature BLOB;
)sql";
// What version 3 added to version 2.
constexpr const char* kVersion3 = R"sql(
ALTER TABLE modules ADD COLUMN mode INTEGER;
ALTER TABLE others ADD COLUMN mode INTEGER;
ALTER TABLE folders ADD COLUMN mode INTEGER;
ALTER TABLE folders ADD COLUMN mtime_ns INTEGER;
CREATE TABLE roots(path TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE);
)sql";
// Version 4: modules keyed by an integer, each holding the library index of
// its sample records in one blob; libraries named once, entries naming the
// module whose packing added them by its id (never used again: a removed
// module's entries name none); the tables keyed by their text are tables
// without rowids, which need no second index.  Made
// anew and filled from the rows of version 3 (MoveToVersion4).
constexpr const char* kVersion4 = R"sql(
CREATE TABLE libraries(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE);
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
CREATE TABLE entries(
  library INTEGER NOT NULL,
  entry INTEGER NOT NULL,
  hash BLOB NOT NULL,
  module INTEGER,
  signature BLOB,
  offset INTEGER,
  PRIMARY KEY(library, entry)) WITHOUT ROWID;
CREATE TABLE others(
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  hash BLOB NOT NULL,
  stored TEXT NOT NULL,
  form TEXT NOT NULL,
  stored_size INTEGER NOT NULL,
  mode INTEGER) WITHOUT ROWID;
CREATE TABLE folders(
  path TEXT PRIMARY KEY,
  mode INTEGER,
  mtime_ns INTEGER) WITHOUT ROWID;
CREATE TABLE roots(
  path TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE) WITHOUT ROWID;
)sql";
// Version 5: the rows sealed by buckets (catalogue_integrity.h), which the
// writer's seal makes anew, and room for what a reader may show of a
// module without reading its tune: its title and channels, NULL when not
// recorded.
constexpr const char* kVersion5 = R"sql(
ALTER TABLE modules ADD COLUMN title TEXT;
ALTER TABLE modules ADD COLUMN channels INTEGER;
)sql";
// Version 6: each pack is a run.  A row of modules, others and folders
// names the run it appeared in (NULL: run 1, before runs were recorded);
// a row a later run removed or replaced is moved, whole, to its past_
// table with the run that removed it, so that the present tables hold the
// latest run's tree and every older tree is the rows with run <= N whose
// removal (if any) came after N.
constexpr const char* kVersion6 = R"sql(
ALTER TABLE modules ADD COLUMN run INTEGER;
ALTER TABLE others ADD COLUMN run INTEGER;
ALTER TABLE folders ADD COLUMN run INTEGER;
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  time_ns INTEGER,
  added INTEGER NOT NULL,
  changed INTEGER NOT NULL,
  moved INTEGER NOT NULL,
  removed INTEGER NOT NULL,
  bytes_added INTEGER NOT NULL);
CREATE TABLE past_modules(
  id INTEGER PRIMARY KEY,
  tune TEXT NOT NULL,
  path TEXT,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  hash BLOB NOT NULL,
  library INTEGER NOT NULL,
  type TEXT NOT NULL,
  tune_size INTEGER NOT NULL,
  added_bytes INTEGER NOT NULL,
  tune_hash BLOB,
  mode INTEGER,
  records BLOB NOT NULL,
  title TEXT,
  channels INTEGER,
  run INTEGER NOT NULL,
  removed INTEGER NOT NULL);
CREATE TABLE past_others(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  hash BLOB NOT NULL,
  stored TEXT NOT NULL,
  form TEXT NOT NULL,
  stored_size INTEGER NOT NULL,
  mode INTEGER,
  run INTEGER NOT NULL,
  removed INTEGER NOT NULL);
CREATE TABLE past_folders(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  mode INTEGER,
  mtime_ns INTEGER,
  run INTEGER NOT NULL,
  removed INTEGER NOT NULL);
)sql";
// Version 7: a tune is content, named by the row of every module of its
// bytes, so modules are keyed by path (and a path-less row by its tune);
// modules made anew without the uniqueness of tune, each row as it was (its
// id too, and the ids never used again).
constexpr const char* kVersion7 = R"sql(
CREATE TABLE modules_7(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tune TEXT NOT NULL,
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
  records BLOB NOT NULL,
  title TEXT,
  channels INTEGER,
  run INTEGER);
INSERT INTO modules_7 SELECT id, tune, path, size, mtime_ns, hash, library, type, tune_size,
  added_bytes, tune_hash, mode, records, title, channels, run FROM modules;
DELETE FROM sqlite_sequence WHERE name = 'modules_7';
INSERT INTO sqlite_sequence (name, seq) SELECT 'modules_7', seq FROM sqlite_sequence
  WHERE name = 'modules';
DROP TABLE modules;
ALTER TABLE modules_7 RENAME TO modules;
CREATE INDEX modules_by_tune ON modules(tune);
CREATE UNIQUE INDEX modules_pathless ON modules(tune) WHERE path IS NULL;
)sql";
// The rows of the present tables moved to their past (?1 the removing run;
// a row the run itself put is only deleted).
constexpr const char* kModuleColumns =
    "id, tune, path, size, mtime_ns, hash, library, type, tune_size, added_bytes, tune_hash, "
    "mode, records, title, channels";
constexpr const char* kOtherColumns =
    "path, size, mtime_ns, hash, stored, form, stored_size, mode";
// The rows a module row (?1 path, ?2 tune, ?4 size, ?5 time, ?6 mode)
// replaces: another tune at its path, or its own row as it was (another
// time or mode: the run before keeps that one).  The rows of its tune at
// other paths stay: the same bytes there (a module moved leaves its old
// path's row to RemoveModule).
constexpr const char* kReplacedModules =
    "((path = ?1 AND tune <> ?2) OR "
    "(path = ?1 AND tune = ?2 AND NOT (size IS ?4 AND mtime_ns IS ?5 AND mode IS ?6)))";
// The row an other file's (?1 path, ?2 hash, ?4 size, ?5 time, ?6 mode)
// replaces: the one at its path unless it is the same.
constexpr const char* kReplacedOther =
    "path = ?1 AND NOT (hash IS ?2 AND size IS ?4 AND mtime_ns IS ?5 AND mode IS ?6)";
// What a module row put again sets of the row it meets.
constexpr const char* kModuleUpdate =
    "tune = excluded.tune, path = excluded.path, size = excluded.size, "
    "mtime_ns = excluded.mtime_ns, hash = excluded.hash, library = excluded.library, "
    "type = excluded.type, tune_size = excluded.tune_size, added_bytes = excluded.added_bytes, "
    "tune_hash = excluded.tune_hash, mode = excluded.mode, records = excluded.records, "
    "title = excluded.title, channels = excluded.channels";
// A module's sample records as stored: each library index, 4 bytes
// little-endian.
Bytes RecordsBlob(const std::vector<uint32_t>& entries) {
  Bytes blob;
  blob.reserve(4 * entries.size());
  for (uint32_t index : entries)
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(std::byte(index >> shift));
  return blob;
}
// The indices of a blob read from the catalogue; a trailing piece shorter
// than an index (a damaged row, which its seal tells) is no index.
std::vector<uint32_t> RecordsOf(const void* data, int size) {
  std::vector<uint32_t> entries;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!bytes || size <= 0) return entries;
  entries.reserve(size_t(size) / 4);
  for (size_t at = 0; at + 4 <= size_t(size); at += 4)
    entries.push_back(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 |
                      uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24);
  return entries;
}

// One prepared statement; values are only ever bound, never spliced in.
class Statement {
 public:
  // With sorts, the sorts and transient indexes its steps needed are added
  // to it when it is finalized.
  Statement(sqlite3* db, const char* sql, uint64_t* sorts = nullptr) : sorts_(sorts) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
    ok_ = statement_ != nullptr;
  }
  ~Statement() {
    if (sorts_ && statement_)
      *sorts_ += uint64_t(sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_SORT, 0)) +
                 uint64_t(sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_AUTOINDEX, 0));
    sqlite3_finalize(statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return statement_ != nullptr; }
  Statement& Bind(int index, int64_t value) {
    ok_ = ok_ && sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
    return *this;
  }
  Statement& Bind(int index, std::string_view text) {
    ok_ = ok_ && sqlite3_bind_text(statement_, index, text.data(), int(text.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Statement& Bind(int index, const std::optional<std::string>& text) {
    if (text) return Bind(index, std::string_view(*text));
    ok_ = ok_ && sqlite3_bind_null(statement_, index) == SQLITE_OK;
    return *this;
  }
  template <typename Integer>
    requires std::is_integral_v<Integer>
  Statement& Bind(int index, const std::optional<Integer>& value) {
    if (value) return Bind(index, int64_t(*value));
    ok_ = ok_ && sqlite3_bind_null(statement_, index) == SQLITE_OK;
    return *this;
  }
  Statement& Bind(int index, const Hash128& hash) {
    ok_ = ok_ && sqlite3_bind_blob(statement_, index, hash.data(), int(hash.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return statement_ && ok_ ? sqlite3_step(statement_) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }
  // For the next row: no bindings, not yet stepped.
  void Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    ok_ = statement_ != nullptr;
  }

  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              size_t(sqlite3_column_bytes(statement_, column)))
                : std::string();
  }
  std::optional<int64_t> OptionalInt(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return Int(column);
  }
  // A mode as recorded: nothing for NULL or a value that is no mode.
  std::optional<uint32_t> Mode(int column) const {
    std::optional<int64_t> mode = OptionalInt(column);
    if (!mode || *mode < 0 || *mode > 07777) return std::nullopt;
    return uint32_t(*mode);
  }
  std::optional<std::string> OptionalText(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return Text(column);
  }
  Statement& Bind(int index, std::span<const std::byte> blob) {
    // An empty blob is a blob all the same, not NULL.
    ok_ = ok_ && (blob.empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                               : sqlite3_bind_blob(statement_, index, blob.data(), int(blob.size()),
                                                   SQLITE_TRANSIENT)) == SQLITE_OK;
    return *this;
  }
  template <typename Fixed>
  Statement& Bind(int index, const std::optional<Fixed>& blob) {
    if (blob) return Bind(index, std::as_bytes(std::span(*blob)));
    ok_ = ok_ && sqlite3_bind_null(statement_, index) == SQLITE_OK;
    return *this;
  }
  // A blob of exactly Fixed's size; nothing for NULL or another size.
  template <typename Fixed>
  std::optional<Fixed> Blob(int column) const {
    Fixed value{};
    const void* blob = sqlite3_column_blob(statement_, column);
    if (!blob || sqlite3_column_bytes(statement_, column) != int(sizeof value)) return std::nullopt;
    std::memcpy(value.data(), blob, sizeof value);
    return value;
  }
  std::vector<uint32_t> Records(int column) const {
    return RecordsOf(sqlite3_column_blob(statement_, column),
                     sqlite3_column_bytes(statement_, column));
  }
  Hash128 Hash(int column) const {
    Hash128 hash{};
    const void* blob = sqlite3_column_blob(statement_, column);
    if (blob && sqlite3_column_bytes(statement_, column) == int(hash.size()))
      std::memcpy(hash.data(), blob, hash.size());
    return hash;
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  bool ok_ = true;
  uint64_t* sorts_ = nullptr;
};

// Rows of a query, each made by read; nothing on failure.
template <typename Row, typename Read>
std::optional<std::vector<Row>> Collect(Statement& statement, Read read) {
  std::vector<Row> rows;
  int step;
  while ((step = statement.Step()) == SQLITE_ROW) rows.push_back(read(statement));
  if (step != SQLITE_DONE) return std::nullopt;
  return rows;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  StatBuffer info;
  if (StatPath(path, info) != 0) return std::nullopt;
  const FileState state = StateOf(info);
  return FileStamp{state.size, state.mtimeNs};
}

struct Catalogue::Writes {
  explicit Writes(sqlite3* db)
      : pastModules(db, (std::string("INSERT INTO past_modules (") + kModuleColumns +
                         ", run, removed) SELECT " + kModuleColumns +
                         ", coalesce(run, 1), ?3 FROM modules WHERE " + kReplacedModules +
                         " AND coalesce(run, 1) < ?3")
                            .c_str()),
        dropModules(db, (std::string("DELETE FROM modules WHERE ") + kReplacedModules).c_str()),
        pastOthers(db, (std::string("INSERT INTO past_others (") + kOtherColumns +
                        ", run, removed) SELECT " + kOtherColumns +
                        ", coalesce(run, 1), ?3 FROM others WHERE " + kReplacedOther +
                        " AND coalesce(run, 1) < ?3")
                           .c_str()),
        dropOthers(db, (std::string("DELETE FROM others WHERE ") + kReplacedOther).c_str()),
        pastFolder(db,
                   "INSERT INTO past_folders (path, mode, mtime_ns, run, removed) SELECT path, "
                   "mode, mtime_ns, coalesce(run, 1), ?2 FROM folders WHERE path = ?1 AND "
                   "NOT (mode IS ?3 AND mtime_ns IS ?4) AND coalesce(run, 1) < ?2"),
        dropFolder(db,
                   "DELETE FROM folders WHERE path = ?1 AND NOT (mode IS ?3 AND mtime_ns IS ?4)"),
        // A path-less row of the tune is the module's, found: it takes the
        // path, keeping its id (which its entries name) and its run.
        claimPathless(db,
                      "UPDATE modules SET path = ?2 WHERE tune = ?1 AND path IS NULL AND "
                      "NOT EXISTS (SELECT 1 FROM modules WHERE path = ?2)"),
        // By its path (a path-less row by its tune): a module packed again
        // keeps its id, and the run it appeared in.
        putModule(db, (std::string("INSERT INTO modules (tune, path, size, mtime_ns, hash, "
                                   "library, type, tune_size, added_bytes, tune_hash, mode, "
                                   "records, title, channels, run) "
                                   "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) "
                                   "ON CONFLICT(path) DO UPDATE SET ") +
                       kModuleUpdate + " ON CONFLICT(tune) WHERE path IS NULL DO UPDATE SET " +
                       kModuleUpdate)
                          .c_str()),
        addLibrary(db, "INSERT OR IGNORE INTO libraries (name) VALUES (?1)"),
        libraryId(db, "SELECT id FROM libraries WHERE name = ?1"),
        putEntry(db,
                 "INSERT OR REPLACE INTO entries (library, entry, hash, module, signature, "
                 "offset) VALUES (?1, ?2, ?3, (SELECT min(id) FROM modules WHERE tune = ?4), ?5, ?6)"),
        putOther(db,
                 "INSERT INTO others (path, size, mtime_ns, hash, stored, form, stored_size, "
                 "mode, run) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(path) DO UPDATE SET "
                 "size = excluded.size, mtime_ns = excluded.mtime_ns, hash = excluded.hash, "
                 "stored = excluded.stored, form = excluded.form, "
                 "stored_size = excluded.stored_size, mode = excluded.mode"),
        putFolder(db,
                  "INSERT INTO folders (path, mode, mtime_ns, run) VALUES (?1,?2,?3,?4) "
                  "ON CONFLICT(path) DO UPDATE SET mode = excluded.mode, "
                  "mtime_ns = excluded.mtime_ns"),
        renameTune(db,
                   "UPDATE modules SET tune = ?2, library = ?3, records = ?4, tune_size = ?5, "
                   "tune_hash = ?6 WHERE tune = ?1"),
        renamePastTune(db,
                       "UPDATE past_modules SET tune = ?2, library = ?3, records = ?4, "
                       "tune_size = ?5, tune_hash = ?6 WHERE tune = ?1") {}
  Statement pastModules, dropModules, pastOthers, dropOthers, pastFolder, dropFolder,
      claimPathless, putModule, addLibrary, libraryId, putEntry, putOther, putFolder,
      renameTune, renamePastTune;
  std::map<std::string, int64_t, std::less<>> libraryIds;  // of this transaction's names
};

struct Catalogue::EntryUsers {
  std::string library;
  std::vector<std::string> tunes;  // of the library's modules, in order
  std::unordered_map<uint32_t, std::vector<uint32_t>> byEntry;  // positions in tunes
};

// A run puts hundreds of rows: each statement is parsed once, then reset.
Catalogue::Writes& Catalogue::writes() {
  users_.reset();  // a write may change who uses an entry
  if (!writes_) writes_ = std::make_unique<Writes>(db_.get());
  return *writes_;
}

void Catalogue::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Catalogue::Catalogue(Catalogue&&) noexcept = default;
Catalogue& Catalogue::operator=(Catalogue&&) noexcept = default;
Catalogue::~Catalogue() {
  if (db_ && inTransaction_) Execute("ROLLBACK");
}

bool Catalogue::Fail() {
  error_ = CatalogueError{};
  if (db_) error_.message = sqlite3_errmsg(db_.get());
  else error_.reason = CatalogueError::Reason::OutOfMemory;
  return false;
}

bool Catalogue::Execute(const char* sql) {
  return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK || Fail();
}

namespace {
// The catalogue's path for SQLite, whose SQLITE_OPEN_NOFOLLOW refuses a link
// anywhere in it: dir itself (the user's) is resolved first.
std::string PathToOpen(const std::string& dir) {
  std::error_code error;
  const std::filesystem::path folder =
      std::filesystem::canonical(PathOfText(dir.empty() ? "." : dir), error);
  return ((error ? PathOfText(dir) : folder) / kCatalogueName).string();
}
}  // namespace

std::optional<Catalogue> Catalogue::Open(const std::string& dir, bool create,
                                         CatalogueError& error) {
  const std::string path = JoinPath(dir, kCatalogueName);
  Catalogue catalogue;
  catalogue.dir_ = dir;
  sqlite3* db = nullptr;
  // One thread uses a connection at a time: SQLite need not lock each call.
  // A link in its place is not followed (the journal would go beside the
  // file it points to).  A reader opens it read-only, unless a writer was
  // stopped in its commit: its journal must then be rolled back first.
  const int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                    (create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  int opened = sqlite3_open_v2(PathToOpen(dir).c_str(), &db, flags, nullptr);
  catalogue.db_.reset(db);
  if (opened == SQLITE_OK && !create &&
      sqlite3_exec(db, "PRAGMA user_version", nullptr, nullptr, nullptr) != SQLITE_OK &&
      sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
    db = nullptr;
    opened = sqlite3_open_v2(PathToOpen(dir).c_str(), &db,
                             (flags & ~SQLITE_OPEN_READONLY) | SQLITE_OPEN_READWRITE, nullptr);
    catalogue.db_.reset(db);
  }
  if (opened != SQLITE_OK) {
    using enum CatalogueError::Reason;
    error = CatalogueError{};
    error.reason = !db                                                    ? OutOfMemory
                   : sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK ? SymbolicLink
                                                                            : Sqlite;
    error.path = path;
    if (db) error.message = sqlite3_errmsg(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A sort or a transient index stays in memory: a run that changes nothing
  // writes nothing, not even a temporary file.
  if (!catalogue.Execute("PRAGMA temp_store = MEMORY")) {
    error = catalogue.error_;
    error.path = path;
    return std::nullopt;
  }
  auto failed = [&] {
    error = catalogue.error_;
    error.path = path;
    return std::nullopt;
  };
  // Pages of 1 KiB: a small folder's catalogue holds a page or two per
  // table and index, and a large one reads no slower.  (Only a catalogue
  // not yet made takes it.)
  if (create && !catalogue.Execute("PRAGMA page_size = 1024")) return failed();
  // A writer makes the schema inside its own transaction, so that two first
  // runs cannot both make it and an interrupted first run leaves none.
  if (create && !catalogue.Begin()) return failed();
  std::optional<int64_t> version = catalogue.Pragma("user_version");
  std::optional<int64_t> application = catalogue.Pragma("application_id");
  if (!version || !application) return failed();
  if (*application != 0 && *application != kCatalogueApplicationId) {
    error = CatalogueError{};
    error.reason = CatalogueError::Reason::OtherApplication;
    error.path = path;
    error.number = *application;
    return std::nullopt;
  }
  // Set when the catalogue is made or first written by a zpk that knows it.
  if (create && *application == 0 &&
      !catalogue.Execute(("PRAGMA application_id = " + std::to_string(kCatalogueApplicationId)).c_str()))
    return failed();
  // The tables are read as they are laid out: a version 4 catalogue whose
  // user_version was lowered reads as version 4 (the seal, which covers
  // user_version, tells the edit).
  if (*version >= 1 && *version < 4) {
    Statement tables(catalogue.db_.get(),
                     "SELECT count(*) FROM sqlite_master WHERE type = "
                     "'table' AND name = 'libraries'");
    if (tables.Step() != SQLITE_ROW) return catalogue.Fail(), failed();
    if (tables.Int(0) > 0) version = 4;
  }
  if (*version >= 0 && *version < kSchemaVersion && create) {
    // An older catalogue is first brought to version 3, then moved to 4
    // with what 5 to 7 add (its rows put as version 7 puts them), or gains
    // what the versions after its own add.  What a catalogue older than
    // version 6 holds is run 1.
    catalogue.version_ = *version >= 4 ? *version : 3;
    catalogue.run_ = 1;
    if ((*version == 0 && !catalogue.Execute(kVersion4)) ||
        (*version == 1 && !catalogue.Execute(kVersion2)) ||
        (*version >= 1 && *version < 3 && !catalogue.Execute(kVersion3)) ||
        (*version >= 1 && *version < 4 && !catalogue.MoveToVersion4()) ||
        ((*version == 0 || *version == 4) && !catalogue.Execute(kVersion5)) ||
        ((*version == 0 || (*version >= 4 && *version < 6)) && !catalogue.Execute(kVersion6)) ||
        ((*version == 0 || *version >= 4) && !catalogue.Execute(kVersion7)) ||
        (*version >= 1 && *version < 6 &&
         !catalogue.Execute("INSERT INTO runs (id, time_ns, added, changed, moved, removed, "
                            "bytes_added) SELECT 1, NULL, (SELECT count(*) FROM modules WHERE "
                            "path IS NOT NULL) + (SELECT count(*) FROM others), 0, 0, 0, 0")) ||
        !catalogue.Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()))
      return failed();
    catalogue.created_ = *version == 0;
    version = kSchemaVersion;
  }
  catalogue.version_ = *version;
  if (*version < 1 || *version > kSchemaVersion) {
    error = CatalogueError{};
    error.reason = *version == 0 ? CatalogueError::Reason::NotACatalogue
                                 : CatalogueError::Reason::OtherVersion;
    error.path = path;
    error.number = *version;
    return std::nullopt;
  }
  if (create) {
    Statement next(catalogue.db_.get(), "SELECT coalesce(max(id), 0) + 1 FROM runs");
    if (next.Step() != SQLITE_ROW) return catalogue.Fail(), failed();
    catalogue.run_ = next.Int(0);
  }
  // Every row the writer puts from now on goes into the seal as it is put.
  if (create && !(catalogue.changes_ = WatchRows(db, catalogue.created_))) {
    catalogue.Fail();
    return failed();
  }
  return catalogue;
}

bool Catalogue::MoveToVersion4() {
  std::optional<std::vector<ModuleRow>> modules = Modules();
  std::optional<std::vector<std::string>> libraries = Libraries();
  if (!modules || !libraries) return false;
  std::vector<EntryRow> entries;
  for (const std::string& library : *libraries) {
    std::optional<std::vector<EntryRow>> rows = Entries(library);
    if (!rows) return false;
    entries.insert(entries.end(), rows->begin(), rows->end());
  }
  // Others, folders and roots keep their columns: copied as they are.
  if (!Execute("ALTER TABLE others RENAME TO others_3; ALTER TABLE folders RENAME TO folders_3;"
               "ALTER TABLE roots RENAME TO roots_3;") ||
      !Execute("DROP TABLE modules; DROP TABLE records; DROP TABLE entries;") ||
      !Execute(kVersion4) || !Execute(kVersion5) || !Execute(kVersion6) || !Execute(kVersion7) ||
      !Execute("INSERT INTO others (path, size, mtime_ns, hash, stored, form, stored_size, mode) "
               "SELECT path, size, mtime_ns, hash, stored, form, stored_size, "
               "mode FROM others_3; INSERT INTO folders (path, mode, mtime_ns) SELECT path, mode, "
               "mtime_ns FROM folders_3;"
               "INSERT INTO roots SELECT path, name FROM roots_3;"
               "DROP TABLE others_3; DROP TABLE folders_3; DROP TABLE roots_3;"))
    return false;
  version_ = 4;
  for (const ModuleRow& row : *modules)
    if (!PutModule(row)) return false;
  for (const EntryRow& row : entries)
    if (!PutEntry(row)) return false;
  return true;
}

std::optional<int64_t> Catalogue::LibraryId(const std::string& name) {
  Writes& w = writes();
  if (auto known = w.libraryIds.find(name); known != w.libraryIds.end()) return known->second;
  w.addLibrary.Reset();
  w.libraryId.Reset();
  if (!w.addLibrary.Bind(1, std::string_view(name)).Run() ||
      w.libraryId.Bind(1, std::string_view(name)).Step() != SQLITE_ROW)
    return Fail(), std::nullopt;
  const int64_t id = w.libraryIds[name] = w.libraryId.Int(0);
  // Not left reading: the commit may drop an older seal's tables.
  w.libraryId.Reset();
  return id;
}

bool Catalogue::Exists(const std::string& dir) {
  const std::string path = JoinPath(dir, kCatalogueName);
#ifndef _WIN32
  // A link is there, for Open to refuse.
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return true;
#endif
  std::optional<FileStamp> stamp = StampOf(path);
  if (!stamp || stamp->size == 0) return false;
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(PathToOpen(dir).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, Closer> owned(db);
  if (opened != SQLITE_OK) return true;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  Statement tables(db, "SELECT count(*) FROM sqlite_master");
  return tables.Step() != SQLITE_ROW || tables.Int(0) != 0;
}

std::optional<int64_t> Catalogue::Pragma(const char* name) {
  Statement value(db_.get(), ("PRAGMA " + std::string(name)).c_str());
  if (value.Step() != SQLITE_ROW) return Fail(), std::nullopt;
  return value.Int(0);
}

bool Catalogue::Begin() {
  if (!Execute("BEGIN IMMEDIATE")) return false;
  inTransaction_ = true;
  return true;
}

bool Catalogue::Commit(bool syncFolder) {
  if (!inTransaction_ || !changes_) {
    error_ = CatalogueError{};
    error_.message = "not opened for writing";
    return false;
  }
  std::optional<RowSeal> seal = SealRows(db_.get(), dir_, *changes_, syncFolder, error_);
  if (!seal || !Execute("COMMIT")) return false;
  inTransaction_ = false;
  const char* file = sqlite3_db_filename(db_.get(), "main");
  ReportDurableStep(DurableStep::Committed, file ? file : "");
  CatalogueError unsettled;  // not told: the record still accepts what was committed
  SettleRows(*seal, unsettled);
  return true;
}

std::optional<std::vector<RowProblem>> Catalogue::CheckRows() {
  return zpk::collection::CheckRows(db_.get(), dir_, error_);
}

std::optional<std::vector<RowProblem>> Catalogue::CheckTreeRows() {
  if (version_ < 4) return CheckRows();
  using How = RowsRead::How;
  std::vector<RowsRead> reads = {{"modules", How::Whole, {}},
                                 {"others", How::Whole, {}},
                                 {"folders", How::Whole, {}},
                                 {"roots", How::Whole, {}},
                                 {"libraries", How::Whole, {}}};
  // And the history that gives the tree of an older run.
  if (version_ >= 6)
    for (const char* table : {"runs", "past_modules", "past_others", "past_folders"})
      reads.push_back({table, How::Whole, {}});
  return CheckRowsRead(db_.get(), dir_, reads, false, error_);
}

namespace {
// The columns of a module row of version 4 on, as ModuleOf reads them
// (title and channels from version 5).
std::string ModuleRowSelect(int64_t version) {
  return std::string(
             "SELECT m.tune, m.path, m.size, m.mtime_ns, m.hash, l.name, m.type, m.tune_size, "
             "m.added_bytes, m.tune_hash, m.mode, m.records, ") +
         (version < 5 ? "NULL, NULL" : "m.title, m.channels") +
         " FROM modules m LEFT JOIN libraries l ON l.id = m.library ";
}
ModuleRow ModuleOf(Statement& s) {
  ModuleRow row{s.Text(0),          s.OptionalText(1),  {uint64_t(s.Int(2)), s.Int(3)},
                s.Hash(4),          s.Text(5),          s.Text(6),
                uint64_t(s.Int(7)), uint64_t(s.Int(8)), s.Records(11),
                s.Blob<Hash128>(9), s.Mode(10), std::nullopt, std::nullopt};
  // What the catalogue holds is taken only where it may be a module's.
  std::optional<std::string> title = s.OptionalText(12);
  if (title && title->size() <= kMaxRecordedTitle) row.title = std::move(title);
  std::optional<int64_t> channels = s.OptionalInt(13);
  if (channels && *channels >= 0 && *channels <= UINT16_MAX) row.channels = uint32_t(*channels);
  return row;
}

// The rows of select (over modules as m) by path, then the path-less ones
// (which SQLite orders first) by tune: one pass in the order of the path's
// index, and a sort of the path-less rows alone.
template <typename Row, typename Read, typename Keys>
std::optional<std::vector<Row>> ByPathThenTune(sqlite3* db, uint64_t* sorts,
                                               const std::string& select, Read read, Keys keys) {
  Statement query(db, (select + "ORDER BY m.path").c_str(), sorts);
  std::optional<std::vector<Row>> rows = Collect<Row>(query, read);
  if (!rows) return std::nullopt;
  auto pathless = std::find_if(rows->begin(), rows->end(),
                               [&](const Row& row) { return bool(keys(row).first); });
  std::sort(rows->begin(), pathless,
            [&](const Row& a, const Row& b) { return keys(a).second < keys(b).second; });
  std::rotate(rows->begin(), pathless, rows->end());
  return rows;
}
// A module row's path and tune, for ByPathThenTune.
template <typename Row>
std::pair<const std::optional<std::string>&, const std::string&> PathAndTune(const Row& row) {
  return {row.path, row.tune};
}
}  // namespace

std::optional<std::vector<RowProblem>> Catalogue::CheckModuleByPath(const std::string& path) {
  return CheckModuleWhere(true, path);
}

std::optional<std::vector<RowProblem>> Catalogue::CheckModuleByTune(const std::string& tune) {
  return CheckModuleWhere(false, tune);
}

std::optional<std::vector<RowProblem>> Catalogue::CheckModuleWhere(bool byPath,
                                                                   const std::string& value) {
  if (version_ < 4) return CheckRows();
  std::vector<RowsRead> reads;
  {
    // By tune, the row of every module it holds.
    Statement query(db_.get(),
                    byPath ? "SELECT id, library FROM modules WHERE path = ?1"
                           : "SELECT id, library FROM modules WHERE tune = ?1",
                    &sorts_);
    query.Bind(1, std::string_view(value));
    int step;
    while ((step = query.Step()) == SQLITE_ROW) {
      reads.push_back({"modules", RowsRead::How::Bucket, {query.Int(0)}});
      reads.push_back({"libraries", RowsRead::How::Bucket, {query.Int(1)}});
    }
    if (step != SQLITE_DONE) return Fail(), std::nullopt;
    // None: the one asked for may have been deleted, or moved to another
    // key, which only the whole table tells.
    if (reads.empty()) reads = {{"modules", RowsRead::How::Whole, {}}};
  }
  return CheckRowsRead(db_.get(), dir_, reads, false, error_);
}

std::optional<std::vector<RowProblem>> Catalogue::CheckRowsCountingEntries(
    const std::string& library) {
  if (version_ < 4) return CheckRows();
  int64_t id = -1;  // none: no entry of it is recorded
  {
    Statement query(db_.get(), "SELECT id FROM libraries WHERE name = ?1", &sorts_);
    query.Bind(1, std::string_view(library));
    const int step = query.Step();
    if (step == SQLITE_ROW) id = query.Int(0);
    else if (step != SQLITE_DONE) return Fail(), std::nullopt;
  }
  return CheckRowsRead(db_.get(), dir_, {{"entries", RowsRead::How::Count, {id}}}, true, error_);
}

std::optional<std::vector<RowProblem>> Catalogue::CheckEntries() {
  if (version_ < 4) return CheckRows();
  return CheckRowsRead(db_.get(), dir_, {{"entries", RowsRead::How::Whole, {}}}, false, error_);
}

std::optional<uint64_t> Catalogue::EntryCount(const std::string& library) {
  if (version_ < 4) {
    std::optional<std::vector<EntryRow>> rows = Entries(library);
    return rows ? std::optional<uint64_t>(rows->size()) : std::nullopt;
  }
  Statement query(db_.get(),
                  "SELECT count(*) FROM libraries l JOIN entries e ON e.library = l.id "
                  "WHERE l.name = ?1",
                  &sorts_);
  query.Bind(1, std::string_view(library));
  if (query.Step() != SQLITE_ROW) return Fail(), std::nullopt;
  return uint64_t(query.Int(0));
}

namespace {
// The rows of select over a present table and its past one (as m) that
// make the tree of run ?1, in the order of their paths (that of a module
// or a folder, path-less last, then by tune): an older tree is read
// rarely, so its rows are sorted here.
template <typename Row, typename Read, typename Less>
std::optional<std::vector<Row>> RowsOfRun(sqlite3* db, uint64_t* sorts, int64_t run,
                                          const std::string& present, const std::string& past,
                                          Read read, Less less) {
  Statement query(db,
                  (present + "WHERE coalesce(m.run, 1) <= ?1 UNION ALL " + past +
                   "WHERE m.run <= ?1 AND m.removed > ?1")
                      .c_str(),
                  sorts);
  query.Bind(1, run);
  std::optional<std::vector<Row>> rows = Collect<Row>(query, read);
  if (rows) std::sort(rows->begin(), rows->end(), less);
  return rows;
}
bool ModuleBefore(const ModuleRow& a, const ModuleRow& b) {
  if (a.path.has_value() != b.path.has_value()) return a.path.has_value();
  return std::tie(a.path, a.tune) < std::tie(b.path, b.tune);
}
std::string PastOf(const std::string& select) {
  std::string past = select;
  past.replace(past.find("FROM modules"), 12, "FROM past_modules");
  return past;
}
}  // namespace

std::optional<std::vector<ModuleRow>> Catalogue::Modules() {
  if (view_) {
    const std::string present = ModuleRowSelect(version_);
    auto rows = RowsOfRun<ModuleRow>(db_.get(), &sorts_, *view_, present, PastOf(present),
                                     ModuleOf, ModuleBefore);
    if (!rows) Fail();
    return rows;
  }
  if (version_ >= 4) {
    auto rows =
        ByPathThenTune<ModuleRow>(db_.get(), &sorts_, ModuleRowSelect(version_), ModuleOf,
                                  PathAndTune<ModuleRow>);
    if (!rows) Fail();
    return rows;
  }
  // A version 1 catalogue has no tune hashes, an older one than 3 no modes.
  const std::string columns = std::string(version_ < 2 ? "NULL" : "tune_hash") + ", " +
                              (version_ < 3 ? "NULL" : "mode");
  Statement query(db_.get(),
                  ("SELECT tune, path, size, mtime_ns, hash, library, type, tune_size, "
                   "added_bytes, " +
                   columns + " FROM modules ORDER BY path IS NULL, path, tune")
                      .c_str(),
                  &sorts_);
  Statement records(db_.get(), "SELECT tune, entry FROM records ORDER BY tune, position", &sorts_);
  std::optional<std::vector<ModuleRow>> rows = Collect<ModuleRow>(query, [](Statement& s) {
    return ModuleRow{s.Text(0), s.OptionalText(1), {uint64_t(s.Int(2)), s.Int(3)}, s.Hash(4),
                     s.Text(5), s.Text(6), uint64_t(s.Int(7)), uint64_t(s.Int(8)), {},
                     s.Blob<Hash128>(9), s.Mode(10), std::nullopt, std::nullopt};
  });
  if (!rows) return Fail(), std::nullopt;
  std::map<std::string, ModuleRow*> byTune;
  for (ModuleRow& row : *rows) byTune[row.tune] = &row;
  int step;
  while ((step = records.Step()) == SQLITE_ROW) {
    auto row = byTune.find(records.Text(0));
    if (row != byTune.end()) row->second->entries.push_back(uint32_t(records.Int(1)));
  }
  if (step != SQLITE_DONE) return Fail(), std::nullopt;
  return rows;
}

std::optional<std::vector<ModuleStamp>> Catalogue::Stamps() {
  std::optional<std::vector<ModuleStamp>> stamps;
  if (version_ >= 4) {
    Statement query(db_.get(),
                    "SELECT path, size, mtime_ns, tune, mode FROM modules "
                    "WHERE path IS NOT NULL ORDER BY path",
                    &sorts_);
    stamps = Collect<ModuleStamp>(query, [](Statement& s) {
      return ModuleStamp{s.Text(0), {uint64_t(s.Int(1)), s.Int(2)}, s.Text(3), s.Mode(4)};
    });
    if (!stamps) Fail();
    return stamps;
  }
  // An older catalogue (a writer upgrades it) is read whole.
  std::optional<std::vector<ModuleRow>> modules = Modules();
  if (!modules) return std::nullopt;
  stamps.emplace();
  for (ModuleRow& row : *modules)
    if (row.path)
      stamps->push_back({std::move(*row.path), row.stamp, std::move(row.tune), row.mode});
  return stamps;
}

std::optional<std::optional<ModuleRow>> Catalogue::ModuleByPath(const std::string& path) {
  return ModuleWhere(true, path);
}

std::optional<std::optional<ModuleRow>> Catalogue::ModuleByTune(const std::string& tune) {
  return ModuleWhere(false, tune);
}

std::optional<std::vector<ModuleRow>> Catalogue::ModulesByTune(const std::string& tune) {
  if (version_ >= 4) {
    Statement query(db_.get(), (ModuleRowSelect(version_) + "WHERE m.tune = ?1 ORDER BY m.id").c_str(),
                    &sorts_);
    query.Bind(1, std::string_view(tune));
    auto rows = Collect<ModuleRow>(query, ModuleOf);
    if (!rows) Fail();
    return rows;
  }
  std::optional<std::vector<ModuleRow>> modules = Modules();
  if (modules) std::erase_if(*modules, [&](const ModuleRow& row) { return row.tune != tune; });
  return modules;
}

std::optional<std::optional<ModuleRow>> Catalogue::ModuleWhere(bool byPath,
                                                               const std::string& value) {
  std::optional<ModuleRow> found;
  if (version_ >= 4) {
    Statement query(
        db_.get(),
        (ModuleRowSelect(version_) +
         (byPath ? "WHERE m.path = ?1" : "WHERE m.tune = ?1 ORDER BY m.id LIMIT 1"))
            .c_str(),
        &sorts_);
    query.Bind(1, std::string_view(value));
    const int step = query.Step();
    if (step == SQLITE_ROW)
      found = ModuleOf(query);
    else if (step != SQLITE_DONE)
      return Fail(), std::nullopt;
    return found;
  }
  std::optional<std::vector<ModuleRow>> modules = Modules();
  if (!modules) return std::nullopt;
  for (ModuleRow& row : *modules)
    if (byPath ? row.path == value : row.tune == value) found = std::move(row);
  return found;
}

std::optional<std::vector<EntryRow>> Catalogue::Entries(const std::string& library) {
  Statement query(db_.get(),
                  version_ >= 4  ? "SELECT l.name, e.entry, e.hash, m.tune, e.signature, e.offset "
                                   "FROM libraries l JOIN entries e ON e.library = l.id "
                                   "LEFT JOIN modules m ON m.id = e.module "
                                   "WHERE l.name = ?1 ORDER BY e.entry"
                  : version_ < 2 ? "SELECT library, entry, hash, tune, NULL, NULL FROM entries "
                                   "WHERE library = ?1 ORDER BY entry"
                                 : "SELECT library, entry, hash, tune, signature, NULL FROM "
                                   "entries WHERE library = ?1 ORDER BY entry",
                  &sorts_);
  query.Bind(1, std::string_view(library));
  auto rows = Collect<EntryRow>(query, [](Statement& s) {
    std::optional<int64_t> offset = s.OptionalInt(5);
    return EntryRow{s.Text(0),
                    uint32_t(s.Int(1)),
                    s.Hash(2),
                    s.Text(3),
                    s.Blob<SampleSignature>(4),
                    offset && *offset >= 0 ? std::optional<uint64_t>(*offset) : std::nullopt};
  });
  if (!rows) Fail();
  return rows;
}

std::optional<std::vector<std::optional<uint64_t>>> Catalogue::EntryOffsets(
    const std::string& library, const std::vector<uint32_t>& indices) {
  std::vector<std::optional<uint64_t>> offsets(indices.size());
  if (version_ < 4) return offsets;  // recorded since version 4
  Statement query(db_.get(),
                  "SELECT e.offset FROM libraries l JOIN entries e ON e.library = l.id "
                  "WHERE l.name = ?1 AND e.entry = ?2",
                  &sorts_);
  for (size_t i = 0; i < indices.size(); ++i) {
    query.Reset();
    query.Bind(1, std::string_view(library)).Bind(2, int64_t(indices[i]));
    const int step = query.Step();
    if (step == SQLITE_ROW) {
      if (std::optional<int64_t> offset = query.OptionalInt(0); offset && *offset >= 0)
        offsets[i] = uint64_t(*offset);
    } else if (step != SQLITE_DONE) {
      return Fail(), std::nullopt;
    }
  }
  return offsets;
}

std::optional<uint64_t> Catalogue::ModuleCount() {
  Statement query(db_.get(), "SELECT count(*) FROM modules", &sorts_);
  auto rows = Collect<uint64_t>(query, [](Statement& s) { return uint64_t(s.Int(0)); });
  if (!rows || rows->size() != 1) return Fail(), std::nullopt;
  return rows->front();
}

std::optional<std::vector<std::string>> Catalogue::Libraries() {
  Statement query(db_.get(),
                  version_ >= 4 ? "SELECT name FROM libraries l WHERE EXISTS "
                                  "(SELECT 1 FROM entries e WHERE e.library = l.id) "
                                  "ORDER BY name"
                                : "SELECT DISTINCT library FROM entries ORDER BY library",
                  &sorts_);
  auto rows = Collect<std::string>(query, [](Statement& s) { return s.Text(0); });
  if (!rows) Fail();
  return rows;
}

namespace {
// The columns of an other file's row, as OtherOf reads them (mode NULL
// before version 3).
std::string OtherColumns(int64_t version) {
  return std::string("SELECT path, size, mtime_ns, hash, stored, form, stored_size, ") +
         (version < 3 ? "NULL" : "mode") + " FROM others ";
}
OtherRow OtherOf(Statement& s) {
  return OtherRow{s.Text(0), {uint64_t(s.Int(1)), s.Int(2)}, s.Hash(3), s.Text(4),
                  StoredFormOf(s.Text(5)), uint64_t(s.Int(6)), s.Mode(7)};
}
}  // namespace

std::optional<std::vector<OtherRow>> Catalogue::Others() {
  if (view_) {
    auto rows = RowsOfRun<OtherRow>(
        db_.get(), &sorts_, *view_, OtherColumns(version_) + "m ",
        std::string("SELECT ") + kOtherColumns + " FROM past_others m ", OtherOf,
        [](const OtherRow& a, const OtherRow& b) { return a.path < b.path; });
    if (!rows) Fail();
    return rows;
  }
  Statement query(db_.get(), (OtherColumns(version_) + "ORDER BY path").c_str(), &sorts_);
  auto rows = Collect<OtherRow>(query, OtherOf);
  if (!rows) Fail();
  return rows;
}

std::optional<std::optional<OtherRow>> Catalogue::OtherByPath(const std::string& path) {
  Statement query(db_.get(), (OtherColumns(version_) + "WHERE path = ?1").c_str(), &sorts_);
  query.Bind(1, std::string_view(path));
  std::optional<OtherRow> found;
  const int step = query.Step();
  if (step == SQLITE_ROW)
    found = OtherOf(query);
  else if (step != SQLITE_DONE)
    return Fail(), std::nullopt;
  return found;
}

std::optional<std::vector<RowProblem>> Catalogue::CheckOtherByPath(const std::string&) {
  if (version_ < 4) return CheckRows();
  return CheckRowsRead(db_.get(), dir_, {{"others", RowsRead::How::Whole, {}}}, false, error_);
}

std::optional<std::vector<FolderRow>> Catalogue::Folders() {
  if (version_ < 2) return std::vector<FolderRow>{};
  auto readFolder = [](Statement& s) { return FolderRow{s.Text(0), s.Mode(1), s.OptionalInt(2)}; };
  if (view_) {
    auto rows = RowsOfRun<FolderRow>(
        db_.get(), &sorts_, *view_, "SELECT path, mode, mtime_ns FROM folders m ",
        "SELECT path, mode, mtime_ns FROM past_folders m ", readFolder,
        [](const FolderRow& a, const FolderRow& b) { return a.path < b.path; });
    if (!rows) Fail();
    return rows;
  }
  Statement query(db_.get(),
                  version_ < 3 ? "SELECT path, NULL, NULL FROM folders ORDER BY path"
                               : "SELECT path, mode, mtime_ns FROM folders ORDER BY path",
                  &sorts_);
  auto rows = Collect<FolderRow>(query, [](Statement& s) {
    return FolderRow{s.Text(0), s.Mode(1), s.OptionalInt(2)};
  });
  if (!rows) Fail();
  return rows;
}

std::optional<std::vector<RootRow>> Catalogue::Roots() {
  if (version_ < 3) return std::vector<RootRow>{};
  Statement query(db_.get(), "SELECT path, name FROM roots ORDER BY path", &sorts_);
  auto rows = Collect<RootRow>(query, [](Statement& s) { return RootRow{s.Text(0), s.Text(1)}; });
  if (!rows) Fail();
  return rows;
}

std::optional<std::vector<ListedModule>> Catalogue::List() {
  if (view_) return ListOfRun();
  if (version_ < 4) return ListBefore4();
  // A record is shared when another tune of the same library uses its entry:
  // each entry's users are counted over the records of every module.
  struct Read {
    ListedModule listed;
    int64_t library = 0;
    std::vector<uint32_t> entries;
  };
  auto read = ByPathThenTune<Read>(
      db_.get(), &sorts_,
      "SELECT m.path, m.tune, m.type, m.size, m.tune_size + m.added_bytes, m.library, "
      "m.records FROM modules m ",
      [](Statement& s) {
        return Read{
            {s.OptionalText(0), s.Text(1), s.Text(2), uint64_t(s.Int(3)), uint64_t(s.Int(4)), 0, 0},
            s.Int(5),
            s.Records(6)};
      },
      [](const Read& row) { return PathAndTune(row.listed); });
  if (!read) return Fail(), std::nullopt;
  // Users are tunes: the rows of modules that share one count once.
  struct Users {
    size_t lastTune = SIZE_MAX;
    uint32_t count = 0;
  };
  std::unordered_map<uint64_t, Users> users;  // by library id and index
  std::unordered_map<std::string_view, size_t> tuneNumbers;
  auto key = [](int64_t library, uint32_t index) { return uint64_t(library) << 32 | index; };
  for (size_t i = 0; i < read->size(); ++i) {
    const size_t tune = tuneNumbers.try_emplace((*read)[i].listed.tune, i).first->second;
    for (uint32_t index : (*read)[i].entries) {
      Users& entry = users[key((*read)[i].library, index)];
      if (entry.lastTune != tune) entry.lastTune = tune, ++entry.count;
    }
  }
  std::vector<ListedModule> rows;
  rows.reserve(read->size());
  for (Read& module : *read) {
    module.listed.samples = module.entries.size();
    for (uint32_t index : module.entries)
      module.listed.sharedSamples += users[key(module.library, index)].count > 1;
    rows.push_back(std::move(module.listed));
  }
  return rows;
}

std::optional<std::vector<ListedModule>> Catalogue::ListOfRun() {
  std::optional<std::vector<ModuleRow>> modules = Modules();
  if (!modules) return std::nullopt;
  // As List counts them: a record is shared when another tune of the
  // same library (in this tree) uses its entry.
  std::map<std::pair<std::string, uint32_t>, std::set<std::string>> users;
  for (const ModuleRow& row : *modules)
    for (uint32_t index : row.entries) users[{row.library, index}].insert(row.tune);
  std::vector<ListedModule> rows;
  rows.reserve(modules->size());
  for (const ModuleRow& row : *modules) {
    ListedModule listed{row.path, row.tune, row.type, row.stamp.size,
                        row.tuneSize + row.addedBytes, row.entries.size(), 0};
    for (uint32_t index : row.entries) listed.sharedSamples += users[{row.library, index}].size() > 1;
    rows.push_back(std::move(listed));
  }
  return rows;
}

std::optional<std::vector<RunRow>> Catalogue::Runs() {
  if (version_ < 6) {
    // One run: what the catalogue holds.
    Statement count(db_.get(),
                    "SELECT (SELECT count(*) FROM modules WHERE path IS NOT NULL) + "
                    "(SELECT count(*) FROM others)",
                    &sorts_);
    if (count.Step() != SQLITE_ROW) return Fail(), std::nullopt;
    return std::vector<RunRow>{RunRow{1, std::nullopt, uint64_t(count.Int(0)), 0, 0, 0, 0}};
  }
  Statement query(db_.get(),
                  "SELECT id, time_ns, added, changed, moved, removed, bytes_added FROM runs "
                  "ORDER BY id",
                  &sorts_);
  auto rows = Collect<RunRow>(query, [](Statement& s) {
    return RunRow{s.Int(0),           s.OptionalInt(1),   uint64_t(s.Int(2)), uint64_t(s.Int(3)),
                  uint64_t(s.Int(4)), uint64_t(s.Int(5)), uint64_t(s.Int(6))};
  });
  if (!rows) Fail();
  return rows;
}

bool Catalogue::ReadRun(int64_t run) {
  std::optional<std::vector<RunRow>> runs = Runs();
  if (!runs) return false;
  const int64_t latest = runs->empty() ? 1 : runs->back().number;
  // A prune forgets the runs before those it keeps.
  const bool recorded =
      runs->empty() ? run == 1
                    : std::any_of(runs->begin(), runs->end(),
                                  [&](const RunRow& row) { return row.number == run; });
  if (!recorded) {
    error_ = CatalogueError{};
    error_.reason = CatalogueError::Reason::NoSuchRun;
    error_.number = run;
    error_.error = int(latest);
    // The runs a prune kept: "first to latest".
    if (!runs->empty() && runs->front().number > 1)
      error_.message = std::to_string(runs->front().number) + " to " + std::to_string(latest);
    return false;
  }
  // The present rows are the latest run's tree.
  if (run < latest) view_ = run;
  return true;
}

std::optional<std::vector<std::string>> Catalogue::RecordedTunes() {
  Statement query(db_.get(),
                  version_ >= 6 ? "SELECT tune FROM modules UNION ALL SELECT tune FROM past_modules"
                                : "SELECT tune FROM modules",
                  &sorts_);
  auto rows = Collect<std::string>(query, [](Statement& s) { return s.Text(0); });
  if (!rows) Fail();
  return rows;
}

std::optional<std::vector<ModuleRow>> Catalogue::ModulesOfRuns(const std::vector<int64_t>& runs) {
  const std::optional<int64_t> view = view_;
  std::vector<ModuleRow> rows;
  std::set<std::pair<std::optional<std::string>, std::string>> seen;
  for (int64_t run : runs) {
    if (!ReadRun(run)) return view_ = view, std::nullopt;
    std::optional<std::vector<ModuleRow>> tree = Modules();
    view_.reset();
    if (!tree) return view_ = view, std::nullopt;
    for (ModuleRow& row : *tree)
      if (seen.insert({row.path, row.tune}).second) rows.push_back(std::move(row));
  }
  view_ = view;
  return rows;
}

std::optional<std::vector<std::string>> Catalogue::TunesOfRuns(const std::vector<int64_t>& runs) {
  std::optional<std::vector<ModuleRow>> rows = ModulesOfRuns(runs);
  if (!rows) return std::nullopt;
  std::set<std::string> tunes;
  for (ModuleRow& row : *rows) tunes.insert(std::move(row.tune));
  return std::vector<std::string>(tunes.begin(), tunes.end());
}

std::optional<std::vector<ListedModule>> Catalogue::ListBefore4() {
  // A record is shared when another tune of the same library uses its entry.
  Statement query(db_.get(), R"sql(
    SELECT m.path, m.tune, m.type, m.size, m.tune_size + m.added_bytes,
      (SELECT COUNT(*) FROM records r WHERE r.tune = m.tune),
      (SELECT COUNT(*) FROM records r WHERE r.tune = m.tune AND EXISTS
         (SELECT 1 FROM records o JOIN modules n ON n.tune = o.tune
          WHERE o.entry = r.entry AND o.tune <> r.tune AND n.library = m.library))
    FROM modules m ORDER BY m.path IS NULL, m.path, m.tune)sql",
                  &sorts_);
  auto rows = Collect<ListedModule>(query, [](Statement& s) {
    return ListedModule{s.OptionalText(0), s.Text(1), s.Text(2), uint64_t(s.Int(3)),
                        uint64_t(s.Int(4)), uint64_t(s.Int(5)), uint64_t(s.Int(6))};
  });
  if (!rows) Fail();
  return rows;
}

std::optional<std::vector<std::string>> Catalogue::TunesUsing(const std::string& library,
                                                              uint32_t index) {
  if (version_ >= 4) {
    // The users of every entry of the library are read in one pass over its
    // modules (in tune order), for this and the next entries asked about.
    if (!users_ || users_->library != library) {
      auto users = std::make_unique<EntryUsers>();
      users->library = library;
      Statement query(db_.get(),
                      "SELECT m.tune, m.records FROM modules m JOIN libraries l "
                      "ON l.id = m.library WHERE l.name = ?1 ORDER BY m.tune",
                      &sorts_);
      query.Bind(1, std::string_view(library));
      int step;
      while ((step = query.Step()) == SQLITE_ROW) {
        // The rows of one tune (its modules' paths) come together: one user.
        std::string tune = query.Text(0);
        if (users->tunes.empty() || users->tunes.back() != tune) users->tunes.push_back(std::move(tune));
        const uint32_t module = uint32_t(users->tunes.size() - 1);
        for (uint32_t entry : query.Records(1)) {
          std::vector<uint32_t>& modules = users->byEntry[entry];
          if (modules.empty() || modules.back() != module) modules.push_back(module);
        }
      }
      if (step != SQLITE_DONE) return Fail(), std::nullopt;
      users_ = std::move(users);
    }
    std::vector<std::string> tunes;
    if (auto modules = users_->byEntry.find(index); modules != users_->byEntry.end())
      for (uint32_t module : modules->second) tunes.push_back(users_->tunes[module]);
    return tunes;
  }
  Statement query(db_.get(),
                  "SELECT DISTINCT r.tune FROM records r JOIN modules m ON m.tune = r.tune "
                  "WHERE r.entry = ?1 AND m.library = ?2 ORDER BY r.tune",
                  &sorts_);
  query.Bind(1, int64_t(index)).Bind(2, std::string_view(library));
  auto rows = Collect<std::string>(query, [](Statement& s) { return s.Text(0); });
  if (!rows) Fail();
  return rows;
}

std::optional<Catalogue::Totals> Catalogue::Sizes() {
  Statement sums(db_.get(), R"sql(
    SELECT (SELECT TOTAL(size) FROM (SELECT max(tune_size) AS size FROM modules GROUP BY tune)),
           (SELECT TOTAL(stored_size) FROM (SELECT DISTINCT stored, stored_size FROM others)),
           (SELECT TOTAL(size) FROM modules) + (SELECT TOTAL(size) FROM others))sql",
                 &sorts_);
  Statement libraries(db_.get(),
                      version_ >= 4
                          ? "SELECT name FROM libraries l WHERE EXISTS "
                            "(SELECT 1 FROM modules m WHERE m.library = l.id) ORDER BY name"
                          : "SELECT DISTINCT library FROM modules ORDER BY library",
                      &sorts_);
  if (sums.Step() != SQLITE_ROW) return Fail(), std::nullopt;
  Totals totals{uint64_t(sums.Int(0)), uint64_t(sums.Int(1)), uint64_t(sums.Int(2)), {}};
  std::optional<std::vector<std::string>> names =
      Collect<std::string>(libraries, [](Statement& s) { return s.Text(0); });
  if (!names) return Fail(), std::nullopt;
  totals.libraries = std::move(*names);
  return totals;
}

// Moves to the past the modules at path other than tune, and tune's row
// at another path (a module moved): what a row of tune at path replaces.
// With tune empty, every module at path.
// With row, its own row too when it was another time or mode.
bool Catalogue::PastModules(const std::optional<std::string>& path, std::string_view tune,
                            const ModuleRow* row) {
  Writes& w = writes();
  for (Statement* statement : {&w.pastModules, &w.dropModules}) {
    statement->Reset();
    statement->Bind(1, path).Bind(2, tune).Bind(3, run_);
    if (row)
      statement->Bind(4, int64_t(row->stamp.size)).Bind(5, row->stamp.mtimeNs).Bind(6, row->mode);
    if (!statement->Run()) return Fail();
  }
  return true;
}

// Moves to the past the other file at path, unless it is row as it is.
bool Catalogue::PastOthers(const std::string& path, const OtherRow* row) {
  Writes& w = writes();
  for (Statement* statement : {&w.pastOthers, &w.dropOthers}) {
    statement->Reset();
    statement->Bind(1, std::string_view(path)).Bind(3, run_);
    if (row)
      statement->Bind(2, row->hash).Bind(4, int64_t(row->stamp.size)).Bind(5, row->stamp.mtimeNs)
          .Bind(6, row->mode);
    if (!statement->Run()) return Fail();
  }
  return true;
}

bool Catalogue::PutModule(const ModuleRow& row) {
  if (!PastModules(row.path, row.tune, &row) || (row.path && !PastOthers(*row.path, nullptr)))
    return false;
  const std::optional<int64_t> library = LibraryId(row.library);
  if (!library) return false;
  if (row.path) {
    Statement& claim = writes().claimPathless;
    claim.Reset();
    if (!claim.Bind(1, std::string_view(row.tune)).Bind(2, row.path).Run()) return Fail();
  }
  Statement& put = writes().putModule;
  put.Reset();
  const Bytes records = RecordsBlob(row.entries);
  put.Bind(1, std::string_view(row.tune))
      .Bind(2, row.path)
      .Bind(3, int64_t(row.stamp.size))
      .Bind(4, row.stamp.mtimeNs)
      .Bind(5, row.hash)
      .Bind(6, *library)
      .Bind(7, std::string_view(row.type))
      .Bind(8, int64_t(row.tuneSize))
      .Bind(9, int64_t(row.addedBytes))
      .Bind(10, row.tuneHash)
      .Bind(11, row.mode)
      .Bind(12, std::span<const std::byte>(records))
      .Bind(13, row.title)
      .Bind(14, row.channels)
      .Bind(15, run_);
  return put.Run() || Fail();
}

bool Catalogue::RemoveModule(const std::string& path) { return PastModules(path, "", nullptr); }
bool Catalogue::RemoveOther(const std::string& path) { return PastOthers(path, nullptr); }
bool Catalogue::RemoveFolder(const std::string& path) { return PastFolder(path, nullptr); }

// Moves to the past the folder at path, unless it is row as it is.
bool Catalogue::PastFolder(const std::string& path, const FolderRow* row) {
  Writes& w = writes();
  for (Statement* statement : {&w.pastFolder, &w.dropFolder}) {
    statement->Reset();
    statement->Bind(1, std::string_view(path)).Bind(2, run_);
    // None: a mode no folder has, so that the row always goes.
    statement->Bind(3, row ? row->mode : std::optional<uint32_t>(UINT32_MAX));
    if (row) statement->Bind(4, row->mtimeNs);
    if (!statement->Run()) return Fail();
  }
  return true;
}

bool Catalogue::PutEntry(const EntryRow& row) {
  const std::optional<int64_t> library = LibraryId(row.library);
  if (!library) return false;
  Statement& put = writes().putEntry;
  put.Reset();
  put.Bind(1, *library)
      .Bind(2, int64_t(row.index))
      .Bind(3, row.hash)
      .Bind(4, std::string_view(row.tune))
      .Bind(5, row.signature)
      .Bind(6, row.offset);
  return put.Run() || Fail();
}

bool Catalogue::PutEntryHeads(const std::string& library, uint32_t entriesBefore,
                              const std::vector<std::pair<uint32_t, uint64_t>>& heads) {
  const std::optional<int64_t> id = LibraryId(library);
  if (!id) return false;
  // Cleared first with one statement (only rows that hold one are written),
  // then the few heads kept put.
  Statement clear(db_.get(),
                  "UPDATE entries SET offset = NULL WHERE library = ?1 AND entry < ?2 AND "
                  "offset IS NOT NULL");
  clear.Bind(1, *id).Bind(2, int64_t(entriesBefore));
  if (!clear.Run()) return Fail();
  Statement put(db_.get(), "UPDATE entries SET offset = ?3 WHERE library = ?1 AND entry = ?2");
  for (const auto& [entry, offset] : heads) {
    if (entry >= entriesBefore) continue;
    put.Reset();
    put.Bind(1, *id).Bind(2, int64_t(entry)).Bind(3, int64_t(offset));
    if (!put.Run()) return Fail();
  }
  return true;
}

bool Catalogue::PutOther(const OtherRow& row) {
  // Other bytes at the path are a new version; the same bytes with a new
  // time or mode are the same file.
  if (!PastModules(row.path, "", nullptr) || !PastOthers(row.path, &row)) return false;
  Statement& put = writes().putOther;
  put.Reset();
  put.Bind(1, std::string_view(row.path)).Bind(2, int64_t(row.stamp.size))
      .Bind(3, row.stamp.mtimeNs).Bind(4, row.hash).Bind(5, std::string_view(row.stored))
      .Bind(6, StoredFormName(row.form))
      .Bind(7, int64_t(row.storedSize)).Bind(8, row.mode).Bind(9, run_);
  return put.Run() || Fail();
}

bool Catalogue::PutFolder(const FolderRow& row) {
  if (!PastFolder(row.path, &row)) return false;
  Statement& put = writes().putFolder;
  put.Reset();
  put.Bind(1, std::string_view(row.path)).Bind(2, row.mode).Bind(3, row.mtimeNs).Bind(4, run_);
  return put.Run() || Fail();
}

bool Catalogue::changed() const { return sqlite3_total_changes64(db_.get()) > 0; }

bool Catalogue::PutRun(const RunRow& row) {
  Statement put(db_.get(),
                "INSERT OR REPLACE INTO runs (id, time_ns, added, changed, moved, removed, "
                "bytes_added) VALUES (?1,?2,?3,?4,?5,?6,?7)");
  put.Bind(1, run_).Bind(2, row.timeNs).Bind(3, int64_t(row.added)).Bind(4, int64_t(row.changed))
      .Bind(5, int64_t(row.moved)).Bind(6, int64_t(row.removed)).Bind(7, int64_t(row.bytesAdded));
  return put.Run() || Fail();
}

bool Catalogue::PutRoot(const RootRow& row) {
  Statement put(db_.get(), "INSERT OR REPLACE INTO roots (path, name) VALUES (?1, ?2)");
  put.Bind(1, std::string_view(row.path)).Bind(2, std::string_view(row.name));
  return put.Run() || Fail();
}

std::optional<std::vector<Catalogue::NamedRow>> Catalogue::TuneRows() {
  Statement query(db_.get(),
                  version_ >= 6
                      ? "SELECT m.tune, l.name, m.records, NULL FROM modules m LEFT JOIN "
                        "libraries l ON l.id = m.library UNION ALL SELECT m.tune, l.name, "
                        "m.records, m.removed FROM past_modules m LEFT JOIN libraries l ON "
                        "l.id = m.library"
                      : "SELECT m.tune, l.name, m.records, NULL FROM modules m LEFT JOIN "
                        "libraries l ON l.id = m.library",
                  &sorts_);
  auto rows = Collect<NamedRow>(query, [](Statement& s) {
    return NamedRow{s.Text(0), s.Text(1), s.Records(2), s.OptionalInt(3)};
  });
  if (!rows) Fail();
  return rows;
}

std::optional<std::vector<Catalogue::NamedRow>> Catalogue::StoredRows() {
  Statement query(db_.get(),
                  version_ >= 6 ? "SELECT stored, NULL FROM others UNION ALL "
                                  "SELECT stored, removed FROM past_others"
                                : "SELECT stored, NULL FROM others",
                  &sorts_);
  auto rows = Collect<NamedRow>(query, [](Statement& s) {
    return NamedRow{s.Text(0), {}, {}, s.OptionalInt(1)};
  });
  if (!rows) Fail();
  return rows;
}

bool Catalogue::PruneRuns(int64_t firstKept) {
  Statement runs(db_.get(), "DELETE FROM runs WHERE id < ?1");
  runs.Bind(1, firstKept);
  if (!runs.Run()) return Fail();
  for (const char* sql : {"DELETE FROM past_modules WHERE removed <= ?1",
                          "DELETE FROM past_others WHERE removed <= ?1",
                          "DELETE FROM past_folders WHERE removed <= ?1"}) {
    Statement past(db_.get(), sql);
    past.Bind(1, firstKept);
    if (!past.Run()) return Fail();
  }
  return true;
}

bool Catalogue::RenameTune(const std::string& old, const std::string& name,
                           const std::string& library, const std::vector<uint32_t>& entries,
                           uint64_t size, const Hash128& hash) {
  const std::optional<int64_t> id = LibraryId(library);
  if (!id) return false;
  const Bytes records = RecordsBlob(entries);
  Writes& w = writes();
  for (Statement* update : {&w.renameTune, &w.renamePastTune}) {
    update->Reset();
    update->Bind(1, std::string_view(old)).Bind(2, std::string_view(name)).Bind(3, *id)
        .Bind(4, std::span<const std::byte>(records)).Bind(5, int64_t(size)).Bind(6, hash);
    if (!update->Run()) return Fail();
  }
  return true;
}

bool Catalogue::MoveEntries(const std::string& library, const std::string& newLibrary,
                            const std::vector<uint32_t>& newIndexOf,
                            const std::vector<std::pair<uint32_t, uint64_t>>& heads) {
  const std::optional<int64_t> from = LibraryId(library);
  const std::optional<int64_t> to = newIndexOf.empty() ? from : LibraryId(newLibrary);
  if (!from || !to) return false;
  struct Old {
    int64_t entry;
    Hash128 hash;
    std::optional<int64_t> module;
    std::optional<SampleSignature> signature;
  };
  Statement read(db_.get(),
                 "SELECT entry, hash, module, signature FROM entries WHERE library = ?1 "
                 "ORDER BY entry");
  read.Bind(1, *from);
  std::optional<std::vector<Old>> rows = Collect<Old>(read, [](Statement& s) {
    return Old{s.Int(0), s.Hash(1), s.OptionalInt(2), s.Blob<SampleSignature>(3)};
  });
  if (!rows) return Fail();
  Statement drop(db_.get(), "DELETE FROM entries WHERE library = ?1");
  drop.Bind(1, *from);
  if (!drop.Run()) return Fail();
  std::map<uint32_t, uint64_t> headAt(heads.begin(), heads.end());
  Statement put(db_.get(),
                "INSERT OR REPLACE INTO entries (library, entry, hash, module, signature, offset) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  for (const Old& row : *rows) {
    if (row.entry < 0 || uint64_t(row.entry) >= newIndexOf.size() ||
        newIndexOf[size_t(row.entry)] == kNotFound)
      continue;
    const uint32_t index = newIndexOf[size_t(row.entry)];
    const auto head = headAt.find(index);
    put.Reset();
    put.Bind(1, *to).Bind(2, int64_t(index)).Bind(3, row.hash).Bind(4, row.module)
        .Bind(5, row.signature)
        .Bind(6, head == headAt.end() ? std::nullopt : std::optional<uint64_t>(head->second));
    if (!put.Run()) return Fail();
  }
  Statement forget(db_.get(),
                   "DELETE FROM libraries WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM modules "
                   "WHERE library = ?1) AND NOT EXISTS (SELECT 1 FROM past_modules WHERE "
                   "library = ?1) AND NOT EXISTS (SELECT 1 FROM entries WHERE library = ?1)");
  forget.Bind(1, *from);
  if (!forget.Run()) return Fail();
  writes().libraryIds.erase(library);
  return true;
}

std::string CataloguePath(const std::string& dir) {
  return JoinPath(dir, kCatalogueName);
}

std::string CatalogueFolderOf(const std::string& dir) {
  return PathOfText(CataloguePath(dir)).parent_path().string();
}

std::optional<CraftedName> CraftedNameIn(const ModuleRow& row) {
  if (!IsTuneName(row.tune)) return CraftedName{CraftedName::What::Tune, row.tune};
  if (!IsLibraryName(row.library)) return CraftedName{CraftedName::What::Library, row.library};
  if (row.path && !IsSafeRelativePath(*row.path)) return CraftedName{CraftedName::What::Path, *row.path};
  return std::nullopt;
}

}  // namespace zpk::collection
