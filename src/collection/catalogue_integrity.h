// The integrity of a catalogue's rows, apart from the bytes they describe:
// a hash of every row of every table and a hash of the whole set, sealed in
// the same transaction as the rows, and the set's hash kept once more in a
// small file beside the catalogue, so that no single edit (a row changed,
// deleted or added, a table emptied, the catalogue deleted) goes unseen.
//
// A row's hash covers its table's name and every column, by name, with its
// value and type, so that columns a later schema adds are covered without a
// change here.  A table's hash covers every row's key (its primary key, or
// its rowid in a table without one) and hash, in the order of the encoded
// keys.  The set's hash covers user_version and every table's name and
// hash, in the order of the names (before version 4: every row's table,
// key and hash, in the order of the tables' names and then of their key
// columns), so that it can be checked from the sealed hashes alone.
//
// Sealed in the catalogue:
//   zpk_row_hashes(tbl, key, hash)     tbl and key name the row; key is its
//                                      primary key values, encoded as in
//                                      the row's hash
//   zpk_row_tables(tbl, hash)          each table's hash (version 4 on)
//   zpk_row_set(id = 1, hash)          the set's hash
//
// What each check covers: CheckRows hashes every row again (for a command
// that reads them all: pack, unpack and verify of a folder); CheckRowsRead
// only the rows a command reads, and the sealed hashes that vouch for them
// (unpack of one module).  Either sees, in what it covers, any row changed,
// added or deleted, a table emptied, sealed hashes edited to match, the
// seal gone, and a record that does not name the set; a catalogue deleted
// is told by MissingCatalogueIsDamage.
// Beside it, the record (kRowsRecordName), text:
//   zpk catalogue rows 1
//   HASH                               the set's hash in hex, or "none" for
//   [HASH]                             a catalogue not sealed (or none)
// Each line after the first is a set the catalogue may hold.  A commit
// writes the record naming the set before and the one it commits (on the
// disk before the commit), then, once committed, the new set alone: a run
// stopped at any moment leaves a record that accepts the catalogue there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/catalogue.h"
#include "collection/names.h"

struct sqlite3;

namespace zpk::collection {

// What a commit must still do once committed: write the record naming only
// the committed set, when the one it wrote before names two.
struct RowSeal {
  std::string dir;
  Hash128 set{};
  bool settle = false;
};

// Within db's write transaction, before its commit: brings the row hashes
// and the set's hash in line with the rows (adding the tables to a
// catalogue that has none) and puts on the disk a record of dir that
// accepts both the set committed before and the new one.  Nothing, with the
// reason in error, on failure (the transaction must then not commit).
std::optional<RowSeal> SealRows(sqlite3* db, const std::string& dir, CatalogueError& error);
// After the commit: the record names the committed set alone.  False, with
// the reason in error, when it cannot be written (the record then still
// accepts the committed set).
bool SettleRows(const RowSeal& seal, CatalogueError& error);

// Each way in which the rows of db (the catalogue of dir) are not those
// sealed; none when they are, or when the catalogue was never
// sealed and no record beside it says it was.  Nothing, with the reason in
// error, on an SQLite failure.
std::optional<std::vector<RowProblem>> CheckRows(sqlite3* db, const std::string& dir,
                                                 CatalogueError& error);
// Rows a command reads: those of table that the condition where (on ?1,
// bound to value) selects.
struct RowsRead {
  std::string table;
  const char* where = "";
  std::string value;
};
// CheckRows for a command that reads only the rows reads names, from version
// 4 on (a catalogue sealed without table hashes is checked whole): each
// row read is hashed again and compared with its sealed hash; the sealed
// row hashes of each table read with its sealed table hash; the table
// hashes with the set's hash; and the set with the record beside the
// catalogue.  A read that finds no row is damage when the table holds
// another number of rows than were sealed.  Rows of other tables, and rows
// of the same tables that it does not read, are not hashed again: an edit
// of them is for the command that reads them to see.
std::optional<std::vector<RowProblem>> CheckRowsRead(sqlite3* db, const std::string& dir,
                                                     const std::vector<RowsRead>& reads,
                                                     CatalogueError& error);
// For a folder without a catalogue (none, or an empty one): whether that is
// damage, a record beside it naming a sealed set.
bool MissingCatalogueIsDamage(const std::string& dir);

}  // namespace zpk::collection
