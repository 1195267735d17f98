// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/pack_known.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include <dirent.h>
#include <sys/stat.h>

#include "collection/catalogue_integrity.h"
#include "collection/events.h"
#include "collection/found_files.h"
#include "collection/names.h"
#include "collection/temporary_files.h"
#include "common/block_compression.h"
#include "common/input_file.h"
#include "library/library_file.h"
#include "packed/packed_tune.h"

namespace zpk::collection {
namespace fs = std::filesystem;

std::string TypeNameOf(FileType type) { return std::string(ExtensionOf(type).substr(1)); }

bool IsTuneEntry(const char* name, unsigned char type, int folder) {
  if (!IsTune(GetFileType(name))) return false;
  if (type != DT_LNK && type != DT_UNKNOWN) return type == DT_REG;
  struct stat info;
  return ::fstatat(folder, name, &info, 0) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> TunesIn(const std::string& dir) {
  std::vector<std::string> tunes;
  ForEachEntryIn(dir, [&](const char* name, unsigned char type, int folder) {
    if (IsTuneEntry(name, type, folder)) tunes.emplace_back(name);
  });
  std::sort(tunes.begin(), tunes.end());
  return tunes;
}

std::optional<Hash128> HashOfEntry(const MappedLibrary& library, uint32_t index) {
  std::optional<Bytes> stored = library.ReadStoredEntry(index);
  if (!stored) return std::nullopt;
  if (library.header().compressed) {
    if (!EndsAsLzoStream(*stored)) return std::nullopt;
    std::optional<Bytes> data = DecodeEntry(std::move(*stored), library.StoredLengthOf(index),
                                            true, library.descrambleAmount());
    return data ? std::optional(HashBytes(*data)) : std::nullopt;
  }
  return HashDescrambled(*stored, library.descrambleAmount());
}

std::optional<ModuleRow> RowOfTune(const std::string& tunePath, LibraryCache& libraries,
                                   std::optional<Event>& failure) {
  Rebuilt rebuilt = RebuildTuneFile(tunePath, libraries);
  if (!rebuilt.module) {
    failure = rebuilt.failure;
    return std::nullopt;
  }
  Result<Bytes, FileError> bytes = ReadWholeFile(tunePath);
  std::optional<PackedTune> tune;
  if (bytes) tune = ReadPackedTune(*bytes);
  if (!tune) {
    failure = bytes ? FailureEvent(Topic::TuneRefused, tunePath)
                    : FailureEvent(Topic::TuneUnreadable, tunePath, CauseOf(bytes.error()));
    return std::nullopt;
  }
  ModuleRow row;
  row.tune = fs::path(tunePath).filename().string();
  row.stamp.size = rebuilt.module->size();
  row.hash = rebuilt.moduleHash;
  row.library = tune->libraryName;
  row.type = TypeNameOf(rebuilt.type);
  row.tuneSize = bytes->size();
  row.tuneHash = HashBytes(*bytes);
  for (const PackedSampleRecord& record : tune->records) row.entries.push_back(record.libraryIndex);
  return row;
}

namespace {

// The tunes in dir (not below it), rebuilt and hashed, without a source
// path; a tune that does not rebuild is told and left out.
std::vector<ModuleRow> ImportTunes(const std::string& dir, LibraryCache& libraries,
                                   EventSink& sink) {
  std::vector<ModuleRow> rows;
  for (const std::string& tune : TunesIn(dir)) {
    const std::string path = (fs::path(dir) / tune).string();
    std::optional<Event> failure;
    if (std::optional<ModuleRow> row = RowOfTune(path, libraries, failure)) {
      rows.push_back(std::move(*row));
    } else {
      failure->consequence = Consequence::NotRecorded;
      sink.Report(*failure);
    }
  }
  return rows;
}

// The number of entries the header of dir's library libraryName counts;
// nothing when it cannot be read (the library then tells why).
std::optional<uint32_t> EntriesCounted(const std::string& dir, const std::string& libraryName) {
  Result<InputFile, FileError> file = InputFile::Open((fs::path(dir) / libraryName).string());
  if (!file) return std::nullopt;
  ByteReader reader(file->bytes());
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (!header) return std::nullopt;
  return header->entryCount;
}

// The rows of the entries of dir's library libraryName that the catalogue
// lacks (entries added by a pack without a catalogue, or through the C
// interface), hashed from the library: with recordedCount rows recorded,
// recorded holds them when the library's header counts more.  False, told,
// when the library cannot be read.
bool HashMissingEntries(uint64_t recordedCount, const std::vector<EntryRow>& recorded,
                        const std::string& dir, const std::string& libraryName,
                        LibraryCache& libraries, std::vector<EntryRow>& missing, EventSink& sink) {
  const std::string path = (fs::path(dir) / libraryName).string();
  // The header alone says whether any entry is missing: most runs stop here.
  {
    Result<InputFile, FileError> file = InputFile::Open(path);
    if (!file) {
      if (file.error().error == ENOENT && recordedCount == 0) return true;
      sink.Report(FailureEvent(Topic::LibraryUnreadable, path, CauseOf(file.error())));
      return false;
    }
    ByteReader reader(file->bytes());
    std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
    if (header && header->entryCount <= recordedCount) return true;
  }
  Result<const MappedLibrary*, LibraryError> library = libraries.Get(path);
  if (!library) {
    sink.Report(FailureEvent(Topic::LibraryUnreadable, path, CauseOf(library.error())));
    return false;
  }
  std::set<uint32_t> known;
  for (const EntryRow& row : recorded) known.insert(row.index);
  for (uint32_t i = 0; i < (*library)->entryCount(); ++i) {
    if (known.count(i)) continue;
    if (std::optional<Hash128> hash = HashOfEntry(**library, i)) {
      missing.push_back({libraryName, i, *hash, "", (*library)->SignatureOf(i)});
    } else {
      Event damaged = FailureEvent(Topic::LibraryEntryDamaged, path);
      damaged.first = i;
      sink.Report(damaged);
    }
  }
  return true;
}

void ReportNotGrown(const std::string& dir, EventSink& sink) {
  sink.Report(FailureEvent(Topic::CatalogueNotGrown, dir));
}

// The first name of the rows that no pack gives (a tune, library or path
// that pack may open, write or remove by).
std::optional<CraftedName> FirstCraftedName(const std::vector<ModuleRow>& modules,
                                            const std::vector<OtherRow>& others,
                                            const std::vector<FolderRow>& folders) {
  for (const ModuleRow& row : modules)
    if (std::optional<CraftedName> crafted = CraftedNameIn(row)) return crafted;
  for (const OtherRow& row : others)
    if (!SafeRelativePath(row.path)) return CraftedName{CraftedName::What::Path, row.path};
  for (const FolderRow& row : folders)
    if (!SafeRelativePath(row.path)) return CraftedName{CraftedName::What::Path, row.path};
  return std::nullopt;
}

// The rows of dir's catalogue into known, and how many entries it records
// of libraryName; those entries too when the library counts more of them
// (some must be hashed).  Every row read is checked against the seal, and
// the entries only counted are checked as a count.  False, told, when it
// cannot be read or trusted.
bool ReadCatalogue(const std::string& dir, const std::string& libraryName, Known& known,
                   uint64_t& entryCount, std::vector<EntryRow>& entries, EventSink& sink) {
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, false, error);
  std::optional<std::vector<RowProblem>> damage;
  std::optional<std::vector<ModuleRow>> modules;
  std::optional<std::vector<OtherRow>> others;
  std::optional<uint64_t> counted;
  std::optional<std::vector<EntryRow>> recorded{std::in_place};
  std::optional<std::vector<RootRow>> roots;
  std::optional<std::vector<FolderRow>> folders;
  auto failed = [&] {
    sink.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir),
                             CauseOf(catalogue ? catalogue->error() : error)));
    return false;
  };
  if (!catalogue || !(damage = catalogue->CheckRowsCountingEntries(libraryName)) ||
      !(modules = catalogue->Modules()) || !(others = catalogue->Others()) ||
      !(counted = catalogue->EntryCount(libraryName)) || !(roots = catalogue->Roots()) ||
      !(folders = catalogue->Folders()))
    return failed();
  std::optional<std::vector<std::string>> tunes = catalogue->RecordedTunes();
  if (!tunes) return failed();
  known.tunes = std::move(*tunes);
  // Entries the catalogue lacks are hashed, which needs those it has.
  if (damage->empty()) {
    const std::optional<uint32_t> inLibrary = EntriesCounted(dir, libraryName);
    if (inLibrary && *inLibrary > *counted) {
      if (!(damage = catalogue->CheckEntries()) || !(recorded = catalogue->Entries(libraryName)))
        return failed();
    }
  }
  // Growing would seal rows that are not those packed as if they were.
  if (!damage->empty()) {
    for (const RowProblem& problem : *damage)
      sink.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(problem)));
    ReportNotGrown(dir, sink);
    return false;
  }
  // Every name pack may open, write or remove by is checked at once: a
  // crafted row leaves the folder as it is.
  if (std::optional<CraftedName> crafted = FirstCraftedName(*modules, *others, *folders)) {
    Event event = FailureEvent(Topic::CatalogueCrafted, CataloguePath(dir), CauseOf(*crafted));
    event.name = dir;
    sink.Report(event);
    return false;
  }
  known.modules = std::move(*modules);
  known.others = std::move(*others);
  known.roots = std::move(*roots);
  known.folders = std::move(*folders);
  entryCount = *counted;
  entries = std::move(*recorded);
  return true;
}

}  // namespace

std::optional<Known> ReadKnown(const std::string& dir, const std::string& libraryName,
                               LibraryCache& libraries, EventSink& sink) {
  Known known;
  uint64_t entryCount = 0;
  std::vector<EntryRow> entries;
  known.existed = Catalogue::Exists(dir);
  if (known.existed) {
    if (!ReadCatalogue(dir, libraryName, known, entryCount, entries, sink)) return std::nullopt;
  } else if (MissingCatalogueIsDamage(dir)) {
    sink.Report(FailureEvent(Topic::CatalogueMissing, CataloguePath(dir)));
    ReportNotGrown(dir, sink);
    return std::nullopt;
  } else if (!TunesIn(dir).empty()) {
    Event note = NoteEvent(Topic::TunesRecordedAnew, dir);
    note.name = CataloguePath(dir);
    sink.Report(note);
    known.modules = ImportTunes(dir, libraries, sink);
    known.imported = true;
  }
  if (!HashMissingEntries(entryCount, entries, dir, libraryName, libraries, known.newEntries, sink))
    return std::nullopt;
  return known;
}

Result<Catalogue, CatalogueError> OpenForRecording(const std::string& dir, const Known& known) {
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, true, error);
  if (!catalogue) return Failure<CatalogueError>{error};
  bool recorded = true;
  if (known.imported)
    for (const ModuleRow& row : known.modules) recorded = recorded && catalogue->PutModule(row);
  for (const EntryRow& row : known.newEntries) recorded = recorded && catalogue->PutEntry(row);
  if (!recorded) return Failure<CatalogueError>{catalogue->error()};
  return std::move(*catalogue);
}

}  // namespace zpk::collection
