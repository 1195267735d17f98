// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "words/collection_words.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <algorithm>
#include <iterator>
#include <optional>

namespace zpk {

std::string RunLine(const collection::PackResult& result) {
  if (result.run == 0) return "no new run: nothing changed";
  return "run " + std::to_string(result.run) + ": " + std::to_string(result.filesAdded) +
         (result.filesAdded == 1 ? " file" : " files") + " added, " +
         std::to_string(result.filesChanged) + " changed, " + std::to_string(result.filesMoved) +
         " moved, " + std::to_string(result.filesRemoved) + " removed";
}

std::string DescribeCatalogueError(const collection::CatalogueError& error) {
  using Reason = collection::CatalogueError::Reason;
  if (error.reason == Reason::RecordNotWritten)
    return error.path + ": " + SystemMessage("cannot write it", error.error);
  std::string text = error.path.empty() ? std::string() : error.path + ": ";
  switch (error.reason) {
    case Reason::OutOfMemory:
      return text + "out of memory";
    case Reason::SymbolicLink:
      return text + "a symbolic link, not followed (the folder is damaged or crafted)";
    case Reason::NotACatalogue:
      return text + "not a zpk catalogue";
    case Reason::OtherVersion:
      return text + "made by another zpk (catalogue version " + std::to_string(error.number) + ")";
    case Reason::OtherApplication: {
      char id[16];
      std::snprintf(id, sizeof id, "0x%08llX",
                    static_cast<unsigned long long>(error.number) & 0xFFFFFFFF);
      return text + "not a zpk catalogue: the database of another program (application_id " + id +
             ")";
    }
    case Reason::NoSuchRun:
      return text + "records no run " + std::to_string(error.number) + " (its runs are " +
             (error.message.empty() ? "1 to " + std::to_string(error.error) : error.message) +
             ")";
    case Reason::Sqlite:
    case Reason::RecordNotWritten:
      break;
  }
  return text + error.message;
}

std::string DescribeRowProblem(const collection::RowProblem& problem) {
  using Kind = collection::RowProblem::Kind;
  const std::string record(collection::kRowsRecordName);
  auto row = [&](const char* what) {
    return "its row " + problem.key + " of table " + problem.table +
           (problem.path ? " (path " + *problem.path + ")" : std::string()) + " " + what +
           " since it was packed";
  };
  // From version 5 on, rows are told by their bucket of keys.
  auto rows = [&] {
    return "its rows of table " + problem.table +
           (problem.key.empty() ? std::string() : " with " + problem.key);
  };
  auto counted = [&](const char* what) {
    return std::to_string(problem.count) + (problem.count == 1 ? " was " : " were ") + what +
           " since it was packed";
  };
  switch (problem.kind) {
    case Kind::RowChanged:
      return row("changed");
    case Kind::RowAdded:
      return row("was added");
    case Kind::RowDeleted:
      return row("was deleted");
    case Kind::MoreRows:
      return "and " + std::to_string(problem.count) + " more rows changed, added or deleted";
    case Kind::SetNotSealed:
      return "rows were deleted or added since it was packed (the set of its rows is not the one "
             "sealed)";
    case Kind::RecordMissing:
      return record + ", the record of its rows beside it, is missing";
    case Kind::RecordDamaged:
      return record + ", the record of its rows beside it, is damaged";
    case Kind::HashesGone:
      return "the hashes of its rows are gone, though " + record + " records them";
    case Kind::RowsChanged:
      return rows() + " changed since it was packed";
    case Kind::RowsAdded:
      return rows() + ": " + counted("added");
    case Kind::RowsDeleted:
      return rows() + ": " + counted("deleted");
    case Kind::MoreBuckets:
      return "and " + std::to_string(problem.count) +
             " more buckets of rows changed, added or deleted";
    case Kind::NotRecordedSet:
      break;
  }
  return "its rows are not the set " + record + " records";
}

std::string DescribeCraftedName(const collection::CraftedName& crafted) {
  static constexpr const char* kWhat[] = {"the tune", "the library", "the path"};
  const size_t what = size_t(crafted.what);
  return "damaged or crafted: it records " +
         std::string(what < std::size(kWhat) ? kWhat[what] : "the name") + " \"" + crafted.name +
         "\", which is not one zpk gives";
}

std::string DescribeMissingCatalogue() {
  return "missing or empty, though " + std::string(collection::kRowsRecordName) +
         " beside it records the rows it held";
}

std::string DescribeStoreFailure(const collection::StoreFailure& failure) {
  using Reason = collection::StoreFailure::Reason;
  switch (failure.reason) {
    case Reason::CannotReadSource:
      return "cannot read it: " + DescribeFileError(failure.file);
    case Reason::CannotReachStore:
      return SystemMessage("cannot store it in " + failure.path, failure.error);
    case Reason::CannotWrite:
      return SystemMessage("cannot store it", failure.error);
    case Reason::UnknownStoredName:
      return "its stored name in the catalogue is not one zpk gives";
    case Reason::CannotReadStored:
      return "cannot read " + failure.path + ": " + DescribeFileError(failure.file);
    case Reason::DoesNotExpand:
      return failure.path + " is damaged (it does not expand)";
    case Reason::Damaged:
      return failure.path + " is damaged (its bytes differ from the catalogue's hash)";
    case Reason::Refused:
      break;
  }
  return {};
}

}  // namespace zpk

namespace zpk {

std::string DescribeCause(const collection::Cause& cause) {
  using Kind = collection::Cause::Kind;
  switch (cause.kind) {
    case Kind::None:
      return {};
    case Kind::System:
      return std::strerror(cause.systemError != 0 ? cause.systemError : EIO);
    case Kind::File:
      return DescribeFileError(collection::FileErrorOf(cause));
    case Kind::Library:
      return DescribeLibraryError(collection::LibraryErrorOf(cause));
    case Kind::LibraryDamage:
      return DescribeLibraryDamage(collection::LibraryDamageOf(cause));
    case Kind::Tune:
      return DescribeTuneError(collection::TuneErrorOf(cause));
    case Kind::Decode:
      return DescribeDecodeError(collection::DecodeErrorOf(cause));
    case Kind::Catalogue:
      return DescribeCatalogueError(collection::CatalogueErrorOf(cause));
    case Kind::Rows:
      return DescribeRowProblem(collection::RowProblemOf(cause));
    case Kind::Store:
      return DescribeStoreFailure(collection::StoreFailureOf(cause));
    case Kind::ModRefusal:
      return DescribeModRefusal(collection::ModRefusalOf(cause));
    case Kind::CraftedName:
      return DescribeCraftedName(collection::CraftedNameOf(cause));
  }
  return {};
}

std::string DescribeEvent(const collection::Event& event) {
  using collection::Topic;
  const std::string cause = DescribeCause(event.cause);
  const int error = event.cause.systemError;
  std::string text;
  // Every topic has its words: no default, so that the compiler names one
  // left without.
  switch (event.topic) {
    case Topic::CatalogueFailed:
      text = cause;
      break;
    case Topic::LibraryNameRefused:
      text = "not a library name: " +
             (event.first == 1 ? "the extension " + event.name + " is that of tunes and modules"
                               : std::string("the name is one that pack uses for its own files"));
      break;
    case Topic::LibraryUnreadable:
      text = "cannot read the library: " + cause;
      break;
    case Topic::LibraryNotGrown:
      text = (cause.empty() ? std::string("not a readable library file") : cause) +
             ": it is not grown";
      break;
    case Topic::LibraryScrambled:
      text = "the library is scrambled: give its password";
      break;
    case Topic::LibraryNotScrambled:
      text = "the library is not scrambled: pack without a password";
      break;
    case Topic::PasswordNotLibrarys:
      text = "the password is not the library's: it is not grown";
      break;
    case Topic::PasswordUnknown:
      text = "no entry of the library tells whether the password is its own: it is not grown";
      break;
    case Topic::LibraryFormChanged:
      text = event.path + ": its entries are stored " +
             (event.count ? "LZO-compressed" : "uncompressed") + " from now on (they were " +
             (event.count ? "not)" : "compressed)");
      break;
    case Topic::LibraryNotWritten:
      text = "cannot write the library" + (cause.empty() ? std::string() : ": " + cause) +
             (event.first ? " (the tunes of this run need it)" : "");
      break;
    case Topic::LibraryEntryDamaged:
      text = "entry " + std::to_string(event.first) + " is damaged (not recorded)";
      break;
    case Topic::FilesNotFlushed:
      text = SystemMessage("cannot flush the written files to the disk", event.cause.systemError);
      break;
    case Topic::FolderNotFlushed:
      text = SystemMessage("cannot flush the folder to the disk", event.cause.systemError);
      break;
    case Topic::FolderNotMade:
      text = SystemMessage("cannot make the folder", event.cause.systemError);
      break;
    case Topic::FolderNotLocked:
      text = event.name.empty()
                 ? SystemMessage("cannot lock the folder for packing", event.cause.systemError)
                 : "cannot lock the folder for packing: " + event.name +
                       " is a symbolic link (not followed: the folder is damaged or crafted)";
      break;
    case Topic::FolderLocked:
      text = event.severity == collection::Severity::Failure
                 ? "another pack of this folder is running (without --no-wait, pack waits for it)"
                 : "waiting for another pack of " + event.path + " to finish";
      break;
    case Topic::StaleTemporariesRemoved:
      text = event.path + ": removed " + std::to_string(event.count) +
             " temporary files of an earlier run that did not finish";
      break;
    case Topic::InsideOutputFolder:
      text = (event.severity == collection::Severity::Failure ? "" : event.path + ": ") +
             "inside the output folder " + event.name + ": the files in it are not packed";
      break;
    case Topic::FilesInsideOutputFolder:
      text = std::to_string(event.count) + " files inside the output folder " + event.name +
             " are not packed";
      break;
    case Topic::PathsInsideOutputFolder:
      text = "every PATH is the output folder or lies inside it (" + event.name +
             "): nothing would be packed; give -o a folder outside them";
      break;
    case Topic::DefaultOutputInPath:
      text = std::string("the output folder (the current folder, as no -o is given) ") +
             (event.first ? "lies inside the PATH " : "is the PATH ") + event.name +
             ": the tunes would be written into the folder packed; give -o a folder outside it";
      break;
    case Topic::SameRelativePath:
      text = "another file of this run is recorded as " + event.name +
             " (give the PATHs under folders of other names)";
      break;
    case Topic::CatalogueMissing:
      text = DescribeMissingCatalogue();
      break;
    case Topic::CatalogueCrafted:
      text = cause + ": nothing is packed into " + event.name;
      break;
    case Topic::CatalogueNotGrown:
      text = "damaged: its catalogue is not the one packed, so it is not grown (remove " +
             std::string(collection::kCatalogueName) + " and " +
             std::string(collection::kRowsRecordName) + " to record its tunes anew)";
      break;
    case Topic::TunesRecordedAnew:
      text = event.path + " has no catalogue: recording its tunes in " + event.name;
      break;
    case Topic::NameTaken:
      text = event.path + ": name taken, packed as " + event.name;
      break;
    case Topic::ModuleUnreadable:
      text = "cannot read it: " + cause;
      break;
    case Topic::ModuleOutOfMemory:
      text = "not enough memory to pack it";
      break;
    case Topic::ModuleRefused:
      text = event.path + ": " +
             (!cause.empty() ? cause
              : event.first == 1
                  ? "not a valid " + std::string(DescriptionOf(FileType(event.second)))
                  : std::string("its samples cannot be cut out of it"));
      break;
    case Topic::ModuleNotVerified:
      text = cause.empty() ? "its tune does not rebuild it byte for byte: not written"
                           : "its tune does not rebuild: " + cause;
      break;
    case Topic::ModuleNotPacked:
      text = "not packed: " +
             (event.first == 0   ? std::string("its library cannot be written")
              : event.first == 1 ? std::string("its library could not be written")
                                 : SystemMessage("cannot flush the written files to the disk",
                                                 event.cause.systemError));
      break;
    case Topic::TuneNotWritten:
      text = SystemMessage("cannot write the tune", event.cause.systemError);
      break;
    case Topic::TuneNameTaken:
      text = "a file of this name appeared while packing: kept (-f overwrites it)";
      break;
    case Topic::TuneNotPublished:
      text = SystemMessage("cannot put the tune in place", event.cause.systemError);
      break;
    case Topic::TunePacked:
      text = event.path + " -> " + event.name + " (" + std::to_string(event.first) +
             " samples, " + std::to_string(event.second) + " new)";
      break;
    case Topic::OtherNotStored:
      text = cause;
      break;
    case Topic::InputUnreadable:
      text = SystemMessage("cannot read it", event.cause.systemError);
      break;
    case Topic::InputNotRegular: {
      static constexpr const char* kWhat[] = {"", " but a FIFO", " but a character device",
                                              " but a block device", " but a socket"};
      text = std::string("not a regular file") + kWhat[event.first < 5 ? event.first : 0] +
             ": refused";
      break;
    }
    case Topic::FolderUnreadable:
      text = SystemMessage("cannot read the folder", event.cause.systemError);
      break;
    case Topic::NotTakenByExtension:
      text = "not a file this command takes (by its extension)";
      break;
    case Topic::RootRenamed:
      text = event.path + ": recorded as " + event.name + " (another folder has its name)";
      break;
    case Topic::TuneUnreadable:
      text = "cannot read it: " + cause;
      break;
    case Topic::TuneRefused:
      text = event.cause.kind == collection::Cause::Kind::None
                 ? "not a packed tune, or a damaged one" : cause;
      break;
    case Topic::TuneLibraryNameRefused:
      text = DescribeLibraryName(event.name);
      break;
    case Topic::TuneLibraryUnreadable:
      text = "cannot read its library " + event.name + ": " + cause;
      break;
    case Topic::ModuleNotRebuilt:
      text = "cannot rebuild its module: " + cause;
      break;
    case Topic::RebuildOutOfMemory:
      text = "not enough memory to rebuild its module";
      break;
    case Topic::RecordedNameCrafted:
    case Topic::StoredFileUnreadable:
    case Topic::LibraryDamageFound:
      text = cause;
      break;
    case Topic::RecordedLibraryNotRead:
      text = cause + ": not read";
      break;
    case Topic::RecordedPathOutside:
      text = cause + " (it does not stay below the output folder): not written";
      break;
    case Topic::FolderDamaged:
      text = "damaged: its catalogue is not the one packed, so its tree cannot be told (nothing "
             "is taken from it)";
      break;
    case Topic::RecordedTuneMissing:
      text = "missing, although the catalogue records it" +
             (event.first ? " (the tune of " + event.name + ")" : std::string());
      break;
    case Topic::ModuleNotAsRecorded:
      text = "the rebuilt module differs from the one packed (its XXH3-128 is not the "
             "catalogue's): a damaged tune or library, or a wrong password" +
             (event.count ? "; the tune of " + event.name : std::string());
      break;
    case Topic::RecordedPathUnknown:
      text = "no file is recorded as " + event.name;
      break;
    case Topic::OutputLinkRefused:
      text = "a symbolic link: not followed, nothing is written through it";
      break;
    case Topic::OutputNameTaken:
      text = "exists (-f overwrites it)";
      break;
    case Topic::ExistingFileKept:
      text = event.path + (event.first ? ": there already, and not the file packed: left as it is "
                                         "(-f overwrites it)"
                                       : ": there already: left as it is");
      break;
    case Topic::OutputNameAppeared:
      text = "a file of this name appeared while unpacking: kept (-f overwrites it)";
      break;
    case Topic::OutputNotWritten:
      text = SystemMessage("cannot write it", error);
      break;
    case Topic::PackedFileKept:
      text = "not written: unpacking into the packed folder itself, and this is one of its own "
             "files (unpack with -o into another folder)";
      break;
    case Topic::TuneNotUnpacked:
      text = "not unpacked: the catalogue of its folder cannot be used";
      break;
    case Topic::ModuleUnpacked:
    case Topic::OtherRestored:
      text = event.path + " -> " + event.name;
      break;
    case Topic::FolderAttributesNotSet:
      text = SystemMessage("cannot set the folder's mode and time", error);
      break;
    case Topic::VerifyFolderUnreadable:
      text = SystemMessage("cannot verify it", error);
      break;
    case Topic::NoPackedTunes:
      text = "no packed tunes in it";
      break;
    case Topic::TuneBytesDiffer:
      text = "damaged: its bytes differ from those packed (its XXH3-128 is not the catalogue's), "
             "though its module still rebuilds" +
             (event.count ? "; the tune of " + event.name : std::string());
      break;
    case Topic::EntryUnchecked:
      text = "entry " + std::to_string(event.first) + ": not enough memory to check it";
      break;
    case Topic::LibraryHeaderDamaged:
      text = "its header is damaged (it says the entries are scrambled, but they read as packed "
             "without a password)";
      break;
    case Topic::LibraryPasswordWrong:
      text = "no entry has the sample bytes it was packed with: wrong or missing password, or a "
             "damaged library";
      break;
    case Topic::EntryDamaged:
      text = "entry " + std::to_string(event.first) +
             " is damaged (its signature or sample bytes differ from those packed); " +
             (event.count ? "used by " + event.name : std::string("used by no recorded tune"));
      break;
    case Topic::OriginalUnreadable:
      text = "cannot read it: " + cause;
      break;
    case Topic::SameAsOriginal:
      text = event.path + ": same as " + event.name;
      break;
    case Topic::TuneDecodes:
      text = event.path + ": decodes";
      break;
    case Topic::DiffersFromOriginal:
      text = "the rebuilt module differs from " + event.name;
      break;
    case Topic::RecordedOriginalMissing:
      text = "the tune of " + event.name + ", which is not in " + event.other;
      break;
    case Topic::OriginalWithoutTune:
      text = "no packed tune for it in " + event.name;
      break;
    case Topic::AttributeDiffers:
      text = std::string("its ") + (event.first ? "permission bits" : "modification time") +
             " differs from the one recorded in " + event.name;
      break;
    case Topic::OtherDiffers:
      text = "differs from the file kept as it is in " + event.name;
      break;
    case Topic::RecordedNotInSource:
      text = "recorded in " + event.name + ", but not in " + event.other;
      break;
    case Topic::NotRecordedInFolder:
      text = "not in " + event.name + " (no file is recorded as " + event.other + ")";
      break;
    case Topic::EmptyFolderNotRecorded:
      text = "an empty folder not recorded in " + event.name;
      break;
    case Topic::FolderNotRecorded:
      text = "a folder not recorded in " + event.name;
      break;
    case Topic::PatternMatchesNothing:
      text = "this pattern matches no recorded path";
      break;
    case Topic::KeepRefused:
      text = "--keep must be at least 1: the latest run is always kept";
      break;
    case Topic::PruneLeftoversRemoved:
      text = event.path + ": removed " + std::to_string(event.count) +
             " files of a prune that did not finish";
      break;
    case Topic::LibraryNotCompacted:
      text = "cannot write the library anew with the entries kept" +
             (cause.empty() ? std::string() : ": " + cause);
      break;
    case Topic::TuneNotRewritten:
      text = "cannot write the tune anew for the library kept: " +
             (!cause.empty() ? cause
                             : std::string("it changed while read, or names an entry or a "
                                           "library the catalogue does not give it"));
      break;
    case Topic::PrunedFileNotRemoved:
      text = SystemMessage("cannot remove it (the next prune or pack does)", error);
      break;
    case Topic::NoCatalogue:
      text = "no " + std::string(collection::kCatalogueName) +
             " in it (packed without a catalogue: zpk pack into it makes one)";
      break;
  }
  switch (event.consequence) {
    case collection::Consequence::None:
      break;
    case collection::Consequence::NotRecorded:
      text += " (not recorded in the catalogue)";
      break;
    case collection::Consequence::LeftOut:
      text += " (left out)";
      break;
    case collection::Consequence::KeptAsOtherFile:
      text += " (kept as it is, not packed)";
      break;
  }
  return text;
}

std::string CountByExtension(const std::vector<std::string>& paths) {
  std::map<std::string, size_t> counts;
  for (const std::string& path : paths) {
    const std::string extension = collection::AsciiLower(std::filesystem::path(path).extension().string());
    ++counts[extension.empty() ? "no extension" : extension];
  }
  std::vector<std::pair<std::string, size_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text = std::to_string(paths.size()) +
                     (paths.size() == 1 ? " other file" : " other files");
  for (size_t i = 0; i < sorted.size(); ++i)
    text += (i == 0 ? ": " : ", ") + std::to_string(sorted[i].second) + " " + sorted[i].first;
  return text;
}


}  // namespace zpk
