// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A file written by appends at its end, read back and overwritten in place:
// what AtomicFile writes its temporary file with, and what grows an existing
// file where it is.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/descriptor.h"
#include "common/input_file.h"  // FileState
#include "common/result.h"

namespace zpk {

// Why a file could not be written or given its name or attributes.
struct WriteError {
  // The errno of the call that failed; EEXIST when the name was taken and
  // was not to be replaced; 0 when the failure gave none (a test's failed
  // write).
  int error = 0;
};
// What writing returns: nothing, or why it failed.
using WriteResult = Result<void, WriteError>;

// What a written file is given before it takes its name: permission bits
// (only those of 0777 are set) and a modification time; none: as made.
struct FileAttributes {
  std::optional<uint32_t> mode;
  std::optional<int64_t> mtimeNs;
};

// Gives the open file fd its attributes; false, errno set, when it cannot.
bool SetDescriptorAttributes(int fd, const FileAttributes& attributes);

// Runs one job at a time off the caller's thread: what
// AppendingFile::WriteBehind hands its gathered appends to.  (This library
// starts no threads of its own; a program that has them provides one,
// ExecutorBackgroundWriter in common/executor.h over its Executor.)
class BackgroundWriter {
 public:
  virtual ~BackgroundWriter() = default;
  // Starts job; the one started before it has been waited for.
  virtual void Start(std::function<void()> job) = 0;
  // Returns once the job started last has run.
  virtual void Wait() = 0;
};

// An open file appended to from its end, its appends gathered in memory and
// written a buffer at a time (or handed to a background writer); bytes
// already appended can be read back and overwritten.  Any failure is
// final: every later call fails with the error of the first.  Its steps are
// reported (durable_steps.h) as of the path shown.
class AppendingFile {
 public:
  // No file: every call fails.
  AppendingFile();
  // Appends to fd, whose position is its end, end bytes from its start.
  AppendingFile(Descriptor fd, uint64_t end, std::string shown);
  // The existing file at path, to grow where it is: opened for reading and
  // writing without following a link at path (ELOOP) and without blocking,
  // and only when it is a regular file (else EINVAL) that has no other name
  // (a hard link would grow beside it: EMLINK) and belongs to the process's
  // user (EPERM), so that nobody else's file is written.  Appends follow
  // its bytes, unless Truncate cuts them first.  ENOTSUP where the system
  // has no such opening.
  static Result<AppendingFile, WriteError> OpenExisting(const std::string& path);
  AppendingFile(AppendingFile&&) noexcept;
  AppendingFile& operator=(AppendingFile&&) noexcept;
  // Waits for the block in flight, if any, cuts the file back if it was
  // to be, and closes it.
  ~AppendingFile();

  WriteResult Write(ByteView bytes);  // appends
  // Reads back, or overwrites, bytes already written.
  bool ReadAt(uint64_t offset, std::span<std::byte> out);
  WriteResult WriteAt(uint64_t offset, ByteView bytes);
  uint64_t size() const { return size_; }
  // What fstat says of the file now; nothing when it fails.
  std::optional<FileState> State() const;
  // Cuts the file to its first size bytes (at most its size); appends go on
  // from there.
  WriteResult Truncate(uint64_t size);
  // Writes the appends gathered so far into the file (so that a sync of
  // its whole file system takes them), waiting for a block in flight.
  WriteResult Flush();
  // Asks the system to start writing the bytes written so far to the disk,
  // without waiting, so that a later sync (of the file or of its whole file
  // system) finds less to write.  A hint: where there is no such request,
  // or it fails, nothing happens.
  void StartWriteback();
  // Flushes the file to the disk: all of it (fsync), or with data only its
  // bytes and what is needed to read them back, such as its size, but not
  // its times (fdatasync).
  WriteResult Sync(bool dataOnly = false);
  // From now on appends are gathered in blocks of a few MiB, each written
  // (and its writeback started) by writer while the next one is gathered;
  // a failed block fails the file at the next call that waits for it.
  // Reads of bytes not yet on the disk are answered from the blocks.
  // writer must outlive the file, or the file be given nullptr (which waits
  // for the block in flight) before writer goes.
  void WriteBehind(BackgroundWriter* writer);
  // Gives the file its attributes now (its modification time stays, since
  // nothing is written after it); for a caller that has written it all.
  WriteResult SetAttributes(const FileAttributes& attributes);
  // From now on the file is cut back to its first size bytes when the
  // object goes (even after a failure), unless Keep is called first: for a
  // file grown in place whose growth may be given up.
  void CutBackWhenDropped(uint64_t size) { cutBackTo_ = size; }
  void Keep() { cutBackTo_.reset(); }
  // Flushes and closes the file; true once closed.
  WriteResult Close();
  bool IsOpen() const;
  // Fails the file for good with error, for a caller whose own step on it
  // failed.
  WriteResult Fail(int error);
  // The errno of the failure that made the file fail; 0 when there was none
  // or it gave none.
  int error() const { return error_; }

 private:
  struct Handle;
  // Fails the file for good, keeping error (by default the errno of the
  // call that just failed).
  bool Failed(int error = errno);
  // Nothing when done; else the error that made the file fail.
  WriteResult Outcome(bool done) const;
  bool Append(ByteView bytes);
  bool FlushGathered();
  // Waits for the block in flight, if any.
  bool WaitForBlock();
  // Hands the gathered appends to the background writer.
  bool HandOff();

  std::unique_ptr<Handle> handle_;  // where a background job finds it
  std::string shown_;
  uint64_t size_ = 0;
  uint64_t flushed_ = 0;  // bytes written to the file; the rest are gathered
  std::optional<uint64_t> cutBackTo_;
  bool failed_ = false;
  int error_ = 0;
};

// Test seam: when set, an append fails once the file would grow past this
// many bytes, as on a full disk.
void SetWriteFailureAfterForTesting(std::optional<uint64_t> bytes);

}  // namespace zpk
