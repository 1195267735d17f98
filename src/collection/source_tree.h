// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The folder a packed folder is compared with (verify --against): its
// files with the paths a catalogue would record them under, and which of
// its modules each tune has been matched with.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collection/folder_reader.h"
#include "collection/found_files.h"
#include "common/bytes.h"
#include "common/input_file.h"
#include "common/result.h"
#include "zpk/collection.h"

namespace zpk::collection {

// Whether a module file has the rebuilt bytes, or why it cannot be read.
using Compared = Result<bool, FileError>;

// The modules of the folder a packed folder is compared with, and which
// tune each has been matched with.
class Originals {
 public:
  Originals(std::vector<FoundFile> files, EventSink& sink);

  // The module whose bytes a tune rebuilds, taken: the one pack names so
  // when it packs them in this order, or else (another order names modules
  // of one name the other way round) any other that pack could have named
  // so.  Nothing when none has these bytes.
  std::optional<std::string> TakeSame(const std::string& tuneStem, const Bytes& rebuilt);
  // The module at the path a catalogue records for a tune, taken, and
  // whether it has the rebuilt bytes; nothing when there is none left.
  // compared holds what CompareRecorded found when it was asked already.
  std::optional<std::pair<std::string, bool>> TakeRecorded(const std::string& relative,
                                                           const Bytes& rebuilt,
                                                           std::optional<Compared> compared = {});
  // The module at the path a catalogue records compared with rebuilt (from
  // any thread: nothing is taken); nothing when there is no module there.
  std::optional<Compared> CompareRecorded(const std::string& relative, const Bytes& rebuilt) const;
  // The module at a recorded path, taken without comparing (its tune
  // failed, and was told); whether there is one.
  bool TakeAt(const std::string& relative);
  const FoundFile* At(const std::string& relative) const;
  // Once every tune had its TakeSame: the module a tune without one stands
  // for, taken (the one named so, else any other that could be).
  std::optional<std::string> TakeNamed(const std::string& tuneStem);
  // Every module no tune was matched with.
  std::vector<std::string> Unmatched() const;

 private:
  Compared Compare(size_t i, const Bytes& rebuilt) const;
  bool SameAsFile(size_t i, const Bytes& rebuilt, std::optional<Compared> compared = {});
  std::optional<size_t> Named(const std::string& stem) const;
  std::string Use(size_t i);

  EventSink* sink_;  // a pointer: a tree of originals is moved into place
  std::vector<FoundFile> files_;
  std::vector<bool> used_;
  std::vector<std::string> ownStems_;         // lower case
  std::map<std::string, size_t> byTuneStem_;  // lower-case tune stem -> file
  std::map<std::string, size_t> byRelative_;  // recorded path -> file
};

// The whole tree a packed folder is compared with: its modules (matched
// with tunes), its other files and its folders.
struct SourceTree {
  std::optional<Originals> modules;
  std::map<std::string, FoundFile> others;   // by relative path
  std::map<std::string, FoundFile> folders;  // every one, by relative path
  std::set<std::string> emptyFolders;        // of folders
};

// The files and folders of the folder compared with, found while the
// catalogue is read (as pack finds them: none inside the packed folder dir).
struct SourceFiles {
  std::vector<FoundFile> files, folders;
};
SourceFiles FindSource(const std::string& against, const std::string& dir, EventSink& sink);

// The tree of against with each path as the catalogue would record it:
// below its root when the catalogue's paths start below it.
SourceTree CollectSource(SourceFiles found, const RecordedFolder* catalogue,
                         const std::string& against, EventSink& sink);

}  // namespace zpk::collection
