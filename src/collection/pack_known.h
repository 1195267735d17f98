// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What a pack knows of its folder before it packs: the rows of the
// catalogue, or the tunes found there when it has none, and the library
// entries no row records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "collection/rebuild.h"
#include "library/mapped_library.h"
#include "module/file_type.h"
#include "zpk/collection.h"

namespace zpk::collection {

// "IT", "XM", "S3M": a module type as the catalogue records it.
std::string TypeNameOf(FileType type);

// Whether an entry of a folder's listing (as ForEachEntryIn gives it) is a
// tune: named as one, and a regular file (a link or an entry of unknown
// type stat'ed by its name in the folder).
bool IsTuneEntry(const char* name, unsigned char type, int folder);
// The tunes directly in dir, by name, sorted.
std::vector<std::string> TunesIn(const std::string& dir);

// The hash of an entry's sample bytes, as packing recorded it: a plain entry
// as read, a compressed one expanded; nothing when it does not expand,
// or when its stream does not end as every LZO1X stream does (damage no hash
// of the expanded bytes can see).
std::optional<Hash128> HashOfEntry(const MappedLibrary& library, uint32_t index);

// The catalogue row of the tune at tunePath, rebuilt and hashed, without a
// source path; nothing, with the failure, when it does not rebuild.
std::optional<ModuleRow> RowOfTune(const std::string& tunePath, LibraryCache& libraries,
                                   std::optional<Event>& failure);

// What pack knows of dir before it packs, read without a lock: the rows of
// its catalogue, or when it has none the tunes found in it (rebuilt and
// hashed, recorded without a source path; told once), and the hashes of the
// library entries that are not recorded (entries added by a pack without a
// catalogue, or through the C interface).
struct Known {
  bool existed = false;   // dir has a catalogue
  bool imported = false;  // modules are the tunes found in dir
  std::vector<ModuleRow> modules;
  std::vector<OtherRow> others;
  std::vector<RootRow> roots;
  std::vector<FolderRow> folders;
  std::vector<EntryRow> newEntries;
  std::vector<std::string> tunes;  // of every run's rows, for no new tune to take
};
// Nothing, told, when the catalogue or the library cannot be read, or the
// catalogue is not the one packed or records a name no pack gives.
std::optional<Known> ReadKnown(const std::string& dir, const std::string& libraryName,
                               LibraryCache& libraries, EventSink& sink);

// The catalogue of dir for the run's one transaction (made when there is
// none), holding already what known found that it lacks; or why it cannot
// be written.
Result<Catalogue, CatalogueError> OpenForRecording(const std::string& dir, const Known& known);

}  // namespace zpk::collection
