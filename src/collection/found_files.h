// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The files a run takes from its PATHs, and the relative paths a packed
// folder records them under.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "common/input_file.h"
#include "module/file_type.h"
#include "zpk/collection.h"

namespace zpk::collection {

struct FoundFile {
  std::filesystem::path path;
  uint64_t size = 0;
  std::string relative;  // the path it is recorded under (see RelativePathOf)
  int64_t mtimeNs = 0;   // modification time, nanoseconds since the epoch
  uint32_t mode = 0;     // st_mode & 07777
};

// Every regular file whose type passes accept, for each path in order: the
// file itself, or the files under a directory, walked recursively and
// sorted by path.  A file reached twice through several paths is taken
// once.  Told as failures (and not taken): a path that cannot be read, a
// folder that cannot be listed, and anything but a regular file that
// passes accept (a FIFO or a device might block or never end; links are
// followed, a loop ends the walk there).  Folder PATHs are recorded under
// their roots (RootsOf); folders, when given (by pack), receives each
// folder PATH and every folder below it, and a root other than the folder's
// own name is told (RootRenamed).  A folder PATH whose resolved path
// recordedRoots holds takes the name recorded for it.
std::vector<FoundFile> CollectFiles(const std::vector<std::string>& paths,
                                    bool (*accept)(FileType), EventSink& sink,
                                    std::vector<FoundFile>* folders = nullptr,
                                    const std::vector<RootRow>& recordedRoots = {});

// A file or folder the walk of a folder PATH found: its path below the PATH
// and, once the walk is done, as the caller names it.
struct WalkCandidate {
  std::string below;
  FileState state;
  std::filesystem::path path;
};
// What the walk of one PATH met, before it is named under its root: the
// failures on the way, in order, and what it takes.
struct WalkedPath {
  std::vector<Event> failures;
  bool folder = false;  // a folder PATH: files (sorted by path) and folders below it
  bool file = false;    // a file PATH taken, of this state
  FileState state;      // of the PATH itself (a folder's zero when it cannot be stat'ed)
  std::vector<WalkCandidate> files, folders;
};
// CollectFiles in two steps: WalkPaths reads the file system and tells
// nothing (it may run beside other work, on a thread of its own); the
// second names what it found and tells what it met, as if it walked then.
std::vector<WalkedPath> WalkPaths(const std::vector<std::string>& paths, bool (*accept)(FileType),
                                  bool listFolders);
std::vector<FoundFile> CollectFiles(const std::vector<std::string>& paths,
                                    std::vector<WalkedPath> walked, EventSink& sink,
                                    std::vector<FoundFile>* folders = nullptr,
                                    const std::vector<RootRow>& recordedRoots = {});
bool IsModule(FileType type);
bool IsAnyFile(FileType type);
bool IsTune(FileType type);

// The output stem of each file, in order: its own stem, or when an earlier
// file took it (compared ignoring ASCII case, so the names stay distinct on
// every file system) the first free "stem-2", "stem-3", ...
std::vector<std::string> UniqueStems(const std::vector<FoundFile>& files);

// The path a file found under argument is recorded under, '/'-separated:
// for a folder argument, the folder's own last name (its root, see RootOf)
// then the path below it ("music/a/song.it" for "music/a/song.it" found
// under "./music/"); for a file argument (no root), its name.
std::optional<std::string> RootOf(const std::filesystem::path& argument);
// A folder argument's resolved absolute path (links and "." resolved), by
// which a catalogue knows it.
std::string ResolvedPathOf(const std::filesystem::path& argument);
// The root of each argument of one run, distinct: a folder that recorded
// names (by its resolved path) keeps that name; any other folder whose name
// a recorded root or an earlier argument's (other) folder has, ignoring
// ASCII case, gets the first free "name-2", "name-3", ...; the same folder
// given twice keeps one root.  So a folder's name does not depend on the
// order of the arguments once it is recorded.
std::vector<std::optional<std::string>> RootsOf(const std::vector<std::string>& arguments,
                                                const std::vector<RootRow>& recorded = {});
// The folder argument itself is recorded as its root.
std::string RelativePathOf(const std::optional<std::string>& root,
                           const std::filesystem::path& argument,
                           const std::filesystem::path& file);

}  // namespace zpk::collection
