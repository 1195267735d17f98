// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Writing restored files below a base folder: every folder on the way made
// and reached without following a link, a name that is taken kept unless
// forced, and each folder told to the sink (EventSink::WritesInto) before
// the run's first temporary file in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "collection/catalogue.h"
#include "collection/hashing.h"
#include "collection/open_folder.h"
#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/result.h"
#include "zpk/collection.h"

namespace zpk::collection {

// The folders one run writes into, each told to the sink once.
class OutputFolders {
 public:
  explicit OutputFolders(EventSink& sink) : sink_(sink) {}
  // Makes the folder at relative below base (and the folders on the way),
  // none reached through a link (OpenFolderBelow: a link below base
  // fails), so that files can be written into it; the first time, tells
  // the sink it is written into and removes the temporary files a dead run
  // left there (told as a note).  Called on the run's own thread.
  Result<OpenFolder, Event> Make(const std::filesystem::path& base,
                                 const std::filesystem::path& relative);
  // The file at relative below base, its folders made; without force an
  // existing file is kept.  Nothing when it was written, else its failure.
  std::optional<Event> WriteFile(const std::filesystem::path& base,
                                 const std::filesystem::path& relative, ByteView bytes, bool force,
                                 const FileAttributes& attributes = {});

 private:
  EventSink& sink_;
  std::set<std::filesystem::path> told_;
};

// What is done with a file whose name is taken: it fails, it is replaced,
// or it is kept as it is.
enum class IfTaken { Fail, Replace, Keep };
IfTaken IfTakenOf(bool force, bool skipExisting);

// The failure of a file whose name is taken (without force).
Event NameTakenEvent(const std::string& path);
// The event of a file of the name taken that is kept (IfTaken::Keep), shown
// as path: whether name in the open folder is a regular file of size bytes
// whose hash is hash (it is read, not through a link) decides between a
// detail and a note.
Event KeptEvent(int folder, const std::string& name, const std::string& path, uint64_t size,
                const Hash128& hash);
// Whether a file or folder (also through a link) has the name in the open
// folder.
bool NameExists(int folder, const std::string& name);
// The names in the open folder that NameExists, listed once, or the errno
// of why it cannot be listed.
Result<std::set<std::string>, int> NamesIn(int folder);

// Writes bytes as name in the open folder (one OutputFolders made), shown
// as path, given attributes before it takes its name; without force a file
// that takes the name meanwhile is kept and the file fails.  Nothing when
// it was written, else its failure.  Safe to call from several threads.
std::optional<Event> WriteNewFile(int folder, const std::string& name, const std::string& path,
                                  ByteView bytes, bool force,
                                  const FileAttributes& attributes = {});

// Writes the other file row of dir's catalogue as name in the open folder
// (shown as path) as its store gives it, a piece at a time, with its
// recorded mode and time; it takes its name only once its bytes have the
// recorded hash.  Nothing when it was written, else its failure.
std::optional<Event> WriteStoredFile(const std::string& dir, const OtherRow& row, int folder,
                                     const std::string& name, const std::string& path, bool force);

// What a restored file is given: the recorded mode (when there is one) and
// modification time.
FileAttributes AttributesOf(const std::optional<uint32_t>& mode, int64_t mtimeNs);

}  // namespace zpk::collection
