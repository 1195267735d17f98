// The tool's English text for the core's failure reasons.  The core returns
// reasons and the numbers that go with them (errno, sample, entry); only the
// tool turns them into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection/catalogue.h"
#include "collection/events.h"
#include "collection/names.h"
#include "collection/store.h"
#include "common/input_file.h"
#include "convert/codec.h"
#include "library/library_file.h"
#include "module/tracker_handlers.h"
#include "packed/packed_tune.h"

namespace zpk {

// "STATUS: the system's message for errno" ("cannot read it: Permission
// denied"); STATUS alone when errno is 0.
std::string SystemMessage(std::string_view status, int error);

// A short text of the reason, without the path: "not a regular file", "too
// large to read", the system's message for errno ("No such file or
// directory", "Too many levels of symbolic links", ...).
std::string DescribeFileError(const FileError& error);

// A short text of the reason, without the path: "not a readable library
// file", "library entry 12 is damaged", "the library is damaged from entry
// 12 on", the file's reason.
std::string DescribeLibraryError(const LibraryError& error);

// "damaged from entry 12 on (byte 5126773): only 12 of its 20 entries can be
// read", without the path.
std::string DescribeLibraryDamage(const LibraryDamage& damage);

// A short text of the reason: "sample 3 (library entry 17) ...: wrong or
// missing password" for a mismatch in a scrambled library, "...: the
// library does not belong to the tune" otherwise.
std::string DescribeDecodeError(const DecodeError& error);

// Why bytes are no packed tune, without the path: "not a packed tune", "a
// damaged packed tune: it is cut short", "a packed tune of a newer layout
// (version 1 revision 15)".
std::string DescribeTuneError(const TuneError& error);

// Why a tune's library name (one IsLibraryName refuses) is not used:
// "it names a library outside its folder: ../samples.zrb", "it names no
// library", or for a plain name that is one of the folder's own files
// ("catalogue.sqlite", a tune) that the tune is damaged or crafted.
std::string DescribeLibraryName(std::string_view name);

// Why a .mod file is not packed, without the path: "an Ice Tracker module
// (IT10 or MTN at offset 1464), which is not read", "its order list names
// patterns the file does not hold".
std::string DescribeModRefusal(ModRefusal refusal);

// Why a catalogue failed, with the path of the catalogue that did not open
// first: "DIR/catalogue.sqlite: not a zpk catalogue", "database is locked",
// "DIR/.catalogue.rows: cannot write it: No space left on device".
std::string DescribeCatalogueError(const collection::CatalogueError& error);

// One way in which a catalogue's rows are not those sealed: "its row 3 of
// table entries changed since it was packed", ".catalogue.rows, the record
// of its rows beside it, is missing".
std::string DescribeRowProblem(const collection::RowProblem& problem);

// Why a name a catalogue records (a tune, library or path) is none a pack
// gives: "damaged or crafted: it records the tune \"../x.zpk\", which is not
// one zpk gives".
std::string DescribeCraftedName(const collection::CraftedName& crafted);

// Why a folder without a catalogue whose record names a sealed set is
// damaged.
std::string DescribeMissingCatalogue();

// Why an other file cannot be stored or had back from the store, without
// the file's own path: "cannot read it: Permission denied", "cannot store
// it: No space left on device", "DIR/files/HASH is damaged (its bytes
// differ from the catalogue's hash)"; empty when the caller's consumer
// refused a piece (the caller says why).
std::string DescribeStoreFailure(const collection::StoreFailure& failure);

// The words of a cause, as the Describe... function of its kind gives
// them; empty for none.
std::string DescribeCause(const collection::Cause& cause);

// The text of an event: for a failure, what follows "PATH: "; for a note or
// a detail, the whole line.
std::string DescribeEvent(const collection::Event& event);

// "14 other files: 9 .mod, 3 .mdz, 2 .txt": the count, then the count of
// each extension (lower case; most first, then by name).
std::string CountByExtension(const std::vector<std::string>& paths);

}  // namespace zpk
