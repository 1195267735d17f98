#include "collection/catalogue_integrity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <tuple>
#include <utility>

#include <sqlite3.h>

#include "collection/disk_sync.h"
#include "common/atomic_file.h"
#include "common/input_file.h"

namespace zpk::collection {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSealTables = R"sql(
CREATE TABLE IF NOT EXISTS zpk_row_hashes(
  tbl TEXT NOT NULL,
  key BLOB NOT NULL,
  hash BLOB NOT NULL,
  PRIMARY KEY(tbl, key)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS zpk_row_set(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  hash BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS zpk_row_tables(
  tbl TEXT PRIMARY KEY,
  hash BLOB NOT NULL) WITHOUT ROWID;
)sql";
constexpr std::string_view kRecordHeader = "zpk catalogue rows 1";
constexpr uint64_t kRecordLimit = 4096;
// A catalogue emptied would otherwise be told row by row.
constexpr size_t kRowsTold = 20;
// A reader whose record and rows disagree reads both again this often: a
// pack may have committed between the two reads.
constexpr int kReadAttempts = 3;
// The schema version from which the set's hash covers the rows in id order.
constexpr int64_t kIdOrderedSetVersion = 4;

struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Query = std::unique_ptr<sqlite3_stmt, Finalize>;

Query Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  return Query(statement);
}

bool Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A table name read from the catalogue itself, as an SQL identifier.
std::string Quoted(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + '"';
}

// The canonical encoding: a type tag, then a big-endian integer or float, or
// a length and the bytes of a text or blob.
void AppendNumber(Bytes& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::byte(value >> shift));
}
void AppendSized(Bytes& out, char tag, const void* data, size_t size) {
  out.push_back(std::byte(tag));
  AppendNumber(out, size);
  const auto* bytes = static_cast<const std::byte*>(data);
  out.insert(out.end(), bytes, bytes + size);
}
void AppendText(Bytes& out, std::string_view text) {
  AppendSized(out, 'T', text.data(), text.size());
}
void AppendValue(Bytes& out, sqlite3_stmt* row, int column) {
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER:
      out.push_back(std::byte('I'));
      AppendNumber(out, uint64_t(sqlite3_column_int64(row, column)));
      return;
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(row, column);
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      out.push_back(std::byte('R'));
      AppendNumber(out, bits);
      return;
    }
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(row, column);
      AppendSized(out, 'T', text, size_t(sqlite3_column_bytes(row, column)));
      return;
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(row, column);
      AppendSized(out, 'B', blob, size_t(sqlite3_column_bytes(row, column)));
      return;
    }
    default:
      out.push_back(std::byte('N'));
  }
}

// An encoded key as text: its values, joined by ", " (blobs in hex).  The
// key may come from a damaged catalogue: every length is checked.
std::string KeyValuesText(ByteView key) {
  std::string text;
  size_t at = 0;
  auto number = [&]() -> std::optional<uint64_t> {
    if (key.size() - at < 8) return std::nullopt;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | std::to_integer<uint64_t>(key[at++]);
    return value;
  };
  while (at < key.size()) {
    if (!text.empty()) text += ", ";
    const char tag = char(key[at++]);
    if (tag == 'N') {
      text += "NULL";
      continue;
    }
    std::optional<uint64_t> value = number();
    if (!value) return text + "?";
    if (tag == 'I') {
      text += std::to_string(int64_t(*value));
      continue;
    }
    if (tag == 'R') {
      double real;
      std::memcpy(&real, &*value, sizeof real);
      text += std::to_string(real);
      continue;
    }
    if ((tag != 'T' && tag != 'B') || *value > key.size() - at) return text + "?";
    const ByteView bytes = key.subspan(at, size_t(*value));
    at += size_t(*value);
    if (tag == 'T') {
      text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      text += HexOf(bytes);
    }
  }
  return text;
}

// The hash of a row, named by its table and encoded key.
struct RowHash {
  std::string table;
  Bytes key;
  std::optional<Hash128> hash;  // none: a sealed hash of another size, unlike any
  std::optional<std::string> path;  // of a row now, when its table has a path besides its key
  auto Id() const { return std::tie(table, key); }
};

std::optional<std::vector<std::string>> Strings(sqlite3_stmt* query) {
  std::vector<std::string> values;
  int step;
  while ((step = sqlite3_step(query)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(query, 0);
    values.emplace_back(text ? reinterpret_cast<const char*>(text) : "",
                        size_t(sqlite3_column_bytes(query, 0)));
  }
  if (step != SQLITE_DONE) return std::nullopt;
  return values;
}

// A row's part of the set's hash.
void AddToSet(StreamingHash& set, std::string_view table, ByteView key, const Hash128& hash) {
  Bytes entry;
  AppendText(entry, table);
  AppendSized(entry, 'B', key.data(), key.size());
  entry.insert(entry.end(), hash.begin(), hash.end());
  set.Update(entry);
}

// The hash of each table, over its rows' keys and hashes in id order.
struct TableHash {
  std::string table;
  Hash128 hash{};
  bool operator==(const TableHash&) const = default;
};
// Of rows in id order: each table's hash, in the order of their names.
std::vector<TableHash> TableHashesOf(const std::vector<RowHash>& rows) {
  std::vector<TableHash> tables;
  for (size_t at = 0; at < rows.size();) {
    StreamingHash table;
    size_t end = at;
    Bytes entry;
    for (; end < rows.size() && rows[end].table == rows[at].table; ++end) {
      entry.clear();
      AppendSized(entry, 'B', rows[end].key.data(), rows[end].key.size());
      if (rows[end].hash) entry.insert(entry.end(), rows[end].hash->begin(), rows[end].hash->end());
      table.Update(entry);
    }
    tables.push_back({rows[at].table, table.Digest()});
    at = end;
  }
  return tables;
}

// The start of the set's hash: the record's header and user_version.
StreamingHash SetHashOf(int64_t version) {
  StreamingHash set;
  Bytes header;
  AppendText(header, kRecordHeader);
  AppendNumber(header, uint64_t(version));
  set.Update(header);
  return set;
}

// From version 4 on, the set's hash: over each table's name and hash, in
// the order of their names, so that a reader can check it from the table
// hashes the seal holds, and one table's rows against its hash.
Hash128 SetOfTables(int64_t version, const std::vector<TableHash>& tables) {
  StreamingHash set = SetHashOf(version);
  Bytes entry;
  for (const TableHash& table : tables) {
    entry.clear();
    AppendText(entry, table.table);
    entry.insert(entry.end(), table.hash.begin(), table.hash.end());
    set.Update(entry);
  }
  return set.Digest();
}

// The rows of one table, each hashed over the table's name and every column
// by name, keyed by its primary key (its rowid when it has none); into rows
// when given.
// With where (a condition on ?1, bound to value), only the rows it selects.
bool DigestTable(sqlite3* db, const std::string& table, StreamingHash* set,
                 std::vector<RowHash>* rows, const char* where = nullptr,
                 std::string_view value = {}) {
  Query columns = Prepare(db, "SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid");
  if (!columns ||
      sqlite3_bind_text(columns.get(), 1, table.data(), int(table.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK)
    return false;
  std::vector<std::string> names;
  std::vector<std::pair<int64_t, int>> keyColumns;  // position in the key, column
  int step;
  while ((step = sqlite3_step(columns.get())) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(columns.get(), 0);
    names.emplace_back(name ? reinterpret_cast<const char*>(name) : "",
                       size_t(sqlite3_column_bytes(columns.get(), 0)));
    if (const int64_t position = sqlite3_column_int64(columns.get(), 1); position > 0)
      keyColumns.emplace_back(position, int(names.size() - 1));
  }
  if (step != SQLITE_DONE || names.empty()) return false;
  std::sort(keyColumns.begin(), keyColumns.end());
  // A row is named by its key, and by its path too where that is no key.
  std::optional<int> pathColumn;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == "path" &&
        std::none_of(keyColumns.begin(), keyColumns.end(),
                     [&](const auto& key) { return key.second == int(i); }))
      pathColumn = int(i);
  // Column 0 is the rowid when the table has no primary key.
  const int first = keyColumns.empty() ? 1 : 0;
  std::string sql = "SELECT ";
  if (keyColumns.empty()) sql += "rowid, ";
  for (size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + Quoted(names[i]);
  sql += " FROM " + Quoted(table);
  if (where) sql += std::string(" WHERE ") + where;
  sql += " ORDER BY ";
  if (keyColumns.empty()) sql += "rowid";
  for (size_t i = 0; i < keyColumns.size(); ++i)
    sql += (i ? ", " : "") + Quoted(names[size_t(keyColumns[i].second)]);
  Query query = Prepare(db, sql);
  if (!query || (where && sqlite3_bind_text(query.get(), 1, value.data(), int(value.size()),
                                            SQLITE_TRANSIENT) != SQLITE_OK))
    return false;
  sqlite3_stmt* row = query.get();
  Bytes key, values;
  while ((step = sqlite3_step(row)) == SQLITE_ROW) {
    key.clear();
    values.clear();
    if (keyColumns.empty()) AppendValue(key, row, 0);
    for (const auto& [position, column] : keyColumns) AppendValue(key, row, first + column);
    AppendText(values, table);
    for (size_t i = 0; i < names.size(); ++i) {
      AppendText(values, names[i]);
      AppendValue(values, row, first + int(i));
    }
    const Hash128 hash = HashBytes(values);
    if (set) AddToSet(*set, table, key, hash);
    if (!rows) continue;
    rows->push_back({table, key, hash, std::nullopt});
    if (pathColumn && sqlite3_column_type(row, first + *pathColumn) == SQLITE_TEXT) {
      const unsigned char* path = sqlite3_column_text(row, first + *pathColumn);
      rows->back().path.emplace(reinterpret_cast<const char*>(path),
                                size_t(sqlite3_column_bytes(row, first + *pathColumn)));
    }
  }
  return step == SQLITE_DONE;
}

// The hash of the whole set of rows as they are now (every table but
// SQLite's own and the seal's), and with rows each row's, in the order of
// their ids.  From version 4 on the set's hash covers the rows in that
// order too, so that it can be had from the sealed row hashes alone
// (SetOfSealedRows); before, in the order of each table's key columns.
std::optional<Hash128> DigestRows(sqlite3* db, std::vector<RowHash>* rows = nullptr) {
  Query tables = Prepare(db,
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                         "LIKE 'sqlite\\_%' ESCAPE '\\' AND name NOT IN ('zpk_row_hashes', "
                         "'zpk_row_set', 'zpk_row_tables') ORDER BY name");
  Query version = Prepare(db, "PRAGMA user_version");
  std::optional<std::vector<std::string>> names;
  if (!tables || !version || !(names = Strings(tables.get())) ||
      sqlite3_step(version.get()) != SQLITE_ROW)
    return std::nullopt;
  const int64_t schema = sqlite3_column_int64(version.get(), 0);
  StreamingHash set = SetHashOf(schema);
  const bool inIdOrder = schema >= kIdOrderedSetVersion;
  std::vector<RowHash> own;
  if (inIdOrder && !rows) rows = &own;
  for (const std::string& table : *names)
    if (!DigestTable(db, table, inIdOrder ? nullptr : &set, rows)) return std::nullopt;
  if (rows)
    std::sort(rows->begin(), rows->end(),
              [](const RowHash& a, const RowHash& b) { return a.Id() < b.Id(); });
  if (inIdOrder) return SetOfTables(schema, TableHashesOf(*rows));
  return set.Digest();
}

std::optional<bool> TableExists(sqlite3* db, std::string_view name) {
  Query query = Prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!query ||
      sqlite3_bind_text(query.get(), 1, name.data(), int(name.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_step(query.get()) != SQLITE_ROW)
    return std::nullopt;
  return sqlite3_column_int64(query.get(), 0) > 0;
}

std::optional<Hash128> HashAt(sqlite3_stmt* row, int column) {
  if (sqlite3_column_bytes(row, column) != int(sizeof(Hash128))) return std::nullopt;
  Hash128 hash;
  std::memcpy(hash.data(), sqlite3_column_blob(row, column), hash.size());
  return hash;
}

// The set's hash the seal holds, when it holds one; nothing on failure.
std::optional<std::optional<Hash128>> ReadSealedSet(sqlite3* db) {
  Query set = Prepare(db, "SELECT hash FROM zpk_row_set WHERE id = 1");
  if (!set) return std::nullopt;
  const int step = sqlite3_step(set.get());
  if (step == SQLITE_ROW) return HashAt(set.get(), 0);
  if (step != SQLITE_DONE) return std::nullopt;
  return std::optional<Hash128>();
}

// Every row's hash the seal holds, in the order of their ids (SQLite orders
// texts and blobs as their bytes, as RowHash::Id does).
std::optional<std::vector<RowHash>> ReadSealedRows(sqlite3* db) {
  Query query = Prepare(db, "SELECT tbl, key, hash FROM zpk_row_hashes ORDER BY tbl, key");
  if (!query) return std::nullopt;
  sqlite3_stmt* row = query.get();
  std::vector<RowHash> rows;
  int step;
  while ((step = sqlite3_step(row)) == SQLITE_ROW) {
    const unsigned char* table = sqlite3_column_text(row, 0);
    const auto* key = static_cast<const std::byte*>(sqlite3_column_blob(row, 1));
    rows.push_back({table ? std::string(reinterpret_cast<const char*>(table),
                                        size_t(sqlite3_column_bytes(row, 0)))
                          : std::string(),
                    Bytes(key, key + sqlite3_column_bytes(row, 1)), HashAt(row, 2), std::nullopt});
  }
  if (step != SQLITE_DONE) return std::nullopt;
  return rows;
}

// Walks two lists of rows in id order: changed(now, sealed) for a row in
// both whose hashes differ, added(now) and deleted(sealed) for the others.
template <typename Changed, typename Added, typename Deleted>
void CompareRows(const std::vector<RowHash>& now, const std::vector<RowHash>& sealed,
                 Changed changed, Added added, Deleted deleted) {
  size_t i = 0, j = 0;
  while (i < now.size() || j < sealed.size()) {
    if (j == sealed.size() || (i < now.size() && now[i].Id() < sealed[j].Id())) {
      added(now[i++]);
    } else if (i == now.size() || sealed[j].Id() < now[i].Id()) {
      deleted(sealed[j++]);
    } else {
      if (now[i].hash != sealed[j].hash) changed(now[i], sealed[j]);
      ++i, ++j;
    }
  }
}

// The record beside the catalogue, as read.
struct Record {
  bool present = false;
  bool damaged = false;     // not a record this version writes
  bool acceptsNone = false;  // a catalogue not sealed, or none
  std::vector<Hash128> sets;
  bool Accepts(const std::optional<Hash128>& set) const {
    if (!present) return !set;
    if (damaged) return false;
    return set ? std::find(sets.begin(), sets.end(), *set) != sets.end() : acceptsNone;
  }
};

std::string RecordPath(const std::string& dir) { return (fs::path(dir) / kRowsRecordName).string(); }

std::optional<Hash128> ParseHex(std::string_view text) {
  Hash128 hash;
  if (text.size() != 2 * hash.size()) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hash.size(); ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    hash[i] = std::byte(high << 4 | low);
  }
  return hash;
}

Record ReadRecord(const std::string& dir) {
  Record record;
  Result<Bytes, FileError> bytes = ReadWholeFile(RecordPath(dir), kRecordLimit);
  if (!bytes && bytes.error().error == ENOENT) return record;
  record.present = true;
  record.damaged = true;
  if (!bytes) return record;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return record;  // every line ends
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2 || lines[0] != kRecordHeader) return record;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == "none") {
      record.acceptsNone = true;
    } else if (std::optional<Hash128> set = ParseHex(lines[i])) {
      record.sets.push_back(*set);
    } else {
      return record;
    }
  }
  record.damaged = false;
  return record;
}

// Puts the record naming these sets in place, on the disk.
bool WriteRecord(const std::string& dir, const std::vector<std::optional<Hash128>>& sets,
                 CatalogueError& error) {
  std::string text = std::string(kRecordHeader) + "\n";
  for (const std::optional<Hash128>& set : sets) text += (set ? HexOf(*set) : "none") + "\n";
  const std::string path = RecordPath(dir);
  Result<AtomicFile, WriteError> file = AtomicFile::Create(path);
  WriteResult written =
      file ? file->Write(as_bytes(std::span(text))) : Failure<WriteError>{file.error()};
  if (written) written = file->Sync();
  if (written) written = file->Commit();
  int why = 0;
  if (!written)
    why = written.error().error;
  else if (SyncFolder(dir))
    return true;
  else
    why = errno;  // SyncFolder's failure
  error = CatalogueError{};
  error.reason = CatalogueError::Reason::RecordNotWritten;
  error.path = path;
  error.error = why ? why : EIO;
  return false;
}

CatalogueError SqlError(sqlite3* db) {
  CatalogueError error;
  error.message = sqlite3_errmsg(db);
  return error;
}

RowProblem Problem(RowProblem::Kind kind) {
  RowProblem problem;
  problem.kind = kind;
  return problem;
}

// The row changes between the seal and the rows now.
void TellRowChanges(const std::vector<RowHash>& now, const std::vector<RowHash>& sealed,
                    std::vector<RowProblem>& problems) {
  size_t told = 0, untold = 0;
  auto tell = [&](const RowHash& row, RowProblem::Kind kind) {
    if (told++ >= kRowsTold) {
      ++untold;
      return;
    }
    RowProblem& problem = problems.emplace_back(Problem(kind));
    problem.table = row.table;
    problem.key = KeyValuesText(row.key);
    problem.path = row.path;
  };
  using Kind = RowProblem::Kind;
  CompareRows(
      now, sealed, [&](const RowHash& row, const RowHash&) { tell(row, Kind::RowChanged); },
      [&](const RowHash& row) { tell(row, Kind::RowAdded); },
      [&](const RowHash& row) { tell(row, Kind::RowDeleted); });
  if (untold) problems.emplace_back(Problem(Kind::MoreRows)).count = untold;
}

}  // namespace

std::optional<RowSeal> SealRows(sqlite3* db, const std::string& dir, CatalogueError& error) {
  auto failed = [&]() -> std::optional<RowSeal> {
    error = SqlError(db);
    return std::nullopt;
  };
  std::optional<bool> sealedBefore = TableExists(db, "zpk_row_set");
  if (!sealedBefore || !Execute(db, kSealTables)) return failed();
  std::optional<std::optional<Hash128>> before = ReadSealedSet(db);
  std::optional<Hash128> now = DigestRows(db);
  if (!before || !now) return failed();
  RowSeal seal{dir, *now, *before != *now};
  // Only what differs is written: a run that changed nothing writes nothing.
  if (seal.settle) {
    std::vector<RowHash> rows;
    std::optional<std::vector<RowHash>> sealed = ReadSealedRows(db);
    if (!DigestRows(db, &rows)) return failed();
    Query put = Prepare(db, "INSERT OR REPLACE INTO zpk_row_hashes VALUES (?1, ?2, ?3)");
    Query drop = Prepare(db, "DELETE FROM zpk_row_hashes WHERE tbl = ?1 AND key = ?2");
    Query set = Prepare(db, "INSERT OR REPLACE INTO zpk_row_set VALUES (1, ?1)");
    if (!sealed || !put || !drop || !set) return failed();
    bool written = true;
    auto run = [&](sqlite3_stmt* statement, const RowHash& row) {
      sqlite3_reset(statement);
      written = written &&
                sqlite3_bind_text(statement, 1, row.table.data(), int(row.table.size()),
                                  SQLITE_TRANSIENT) == SQLITE_OK &&
                sqlite3_bind_blob(statement, 2, row.key.data(), int(row.key.size()),
                                  SQLITE_TRANSIENT) == SQLITE_OK &&
                (statement != put.get() ||
                 sqlite3_bind_blob(statement, 3, row.hash->data(), int(row.hash->size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK) &&
                sqlite3_step(statement) == SQLITE_DONE;
    };
    CompareRows(
        rows, *sealed, [&](const RowHash& row, const RowHash&) { run(put.get(), row); },
        [&](const RowHash& row) { run(put.get(), row); },
        [&](const RowHash& row) { run(drop.get(), row); });
    // The tables' hashes, a handful of rows, are written whole.
    Query table = Prepare(db, "INSERT INTO zpk_row_tables VALUES (?1, ?2)");
    written = written && table && Execute(db, "DELETE FROM zpk_row_tables");
    for (const TableHash& hash : TableHashesOf(rows)) {
      sqlite3_reset(table.get());
      written = written &&
                sqlite3_bind_text(table.get(), 1, hash.table.data(), int(hash.table.size()),
                                  SQLITE_TRANSIENT) == SQLITE_OK &&
                sqlite3_bind_blob(table.get(), 2, hash.hash.data(), int(hash.hash.size()),
                                  SQLITE_TRANSIENT) == SQLITE_OK &&
                sqlite3_step(table.get()) == SQLITE_DONE;
    }
    if (!written ||
        sqlite3_bind_blob(set.get(), 1, now->data(), int(now->size()), SQLITE_TRANSIENT) !=
            SQLITE_OK ||
        sqlite3_step(set.get()) != SQLITE_DONE)
      return failed();
  }
  const Record record = ReadRecord(dir);
  if (!seal.settle && record.Accepts(*now) && record.sets.size() == 1 && !record.acceptsNone)
    return seal;  // the record names this set alone already
  // Before the commit, the record accepts the rows before it and after it.
  std::vector<std::optional<Hash128>> sets;
  if (seal.settle) sets.push_back(*sealedBefore ? *before : std::nullopt);
  sets.push_back(*now);
  if (!WriteRecord(dir, sets, error)) return std::nullopt;
  return seal;
}

bool SettleRows(const RowSeal& seal, CatalogueError& error) {
  return !seal.settle || WriteRecord(seal.dir, {seal.set}, error);
}

std::optional<std::vector<RowProblem>> CheckRows(sqlite3* db, const std::string& dir,
                                                 CatalogueError& error) {
  using Kind = RowProblem::Kind;
  for (int attempt = 1;; ++attempt) {
    std::vector<RowProblem> problems;
    // One snapshot of the rows; the record read before and after it, so
    // that a pack committing meanwhile leaves one of them accepting it.
    const Record before = ReadRecord(dir);
    if (!Execute(db, "BEGIN")) {
      error = SqlError(db);
      return std::nullopt;
    }
    // The set's hash alone tells sound rows; only others are looked at row
    // by row.
    std::optional<bool> sealed = TableExists(db, "zpk_row_set");
    std::optional<std::optional<Hash128>> sealedSet;
    std::optional<Hash128> now;
    std::optional<std::vector<RowHash>> rows{std::in_place}, sealedRows;
    bool read = sealed && (!*sealed || ((sealedSet = ReadSealedSet(db)) && (now = DigestRows(db))));
    if (read && now && *sealedSet != *now)
      read = (now = DigestRows(db, &*rows)) && (sealedRows = ReadSealedRows(db));
    if (!read) {
      error = SqlError(db);
      Execute(db, "ROLLBACK");
      return std::nullopt;
    }
    Execute(db, "COMMIT");
    const Record after = ReadRecord(dir);
    const bool recorded = before.Accepts(now) || after.Accepts(now);
    if (!recorded && attempt < kReadAttempts) continue;
    if (sealedRows) {
      TellRowChanges(*rows, *sealedRows, problems);
      if (problems.empty()) problems.push_back(Problem(Kind::SetNotSealed));
    }
    if (!recorded) {
      problems.push_back(Problem(!after.present ? Kind::RecordMissing
                                 : after.damaged ? Kind::RecordDamaged
                                 : !now          ? Kind::HashesGone
                                                 : Kind::NotRecordedSet));
    }
    return problems;
  }
}

namespace {
// The table hashes the seal holds, in the order of their names; nothing on
// failure.
std::optional<std::vector<TableHash>> ReadSealedTables(sqlite3* db) {
  Query query = Prepare(db, "SELECT tbl, hash FROM zpk_row_tables ORDER BY tbl");
  if (!query) return std::nullopt;
  std::vector<TableHash> tables;
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(query.get(), 0);
    tables.push_back({name ? std::string(reinterpret_cast<const char*>(name),
                                         size_t(sqlite3_column_bytes(query.get(), 0)))
                           : std::string(),
                      HashAt(query.get(), 1).value_or(Hash128{})});
  }
  if (step != SQLITE_DONE) return std::nullopt;
  return tables;
}

// The row hashes the seal holds of one table, in the order of their keys.
std::optional<std::vector<RowHash>> ReadSealedRowsOf(sqlite3* db, const std::string& table) {
  Query query = Prepare(db, "SELECT key, hash FROM zpk_row_hashes WHERE tbl = ?1 ORDER BY key");
  if (!query || sqlite3_bind_text(query.get(), 1, table.data(), int(table.size()),
                                  SQLITE_TRANSIENT) != SQLITE_OK)
    return std::nullopt;
  std::vector<RowHash> rows;
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
    const auto* key = static_cast<const std::byte*>(sqlite3_column_blob(query.get(), 0));
    rows.push_back({table, Bytes(key, key + sqlite3_column_bytes(query.get(), 0)),
                    HashAt(query.get(), 1), std::nullopt});
  }
  if (step != SQLITE_DONE) return std::nullopt;
  return rows;
}

// Within a read transaction: the problems of the rows read and of the seal
// that vouches for them; sealedSet the set the seal holds.  Nothing on an
// SQLite failure.
std::optional<std::vector<RowProblem>> CheckReadRows(sqlite3* db,
                                                     const std::vector<RowsRead>& reads,
                                                     std::optional<Hash128>& sealedSet) {
  std::vector<RowProblem> problems;
  std::optional<std::optional<Hash128>> set = ReadSealedSet(db);
  std::optional<std::vector<TableHash>> tables = ReadSealedTables(db);
  Query version = Prepare(db, "PRAGMA user_version");
  if (!set || !tables || !version || sqlite3_step(version.get()) != SQLITE_ROW) return std::nullopt;
  sealedSet = *set;
  bool sound = *set && SetOfTables(sqlite3_column_int64(version.get(), 0), *tables) == **set;
  for (const RowsRead& read : reads) {
    std::optional<std::vector<RowHash>> sealed = ReadSealedRowsOf(db, read.table);
    std::vector<RowHash> now;
    if (!sealed || !DigestTable(db, read.table, nullptr, &now, read.where, read.value))
      return std::nullopt;
    // The table's hashes, and the rows read against them.
    const std::vector<TableHash> hashed = TableHashesOf(*sealed);
    auto table = std::find_if(tables->begin(), tables->end(),
                              [&](const TableHash& hash) { return hash.table == read.table; });
    sound = sound && (table == tables->end() ? hashed.empty() : hashed == std::vector{*table});
    for (const RowHash& row : now) {
      auto seal =
          std::lower_bound(sealed->begin(), sealed->end(), row,
                           [](const RowHash& a, const RowHash& b) { return a.key < b.key; });
      const bool found = seal != sealed->end() && seal->key == row.key;
      if (found && seal->hash == row.hash) continue;
      RowProblem& problem = problems.emplace_back();
      problem.kind = found ? RowProblem::Kind::RowChanged : RowProblem::Kind::RowAdded;
      problem.table = row.table;
      problem.key = KeyValuesText(row.key);
      problem.path = row.path;
    }
    // None read: the one asked for may have been deleted (another added in
    // its place), which the whole table tells.
    if (now.empty()) {
      if (!DigestTable(db, read.table, nullptr, &now)) return std::nullopt;
      std::sort(now.begin(), now.end(),
                [](const RowHash& a, const RowHash& b) { return a.Id() < b.Id(); });
      TellRowChanges(now, *sealed, problems);
    }
  }
  if (!sound) problems.push_back(Problem(RowProblem::Kind::SetNotSealed));
  return problems;
}
}  // namespace

std::optional<std::vector<RowProblem>> CheckRowsRead(sqlite3* db, const std::string& dir,
                                                     const std::vector<RowsRead>& reads,
                                                     CatalogueError& error) {
  using Kind = RowProblem::Kind;
  for (int attempt = 1;; ++attempt) {
    const Record before = ReadRecord(dir);
    if (!Execute(db, "BEGIN")) {
      error = SqlError(db);
      return std::nullopt;
    }
    std::optional<bool> sealed = TableExists(db, "zpk_row_set");
    std::optional<bool> tables = TableExists(db, "zpk_row_tables");
    if (!sealed || !tables) {
      error = SqlError(db);
      Execute(db, "ROLLBACK");
      return std::nullopt;
    }
    // A seal without table hashes is checked whole.
    if (*sealed && !*tables) {
      Execute(db, "COMMIT");
      return CheckRows(db, dir, error);
    }
    std::optional<Hash128> set;
    std::optional<std::vector<RowProblem>> problems{std::in_place};
    if (*sealed && !(problems = CheckReadRows(db, reads, set))) {
      error = SqlError(db);
      Execute(db, "ROLLBACK");
      return std::nullopt;
    }
    Execute(db, "COMMIT");
    const Record after = ReadRecord(dir);
    const bool recorded = before.Accepts(set) || after.Accepts(set);
    if (!recorded && attempt < kReadAttempts) continue;
    if (!recorded)
      problems->push_back(Problem(!after.present  ? Kind::RecordMissing
                                  : after.damaged ? Kind::RecordDamaged
                                  : !set          ? Kind::HashesGone
                                                  : Kind::NotRecordedSet));
    return problems;
  }
}

bool MissingCatalogueIsDamage(const std::string& dir) {
  return !ReadRecord(dir).Accepts(std::nullopt);
}

}  // namespace zpk::collection
