// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/catalogue_integrity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include <sqlite3.h>

#include "collection/disk_sync.h"
#include "common/atomic_file.h"
#include "common/input_file.h"

namespace zpk::collection {
namespace fs = std::filesystem;
namespace {

// The seal from version 5 on (before, zpk_row_hashes and zpk_row_tables
// held a hash per row and per table instead of the buckets).
constexpr const char* kBucketSealTables = R"sql(
CREATE TABLE IF NOT EXISTS zpk_seal_buckets(
  tbl TEXT NOT NULL,
  part INTEGER NOT NULL,
  bucket INTEGER NOT NULL,
  rows INTEGER NOT NULL,
  sum BLOB NOT NULL,
  PRIMARY KEY(tbl, part, bucket)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS zpk_seal_tables(
  tbl TEXT PRIMARY KEY,
  hash BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS zpk_row_set(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  hash BLOB NOT NULL,
  schema INTEGER);
)sql";
// The schema version from which rows are sealed by buckets.
constexpr int64_t kBucketSealVersion = 5;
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
// a length and the bytes of a text or blob.  A value's piece is measured
// (EncodedSize) and then written in place (PutValue): every row of a
// catalogue read whole is encoded, with no growth piece by piece.
std::byte* PutTagged(std::byte* to, char tag, uint64_t value, const void* data = nullptr,
                     size_t size = 0) {
  to[0] = std::byte(tag);
  for (size_t i = 0; i < 8; ++i) to[1 + i] = std::byte(value >> (56 - 8 * i));
  if (size) std::memcpy(to + 9, data, size);
  return to + 9 + size;
}
void AppendTagged(Bytes& out, char tag, uint64_t value, const void* data = nullptr,
                  size_t size = 0) {
  const size_t at = out.size();
  out.resize(at + 9 + size);
  PutTagged(out.data() + at, tag, value, data, size);
}
void AppendNumber(Bytes& out, uint64_t value) {
  const size_t at = out.size();
  out.resize(at + 8);
  for (size_t i = 0; i < 8; ++i) out[at + i] = std::byte(value >> (56 - 8 * i));
}
void AppendSized(Bytes& out, char tag, const void* data, size_t size) {
  AppendTagged(out, tag, size, data, size);
}
void AppendText(Bytes& out, std::string_view text) {
  AppendSized(out, 'T', text.data(), text.size());
}
size_t EncodedSize(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 9;
    case SQLITE_TEXT:
      sqlite3_value_text(value);  // its bytes are those of the text as UTF-8
      return 9 + size_t(sqlite3_value_bytes(value));
    case SQLITE_BLOB:
      return 9 + size_t(sqlite3_value_bytes(value));
    default:
      return 1;
  }
}
std::byte* PutValue(std::byte* to, sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return PutTagged(to, 'I', uint64_t(sqlite3_value_int64(value)));
    case SQLITE_FLOAT: {
      const double real = sqlite3_value_double(value);
      uint64_t bits;
      std::memcpy(&bits, &real, sizeof bits);
      return PutTagged(to, 'R', bits);
    }
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_value_text(value);
      const size_t size = size_t(sqlite3_value_bytes(value));
      return PutTagged(to, 'T', size, text, size);
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_value_blob(value);
      const size_t size = size_t(sqlite3_value_bytes(value));
      return PutTagged(to, 'B', size, blob, size);
    }
    default:
      *to = std::byte('N');
      return to + 1;
  }
}
void AppendValue(Bytes& out, sqlite3_value* value) {
  const size_t at = out.size();
  out.resize(at + EncodedSize(value));
  PutValue(out.data() + at, value);
}
void AppendValue(Bytes& out, sqlite3_stmt* row, int column) {
  AppendValue(out, sqlite3_column_value(row, column));
}

// A row's hash: its table's name and every column, by name, with its value
// and type.
Hash128 RowHashOf(std::string_view table, const std::vector<std::string>& columns,
                  sqlite3_value** values, Bytes& scratch) {
  scratch.clear();
  AppendText(scratch, table);
  for (size_t i = 0; i < columns.size(); ++i) {
    AppendText(scratch, columns[i]);
    AppendValue(scratch, values[i]);
  }
  return HashBytes(scratch);
}

// RowHashOf for the many rows of one table: the encoding of its name and of
// each column's, made once (the first with the table's name before it).
std::vector<Bytes> EncodedNames(std::string_view table, const std::vector<std::string>& columns) {
  std::vector<Bytes> names(columns.size());
  if (!names.empty()) AppendText(names[0], table);
  for (size_t i = 0; i < columns.size(); ++i) AppendText(names[i], columns[i]);
  return names;
}
Hash128 RowHashOf(const std::vector<Bytes>& names, sqlite3_value** values, Bytes& scratch) {
  size_t size = 0;
  for (size_t i = 0; i < names.size(); ++i) size += names[i].size() + EncodedSize(values[i]);
  if (scratch.size() < size) scratch.resize(size);
  std::byte* to = scratch.data();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) std::memcpy(to, names[i].data(), names[i].size());
    to = PutValue(to + names[i].size(), values[i]);
  }
  return HashBytes(ByteView(scratch).first(size));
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
  std::vector<sqlite3_value*> columnValues(names.size());
  while ((step = sqlite3_step(row)) == SQLITE_ROW) {
    key.clear();
    if (keyColumns.empty()) AppendValue(key, row, 0);
    for (const auto& [position, column] : keyColumns) AppendValue(key, row, first + column);
    for (size_t i = 0; i < names.size(); ++i)
      columnValues[i] = sqlite3_column_value(row, first + int(i));
    const Hash128 hash = RowHashOf(table, names, columnValues.data(), values);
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
                         "'zpk_row_set', 'zpk_row_tables', 'zpk_seal_buckets', "
                         "'zpk_seal_tables') ORDER BY name");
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

std::string RecordPath(const std::string& dir) { return JoinPath(dir, kRowsRecordName); }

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

// Puts the record naming these sets in place, its bytes on the disk, and
// with folderSynced its name too.
bool WriteRecord(const std::string& dir, const std::vector<std::optional<Hash128>>& sets,
                 bool folderSynced, CatalogueError& error) {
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
  else if (!folderSynced || SyncFolder(dir))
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

// Before version 5: the seal of a hash per row.
std::optional<std::vector<RowProblem>> CheckRowsBefore5(sqlite3* db, const std::string& dir,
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

// From version 5 on, the seal keeps no hash per row: each table's rows are
// cut into buckets by their key, and each bucket sealed as its number of
// rows and the sum of their hashes (as 128-bit numbers, modulo 2^128),
// which does not depend on the order of the rows.  A commit adds the hash
// of every row it writes to its bucket's sum and takes that of every row it
// removes away (WatchRows), so that it reads no row it does not write; a
// reader re-hashes the buckets it reads.

// A table keyed by one or two integers (or by its rowid) is cut into
// buckets of this many keys: one module's check reads its bucket.
constexpr int kBucketShift = 6;

// Sums of row hashes, modulo 2^128.
struct Sum {
  uint64_t high = 0, low = 0;
  static Sum Of(const Hash128& hash) {
    Sum sum;
    for (size_t i = 0; i < 8; ++i) sum.high = sum.high << 8 | std::to_integer<uint64_t>(hash[i]);
    for (size_t i = 8; i < 16; ++i) sum.low = sum.low << 8 | std::to_integer<uint64_t>(hash[i]);
    return sum;
  }
  Hash128 AsHash() const {
    Hash128 hash;
    for (size_t i = 0; i < 8; ++i) hash[i] = std::byte(high >> (56 - 8 * i));
    for (size_t i = 0; i < 8; ++i) hash[8 + i] = std::byte(low >> (56 - 8 * i));
    return hash;
  }
  void Add(const Sum& other) {
    low += other.low;
    high += other.high + (low < other.low);
  }
  void Subtract(const Sum& other) {
    const bool borrow = low < other.low;
    low -= other.low;
    high -= other.high + borrow;
  }
  bool operator==(const Sum&) const = default;
};

struct Bucket {
  int64_t rows = 0;
  Sum sum;
  bool operator==(const Bucket&) const = default;
  bool Empty() const { return rows == 0 && sum == Sum{}; }
};
// A bucket's place in its table: the first key column of a table keyed by
// two (0 otherwise), and the last key column divided by 2^kBucketShift.
using BucketId = std::pair<int64_t, int64_t>;
using Buckets = std::map<BucketId, Bucket>;

}  // namespace

struct RowChanges {
  bool whole = false;  // the seal is made anew from every row
  std::map<std::pair<std::string, std::pair<int64_t, int64_t>>, Bucket> buckets;  // what the writes added
  Bytes scratch;
};

namespace {

// How a table's rows are hashed and cut into buckets.
struct TableShape {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> keys;  // the integer key columns ("rowid"), when bucketed
  std::optional<int> pathColumn;  // a path that is no key: named in what is told
  // The SQL of a row's bucket, its columns prefixed by row ("NEW.").
  std::string PartOf(std::string_view row) const {
    return keys.size() == 2 ? std::string(row) + Quoted(keys[0]) : "0";
  }
  std::string BucketOf(std::string_view row) const {
    return keys.empty() ? "0"
                        : "(" + std::string(row) + Quoted(keys.back()) + " >> " +
                              std::to_string(kBucketShift) + ")";
  }
};

std::optional<TableShape> ShapeOf(sqlite3* db, const std::string& table) {
  Query columns = Prepare(db, "SELECT name, upper(type), pk FROM pragma_table_info(?1) ORDER BY cid");
  if (!columns ||
      sqlite3_bind_text(columns.get(), 1, table.data(), int(table.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK)
    return std::nullopt;
  TableShape shape{table, {}, {}, {}};
  std::vector<std::pair<int64_t, std::string>> keys;  // position in the key, column
  bool integerKeys = true;
  int step;
  while ((step = sqlite3_step(columns.get())) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(columns.get(), 0);
    const unsigned char* type = sqlite3_column_text(columns.get(), 1);
    shape.columns.emplace_back(name ? reinterpret_cast<const char*>(name) : "",
                               size_t(sqlite3_column_bytes(columns.get(), 0)));
    if (const int64_t position = sqlite3_column_int64(columns.get(), 2); position > 0) {
      keys.emplace_back(position, shape.columns.back());
      integerKeys = integerKeys && type && std::string_view(reinterpret_cast<const char*>(type)) == "INTEGER";
    } else if (shape.columns.back() == "path") {
      shape.pathColumn = int(shape.columns.size() - 1);
    }
  }
  if (step != SQLITE_DONE || shape.columns.empty()) return std::nullopt;
  std::sort(keys.begin(), keys.end());
  if (keys.empty()) {
    shape.keys = {"rowid"};
  } else if (integerKeys && keys.size() <= 2) {
    for (auto& [position, column] : keys) shape.keys.push_back(std::move(column));
  }
  return shape;
}

// The buckets of table as its rows are now; with only, of that bucket
// alone.
bool DigestBuckets(sqlite3* db, const TableShape& shape, Buckets& buckets,
                   const BucketId* only = nullptr) {
  std::string sql = "SELECT " + shape.PartOf("") + ", " + shape.BucketOf("");
  for (const std::string& column : shape.columns) sql += ", " + Quoted(column);
  sql += " FROM " + Quoted(shape.name);
  if (only && !shape.keys.empty()) {
    sql += " WHERE ";
    if (shape.keys.size() == 2) sql += Quoted(shape.keys[0]) + " = ?1 AND ";
    sql += Quoted(shape.keys.back()) + " BETWEEN ?2 AND ?3";
  }
  Query query = Prepare(db, sql);
  if (!query) return false;
  if (only && !shape.keys.empty()) {
    const int64_t first = int64_t(uint64_t(only->second) << kBucketShift);
    if (sqlite3_bind_int64(query.get(), 1, only->first) != SQLITE_OK ||
        sqlite3_bind_int64(query.get(), 2, first) != SQLITE_OK ||
        sqlite3_bind_int64(query.get(), 3, first + ((int64_t(1) << kBucketShift) - 1)) != SQLITE_OK)
      return false;
  }
  sqlite3_stmt* row = query.get();
  std::vector<sqlite3_value*> values(shape.columns.size());
  const std::vector<Bytes> names = EncodedNames(shape.name, shape.columns);
  Bytes scratch;
  int step;
  while ((step = sqlite3_step(row)) == SQLITE_ROW) {
    const BucketId id{sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1)};
    if (only && id != *only) continue;
    for (size_t i = 0; i < values.size(); ++i) values[i] = sqlite3_column_value(row, int(i) + 2);
    Bucket& bucket = buckets[id];
    ++bucket.rows;
    bucket.sum.Add(Sum::Of(RowHashOf(names, values.data(), scratch)));
  }
  return step == SQLITE_DONE;
}

// The tables whose rows are sealed: every one but SQLite's own and the
// seal's, by name.
std::optional<std::vector<std::string>> SealedTableNames(sqlite3* db) {
  Query tables = Prepare(db,
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                         "LIKE 'sqlite\\_%' ESCAPE '\\' AND name NOT IN ('zpk_row_hashes', "
                         "'zpk_row_set', 'zpk_row_tables', 'zpk_seal_buckets', "
                         "'zpk_seal_tables') ORDER BY name");
  return tables ? Strings(tables.get()) : std::nullopt;
}

std::optional<int64_t> SchemaCookie(sqlite3* db) {
  Query cookie = Prepare(db, "PRAGMA schema_version");
  if (!cookie || sqlite3_step(cookie.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(cookie.get(), 0);
}

std::optional<int64_t> UserVersion(sqlite3* db) {
  Query version = Prepare(db, "PRAGMA user_version");
  if (!version || sqlite3_step(version.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(version.get(), 0);
}

// The buckets the seal holds of table; none when it holds no buckets at
// all.
std::optional<Buckets> ReadSealedBuckets(sqlite3* db, const std::string& table) {
  std::optional<bool> sealed = TableExists(db, "zpk_seal_buckets");
  if (!sealed) return std::nullopt;
  Buckets buckets;
  if (!*sealed) return buckets;
  Query query = Prepare(
      db, "SELECT part, bucket, rows, sum FROM zpk_seal_buckets WHERE tbl = ?1 ORDER BY part, bucket");
  if (!query || sqlite3_bind_text(query.get(), 1, table.data(), int(table.size()),
                                  SQLITE_TRANSIENT) != SQLITE_OK)
    return std::nullopt;
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
    buckets[{sqlite3_column_int64(query.get(), 0), sqlite3_column_int64(query.get(), 1)}] = {
        sqlite3_column_int64(query.get(), 2), Sum::Of(HashAt(query.get(), 3).value_or(Hash128{}))};
  if (step != SQLITE_DONE) return std::nullopt;
  return buckets;
}

// A table's hash: over its buckets, in order.
Hash128 TableHashOf(const Buckets& buckets) {
  StreamingHash table;
  Bytes entry;
  for (const auto& [id, bucket] : buckets) {
    entry.clear();
    AppendNumber(entry, uint64_t(id.first));
    AppendNumber(entry, uint64_t(id.second));
    AppendNumber(entry, uint64_t(bucket.rows));
    const Hash128 sum = bucket.sum.AsHash();
    entry.insert(entry.end(), sum.begin(), sum.end());
    table.Update(entry);
  }
  return table.Digest();
}

// The table hashes the seal holds, by name.
std::optional<std::map<std::string, Hash128>> ReadSealedTables(sqlite3* db) {
  std::optional<bool> sealed = TableExists(db, "zpk_seal_tables");
  if (!sealed) return std::nullopt;
  std::map<std::string, Hash128> tables;
  if (!*sealed) return tables;
  Query query = Prepare(db, "SELECT tbl, hash FROM zpk_seal_tables");
  if (!query) return std::nullopt;
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(query.get(), 0);
    tables[name ? std::string(reinterpret_cast<const char*>(name),
                              size_t(sqlite3_column_bytes(query.get(), 0)))
                : std::string()] = HashAt(query.get(), 1).value_or(Hash128{});
  }
  if (step != SQLITE_DONE) return std::nullopt;
  return tables;
}

Hash128 SetOfSealedTables(int64_t version, const std::map<std::string, Hash128>& tables) {
  std::vector<TableHash> hashes;
  for (const auto& [name, hash] : tables) hashes.push_back({name, hash});
  return SetOfTables(version, hashes);
}

// A bucket of a table as told: its key columns and the keys it spans.
std::string BucketText(const TableShape* shape, const BucketId& id) {
  if (!shape || shape->keys.empty()) return {};
  std::string text;
  if (shape->keys.size() == 2) text = shape->keys[0] + " " + std::to_string(id.first) + ", ";
  const int64_t first = int64_t(uint64_t(id.second) << kBucketShift);
  return text + shape->keys.back() + " " + std::to_string(first) + " to " +
         std::to_string(first + ((int64_t(1) << kBucketShift) - 1));
}

// The buckets of table that differ between now and sealed, told.
void TellBuckets(const std::string& table, const TableShape* shape, const Buckets& now,
                 const Buckets& sealed, size_t& told, size_t& untold,
                 std::vector<RowProblem>& problems) {
  auto tell = [&](const BucketId& id, const Bucket& is, const Bucket& was) {
    if (is == was) return;
    if (told++ >= kRowsTold) {
      ++untold;
      return;
    }
    using Kind = RowProblem::Kind;
    RowProblem& problem = problems.emplace_back(Problem(is.rows > was.rows   ? Kind::RowsAdded
                                                        : is.rows < was.rows ? Kind::RowsDeleted
                                                                             : Kind::RowsChanged));
    problem.table = table;
    problem.key = BucketText(shape, id);
    problem.count = uint64_t(is.rows > was.rows ? is.rows - was.rows : was.rows - is.rows);
  };
  auto a = now.begin();
  auto b = sealed.begin();
  while (a != now.end() || b != sealed.end()) {
    if (b == sealed.end() || (a != now.end() && a->first < b->first)) {
      tell(a->first, a->second, {}), ++a;
    } else if (a == now.end() || b->first < a->first) {
      tell(b->first, {}, b->second), ++b;
    } else {
      tell(a->first, a->second, b->second), ++a, ++b;
    }
  }
}

// Within a read transaction: the problems of what reads covers (with
// others, of every table it does not name, checked whole) and of the seal
// that vouches for them; sealedSet the set the seal holds, none when it
// holds none (then only the record can tell).  Nothing on an SQLite
// failure.
std::optional<std::vector<RowProblem>> CheckBuckets(sqlite3* db, const std::vector<RowsRead>& reads,
                                                    bool others, std::optional<Hash128>& sealedSet) {
  std::vector<RowProblem> problems;
  std::optional<std::optional<Hash128>> set;
  std::optional<bool> sealed = TableExists(db, "zpk_row_set");
  if (!sealed) return std::nullopt;
  if (!*sealed) {
    sealedSet.reset();
    return problems;
  }
  std::optional<std::map<std::string, Hash128>> tables = ReadSealedTables(db);
  std::optional<int64_t> version = UserVersion(db);
  std::optional<std::vector<std::string>> present = SealedTableNames(db);
  if (!(set = ReadSealedSet(db)) || !tables || !version || !present) return std::nullopt;
  sealedSet = *set;
  bool sound = *set && SetOfSealedTables(*version, *tables) == **set;
  // What each table is checked for: whole, by the reads that name it.
  std::map<std::string, std::vector<const RowsRead*>> checks;
  for (const RowsRead& read : reads) checks[read.table].push_back(&read);
  if (others) {
    for (const std::string& name : *present) checks.try_emplace(name);
    for (const auto& [name, hash] : *tables) checks.try_emplace(name);
  }
  size_t told = 0, untold = 0;
  for (const auto& [name, how] : checks) {
    std::optional<Buckets> held = ReadSealedBuckets(db, name);
    if (!held) return std::nullopt;
    auto table = tables->find(name);
    sound = sound && (table == tables->end() ? held->empty() : TableHashOf(*held) == table->second);
    const bool exists = std::binary_search(present->begin(), present->end(), name);
    std::optional<TableShape> shape;
    if (exists && !(shape = ShapeOf(db, name))) return std::nullopt;
    const TableShape* shaped = shape ? &*shape : nullptr;
    const bool whole = how.empty() || std::any_of(how.begin(), how.end(), [](const RowsRead* read) {
                         return read->how == RowsRead::How::Whole;
                       });
    if (whole) {
      Buckets now;
      if (shape && !DigestBuckets(db, *shape, now)) return std::nullopt;
      TellBuckets(name, shaped, now, *held, told, untold, problems);
      continue;
    }
    for (const RowsRead* read : how) {
      if (read->how == RowsRead::How::Bucket) {
        // The bucket of the row with this key.
        BucketId id{0, 0};
        if (shape && !shape->keys.empty() && !read->key.empty())
          id = {shape->keys.size() == 2 && read->key.size() == 2 ? read->key[0] : 0,
                read->key.back() >> kBucketShift};
        Buckets now, was;
        if (shape && !DigestBuckets(db, *shape, now, &id)) return std::nullopt;
        if (auto sealedBucket = held->find(id); sealedBucket != held->end())
          was.insert(*sealedBucket);
        TellBuckets(name, shaped, now, was, told, untold, problems);
        continue;
      }
      // Counted: the rows of the part (or of the table) against those sealed.
      const bool ofPart = !read->key.empty() && shape && shape->keys.size() == 2;
      int64_t count = 0, sealedCount = 0;
      for (const auto& [id, bucket] : *held)
        if (!ofPart || id.first == read->key[0]) sealedCount += bucket.rows;
      if (shape) {
        Query counted = Prepare(db, "SELECT count(*) FROM " + Quoted(name) +
                                        (ofPart ? " WHERE " + Quoted(shape->keys[0]) + " = ?1" : ""));
        if (!counted || (ofPart && sqlite3_bind_int64(counted.get(), 1, read->key[0]) != SQLITE_OK) ||
            sqlite3_step(counted.get()) != SQLITE_ROW)
          return std::nullopt;
        count = sqlite3_column_int64(counted.get(), 0);
      }
      if (count != sealedCount) {
        RowProblem& problem = problems.emplace_back(
            Problem(count > sealedCount ? RowProblem::Kind::RowsAdded : RowProblem::Kind::RowsDeleted));
        problem.table = name;
        if (ofPart) problem.key = shape->keys[0] + " " + std::to_string(read->key[0]);
        problem.count = uint64_t(count > sealedCount ? count - sealedCount : sealedCount - count);
      }
    }
  }
  if (untold) problems.emplace_back(Problem(RowProblem::Kind::MoreBuckets)).count = untold;
  if (!sound) problems.push_back(Problem(RowProblem::Kind::SetNotSealed));
  return problems;
}

// The checks of a catalogue sealed by buckets, or of one whose version has
// them (its seal, if any, edited away): CheckBuckets in one snapshot, and
// the set it holds against the record read before and after it.
std::optional<std::vector<RowProblem>> CheckSealed(sqlite3* db, const std::string& dir,
                                                   const std::vector<RowsRead>& reads, bool others,
                                                   CatalogueError& error) {
  using Kind = RowProblem::Kind;
  for (int attempt = 1;; ++attempt) {
    const Record before = ReadRecord(dir);
    if (!Execute(db, "BEGIN")) {
      error = SqlError(db);
      return std::nullopt;
    }
    std::optional<bool> buckets = TableExists(db, "zpk_seal_buckets");
    std::optional<int64_t> version = UserVersion(db);
    if (!buckets || !version) {
      error = SqlError(db);
      Execute(db, "ROLLBACK");
      return std::nullopt;
    }
    if (!*buckets && *version < kBucketSealVersion) {
      Execute(db, "COMMIT");
      return CheckRowsBefore5(db, dir, error);
    }
    std::optional<Hash128> set;
    std::optional<std::vector<RowProblem>> problems = CheckBuckets(db, reads, others, set);
    if (!problems) {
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

// What WatchRows's triggers call for each row written: a row's hash into
// (sign 1) or out of (-1) its bucket.  Arguments: sign, table, part,
// bucket, then each column's name and value.
void WatchedRow(sqlite3_context* context, int count, sqlite3_value** values) {
  auto* changes = static_cast<RowChanges*>(sqlite3_user_data(context));
  if (count < 4 || count % 2 != 0 || sqlite3_value_type(values[1]) != SQLITE_TEXT) {
    sqlite3_result_error(context, "zpk_seal_row: wrong arguments", -1);
    return;
  }
  try {
    const std::string table(reinterpret_cast<const char*>(sqlite3_value_text(values[1])),
                            size_t(sqlite3_value_bytes(values[1])));
    std::vector<std::string> columns;
    std::vector<sqlite3_value*> row;
    for (int i = 4; i < count; i += 2) {
      const unsigned char* name = sqlite3_value_text(values[i]);
      columns.emplace_back(name ? reinterpret_cast<const char*>(name) : "",
                           size_t(sqlite3_value_bytes(values[i])));
      row.push_back(values[i + 1]);
    }
    const Sum hash = Sum::Of(RowHashOf(table, columns, row.data(), changes->scratch));
    Bucket& bucket = changes->buckets[{table, {sqlite3_value_int64(values[2]),
                                               sqlite3_value_int64(values[3])}}];
    if (sqlite3_value_int64(values[0]) > 0) {
      ++bucket.rows;
      bucket.sum.Add(hash);
    } else {
      --bucket.rows;
      bucket.sum.Subtract(hash);
    }
    sqlite3_result_null(context);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

// An SQL string literal of a name.
std::string Literal(std::string_view name) {
  std::string literal = "'";
  for (char c : name) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  return literal + "'";
}

// The call of zpk_seal_row for the row as of (NEW or OLD).
std::string WatchCall(const TableShape& shape, int sign, std::string_view of) {
  const std::string row = std::string(of) + ".";
  std::string call = "SELECT zpk_seal_row(" + std::to_string(sign) + ", " + Literal(shape.name) +
                     ", " + shape.PartOf(row) + ", " + shape.BucketOf(row);
  for (const std::string& column : shape.columns)
    call += ", " + Literal(column) + ", " + row + Quoted(column);
  return call + ");";
}

}  // namespace

void RowChangesDelete::operator()(RowChanges* changes) const { delete changes; }

std::unique_ptr<RowChanges, RowChangesDelete> WatchRows(sqlite3* db, bool fresh) {
  std::unique_ptr<RowChanges, RowChangesDelete> changes(new RowChanges);
  std::optional<bool> buckets = TableExists(db, "zpk_seal_buckets");
  std::optional<std::vector<std::string>> tables = SealedTableNames(db);
  if (!buckets || !tables) return nullptr;
  // Sealed by buckets under this very schema (SQLite counts its changes):
  // what is written from now on is all the seal must learn.  Otherwise a
  // column added, a table made or an older seal: the rows are sealed anew.
  std::optional<int64_t> cookie = SchemaCookie(db);
  if (!cookie) return nullptr;
  std::optional<int64_t> sealedCookie;
  if (*buckets) {
    Query sealed = Prepare(db, "SELECT schema FROM zpk_row_set WHERE id = 1");
    if (sealed && sqlite3_step(sealed.get()) == SQLITE_ROW &&
        sqlite3_column_type(sealed.get(), 0) == SQLITE_INTEGER)
      sealedCookie = sqlite3_column_int64(sealed.get(), 0);
  }
  changes->whole = !fresh && sealedCookie != *cookie;
  // A row a REPLACE removes is a row removed.
  if (!Execute(db, "PRAGMA recursive_triggers = ON") ||
      sqlite3_create_function(db, "zpk_seal_row", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                              changes.get(), WatchedRow, nullptr, nullptr) != SQLITE_OK)
    return nullptr;
  for (const std::string& table : *tables) {
    std::optional<TableShape> shape = ShapeOf(db, table);
    if (!shape) return nullptr;
    const std::string on = " ON main." + Quoted(table) + " BEGIN ";
    const std::string sql =
        "CREATE TEMP TRIGGER IF NOT EXISTS " + Quoted("zpk_seal_insert_" + table) +
        " AFTER INSERT" + on + WatchCall(*shape, 1, "NEW") + " END;" +
        "CREATE TEMP TRIGGER IF NOT EXISTS " + Quoted("zpk_seal_delete_" + table) +
        " AFTER DELETE" + on + WatchCall(*shape, -1, "OLD") + " END;" +
        "CREATE TEMP TRIGGER IF NOT EXISTS " + Quoted("zpk_seal_update_" + table) +
        " AFTER UPDATE" + on + WatchCall(*shape, -1, "OLD") + WatchCall(*shape, 1, "NEW") + " END;";
    if (!Execute(db, sql.c_str())) return nullptr;
  }
  return changes;
}

namespace {
// Within the writer's transaction: the seal's buckets and table hashes
// brought in line with the rows, each bucket by what changes added to it,
// or every one anew from the rows when changes is whole.
bool SealBuckets(sqlite3* db, RowChanges& changes) {
  // An older seal goes (its set read before), and the seal's tables are
  // made as this version has them.
  if (changes.whole &&
      !Execute(db, "DROP TABLE IF EXISTS zpk_row_hashes; DROP TABLE IF EXISTS zpk_row_tables;"
                   "DROP TABLE IF EXISTS zpk_row_set; DROP TABLE IF EXISTS zpk_seal_buckets;"
                   "DROP TABLE IF EXISTS zpk_seal_tables;"))
    return false;
  if (!Execute(db, kBucketSealTables)) return false;
  std::map<std::string, Buckets> added;  // by table
  if (changes.whole) {
    std::optional<std::vector<std::string>> tables = SealedTableNames(db);
    if (!tables) return false;
    for (const std::string& table : *tables) {
      std::optional<TableShape> shape = ShapeOf(db, table);
      if (!shape || !DigestBuckets(db, *shape, added[table])) return false;
    }
  } else {
    for (const auto& [at, bucket] : changes.buckets)
      if (!bucket.Empty()) added[at.first][at.second] = bucket;
  }
  Query put = Prepare(db, "INSERT OR REPLACE INTO zpk_seal_buckets VALUES (?1, ?2, ?3, ?4, ?5)");
  Query drop = Prepare(db, "DELETE FROM zpk_seal_buckets WHERE tbl = ?1 AND part = ?2 AND bucket = ?3");
  Query putTable = Prepare(db, "INSERT OR REPLACE INTO zpk_seal_tables VALUES (?1, ?2)");
  Query dropTable = Prepare(db, "DELETE FROM zpk_seal_tables WHERE tbl = ?1");
  if (!put || !drop || !putTable || !dropTable) return false;
  auto bindName = [](sqlite3_stmt* statement, const std::string& table) {
    sqlite3_reset(statement);
    return sqlite3_bind_text(statement, 1, table.data(), int(table.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  };
  for (const auto& [table, buckets] : added) {
    std::optional<Buckets> held = changes.whole ? Buckets{} : ReadSealedBuckets(db, table);
    if (!held) return false;
    for (const auto& [id, change] : buckets) {
      Bucket& bucket = (*held)[id];
      bucket.rows += change.rows;
      bucket.sum.Add(change.sum);
      const bool gone = bucket.Empty();
      sqlite3_stmt* statement = gone ? drop.get() : put.get();
      const Hash128 sum = bucket.sum.AsHash();
      if (!bindName(statement, table) || sqlite3_bind_int64(statement, 2, id.first) != SQLITE_OK ||
          sqlite3_bind_int64(statement, 3, id.second) != SQLITE_OK ||
          (!gone && (sqlite3_bind_int64(statement, 4, bucket.rows) != SQLITE_OK ||
                     sqlite3_bind_blob(statement, 5, sum.data(), int(sum.size()),
                                       SQLITE_TRANSIENT) != SQLITE_OK)) ||
          sqlite3_step(statement) != SQLITE_DONE)
        return false;
      if (gone) held->erase(id);
    }
    const Hash128 hash = TableHashOf(*held);
    sqlite3_stmt* statement = held->empty() ? dropTable.get() : putTable.get();
    if (!bindName(statement, table) ||
        (!held->empty() && sqlite3_bind_blob(statement, 2, hash.data(), int(hash.size()),
                                             SQLITE_TRANSIENT) != SQLITE_OK) ||
        sqlite3_step(statement) != SQLITE_DONE)
      return false;
  }
  changes.buckets.clear();
  changes.whole = false;
  return true;
}
}  // namespace

std::optional<RowSeal> SealRows(sqlite3* db, const std::string& dir, RowChanges& changes,
                                bool syncFolder, CatalogueError& error) {
  auto failed = [&]() -> std::optional<RowSeal> {
    error = SqlError(db);
    return std::nullopt;
  };
  std::optional<bool> sealedBefore = TableExists(db, "zpk_row_set");
  if (!sealedBefore) return failed();
  std::optional<std::optional<Hash128>> before{std::in_place};
  if (*sealedBefore && !(before = ReadSealedSet(db))) return failed();
  if (!SealBuckets(db, changes)) return failed();
  std::optional<std::map<std::string, Hash128>> tables = ReadSealedTables(db);
  std::optional<int64_t> version = UserVersion(db);
  if (!tables || !version) return failed();
  const Hash128 now = SetOfSealedTables(*version, *tables);
  RowSeal seal{dir, now, *before != now};
  // Only what differs is written: a run that changed nothing writes nothing.
  // The schema is as it will be committed: its count of changes is kept
  // with the set, for the next writer (WatchRows).
  std::optional<int64_t> cookie = SchemaCookie(db);
  Query sealedCookie = Prepare(db, "SELECT schema IS ?1 FROM zpk_row_set WHERE id = 1");
  if (!cookie || !sealedCookie ||
      sqlite3_bind_int64(sealedCookie.get(), 1, *cookie) != SQLITE_OK)
    return failed();
  const int step = sqlite3_step(sealedCookie.get());
  const bool cookieKept = step == SQLITE_ROW && sqlite3_column_int64(sealedCookie.get(), 0) == 1;
  if (step != SQLITE_ROW && step != SQLITE_DONE) return failed();
  if (seal.settle || !cookieKept) {
    Query set = Prepare(db, "INSERT OR REPLACE INTO zpk_row_set VALUES (1, ?1, ?2)");
    if (!set ||
        sqlite3_bind_blob(set.get(), 1, now.data(), int(now.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK ||
        sqlite3_bind_int64(set.get(), 2, *cookie) != SQLITE_OK ||
        sqlite3_step(set.get()) != SQLITE_DONE)
      return failed();
  }
  const Record record = ReadRecord(dir);
  if (!syncFolder && !seal.settle && record.Accepts(now) && record.sets.size() == 1 &&
      !record.acceptsNone)
    return seal;  // the record names this set alone already
  // Before the commit, the record accepts the rows before it and after it.
  std::vector<std::optional<Hash128>> sets;
  if (seal.settle) sets.push_back(*sealedBefore ? *before : std::nullopt);
  sets.push_back(now);
  if (!WriteRecord(dir, sets, true, error)) return std::nullopt;
  return seal;
}

// The settled record's name need not reach the disk: a power cut that loses
// it leaves the record before, which accepts the committed set too.
bool SettleRows(const RowSeal& seal, CatalogueError& error) {
  return !seal.settle || WriteRecord(seal.dir, {seal.set}, false, error);
}

std::optional<std::vector<RowProblem>> CheckRows(sqlite3* db, const std::string& dir,
                                                 CatalogueError& error) {
  return CheckSealed(db, dir, {}, true, error);
}

std::optional<std::vector<RowProblem>> CheckRowsRead(sqlite3* db, const std::string& dir,
                                                     const std::vector<RowsRead>& reads,
                                                     bool others, CatalogueError& error) {
  return CheckSealed(db, dir, reads, others, error);
}

bool MissingCatalogueIsDamage(const std::string& dir) {
  return !ReadRecord(dir).Accepts(std::nullopt);
}

}  // namespace zpk::collection
