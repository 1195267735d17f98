// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/output_writes.h"

#include "collection/events.h"
#include "collection/names.h"

#include <cerrno>
#include <new>
#include <utility>

namespace zpk::collection {

OutputWrites::OutputWrites(Executor& executor, unsigned threads, IfTaken ifTaken,
                           OutputFolders& folders, EventSink& sink)
    : threads_(threads), ifTaken_(ifTaken), outputFolders_(folders), sink_(sink), writers_(executor) {}

OutputWrites::~OutputWrites() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

void OutputWrites::Write(const std::filesystem::path& base, const std::filesystem::path& relative,
                         Bytes bytes, std::function<void()> written, FileAttributes attributes) {
  ReportDone(false);
  std::string path = (base / relative).string();
  std::string name = relative.filename().string();
  auto [known, added] = folders_.try_emplace(base / relative.parent_path());
  const bool repeated = !paths_.insert(AsciiLower(path)).second;
  if (added || repeated) Finish();
  if (added) {
    Result<OpenFolder, Event> folder = outputFolders_.Make(base, relative.parent_path());
    if (!folder) {
      folders_.erase(known);  // tried again for the next file
      sink_.Report(folder.error());
      return;
    }
    known->second.open = std::move(*folder);
    if (ifTaken_ != IfTaken::Replace) {
      Result<std::set<std::string>, int> names = NamesIn(known->second.open.get());
      if (names) known->second.names = std::move(*names);
    }
  }
  // A name met before may be a file of this run; a folder that could not be
  // listed is asked name by name.
  const int folder = known->second.open.get();
  const std::optional<std::set<std::string>>& names = known->second.names;
  const bool taken = ifTaken_ != IfTaken::Replace &&
                     (repeated || !names ? NameExists(folder, name) : names->count(name) > 0);
  auto file = std::make_unique<File>(File{std::move(path),
                                          folder,
                                          std::move(name),
                                          std::move(bytes),
                                          attributes,
                                          std::move(written),
                                          taken && ifTaken_ == IfTaken::Keep,
                                          {},
                                          {},
                                          false});
  if (taken && ifTaken_ == IfTaken::Fail) file->failure = NameTakenEvent(file->path);
  if (threads_ >= 2) {
    Queue(std::move(file));
    return;
  }
  if (!file->failure) Settle(*file);
  Tell(*file);
}

void OutputWrites::Settle(File& file) {
  if (file.keep)
    file.kept = KeptEvent(file.folder, file.name, file.path, file.bytes.size(), HashBytes(file.bytes));
  else
    file.failure = WriteNewFile(file.folder, file.name, file.path, file.bytes,
                                ifTaken_ == IfTaken::Replace, file.attributes);
}

void OutputWrites::Tell(File& file) {
  if (file.failure) return sink_.Report(*file.failure);
  if (file.kept) {
    ++kept_;
    keptDiffering_ += file.kept->first;
    return sink_.Report(*file.kept);
  }
  file.written();
}

void OutputWrites::Queue(std::unique_ptr<File> file) {
  file->done = file->failure.has_value();
  const uint64_t size = file->done ? 0 : file->bytes.size();
  auto full = [&] {
    return !files_.empty() &&
           (inFlight_ + size > kBudget || files_.size() >= size_t(threads_) * kFilesPerThread);
  };
  std::unique_lock lock(mutex_);
  while (full()) {
    lock.unlock();
    ReportDone(true);
    lock.lock();
  }
  File& queued = *files_.emplace_back(std::move(file));
  if (queued.done) return;
  inFlight_ += size;
  toWrite_.push_back(&queued);
  // A writer more while there are fewer than threads: each one begun is
  // busy with a file of its own until the queue is empty.
  if (running_ >= threads_) return;
  ++running_;
  lock.unlock();
  writers_.Submit([this] { Work(); });
}

void OutputWrites::Finish() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (files_.empty()) return;
    }
    ReportDone(true);
  }
}

void OutputWrites::ReportDone(bool wait) {
  for (;;) {
    std::unique_ptr<File> file;
    {
      std::unique_lock lock(mutex_);
      if (wait) fileDone_.wait(lock, [&] { return files_.empty() || files_.front()->done; });
      if (files_.empty() || !files_.front()->done) return;
      file = std::move(files_.front());
      files_.pop_front();
    }
    wait = false;
    Tell(*file);
  }
}

void OutputWrites::Work() {
  for (;;) {
    File* file;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || toWrite_.empty()) {
        --running_;
        return;
      }
      file = toWrite_.front();
      toWrite_.pop_front();
    }
    // Only this writer touches the file until it is done.
    try {
      Settle(*file);
    } catch (const std::bad_alloc&) {
      file->failure = FailureEvent(Topic::OutputNotWritten, file->path, CauseOfSystem(ENOMEM));
    }
    const uint64_t size = file->bytes.size();
    Bytes().swap(file->bytes);  // freed as soon as written
    {
      std::lock_guard lock(mutex_);
      file->done = true;
      inFlight_ -= size;
    }
    // Only the caller waits, and only for the front file.
    fileDone_.notify_one();
  }
}

}  // namespace zpk::collection
