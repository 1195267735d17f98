// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The integrity of a catalogue's rows, apart from the bytes they describe:
// the rows of every table sealed in the same transaction as they are
// written, with a hash of the whole set, and the set's hash kept once more
// in a small file beside the catalogue, so that no single edit (a row
// changed, deleted or added, a table emptied, the catalogue deleted) goes
// unseen.
//
// A row's hash covers its table's name and every column, by name, with its
// value and type, so that columns a later schema adds are covered without a
// change here.  From version 5 on no row's hash is kept: a table keyed by
// one or two integers (or by its rowid) is cut into buckets of 64 keys (of
// its last key column, within each value of the first: entries by library
// and index / 64, modules by id / 64), any other table is one bucket, and
// each bucket is sealed as its number of rows and the sum of their hashes
// (as numbers, modulo 2^128), which no order of the rows changes.  A
// commit adds the hash of each row it writes to its bucket's sum and takes
// away that of each row it removes or replaces, as SQLite's triggers tell
// them (WatchRows), so that it reads no other row.  A table's hash covers
// its buckets in order, and the set's hash user_version and every table's
// name and hash, in the order of the names, so that one bucket can be
// checked from its rows and the sealed hashes alone.
//
// Sealed in the catalogue (version 5 on):
//   zpk_seal_buckets(tbl, part, bucket, rows, sum)
//                                      each bucket: the first key column
//                                      (0 for a table of one key column),
//                                      the last one / 64 (0 for a table of
//                                      one bucket), its rows and their sum
//   zpk_seal_tables(tbl, hash)         each table's hash
//   zpk_row_set(id = 1, hash)          the set's hash
// Before version 5, zpk_row_hashes(tbl, key, hash) held each row's hash and
// zpk_row_tables(tbl, hash) each table's hash over them (version 4; before
// it the set's hash covered every row's table, key and hash); a reader
// checks such a seal whole, and a writer seals the rows anew by buckets.
//
// What each check covers: CheckRows hashes every row again (for a command
// that reads them all: unpack and verify of a folder); CheckRowsRead only
// the tables, buckets or counts a command reads, and the sealed hashes that
// vouch for them (pack, unpack of one module).  Either sees, in what it
// covers, any row changed, added or deleted (told by its bucket), a table
// emptied, sealed hashes edited to match, the seal gone, and a record that
// does not name the set; a catalogue deleted is told by
// MissingCatalogueIsDamage.
// Beside it, the record (kRowsRecordName), text:
//   zpk catalogue rows 1
//   HASH                               the set's hash in hex, or "none" for
//   [HASH]                             a catalogue not sealed (or none)
// Each line after the first is a set the catalogue may hold.  A commit
// writes the record naming the set before and the one it commits (on the
// disk before the commit), then, once committed, the new set alone: a run
// stopped at any moment leaves a record that accepts the catalogue there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/catalogue.h"
#include "collection/names.h"

struct sqlite3;

namespace zpk::collection {

// What a writer's connection has written since its transaction began, by
// bucket (WatchRows).
// (RowChanges and RowChangesDelete are declared in catalogue.h.)
// Within a writer's transaction, once the schema is as it will be
// committed: every row written from now on is added to what the result
// holds (by temporary triggers of db's connection; db must not outlive it).
// With fresh (a catalogue made by this transaction) or a seal of buckets,
// the commit seals what was written; otherwise the rows anew.  Nothing on
// an SQLite failure.
std::unique_ptr<RowChanges, RowChangesDelete> WatchRows(sqlite3* db, bool fresh);

// What a commit must still do once committed: write the record naming only
// the committed set, when the one it wrote before names two.
struct RowSeal {
  std::string dir;
  Hash128 set{};
  bool settle = false;
};

// Within db's write transaction, before its commit: brings the seal and
// the set's hash in line with the rows, from what changes holds (adding the
// tables to a catalogue that has none) and puts on the disk a record of dir
// that accepts both the set committed before and the new one (with
// syncFolder written even when it names the set already, so that the sync
// of dir after it takes every name there).  Nothing, with the reason in
// error, on failure (the transaction must then not commit).
std::optional<RowSeal> SealRows(sqlite3* db, const std::string& dir, RowChanges& changes,
                                bool syncFolder, CatalogueError& error);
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
// What a command reads of a table: all of it, the bucket of the row with
// key (its integer key values), or only how many rows it holds (with key,
// those whose first key column is key[0]).
struct RowsRead {
  std::string table;
  enum class How : uint8_t { Whole, Bucket, Count } how = How::Whole;
  std::vector<int64_t> key;
};
// CheckRows for a command that reads only what reads names (and with
// others, every table reads does not name, whole): the rows of each bucket
// read are hashed again and compared with their bucket; a count with the
// rows the buckets hold; the table hashes of the tables read with their
// buckets; the table hashes with the set's hash; and the set with the
// record beside the catalogue.  What it does not read is not hashed again:
// an edit of it is for the command that reads it to see.  A catalogue
// sealed before version 5 is checked whole.
std::optional<std::vector<RowProblem>> CheckRowsRead(sqlite3* db, const std::string& dir,
                                                     const std::vector<RowsRead>& reads,
                                                     bool others, CatalogueError& error);
// For a folder without a catalogue (none, or an empty one): whether that is
// damage, a record beside it naming a sealed set.
bool MissingCatalogueIsDamage(const std::string& dir);

}  // namespace zpk::collection
