// Whole-file reading and all-or-nothing writing.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "common/bytes.h"
#include "common/result.h"

namespace zpk {

// A file descriptor that closes itself (-1: none).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Why an input file cannot be read.  Every input is opened without blocking
// (a FIFO never hangs the caller), checked to be a regular file and checked
// against its size limit before a byte is read.
struct FileError {
  enum class Reason : uint8_t {
    CannotOpen,  // open failed; errno says why (ENOENT, EACCES, ELOOP, ...)
    NotRegular,  // a directory, FIFO, device or socket
    TooLarge,    // larger than the caller's limit
    CannotRead,  // fstat or read failed (errno), or the file shrank (errno 0)
    Changed,     // its size or modification time after reading is not what
                 // they were when it was opened: it was written meanwhile
  };
  Reason reason = Reason::CannotOpen;
  int error = 0;  // the errno of the failed call; 0 for NotRegular, TooLarge
};

// What fstat says of an open file: its size, modification time
// (nanoseconds since the epoch) and permission bits (st_mode & 07777).
struct FileState {
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  uint32_t mode = 0;
};
#ifdef _WIN32
using StatBuffer = struct _stat64;
#else
using StatBuffer = struct stat;
#endif
// The state a stat call gave (a negative size taken as 0).
FileState StateOf(const StatBuffer& info);

// What a written file is given before it takes its name: permission bits
// (only those of 0777 are set) and a modification time; none: as made.
struct FileAttributes {
  std::optional<uint32_t> mode;
  std::optional<int64_t> mtimeNs;
};

// Gives the folder at path (not a link to one) its attributes: for a caller
// that has made everything in it.  False, errno set, when it cannot.
bool SetFolderAttributes(const std::string& path, const FileAttributes& attributes);
#ifndef _WIN32
// The same for an open folder (a descriptor).
bool SetFolderAttributes(int folder, const FileAttributes& attributes);
#endif

// The largest file read whole: 4 GiB - 1, the limit of every size field.
inline constexpr uint64_t kMaxWholeFileSize = UINT32_MAX;

// The whole regular file at path, read with one size check into a buffer of
// exactly its size.  Fails (errno set to FileError::error) when the file
// cannot be opened, is not a regular file, is larger than limit or cannot be
// read whole.
Result<Bytes, FileError> ReadWholeFile(const std::string& path,
                                       uint64_t limit = kMaxWholeFileSize);
// The same, and state receives what fstat said of the open file before it
// was read; fails with Reason::Changed when the file is not the same after
// reading (another size or modification time, or bytes past its size), so
// that the bytes are those of one moment of the file.
Result<Bytes, FileError> ReadWholeFile(const std::string& path, uint64_t limit, FileState& state);

// A regular file of any size read from its start in pieces, for callers whose
// memory must not grow with the file.  Fails to open as ReadWholeFile does.
class InputStream {
 public:
  static Result<InputStream, FileError> Open(const std::string& path);
  InputStream(InputStream&&) noexcept;
  InputStream& operator=(InputStream&&) noexcept;
  ~InputStream();
  // What fstat said when it was opened.
  const FileState& state() const { return state_; }
  // The next bytes into out, up to its size: how many (0 once state().size
  // bytes are read); fails with Reason::Changed when the file ends early.
  Result<size_t, FileError> Read(std::span<std::byte> out);
  // Whether the file is still as it was opened: fstat gives the same size and
  // modification time and nothing can be read past the size.  For a caller
  // that read it all.
  std::optional<FileError> CheckUnchanged();

 private:
  InputStream() = default;
  Descriptor fd_{-1};
  FileState state_;
  uint64_t read_ = 0;
};

// A regular file's bytes for reading, mapped into memory on POSIX systems (so
// a large library costs only the pages that are read; its limit is the
// address space) and read whole otherwise (limit 4 GiB - 1).  32-bit builds
// read libraries through ChunkedFile instead.  The bytes stay valid while the
// object lives.  Fails as ReadWholeFile does.
class InputFile {
 public:
  static Result<InputFile, FileError> Open(const std::string& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();
  ByteView bytes() const { return view_; }

 private:
  InputFile() = default;
  void Unmap();
  Bytes copy_;             // when the file was read rather than mapped
  void* mapping_ = nullptr;
  size_t mappedSize_ = 0;
  ByteView view_;
};

// A file read piece by piece through a window, for files larger than the
// address space can map (32-bit platforms).  Forward reads that stay near
// each other cost one read per window.  Opens a regular file of any size
// (its size is taken when it is opened); fails as ReadWholeFile does.
class ChunkedFile {
 public:
  static Result<ChunkedFile, FileError> Open(const std::string& path);
  ChunkedFile(ChunkedFile&&) noexcept;
  ChunkedFile& operator=(ChunkedFile&&) noexcept;
  ~ChunkedFile();
  uint64_t size() const { return size_; }
  // count bytes at offset, valid until the next call; nothing when they run
  // past the end or cannot be read.
  std::optional<ByteView> ReadAt(uint64_t offset, uint64_t count);

 private:
  struct Handle;
  ChunkedFile();
  std::unique_ptr<Handle> handle_;
  uint64_t size_ = 0;
  Bytes window_;
  uint64_t windowStart_ = 0;
  Bytes large_;  // a read longer than the window
};

// Runs one job at a time off the caller's thread: what AtomicFile::WriteBehind
// hands its gathered appends to.  (This library starts no threads of its
// own; a program that has them provides one.)
class BackgroundWriter {
 public:
  virtual ~BackgroundWriter() = default;
  // Starts job; the one started before it has been waited for.
  virtual void Start(std::function<void()> job) = 0;
  // Returns once the job started last has run.
  virtual void Wait() = 0;
};

// A file that replaces path only once it is committed: it is written as a
// temporary file beside path, which is removed when the object goes
// without a successful Commit, so a failure never leaves a partial file nor
// touches an existing one.  Any failure is final.
class AtomicFile {
 public:
  static std::optional<AtomicFile> Create(const std::string& path);
  // The same for path relative to the open folder (a descriptor, or AT_FDCWD
  // on POSIX systems), which must stay open while the object lives: no link
  // on the way to the folder is looked up again.  Its steps are reported
  // (durable_steps.h) as of the path shown.
  static std::optional<AtomicFile> CreateIn(int folder, const std::string& path,
                                            const std::string& shown);
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  ~AtomicFile();

  bool Write(ByteView bytes);  // appends
  // Reads back, or overwrites, bytes already written.
  bool ReadAt(uint64_t offset, std::span<std::byte> out);
  bool WriteAt(uint64_t offset, ByteView bytes);
  uint64_t size() const { return size_; }
  // Finishes writing: flushes and closes the temporary file, which stays
  // until Commit renames it or the object goes.
  bool Close();
  // Asks the system to start writing the bytes written so far to the disk,
  // without waiting, so that a later sync (of the file or of its whole file
  // system) finds less to write.  A hint: where there is no such request,
  // or it fails, nothing happens.
  void StartWriteback();
  // Gives the file its attributes now (its modification time stays, since
  // nothing is written after it); for a caller that has written it all.
  bool SetAttributes(const FileAttributes& attributes);
  // From now on Commit gives the file this name (same folder as before).
  void Retarget(std::string path) { path_ = std::move(path); }
  // Flushes the bytes written so far to the disk (fsync), for a caller that
  // must know they survive a power cut once the file is in place.
  bool Sync();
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
  bool Commit(bool replaceExisting = true);
  // The errno of the failure that made the file fail; 0 when there was none
  // or it gave none.
  int error() const { return error_; }

 private:
  struct Handle;
  AtomicFile();
  // Fails the file for good, keeping error (by default the errno of the
  // call that just failed).
  bool Fail(int error = errno);
  bool IsOpen() const;
  // Writes the appends gathered so far, once a block in flight is written.
  bool Flush();
  // Waits for the block in flight, if any.
  bool WaitForBlock();
  // Hands the gathered appends to the background writer.
  bool HandOff();

  std::string path_, temporary_;
  std::string shown_;  // path_ as its steps are reported
  int folder_ = -1;  // what path_ and temporary_ are relative to
  std::unique_ptr<Handle> handle_;
  uint64_t size_ = 0;
  uint64_t flushed_ = 0;  // bytes written to the file; the rest are gathered
  bool failed_ = false;
  int error_ = 0;
};

#ifndef _WIN32
// Makes every later AtomicFile::Create wait for ever, after those under way
// have made their files, and so every file written without a name before it
// takes one: for a process that removes its temporary files before it ends,
// so that none appears after it looked, nor any output after it was told to
// stop.
void StopCreatingTemporaryFiles();
#endif

// The id of the process that made the temporary file of this name (the last
// component of a path), or nothing when it is no AtomicFile's temporary file.
// They are hidden and named ".NAME.zpk-tmp-PID-N", so that whoever finds one
// left by a dead process can tell it is garbage.
std::optional<unsigned long> TemporaryFileOwner(std::string_view fileName);

// Writes bytes to a new temporary file beside path and renames it to path
// (as Commit does) once every byte is written and the file is closed.  On
// any failure the temporary file is removed, an existing file at path is
// untouched, and the result is false.  Without replaceExisting, the file is
// rather written without a name where the system has such files (Linux), so
// that there is no temporary file to see or leave, and takes path only while
// it is free (errno EEXIST when it is not).
// attributes are given to the file before it takes its name.
bool WriteFileAtomically(const std::string& path, ByteView bytes, bool replaceExisting = true,
                         const FileAttributes& attributes = {});
#ifndef _WIN32
// The same for name (or a path) relative to the open folder (a descriptor),
// so that a caller that reached the folder without following links writes
// into that folder and no other; shown is the file's path as its steps are
// reported.
bool WriteFileAtomicallyIn(int folder, const std::string& name, const std::string& shown,
                           ByteView bytes, bool replaceExisting = true,
                           const FileAttributes& attributes = {});
#endif

// Test seam: when set, the write of the temporary file fails after this many
// bytes, as on a full disk.
void SetWriteFailureAfterForTesting(std::optional<uint64_t> bytes);

}  // namespace zpk
