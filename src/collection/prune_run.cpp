// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/prune_run.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collection/catalogue.h"
#include "collection/compact_folder.h"
#include "collection/disk_sync.h"
#include "collection/events.h"
#include "collection/folder_lock.h"
#include "collection/names.h"
#include "collection/open_folder.h"
#include "collection/temporary_files.h"
#include "common/atomic_file.h"
#include "common/descriptor.h"
#include "common/executor.h"
#include "common/input_file.h"
#include "library/library_file.h"

namespace zpk::collection {
namespace fs = std::filesystem;

namespace {

// The record's lines: a kind letter, a space, the name.
constexpr char kTuneLine = 'T', kLibraryLine = 'L', kStoredLine = 'S';
// No prune of any folder lists more (a few dozen bytes a tune).
constexpr uint64_t kMaxRecordSize = uint64_t(256) << 20;

std::string PathIn(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / std::string(name)).string();
}

// Whether name is one the store gives a file: "files/" and the 32 hex
// digits of its hash, with the suffix of its form.
bool IsStoredName(std::string_view name) {
  const std::string prefix = std::string(kOtherFilesFolder) + "/";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.size() < 32 || name.substr(0, 32).find_first_not_of("0123456789abcdef") != name.npos)
    return false;
  const std::string_view suffix = name.substr(32);
  return suffix.empty() || suffix == ".zst" || suffix == ".lzo";
}

// Whether the file at path begins as a library file does.
bool IsLibraryFile(const std::string& path) {
  Result<PositionedFile, FileError> file = PositionedFile::Open(path);
  return file && ReadLibraryHeader(*file).has_value();
}

// The names the catalogue of dir gives its files, each checked first: the
// tunes, libraries and stored files of every row, present and past, as
// read; nothing, told, when it cannot be read or trusted.
struct Named {
  std::vector<RunRow> runs;
  std::vector<Catalogue::NamedRow> tunes, stored;
  std::vector<std::string> libraries;  // that entries name
};
std::optional<Named> ReadNames(const std::string& dir, EventSink& sink) {
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, false, error);
  auto failed = [&] {
    sink.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir),
                             CauseOf(catalogue ? catalogue->error() : error)));
    return std::nullopt;
  };
  if (!catalogue) return failed();
  std::optional<std::vector<RowProblem>> problems = catalogue->CheckRows();
  if (!problems) return failed();
  if (!problems->empty()) {
    for (const RowProblem& problem : *problems)
      sink.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(problem)));
    sink.Report(FailureEvent(Topic::FolderDamaged, dir));
    return std::nullopt;
  }
  Named named;
  std::optional<std::vector<RunRow>> runs = catalogue->Runs();
  std::optional<std::vector<Catalogue::NamedRow>> tunes = catalogue->TuneRows();
  std::optional<std::vector<Catalogue::NamedRow>> stored = catalogue->StoredRows();
  std::optional<std::vector<std::string>> libraries = catalogue->Libraries();
  if (!runs || !tunes || !stored || !libraries) return failed();
  // Every name a prune may remove or write by is checked before it does.
  std::optional<CraftedName> crafted;
  for (const Catalogue::NamedRow& row : *tunes)
    if (!crafted && !IsTuneName(row.name)) crafted = {CraftedName::What::Tune, row.name};
    else if (!crafted && !IsLibraryName(row.library))
      crafted = {CraftedName::What::Library, row.library};
  for (const std::string& library : *libraries)
    if (!crafted && !IsLibraryName(library)) crafted = {CraftedName::What::Library, library};
  for (const Catalogue::NamedRow& row : *stored)
    if (!crafted && !IsStoredName(row.name)) crafted = {CraftedName::What::Path, row.name};
  if (crafted) {
    Event event = FailureEvent(Topic::CatalogueCrafted, CataloguePath(dir), CauseOf(*crafted));
    event.name = dir;
    sink.Report(event);
    return std::nullopt;
  }
  named.runs = std::move(*runs);
  named.tunes = std::move(*tunes);
  named.stored = std::move(*stored);
  named.libraries = std::move(*libraries);
  return named;
}

// Removes the regular file name in folder (never a link, nor anything
// else); its size added to bytes.  False only when it is there and cannot
// be removed.
bool RemoveRegular(int folder, const std::string& name, const std::string& shown,
                   LeftoversRemoved& removed, EventSink& sink) {
  struct stat info;
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
    return true;
  if (::unlinkat(folder, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return true;
    sink.Report(FailureEvent(Topic::PrunedFileNotRemoved, shown, CauseOfSystem(errno)));
    return false;
  }
  ++removed.files;
  removed.bytes += uint64_t(info.st_size);
  return true;
}

// The lines of the record: each kind and name.
std::vector<std::pair<char, std::string>> RecordLines(ByteView bytes) {
  std::vector<std::pair<char, std::string>> lines;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    if (line.size() > 2 && line[1] == ' ') lines.emplace_back(line[0], std::string(line.substr(2)));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

}  // namespace

bool RemovePruneLeftovers(const std::string& dir, EventSink& sink, LeftoversRemoved* counted) {
  const std::string recordPath = PathIn(dir, kPruneRecordName);
  struct stat info;
  if (::lstat(recordPath.c_str(), &info) != 0) return true;  // no prune left anything
  // A record with no catalogue to tell what is named is left alone.
  if (!S_ISREG(info.st_mode) || !Catalogue::Exists(dir)) return true;
  Result<Bytes, FileError> bytes = ReadWholeFile(recordPath, kMaxRecordSize);
  if (!bytes) {
    sink.Report(FailureEvent(Topic::PrunedFileNotRemoved, recordPath, CauseOf(bytes.error())));
    return false;
  }
  std::optional<Named> named = ReadNames(dir, sink);
  if (!named) return false;
  std::unordered_set<std::string> tunes, stored, libraries;
  for (const Catalogue::NamedRow& row : named->tunes) {
    tunes.insert(row.name);
    libraries.insert(row.library);
  }
  for (const Catalogue::NamedRow& row : named->stored) stored.insert(row.name);
  libraries.insert(named->libraries.begin(), named->libraries.end());

  Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    sink.Report(FailureEvent(Topic::PrunedFileNotRemoved, dir, CauseOfSystem(errno)));
    return false;
  }
  LeftoversRemoved removed;
  bool all = true;
  const std::vector<std::pair<char, std::string>> lines = RecordLines(*bytes);
  // Tunes first and libraries last, so that no tune is ever left without
  // its library.
  for (const auto& [kind, name] : lines)
    if (kind == kTuneLine && IsTuneName(name) && !tunes.count(name))
      all = RemoveRegular(folder.get(), name, PathIn(dir, name), removed, sink) && all;
  bool storeSynced = true;
  for (const auto& [kind, name] : lines) {
    if (kind != kStoredLine || !IsStoredName(name) || stored.count(name)) continue;
    Result<OpenFolder, FolderFailure> store = OpenFolderBelow(dir, kOtherFilesFolder, false);
    if (!store) break;  // no store (or a link in its place): nothing of it to remove
    const std::string file = name.substr(kOtherFilesFolder.size() + 1);
    const uint64_t before = removed.files;
    all = RemoveRegular(store->get(), file, PathIn(dir, name), removed, sink) && all;
    if (removed.files > before) storeSynced = ::fsync(store->get()) == 0 && storeSynced;
  }
  for (const auto& [kind, name] : lines)
    if (kind == kLibraryLine && IsLibraryName(name) && !libraries.count(name) &&
        IsLibraryFile(PathIn(dir, name)))
      all = RemoveRegular(folder.get(), name, PathIn(dir, name), removed, sink) && all;
  if (const SyncResult synced = SyncFolder(dir); !synced || !storeSynced) {
    sink.Report(FailureEvent(Topic::FolderNotFlushed, dir, CauseOfSystem(synced ? EIO : synced.error)));
    all = false;
  }
  // The record goes once what it lists is gone for good.
  if (all && ::unlinkat(folder.get(), std::string(kPruneRecordName).c_str(), 0) != 0 &&
      errno != ENOENT) {
    sink.Report(FailureEvent(Topic::PrunedFileNotRemoved, recordPath, CauseOfSystem(errno)));
    all = false;
  }
  if (removed.files && !counted) {
    Event note = NoteEvent(Topic::PruneLeftoversRemoved, dir);
    note.count = removed.files;
    sink.Report(note);
  }
  if (counted) *counted = removed;
  return all;
}

std::set<std::string> PruneLeftoverTunes(const std::string& dir) {
  std::set<std::string> leftovers;
  const std::string recordPath = PathIn(dir, kPruneRecordName);
  struct stat info;
  if (::lstat(recordPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return leftovers;
  Result<Bytes, FileError> bytes = ReadWholeFile(recordPath, kMaxRecordSize);
  CatalogueError error;
  std::optional<Catalogue> catalogue;
  std::optional<std::vector<std::string>> tunes;
  if (!bytes || !(catalogue = Catalogue::Open(dir, false, error)) ||
      !(tunes = catalogue->RecordedTunes()))
    return leftovers;
  const std::unordered_set<std::string> named(tunes->begin(), tunes->end());
  for (auto& [kind, name] : RecordLines(*bytes))
    if (kind == kTuneLine && !named.count(name)) leftovers.insert(std::move(name));
  return leftovers;
}

std::string LibraryAfterPrune(const std::string& dir, const std::string& name) {
  if (!Catalogue::Exists(dir)) return name;
  CatalogueError error;
  std::optional<Catalogue> catalogue = Catalogue::Open(dir, false, error);
  std::optional<std::vector<Catalogue::NamedRow>> rows;
  if (!catalogue || !(rows = catalogue->TuneRows())) return name;  // the pack tells why
  std::set<std::string> renamed;
  for (const Catalogue::NamedRow& row : *rows) {
    if (row.removed) continue;
    if (row.library == name) return name;
    if (CouldBeUniqueName(name, row.library) && IsLibraryName(row.library))
      renamed.insert(row.library);
  }
  return renamed.size() == 1 ? *renamed.begin() : name;
}

namespace {

// A name from base (a tune's stem or a library's name, without the "-N"
// UniqueName adds, which never starts with 0) that take accepts, with suffix after it.
std::string FreeName(std::string base, const std::string& suffix,
                     std::unordered_set<std::string>& taken) {
  if (const size_t dash = base.rfind('-');
      dash != std::string::npos && dash > 0 && dash + 1 < base.size() &&
      base[dash + 1] != '0' &&
      base.find_first_not_of("0123456789", dash + 1) == std::string::npos)
    base.resize(dash);
  return UniqueName(base, [&](const std::string& lower) {
           return taken.insert(lower + AsciiLower(suffix)).second;
         }) +
         suffix;
}

// One library whose entries are copied with only those the kept tunes use.
struct Compaction {
  std::string library, newLibrary;
  std::vector<std::string> tunes, newTunes;  // kept, and their new names
  uint64_t entriesDropped = 0;
};

class PruneRun {
 public:
  PruneRun(const PruneSettings& settings, EventSink& sink) : settings_(settings), sink_(sink) {}

  PruneResult Run() {
    if (settings_.keep < 1) {
      sink_.Report(FailureEvent(Topic::KeepRefused, settings_.dir));
    } else if (!Catalogue::Exists(settings_.dir)) {
      sink_.Report(FailureEvent(Topic::NoCatalogue, settings_.dir));
    } else if (TakeFolder() && Plan()) {
      result_.completed = NothingToPrune() || Publish();
    }
    result_.failures = sink_.failures();
    return result_;
  }

 private:
  bool TakeFolder() {
    const std::string& dir = settings_.dir;
    sink_.WritesInto(dir);
    std::optional<FolderLock> lock = LockFolder(dir, settings_.noWait, sink_);
    if (!lock) return false;
    lock_.emplace(std::move(*lock));
    if (const unsigned removed = RemoveStaleTemporaryFiles(dir)) {
      Event note = NoteEvent(Topic::StaleTemporariesRemoved, dir);
      note.count = removed;
      sink_.Report(note);
    }
    return RemovePruneLeftovers(dir, sink_);
  }

  // What the kept runs need, and what the prune does.
  bool Plan() {
    std::optional<Named> named = ReadNames(settings_.dir, sink_);
    if (!named) return false;
    named_ = std::move(*named);
    const std::vector<RunRow>& runs = named_.runs;
    const size_t from = runs.size() > settings_.keep ? size_t(runs.size() - settings_.keep) : 0;
    result_.runsKept = runs.size() - from;
    result_.runsRemoved = from;
    firstKept_ = runs.empty() ? 1 : runs[from].number;
    auto kept = [&](const Catalogue::NamedRow& row) {
      return !row.removed || *row.removed > firstKept_;
    };

    // The tunes (by library, with the entries they use) and stored files
    // of the kept rows; the others only the runs forgotten need.
    std::map<std::string, std::set<std::string>> tunesOf;
    std::map<std::string, std::set<uint32_t>> used;
    std::set<std::string> keptTunes, keptStored;
    for (const Catalogue::NamedRow& row : named_.tunes)
      if (kept(row)) {
        keptTunes.insert(row.name);
        tunesOf[row.library].insert(row.name);
        used[row.library].insert(row.entries.begin(), row.entries.end());
      }
    for (const Catalogue::NamedRow& row : named_.tunes)
      if (!keptTunes.count(row.name)) droppedTunes_.insert(row.name);
    for (const Catalogue::NamedRow& row : named_.stored)
      if (kept(row)) keptStored.insert(row.name);
    for (const Catalogue::NamedRow& row : named_.stored)
      if (!keptStored.count(row.name)) droppedStored_.insert(row.name);
    std::set<std::string> libraries(named_.libraries.begin(), named_.libraries.end());
    for (const Catalogue::NamedRow& row : named_.tunes) libraries.insert(row.library);
    for (const std::string& library : libraries)
      if (!tunesOf.count(library)) droppedLibraries_.push_back(library);

    // A library keeps its file (and its tunes theirs) when every entry is used.
    std::unordered_set<std::string> takenTunes, takenLibraries;
    for (const Catalogue::NamedRow& row : named_.tunes) takenTunes.insert(AsciiLower(row.name));
    for (const std::string& library : libraries) takenLibraries.insert(AsciiLower(library));
    ForEachEntryIn(settings_.dir, [&](const char* name, unsigned char, int) {
      takenTunes.insert(AsciiLower(name));
      takenLibraries.insert(AsciiLower(name));
    });
    for (const auto& [library, tunes] : tunesOf) {
      const std::string path = PathIn(settings_.dir, library);
      Result<PositionedFile, FileError> file = PositionedFile::Open(path);
      if (!file) {
        sink_.Report(FailureEvent(Topic::LibraryUnreadable, path, CauseOf(file.error())));
        return false;
      }
      Result<std::pair<LibraryFileHeader, uint64_t>, LibraryError> header =
          ReadLibraryHeader(*file);
      if (!header) {
        sink_.Report(FailureEvent(Topic::LibraryUnreadable, path, CauseOf(header.error())));
        return false;
      }
      const std::set<uint32_t>& entries = used[library];
      const uint64_t count = header->first.entryCount;
      const uint64_t unused = count > entries.size() ? count - entries.size() : 0;
      if (!WorthCompacting(unused, count)) {
        result_.libraries.push_back(library);
        result_.entriesLeft += unused;
        continue;
      }
      Compaction compaction{library, FreeName(library, "", takenLibraries), {}, {}, 0};
      result_.libraries.push_back(compaction.newLibrary);
      compaction.entriesDropped = unused;
      for (const std::string& tune : tunes) {
        compaction.tunes.push_back(tune);
        const fs::path name(tune);
        compaction.newTunes.push_back(
            FreeName(name.stem().string(), name.extension().string(), takenTunes));
      }
      compactions_.push_back(std::move(compaction));
    }
    return true;
  }

  // Whether a library of count entries, unused of them no kept tune's, is
  // written anew: copying it and rewriting every tune of it costs the whole
  // library, so only for a share of it worth that (or when asked).
  bool WorthCompacting(uint64_t unused, uint64_t count) const {
    if (unused == 0) return false;
    return !settings_.lazy || unused >= (count + kCompactShare - 1) / kCompactShare;
  }

  bool NothingToPrune() const {
    return result_.runsRemoved == 0 && droppedTunes_.empty() && droppedStored_.empty() &&
           droppedLibraries_.empty() && compactions_.empty();
  }

  // The record of every name the prune puts in place or removes, on the
  // disk before any of them is touched.
  bool WriteRecord() {
    std::string text;
    auto line = [&](char kind, const std::string& name) {
      text += kind;
      text += ' ';
      text += name;
      text += '\n';
    };
    for (const Compaction& compaction : compactions_) {
      line(kLibraryLine, compaction.newLibrary);
      line(kLibraryLine, compaction.library);
      for (size_t i = 0; i < compaction.tunes.size(); ++i) {
        line(kTuneLine, compaction.newTunes[i]);
        line(kTuneLine, compaction.tunes[i]);
      }
    }
    for (const std::string& tune : droppedTunes_) line(kTuneLine, tune);
    for (const std::string& stored : droppedStored_) line(kStoredLine, stored);
    for (const std::string& library : droppedLibraries_) line(kLibraryLine, library);
    const std::string path = PathIn(settings_.dir, kPruneRecordName);
    if (WriteResult written = WriteFileAtomically(path, AsBytes(text)); !written) {
      sink_.Report(FailureEvent(Topic::PrunedFileNotRemoved, path,
                                CauseOfSystem(written.error().error)));
      return false;
    }
    return Synced();
  }

  bool Synced() {
    const std::string& dir = settings_.dir;
    if (const SyncResult synced = SyncFileSystemOf(dir); !synced) {
      sink_.Report(FailureEvent(Topic::FilesNotFlushed, dir, CauseOfSystem(synced.error)));
      return false;
    }
    if (const SyncResult synced = SyncFolder(dir); !synced) {
      sink_.Report(FailureEvent(Topic::FolderNotFlushed, dir, CauseOfSystem(synced.error)));
      return false;
    }
    return true;
  }

  // Writes one library anew with its tunes, each under its new name, and
  // adds what it wrote to written.
  bool PutInPlace(const Compaction& compaction, std::vector<FolderCompaction>& compacted) {
    const std::string& dir = settings_.dir;
    Result<FolderCompaction, CompactFailure> made =
        CompactFolderLibrary(dir, compaction.library, compaction.newLibrary, compaction.tunes,
                             std::nullopt, &executor_);
    if (!made) {
      ReportCompactFailure(made.error());
      return false;
    }
    FolderCompaction& written = compacted.emplace_back(std::move(*made));
    const std::string libraryPath = PathIn(dir, compaction.newLibrary);
    if (!written.library.library.Commit()) {
      sink_.Report(FailureEvent(Topic::LibraryNotWritten, libraryPath,
                                CauseOfSystem(written.library.library.writeError())));
      return false;
    }
    std::error_code sizeError;
    bytesWritten_ += fs::file_size(libraryPath, sizeError);
    for (size_t i = 0; i < written.tunes.size(); ++i) {
      CompactedTune& tune = written.tunes[i];
      const std::string path = PathIn(dir, compaction.newTunes[i]);
      tune.file.Retarget(path);
      if (WriteResult committed = tune.file.Commit(/*replaceExisting=*/false); !committed) {
        sink_.Report(FailureEvent(Topic::TuneNotRewritten, path,
                                  CauseOfSystem(committed.error().error)));
        return false;
      }
      bytesWritten_ += tune.size;
    }
    return true;
  }

  void ReportCompactFailure(const CompactFailure& failure) {
    const std::string path = PathIn(settings_.dir, failure.name);
    using Reason = CompactFailure::Reason;
    switch (failure.reason) {
      case Reason::TuneUnreadable:
        sink_.Report(FailureEvent(Topic::TuneUnreadable, path, CauseOf(failure.file)));
        return;
      case Reason::TuneRefused:
        sink_.Report(FailureEvent(Topic::TuneNotRewritten, path,
                                  failure.reindex.reason == ReindexError::Reason::NotReadable
                                      ? CauseOf(failure.reindex.tune)
                                      : Cause{}));
        return;
      case Reason::TuneChanged:
        sink_.Report(FailureEvent(Topic::TuneNotRewritten, path));
        return;
      case Reason::TuneNotWritten:
        sink_.Report(FailureEvent(Topic::TuneNotRewritten, path, CauseOfSystem(failure.error)));
        return;
      case Reason::Library:
        sink_.Report(FailureEvent(Topic::LibraryNotCompacted, path, CauseOf(failure.library)));
        return;
      case Reason::BadName:
        break;
    }
    sink_.Report(FailureEvent(Topic::LibraryNameRefused, path));
  }

  // The catalogue's rows as the prune leaves them, in one commit.
  bool Record(const std::vector<FolderCompaction>& written) {
    const std::string& dir = settings_.dir;
    CatalogueError error;
    std::optional<Catalogue> catalogue = Catalogue::Open(dir, true, error);
    bool recorded = catalogue.has_value();
    if (recorded && result_.runsRemoved) recorded = catalogue->PruneRuns(firstKept_);
    for (size_t c = 0; recorded && c < compactions_.size(); ++c) {
      const Compaction& compaction = compactions_[c];
      const FolderCompaction& made = written[c];
      for (size_t i = 0; recorded && i < made.tunes.size(); ++i)
        recorded = catalogue->RenameTune(compaction.tunes[i], compaction.newTunes[i],
                                         compaction.newLibrary, made.tunes[i].entries,
                                         made.tunes[i].size, made.tunes[i].tuneHash);
      recorded = recorded && catalogue->MoveEntries(compaction.library, compaction.newLibrary,
                                                    made.library.newIndexOf, made.heads);
    }
    for (const std::string& library : droppedLibraries_)
      recorded = recorded && catalogue->MoveEntries(library, library, {}, {});
    if (!recorded || !catalogue->Commit()) {
      sink_.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir),
                                CauseOf(catalogue ? catalogue->error() : error)));
      return false;
    }
    return true;
  }

  bool Publish() {
    const std::string& dir = settings_.dir;
    if (!WriteRecord()) return false;
    std::vector<FolderCompaction> written;
    bool placed = true;
    for (size_t c = 0; placed && c < compactions_.size(); ++c)
      placed = PutInPlace(compactions_[c], written);
    if (!placed || !Synced() || !Record(written)) {
      // What was put in place is named by no row: it goes again.
      written.clear();
      RemovePruneLeftovers(dir, sink_);
      return false;
    }
    LeftoversRemoved removed;
    const bool all = RemovePruneLeftovers(dir, sink_, &removed);
    result_.tunesRemoved = droppedTunes_.size();
    result_.storedFilesRemoved = droppedStored_.size();
    for (const Compaction& compaction : compactions_) {
      result_.tunesRewritten += compaction.tunes.size();
      result_.entriesDropped += compaction.entriesDropped;
    }
    result_.bytesFreed = removed.bytes > bytesWritten_ ? removed.bytes - bytesWritten_ : 0;
    return all;
  }

  const PruneSettings& settings_;
  CountingSink sink_;
  PruneResult result_;
  std::optional<FolderLock> lock_;
  Named named_;
  int64_t firstKept_ = 1;
  std::set<std::string> droppedTunes_, droppedStored_;
  std::vector<std::string> droppedLibraries_;
  std::vector<Compaction> compactions_;
  uint64_t bytesWritten_ = 0;
  // For the tunes a compaction rewrites: past a few threads they only wait
  // for the folder, which takes one new name at a time.
  Executor executor_{std::clamp(std::thread::hardware_concurrency(), 1u, 4u)};
};

}  // namespace

PruneResult Prune(const PruneSettings& settings, EventSink& sink) {
  PruneResult result = PruneRun(settings, sink).Run();
  return result;
}

}  // namespace zpk::collection
