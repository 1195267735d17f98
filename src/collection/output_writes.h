// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// unpack's output files written on writer threads while the caller goes on
// rebuilding, their outcomes told on the caller's thread in the order the
// files were given: the events and the files are those of writing each in
// turn (OutputFolders::WriteFile).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collection/output_files.h"
#include "common/bytes.h"
#include "common/executor.h"
#include "zpk/collection.h"

namespace zpk::collection {

class OutputWrites {
 public:
  // Files are written by up to threads tasks of executor at once (its
  // owner gives it room for them beside its other tasks), a task begun when
  // a file finds none running; with fewer than two every file is written by
  // Write itself.  The folders are made (on the caller's thread) through
  // folders.  A file whose name is taken fails, replaces it or is kept as
  // ifTaken says; one kept is told (ExistingFileKept) and counted.
  OutputWrites(Executor& executor, unsigned threads, IfTaken ifTaken, OutputFolders& folders,
               EventSink& sink);
  OutputWrites(const OutputWrites&) = delete;
  OutputWrites& operator=(const OutputWrites&) = delete;
  // Stops the writers: a file none has taken is not written (Finish first);
  // waits for those being written.
  ~OutputWrites();

  // Writes bytes at relative below base as OutputFolders::WriteFile does (no link
  // below base followed); written runs on this
  // thread once it is written, after the outcomes of every earlier file.
  // Waits while the files in flight hold too many bytes.  A file whose
  // folder is new to this object, or whose path an earlier file of this
  // object has (compared ignoring ASCII case), waits for every earlier file
  // first, so that which of them makes or takes a name is as in turn.
  // Without force a folder's names are listed once, when it is new, rather
  // than each looked up (a lookup waits on the writes into the folder).
  // The file is given attributes before it takes its name.
  void Write(const std::filesystem::path& base, const std::filesystem::path& relative, Bytes bytes,
             std::function<void()> written, FileAttributes attributes = {});
  // Tells the outcome of every file given, waiting for them: for the
  // caller to call before it tells anything of its own.
  void Finish();
  // The files kept (IfTaken::Keep) of those told, and how many of them are
  // not the file given.
  uint64_t kept() const { return kept_; }
  uint64_t keptDiffering() const { return keptDiffering_; }

 private:
  struct File {
    std::string path;  // as it is shown
    int folder;        // open, of folders_
    std::string name;  // in folder
    Bytes bytes;
    FileAttributes attributes;
    std::function<void()> written;
    bool keep = false;               // its name is taken: it is kept, read to tell how
    std::optional<Event> failure;
    std::optional<Event> kept;       // of a file kept
    bool done = false;
  };
  // Writes the file, or reads the one kept in its place.
  void Settle(File& file);
  // Tells the file's outcome.
  void Tell(File& file);
  // Tells the files done at the front of the queue; with wait, first
  // waits until at least the front one is done.  With mutex_ unlocked.
  void ReportDone(bool wait);
  // Queues a file for a writer, or with failure as done already.
  void Queue(std::unique_ptr<File> file);
  // A writer: writes the files no writer has taken, until there are none.
  void Work();

  // Write waits while the files in flight hold more bytes than this, or
  // number more than kFilesPerThread per writer (one is always let in).
  static constexpr uint64_t kBudget = uint64_t(32) << 20;
  static constexpr size_t kFilesPerThread = 8;
  const unsigned threads_;
  const IfTaken ifTaken_;
  OutputFolders& outputFolders_;
  EventSink& sink_;
  // The folders made and watched, each open, with (without force) the names
  // that were in it when it was made, or nothing when it could not be listed.
  struct Folder {
    OpenFolder open{-1};
    std::optional<std::set<std::string>> names;
  };
  std::map<std::filesystem::path, Folder> folders_;
  std::set<std::string> paths_;  // given, lower case
  uint64_t kept_ = 0, keptDiffering_ = 0;

  std::mutex mutex_;
  std::condition_variable fileDone_;
  std::deque<std::unique_ptr<File>> files_;  // given, not yet reported; in order
  std::deque<File*> toWrite_;                // given, no writer has taken
  uint64_t inFlight_ = 0;                    // bytes of files_ not yet written
  unsigned running_ = 0;                     // writers begun and not ended
  bool stopping_ = false;
  TaskGroup writers_;  // last: waited for before the rest goes
};

}  // namespace zpk::collection
