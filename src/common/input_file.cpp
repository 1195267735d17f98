// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "common/input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zpk {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct OpenedInput {
  Descriptor fd;
  uint64_t size = 0;
  FileState state;
  Bytes lead;  // its first bytes, read before the size was taken
};

// The failure, with errno set to its error for callers that read errno.
Failure<FileError> FileFailure(FileError::Reason reason, int error) {
  errno = error;
  return {{reason, error}};
}

// Opens path for reading without blocking, so that a FIFO cannot hang the
// call, and accepts it only as a regular file of at most limit bytes.  Its
// first leadSize bytes (fewer in a shorter file), if any, are read before
// its size is taken.
Result<OpenedInput, FileError> OpenRegularFile(const std::string& path, uint64_t limit,
                                               size_t leadSize = 0) {
  using Reason = FileError::Reason;
#ifdef _WIN32
  Descriptor fd(OpenToRead(path));
  if (fd.get() < 0) return FileFailure(Reason::CannotOpen, errno);
  struct _stat64 info;
  if (_fstat64(fd.get(), &info) != 0) return FileFailure(Reason::CannotRead, errno);
  if ((info.st_mode & _S_IFMT) != _S_IFREG) return FileFailure(Reason::NotRegular, 0);
#else
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return FileFailure(Reason::CannotOpen, errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return FileFailure(Reason::CannotRead, errno);
  // O_NONBLOCK stays: it does nothing to a regular file's reads.
  if (!S_ISREG(info.st_mode)) return FileFailure(Reason::NotRegular, 0);
#endif
  Bytes lead;
  if (leadSize > 0 && info.st_size > 0) {
    lead.resize(size_t(std::min<uint64_t>(leadSize, uint64_t(info.st_size))));
    if (!ReadAtOffset(fd.get(), 0, lead, 0) || StatOpen(fd.get(), info) != 0)
      return FileFailure(Reason::CannotRead, errno);
  }
  if (info.st_size < 0 || uint64_t(info.st_size) > limit)
    return FileFailure(Reason::TooLarge, 0);
  return OpenedInput{std::move(fd), uint64_t(info.st_size), StateOf(info), std::move(lead)};
}

// Fills out from the file's current position; nothing on success.
std::optional<FileError> ReadWhole(int fd, std::span<std::byte> out) {
  if (ReadExactly(fd, out)) return std::nullopt;
  return FileFailure(FileError::Reason::CannotRead, errno).error;
}

Result<Bytes, FileError> ReadOpened(OpenedInput& opened) {
  Bytes bytes(size_t(opened.size));
  if (std::optional<FileError> error = ReadWhole(opened.fd.get(), bytes))
    return Failure<FileError>{*error};
  return bytes;
}

// One read of up to want bytes into at: how many, 0 at the end; negative
// on failure (errno).
int64_t ReadOnce(int fd, std::byte* at, size_t want) {
#ifdef _WIN32
  return _read(fd, at, unsigned(want));
#else
  ssize_t got;
  do got = ::read(fd, at, want);
  while (got < 0 && errno == EINTR);
  return got;
#endif
}

// Whether fstat gives the file open at fd the size and modification time it
// had before.
std::optional<FileError> CheckStatSame(int fd, const FileState& before) {
  StatBuffer info;
  if (StatOpen(fd, info) != 0) return FileFailure(FileError::Reason::CannotRead, errno).error;
  const FileState after = StateOf(info);
  if (after.size != before.size || after.mtimeNs != before.mtimeNs)
    return FileFailure(FileError::Reason::Changed, 0).error;
  return std::nullopt;
}

// Whether the file open at fd, read up to before's size, is as it was: the
// same size and modification time, and no byte after the size (a file
// written within the clock's tick keeps its time, but not its end).
std::optional<FileError> CheckSame(int fd, const FileState& before) {
  if (std::optional<FileError> changed = CheckStatSame(fd, before)) return changed;
  std::byte past;
  const int64_t more = ReadOnce(fd, &past, 1);
  if (more < 0) return FileFailure(FileError::Reason::CannotRead, errno).error;
  if (more > 0) return FileFailure(FileError::Reason::Changed, 0).error;
  return std::nullopt;
}

// The file open at fd, of size bytes when it was opened, read whole, each
// read asking for one byte more than is left: a read that stops short at
// the size met the file's end there (no read more to see it), and a byte
// past the size means the file grew.  Fails with Reason::Changed when the
// file ends before its size or goes on past it.
Result<Bytes, FileError> ReadToTheEnd(int fd, uint64_t size) {
  if (size >= SIZE_MAX) return FileFailure(FileError::Reason::TooLarge, 0);  // no room for the byte past
  Bytes bytes(size_t(size) + 1);
  size_t done = 0;
  for (;;) {
    const size_t want = std::min<size_t>(bytes.size() - done, size_t(1) << 30);
    const int64_t got = ReadOnce(fd, bytes.data() + done, want);
    if (got < 0) return FileFailure(FileError::Reason::CannotRead, errno);
    done += size_t(got);
    if (got == 0 || done == bytes.size() || (done == size && size_t(got) < want)) break;
  }
  if (done != size) return FileFailure(FileError::Reason::Changed, 0);
  bytes.pop_back();
  return bytes;
}

}  // namespace

FileState StateOf(const StatBuffer& info) {
  return {uint64_t(std::max<int64_t>(info.st_size, 0)), MtimeNsOf(info),
          uint32_t(info.st_mode) & 07777u, uint64_t(info.st_dev), uint64_t(info.st_ino)};
}

Result<Bytes, FileError> ReadWholeFile(const std::string& path, uint64_t limit) {
  Result<OpenedInput, FileError> opened = OpenRegularFile(path, limit);
  if (!opened) return Failure<FileError>{opened.error()};
  return ReadOpened(*opened);
}

Result<Bytes, FileError> ReadWholeFile(const std::string& path, uint64_t limit, FileState& state) {
  Result<OpenedInput, FileError> opened = OpenRegularFile(path, limit);
  if (!opened) return Failure<FileError>{opened.error()};
  state = opened->state;
  Result<Bytes, FileError> bytes = ReadToTheEnd(opened->fd.get(), opened->size);
  if (!bytes) return bytes;
  if (std::optional<FileError> changed = CheckStatSame(opened->fd.get(), state))
    return Failure<FileError>{*changed};
  return bytes;
}

Result<InputStream, FileError> InputStream::Open(const std::string& path) {
  Result<OpenedInput, FileError> opened = OpenRegularFile(path, UINT64_MAX);
  if (!opened) return Failure<FileError>{opened.error()};
  InputStream stream;
  stream.state_ = opened->state;
  stream.fd_ = std::move(opened->fd);
  return stream;
}

InputStream::InputStream(InputStream&&) noexcept = default;
InputStream& InputStream::operator=(InputStream&&) noexcept = default;
InputStream::~InputStream() = default;

Result<size_t, FileError> InputStream::Read(std::span<std::byte> out) {
  const size_t want = size_t(std::min<uint64_t>(out.size(), state_.size - read_));
  if (std::optional<FileError> error = ReadWhole(fd_.get(), out.first(want))) {
    // Ending before its size, it shrank while it was read.
    if (error->reason == FileError::Reason::CannotRead && error->error == 0)
      return FileFailure(FileError::Reason::Changed, 0);
    return Failure<FileError>{*error};
  }
  read_ += want;
  return want;
}

std::optional<FileError> InputStream::CheckUnchanged() { return CheckSame(fd_.get(), state_); }

Result<InputFile, FileError> InputFile::Open(const std::string& path, size_t leadSize) {
  InputFile file;
#ifdef _WIN32
  Result<Bytes, FileError> bytes = ReadWholeFile(path, kMaxWholeFileSize, file.state_);
  if (!bytes) return Failure<FileError>{bytes.error()};
  file.copy_ = std::move(*bytes);
  file.view_ = file.copy_;
  file.lead_.assign(file.copy_.begin(),
                    file.copy_.begin() + ptrdiff_t(std::min(leadSize, file.copy_.size())));
#else
  // A library file may be larger than 4 GiB (only each entry's sizes are
  // 32-bit), so the limit is the address space.
  Result<OpenedInput, FileError> opened = OpenRegularFile(path, SIZE_MAX, leadSize);
  if (!opened) return Failure<FileError>{opened.error()};
  file.lead_ = std::move(opened->lead);
  file.state_ = opened->state;
  if (opened->size == 0) return file;
  void* mapping = ::mmap(nullptr, size_t(opened->size), PROT_READ, MAP_PRIVATE,
                         opened->fd.get(), 0);
  if (mapping == MAP_FAILED) return FileFailure(FileError::Reason::CannotRead, errno);
  file.mapping_ = mapping;
  file.mappedSize_ = size_t(opened->size);
  file.view_ = {static_cast<const std::byte*>(mapping), file.mappedSize_};
#endif
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept { *this = std::move(other); }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this == &other) return *this;
  Unmap();
  copy_ = std::move(other.copy_);
  lead_ = std::move(other.lead_);
  state_ = other.state_;
  mapping_ = other.mapping_;
  mappedSize_ = other.mappedSize_;
  view_ = mapping_ ? other.view_ : ByteView(copy_);
  other.mapping_ = nullptr;
  other.mappedSize_ = 0;
  other.view_ = {};
  return *this;
}

InputFile::~InputFile() { Unmap(); }

void InputFile::Unmap() {
#ifndef _WIN32
  if (mapping_) ::munmap(mapping_, mappedSize_);
#endif
  mapping_ = nullptr;
}

Result<PositionedFile, FileError> PositionedFile::Open(const std::string& path, size_t leadSize) {
  Result<OpenedInput, FileError> opened = OpenRegularFile(path, UINT64_MAX, leadSize);
  if (!opened) return Failure<FileError>{opened.error()};
  return PositionedFile(std::move(opened->fd), opened->size, std::move(opened->lead));
}

std::optional<FileError> PositionedFile::ReadAt(uint64_t offset, std::span<std::byte> out) const {
  Result<size_t, FileError> read = ReadAhead(offset, out, out.size());
  if (!read) return read.error();
  return std::nullopt;
}

Result<size_t, FileError> PositionedFile::ReadAhead(uint64_t offset, std::span<std::byte> out,
                                                    size_t needed) const {
  if (offset > size_ || out.size() > size_ - offset || needed > out.size())
    return FileFailure(FileError::Reason::CannotRead, 0);
  const std::optional<size_t> read = ReadPositioned(fd_.get(), offset, out);
  if (!read) return FileFailure(FileError::Reason::CannotRead, errno);
  if (*read < needed) return FileFailure(FileError::Reason::CannotRead, 0);
  return *read;
}

struct ChunkedFile::Handle {
  FileHandle file;
};

namespace {
constexpr size_t kWindow = 1 << 20;
}  // namespace

Result<ChunkedFile, FileError> ChunkedFile::Open(const std::string& path) {
  Result<OpenedInput, FileError> opened = OpenRegularFile(path, UINT64_MAX);
  if (!opened) return Failure<FileError>{opened.error()};
#ifdef _WIN32
  FileHandle stream(_fdopen(opened->fd.get(), "rb"));
#else
  FileHandle stream(::fdopen(opened->fd.get(), "rb"));
#endif
  if (!stream) return FileFailure(FileError::Reason::CannotOpen, errno);
  opened->fd.release();  // the stream closes it
  ChunkedFile file;
  file.handle_ = std::make_unique<Handle>(Handle{std::move(stream)});
  file.size_ = opened->size;
  return file;
}

ChunkedFile::ChunkedFile() = default;
ChunkedFile::ChunkedFile(ChunkedFile&&) noexcept = default;
ChunkedFile& ChunkedFile::operator=(ChunkedFile&&) noexcept = default;
ChunkedFile::~ChunkedFile() = default;

std::optional<ByteView> ChunkedFile::ReadAt(uint64_t offset, uint64_t count) {
  if (offset > size_ || count > size_ - offset) return std::nullopt;
  if (count == 0) return ByteView{};
  std::FILE* file = handle_->file.get();
  if (count > kWindow) {
    large_.resize(size_t(count));
    if (!SeekTo(file, offset) || std::fread(large_.data(), 1, large_.size(), file) != count)
      return std::nullopt;
    return ByteView(large_);
  }
  if (offset < windowStart_ || offset + count > windowStart_ + window_.size()) {
    window_.resize(size_t(std::min<uint64_t>(kWindow, size_ - offset)));
    windowStart_ = offset;
    if (!SeekTo(file, offset) || std::fread(window_.data(), 1, window_.size(), file) != window_.size()) {
      window_.clear();
      return std::nullopt;
    }
  }
  return ByteView(window_).subspan(size_t(offset - windowStart_), size_t(count));
}

}  // namespace zpk
