// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk unpack's run: packed tunes back to their modules, and the other files
// and folders their catalogues record back in their tree.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collection/events.h"
#include "collection/folder_reader.h"
#include "collection/found_files.h"
#include "collection/output_files.h"
#include "collection/output_writes.h"
#include "collection/rebuild.h"
#include "zpk/collection.h"

namespace zpk::collection {

class UnpackRun {
 public:
  UnpackRun(const UnpackSettings& settings, EventSink& sink);
  UnpackResult Run();

 private:
  // The folder the module of tune goes to: the output folder, or its own.
  std::filesystem::path FolderFor(const FoundFile& tune) const;
  // Rebuilds every tune, taken in order, each module written behind.
  void UnpackTunes();
  // Gives the rebuilt module of tune i to writes, or tells why not.
  void UnpackTune(size_t i, Rebuilt rebuilt, OutputWrites& writes);
  // Whether unpacking the tunes of dir into folder writes into dir itself;
  // asked once per folder of tunes.
  bool InPlace(const std::filesystem::path& dir, const std::filesystem::path& folder);
  // The path below base of a recorded file or folder of dir, or nothing,
  // told, when it may not be written there.
  std::optional<std::filesystem::path> TargetOf(const std::string& dir,
                                                const RecordedFolder& folder,
                                                const std::string& base, bool inPlace,
                                                const std::string& relative);
  // Makes each recorded folder and writes each other file of dir's
  // catalogue under base at its relative path.
  void RestoreOthers(const std::string& dir, const RecordedFolder& folder, const std::string& base);
  // Gives each recorded folder of dir's catalogue under base its recorded
  // mode and time, deepest first, reaching it through no link (and none of
  // dir's own when base is dir); once every file is written.
  void RestoreFolderAttributes(const std::string& dir, const RecordedFolder& folder,
                               const std::string& base);

  // Without only: which folders of tunes are unpacked whole (the others
  // by the rows of their tunes named alone).
  void ChooseFolders();
  void LeaveOutOtherRuns();
  // With only: whether a recorded path is chosen, each pattern that
  // matches it marked as used.
  bool Chosen(const std::string& path);
  // With only: keeps the tunes whose recorded paths are chosen, every
  // folder of tunes read whole, and tells their libraries where the
  // entries of those tunes lie.
  void ChooseTunes();
  // Whether a recorded folder of folder is made: always without only, else
  // when it is chosen or a file chosen lies in it.
  bool FolderWanted(const RecordedFolder& folder, const std::string& path);

  const UnpackSettings& settings_;
  CountingSink sink_;
  OutputFolders outputFolders_;
  LibraryCache libraries_;
  CatalogueCache catalogues_;
  std::vector<FoundFile> tunes_;
  std::vector<std::string> stems_;  // into one output folder: the tunes' distinct stems
  std::map<std::filesystem::path, bool> inPlace_;  // by folder of tunes
  // The folders unpacked whole: each folder PATH, and each folder of tunes
  // whose every recorded tune is named.  Of the others, only the rows of
  // the tunes named are read, and nothing else comes back.
  std::set<std::string> wholeFolders_;
  std::vector<bool> patternUsed_;  // by pattern of only
  // With only: the folders of each folder of tunes in which a chosen file
  // lies, by its recorded path.
  std::map<const RecordedFolder*, std::set<std::string>> chosenFolders_;
  UnpackResult result_;
};

}  // namespace zpk::collection
