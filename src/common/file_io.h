// Whole-file reading and all-or-nothing writing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace zpk {

// The whole file at path, or nothing when it cannot be opened or read whole
// (also when it is larger than 4 GiB - 1, the limit of every size field).
std::optional<Bytes> ReadWholeFile(const std::string& path);

// A file's bytes for reading, mapped into memory on POSIX systems (so a large
// library costs only the pages that are read) and read whole otherwise.
// 32-bit builds read libraries through ChunkedFile instead.  The bytes stay valid while the object lives.
class InputFile {
 public:
  static std::optional<InputFile> Open(const std::string& path);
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
// each other cost one read per window.
class ChunkedFile {
 public:
  static std::optional<ChunkedFile> Open(const std::string& path);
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

// A file that replaces path only once it is committed: it is written as a
// temporary file beside path, which is removed when the object goes
// without a successful Commit, so a failure never leaves a partial file nor
// touches an existing one.  Any failure is final.
class AtomicFile {
 public:
  static std::optional<AtomicFile> Create(const std::string& path);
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
  // Closes (if still open) and renames the file over path.
  bool Commit();

 private:
  struct Handle;
  AtomicFile();
  bool Fail();

  std::string path_, temporary_;
  std::unique_ptr<Handle> handle_;
  uint64_t size_ = 0;
  uint64_t flushed_ = 0;  // bytes surely out of the stream's buffer
  bool atEnd_ = true;     // the stream is at the end (always, where pread is)
  bool failed_ = false;
};

// Writes bytes to a new temporary file beside path and renames it over path
// once every byte is written and the file is closed.  On any failure the
// temporary file is removed, an existing file at path is untouched, and the
// result is false.
bool WriteFileAtomically(const std::string& path, ByteView bytes);

// Test seam: when set, the write of the temporary file fails after this many
// bytes, as on a full disk.
void SetWriteFailureAfterForTesting(std::optional<uint64_t> bytes);

}  // namespace zpk
