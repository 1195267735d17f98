// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk verify's run: every tune of a packed folder rebuilds with its library,
// every byte and row its catalogue records is as packed, and with against,
// the folder holds exactly the tree it was packed from.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collection/events.h"
#include "collection/folder_reader.h"
#include "collection/found_files.h"
#include "collection/rebuild.h"
#include "collection/source_tree.h"
#include "zpk/collection.h"

namespace zpk::collection {

class VerifyRun {
 public:
  VerifyRun(const VerifySettings& settings, EventSink& sink);
  VerifyResult Run();

 private:
  struct Checked;
  // The rows of the modules the tune holds (RowsOfTune), none without a
  // catalogue.
  std::vector<const ModuleRow*> RowsOf(const FoundFile& tune) const;
  // Takes tune i's check in order and tells what it found.
  void CheckTune(size_t i, Checked checked);
  // Notes the library entries of a module rebuilt as its row records.
  void ConfirmEntries(const Rebuilt& rebuilt);
  // The catalogue's other files and folders against the tree of against.
  void CompareOthers();
  // The failure of path differing from what the catalogue records.
  Event Difference(Topic topic, const std::string& path) const;
  // The catalogue's folders against those of against, both ways.
  void CompareFolders();
  // Tells each attribute of source (a file or folder) that differs from its
  // record; one not recorded is not compared.
  void ReportAttributes(const std::optional<int64_t>& recordedTime,
                        const std::optional<uint32_t>& recordedMode, const FoundFile& source);
  // Every library entry and stored file the catalogue records against its
  // hash; a damaged entry told with the tunes that use it.  An entry that a
  // tune rebuilt as recorded read is not read again: the module's hash
  // covers its bytes (and the libraries are read requiring stream ends).
  void CheckRecordedBytes(Catalogue& catalogue);

  const VerifySettings& settings_;
  CountingSink sink_;
  LibraryCache libraries_;
  CatalogueCache catalogues_;
  const RecordedFolder* catalogue_ = nullptr;
  std::vector<FoundFile> tunes_;
  SourceTree source_;
  std::vector<std::pair<std::string, std::string>> unmatched_;  // tune path, stem
  std::vector<std::string> failedStems_;
  std::set<std::string> damagedLibraries_;  // told
  // By library: the entries of modules rebuilt as their rows record.
  std::map<const MappedLibrary*, std::vector<bool>> confirmedEntries_;
  VerifyResult result_;
};

}  // namespace zpk::collection
