// All-or-nothing writing: files that replace their path only once whole.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/bytes.h"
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

// Gives the folder at path (not a link to one) its attributes: for a caller
// that has made everything in it.
WriteResult SetFolderAttributes(const std::string& path, const FileAttributes& attributes);
#ifndef _WIN32
// The same for an open folder (a descriptor).
WriteResult SetFolderAttributes(int folder, const FileAttributes& attributes);
#endif

// Runs one job at a time off the caller's thread: what AtomicFile::WriteBehind
// hands its gathered appends to.  (This library starts no threads of its
// own; a program that has them provides one, ExecutorBackgroundWriter in
// common/executor.h over its Executor.)
class BackgroundWriter {
 public:
  virtual ~BackgroundWriter() = default;
  // Starts job; the one started before it has been waited for.
  virtual void Start(std::function<void()> job) = 0;
  // Returns once the job started last has run.
  virtual void Wait() = 0;
};

// A file that replaces path only once it is committed: it is written as a
// temporary file beside path (temporary_names.h), which is removed when the
// object goes without a successful Commit, so a failure never leaves a
// partial file nor touches an existing one.  Any failure is final: every
// later call fails with the error of the first.
class AtomicFile {
 public:
  static Result<AtomicFile, WriteError> Create(const std::string& path);
  // The same for path relative to the open folder (a descriptor, or AT_FDCWD
  // on POSIX systems), which must stay open while the object lives: no link
  // on the way to the folder is looked up again.  Its steps are reported
  // (durable_steps.h) as of the path shown.
  static Result<AtomicFile, WriteError> CreateIn(int folder, const std::string& path,
                                                 const std::string& shown);
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  ~AtomicFile();

  WriteResult Write(ByteView bytes);  // appends
  // Reads back, or overwrites, bytes already written.
  bool ReadAt(uint64_t offset, std::span<std::byte> out);
  WriteResult WriteAt(uint64_t offset, ByteView bytes);
  uint64_t size() const { return size_; }
  // Finishes writing: flushes and closes the temporary file, which stays
  // until Commit renames it or the object goes.
  WriteResult Close();
  // Asks the system to start writing the bytes written so far to the disk,
  // without waiting, so that a later sync (of the file or of its whole file
  // system) finds less to write.  A hint: where there is no such request,
  // or it fails, nothing happens.
  void StartWriteback();
  // Gives the file its attributes now (its modification time stays, since
  // nothing is written after it); for a caller that has written it all.
  WriteResult SetAttributes(const FileAttributes& attributes);
  // From now on Commit gives the file this name (same folder as before).
  void Retarget(std::string path) { path_ = std::move(path); }
  // Flushes the bytes written so far to the disk (fsync), for a caller that
  // must know they survive a power cut once the file is in place.
  WriteResult Sync();
  // From now on appends are gathered in blocks of a few MiB, each written
  // (and its writeback started) by writer while the next one is gathered;
  // a failed block fails the file at the next call that waits for it.
  // Reads of bytes not yet on the disk are answered from the blocks.
  // writer must outlive the file, or the file be given nullptr (which waits
  // for the block in flight) before writer goes.
  void WriteBehind(BackgroundWriter* writer);
  // Closes (if still open) and renames the file to path: over an existing
  // file, or with replaceExisting false only when path is free (a name taken
  // meanwhile fails with EEXIST and leaves that file alone).
  WriteResult Commit(bool replaceExisting = true);
  // The errno of the failure that made the file fail; 0 when there was none
  // or it gave none.
  int error() const { return error_; }

 private:
  struct Handle;
  AtomicFile();
  // Fails the file for good, keeping error (by default the errno of the
  // call that just failed).
  bool Fail(int error = errno);
  // Nothing when done; else the error that made the file fail.
  WriteResult Outcome(bool done) const;
  bool IsOpen() const;
  bool Append(ByteView bytes);
  bool CloseFile();
  // Writes the appends gathered so far, once a block in flight is written.
  bool Flush();
  // Waits for the block in flight, if any.
  bool WaitForBlock();
  // Hands the gathered appends to the background writer.
  bool HandOff();

  std::string path_, temporary_;
  std::string shown_;  // path_ as its steps are reported
  int folder_ = -1;    // what path_ and temporary_ are relative to
  std::unique_ptr<Handle> handle_;
  uint64_t size_ = 0;
  uint64_t flushed_ = 0;  // bytes written to the file; the rest are gathered
  bool failed_ = false;
  int error_ = 0;
};

// Writes bytes to a new temporary file beside path and renames it to path
// (as Commit does) once every byte is written and the file is closed.  On
// any failure the temporary file is removed and an existing file at path is
// untouched.  Without replaceExisting, the file is rather written without a
// name where the system has such files (Linux), so that there is no
// temporary file to see or leave, and takes path only while it is free
// (EEXIST when it is not).
// attributes are given to the file before it takes its name.
WriteResult WriteFileAtomically(const std::string& path, ByteView bytes,
                                bool replaceExisting = true, const FileAttributes& attributes = {});
#ifndef _WIN32
// The same for name (or a path) relative to the open folder (a descriptor),
// so that a caller that reached the folder without following links writes
// into that folder and no other; shown is the file's path as its steps are
// reported.
WriteResult WriteFileAtomicallyIn(int folder, const std::string& name, const std::string& shown,
                                  ByteView bytes, bool replaceExisting = true,
                                  const FileAttributes& attributes = {});
#endif

// Test seam: when set, the write of the temporary file fails after this many
// bytes, as on a full disk.
void SetWriteFailureAfterForTesting(std::optional<uint64_t> bytes);

}  // namespace zpk
