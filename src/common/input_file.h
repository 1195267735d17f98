// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Reading input files: whole, in pieces, mapped or through a window, each
// opened without blocking and checked to be a regular file within its limit.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/descriptor.h"
#include "common/platform.h"
#include "common/result.h"

namespace zpk {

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
// (nanoseconds since the epoch), permission bits (st_mode & 07777), and the
// device and inode that tell it from every other file.
struct FileState {
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  uint32_t mode = 0;
  uint64_t device = 0, inode = 0;
  // The same file, of the same size and modification time.
  bool SameFileAs(const FileState& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           mtimeNs == other.mtimeNs;
  }
};
// The state a stat call gave (a negative size taken as 0).
FileState StateOf(const StatBuffer& info);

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

// A regular file's bytes for reading, mapped into memory on POSIX systems (its
// limit is the address space) and read whole otherwise (limit 4 GiB - 1):
// for a library copied as it is (libraries are read entry by entry through
// PositionedFile).  The bytes stay valid while the object lives.  Fails as
// ReadWholeFile does.
//
// For a file that may grow while it is opened, leadSize asks for its first
// bytes to be read before its size is taken (lead()): whatever a writer
// that appends and only then rewrites those bytes (a library's entry
// count) had appended when they were read lies within bytes().
class InputFile {
 public:
  static Result<InputFile, FileError> Open(const std::string& path, size_t leadSize = 0);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();
  ByteView bytes() const { return view_; }
  // Its first leadSize bytes (fewer in a shorter file), read first.
  ByteView lead() const { return lead_; }
  // What fstat said of it as its bytes were taken.
  const FileState& state() const { return state_; }

 private:
  InputFile() = default;
  void Unmap();
  Bytes lead_;
  FileState state_;
  Bytes copy_;             // when the file was read rather than mapped
  void* mapping_ = nullptr;
  size_t mappedSize_ = 0;
  ByteView view_;
};

// A regular file of any size read at positions: memory holds only what each
// read asks for, and threads may read it at once (positioned reads leave no
// position to share).  Its size is taken when it is opened; fails to open as
// ReadWholeFile does.
class PositionedFile {
 public:
  // leadSize as for InputFile: its first bytes read before its size is
  // taken.
  static Result<PositionedFile, FileError> Open(const std::string& path, size_t leadSize = 0);
  uint64_t size() const { return size_; }
  ByteView lead() const { return lead_; }
  // Fills out from offset: nothing when it did, else why not (CannotRead
  // with errno 0: the bytes run past size(), or the file shrank).
  std::optional<FileError> ReadAt(uint64_t offset, std::span<std::byte> out) const;
  // Reads into out from offset its first needed bytes, and as many of the
  // rest as the file still holds: how many it read.  The rest is only read
  // ahead: a writer may have cut the file back there since its size was
  // taken (a library's bytes past the entries its count gives, which a
  // pack drops), and that fails nothing.  Fails as ReadAt does when fewer
  // than needed bytes come back.
  Result<size_t, FileError> ReadAhead(uint64_t offset, std::span<std::byte> out,
                                      size_t needed) const;

 private:
  PositionedFile(Descriptor fd, uint64_t size, Bytes lead)
      : fd_(std::move(fd)), size_(size), lead_(std::move(lead)) {}
  Descriptor fd_;
  uint64_t size_ = 0;
  Bytes lead_;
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

}  // namespace zpk
