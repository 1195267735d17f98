#include "common/file_io.h"

#include "common/durable_steps.h"

#include <algorithm>
#include <atomic>
#ifndef _WIN32
#include <shared_mutex>
#endif
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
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

std::optional<uint64_t> writeFailureAfter;

#ifdef _WIN32
constexpr int kCurrentFolder = -1;  // paths are taken as they are
#else
constexpr int kCurrentFolder = AT_FDCWD;
#endif

// Creates path (relative to folder) exclusively, so a temporary name never
// clobbers another file.
int CreateExclusive(int folder, const std::string& path) {
#ifdef _WIN32
  (void)folder;
  return _open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::openat(folder, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

#ifndef _WIN32
// Held shared while a temporary file is made, and for good by
// StopCreatingTemporaryFiles: once that returns, no temporary file is being
// made or will be.
std::shared_mutex& TemporaryFileGate() {
  static std::shared_mutex gate;
  return gate;
}
#endif

int CreateTemporary(int folder, const std::string& path) {
#ifndef _WIN32
  std::shared_lock creating(TemporaryFileGate());
#endif
  return CreateExclusive(folder, path);
}

// Renames from to to, both relative to folder.
bool ReplaceFile(int folder, const std::string& from, const std::string& to,
                 bool replaceExisting) {
#ifdef _WIN32
  (void)folder;
  if (!replaceExisting) return MoveFileExA(from.c_str(), to.c_str(), 0) != 0;
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  if (replaceExisting)
    return (folder == AT_FDCWD ? std::rename(from.c_str(), to.c_str())
                               : ::renameat(folder, from.c_str(), folder, to.c_str())) == 0;
#ifdef RENAME_NOREPLACE
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A file system without renameat2: link fails on a taken name too.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  ::unlinkat(folder, from.c_str(), 0);
  return true;
#endif
}

void RemoveFile(int folder, const std::string& path) {
#ifdef _WIN32
  (void)folder;
  std::remove(path.c_str());
#else
  ::unlinkat(folder, path.c_str(), 0);
#endif
}

constexpr std::string_view kTemporaryMark = ".zpk-tmp-";

unsigned long ProcessId() {
#ifdef _WIN32
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

bool SeekTo(std::FILE* file, uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, int64_t(offset), SEEK_SET) == 0;
#else
  return ::fseeko(file, off_t(offset), SEEK_SET) == 0;
#endif
}

struct OpenedInput {
  Descriptor fd;
  uint64_t size = 0;
  FileState state;
};

#ifdef _WIN32
int StatOpen(int fd, StatBuffer& info) { return _fstat64(fd, &info); }
int64_t MtimeNsOf(const StatBuffer& info) { return int64_t(info.st_mtime) * 1'000'000'000; }
#else
int StatOpen(int fd, StatBuffer& info) { return ::fstat(fd, &info); }
int64_t MtimeNsOf(const StatBuffer& info) {
  return int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}
#endif

// The failure, with errno set to its error for callers that read errno.
Failure<FileError> FileFailure(FileError::Reason reason, int error) {
  errno = error;
  return {{reason, error}};
}

// Opens path for reading without blocking, so that a FIFO cannot hang the
// call, and accepts it only as a regular file of at most limit bytes.
Result<OpenedInput, FileError> OpenRegularFile(const std::string& path, uint64_t limit) {
  using Reason = FileError::Reason;
#ifdef _WIN32
  Descriptor fd(_open(path.c_str(), _O_RDONLY | _O_BINARY));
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
  if (info.st_size < 0 || uint64_t(info.st_size) > limit)
    return FileFailure(Reason::TooLarge, 0);
  return OpenedInput{std::move(fd), uint64_t(info.st_size), StateOf(info)};
}

// Fills out from the file's current position; nothing on success.
std::optional<FileError> ReadExactly(int fd, std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t want = std::min<size_t>(out.size() - done, size_t(1) << 30);
#ifdef _WIN32
    const int got = _read(fd, out.data() + done, unsigned(want));
#else
    const ssize_t got = ::read(fd, out.data() + done, want);
    if (got < 0 && errno == EINTR) continue;
#endif
    if (got < 0) return FileFailure(FileError::Reason::CannotRead, errno).error;
    if (got == 0) return FileFailure(FileError::Reason::CannotRead, 0).error;
    done += size_t(got);
  }
  return std::nullopt;
}

Result<Bytes, FileError> ReadOpened(OpenedInput& opened) {
  Bytes bytes(size_t(opened.size));
  if (std::optional<FileError> error = ReadExactly(opened.fd.get(), bytes))
    return Failure<FileError>{*error};
  return bytes;
}

// Whether the file open at fd, read up to before's size, is as it was: the
// same size and modification time, and no byte after the size (a file
// written within the clock's tick keeps its time, but not its end).
std::optional<FileError> CheckSame(int fd, const FileState& before) {
  StatBuffer info;
  if (StatOpen(fd, info) != 0) return FileFailure(FileError::Reason::CannotRead, errno).error;
  const FileState after = StateOf(info);
  std::byte past;
#ifdef _WIN32
  const int more = _read(fd, &past, 1);
#else
  ssize_t more;
  do more = ::read(fd, &past, 1);
  while (more < 0 && errno == EINTR);
#endif
  if (more < 0) return FileFailure(FileError::Reason::CannotRead, errno).error;
  if (more > 0 || after.size != before.size || after.mtimeNs != before.mtimeNs)
    return FileFailure(FileError::Reason::Changed, 0).error;
  return std::nullopt;
}

}  // namespace

FileState StateOf(const StatBuffer& info) {
  return {uint64_t(std::max<int64_t>(info.st_size, 0)), MtimeNsOf(info),
          uint32_t(info.st_mode) & 07777u};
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
  Result<Bytes, FileError> bytes = ReadOpened(*opened);
  // A file that shrank while it was read changed too.
  if (!bytes && bytes.error().reason == FileError::Reason::CannotRead && bytes.error().error == 0)
    return FileFailure(FileError::Reason::Changed, 0);
  if (!bytes) return bytes;
  if (std::optional<FileError> changed = CheckSame(opened->fd.get(), state))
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

Descriptor::~Descriptor() {
  if (fd_ < 0) return;
#ifdef _WIN32
  _close(fd_);
#else
  ::close(fd_);
#endif
}

InputStream::InputStream(InputStream&&) noexcept = default;
InputStream& InputStream::operator=(InputStream&&) noexcept = default;
InputStream::~InputStream() = default;

Result<size_t, FileError> InputStream::Read(std::span<std::byte> out) {
  const size_t want = size_t(std::min<uint64_t>(out.size(), state_.size - read_));
  if (std::optional<FileError> error = ReadExactly(fd_.get(), out.first(want))) {
    // Ending before its size, it shrank while it was read.
    if (error->reason == FileError::Reason::CannotRead && error->error == 0)
      return FileFailure(FileError::Reason::Changed, 0);
    return Failure<FileError>{*error};
  }
  read_ += want;
  return want;
}

std::optional<FileError> InputStream::CheckUnchanged() { return CheckSame(fd_.get(), state_); }

Result<InputFile, FileError> InputFile::Open(const std::string& path) {
  InputFile file;
#ifdef _WIN32
  Result<Bytes, FileError> bytes = ReadWholeFile(path);
  if (!bytes) return Failure<FileError>{bytes.error()};
  file.copy_ = std::move(*bytes);
  file.view_ = file.copy_;
#else
  // A library file may be larger than 4 GiB (only each entry's sizes are
  // 32-bit), so the limit is the address space.
  Result<OpenedInput, FileError> opened = OpenRegularFile(path, SIZE_MAX);
  if (!opened) return Failure<FileError>{opened.error()};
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

// Appends are gathered up to this many bytes, so that a small file takes one
// write and a growing one a write per 64 KiB; a larger append goes straight
// through.
constexpr size_t kAppendBuffer = size_t(64) << 10;

// With a background writer, appends are handed over in blocks of this size:
// small enough to start soon and for the two buffers to stay in the cache.
constexpr size_t kBehindBlock = size_t(1) << 20;

struct AtomicFile::Handle {
  Descriptor fd{-1};
  Bytes pending;  // appended, not yet written: the file ends at flushed_
  // With a background writer: the block it writes, at flushed_ (pending
  // follows it), while writing; the job's failure, read once it has run.
  BackgroundWriter* behind = nullptr;
  Bytes inFlight;
  bool writing = false;
  bool blockFailed = false;
  int blockError = 0;
};

namespace {
// Writes all of bytes at the descriptor's position (the file's end).
bool WriteAll(int fd, ByteView bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const size_t want = std::min<size_t>(bytes.size() - done, size_t(1) << 30);
#ifdef _WIN32
    const int put = _write(fd, bytes.data() + done, unsigned(want));
#else
    const ssize_t put = ::write(fd, bytes.data() + done, want);
    if (put < 0 && errno == EINTR) continue;
#endif
    if (put < 0) return false;
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    done += size_t(put);
  }
  return true;
}

// Reads out from, or writes bytes at, offset without moving the position
// appends are written at (end, the file's size on disk).
#ifdef _WIN32
bool Reposition(int fd, uint64_t offset) { return _lseeki64(fd, int64_t(offset), SEEK_SET) >= 0; }
bool ReadAtOffset(int fd, uint64_t offset, std::span<std::byte> out, uint64_t end) {
  if (!Reposition(fd, offset)) return false;
  const bool read = !ReadExactly(fd, out);
  return Reposition(fd, end) && read;
}
bool WriteAtOffset(int fd, uint64_t offset, ByteView bytes, uint64_t end) {
  if (!Reposition(fd, offset)) return false;
  const bool written = WriteAll(fd, bytes);
  return Reposition(fd, end) && written;
}
#else
bool ReadAtOffset(int fd, uint64_t offset, std::span<std::byte> out, uint64_t) {
  for (size_t done = 0; done < out.size();) {
    const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}
bool WriteAtOffset(int fd, uint64_t offset, ByteView bytes, uint64_t) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += size_t(put);
  }
  return true;
}
#endif
}  // namespace

std::optional<AtomicFile> AtomicFile::Create(const std::string& path) {
  return CreateIn(kCurrentFolder, path, path);
}

std::optional<AtomicFile> AtomicFile::CreateIn(int folder, const std::string& path,
                                               const std::string& shown) {
  static std::atomic<unsigned> counter{0};
  static const std::string owner = std::to_string(ProcessId()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    AtomicFile created;
    created.path_ = path;
    created.shown_ = shown;
    created.folder_ = folder;
    const size_t slash = path.find_last_of("/\\") + 1;  // 0 when there is none
    created.temporary_ = path.substr(0, slash) + "." + path.substr(slash) +
                         std::string(kTemporaryMark) + owner + std::to_string(counter++);
    created.handle_ = std::make_unique<Handle>();
    created.handle_->fd = Descriptor(CreateTemporary(folder, created.temporary_));
    if (created.handle_->fd.get() >= 0) return created;
    created.temporary_.clear();
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

AtomicFile::AtomicFile() = default;
AtomicFile::AtomicFile(AtomicFile&&) noexcept = default;
AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    AtomicFile replaced(std::move(*this));  // removes the temporary file it had
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
    folder_ = other.folder_;
    temporary_ = std::exchange(other.temporary_, {});
    handle_ = std::move(other.handle_);
    size_ = other.size_;
    flushed_ = other.flushed_;
    failed_ = other.failed_;
    error_ = other.error_;
  }
  return *this;
}

#ifndef _WIN32
void StopCreatingTemporaryFiles() { TemporaryFileGate().lock(); }
#endif

AtomicFile::~AtomicFile() {
  if (!handle_) return;
  if (handle_->writing) handle_->behind->Wait();  // before its buffer and descriptor go
  handle_->fd = Descriptor(-1);
  if (!temporary_.empty()) RemoveFile(folder_, temporary_);
}

bool AtomicFile::IsOpen() const { return handle_ && handle_->fd.get() >= 0; }

bool AtomicFile::WaitForBlock() {
  Handle& handle = *handle_;
  if (!handle.writing) return true;
  handle.behind->Wait();
  handle.writing = false;
  if (handle.blockFailed) return Fail(handle.blockError);
  flushed_ += handle.inFlight.size();
  return true;
}

bool AtomicFile::HandOff() {
  if (!WaitForBlock()) return false;
  Handle& handle = *handle_;
  std::swap(handle.inFlight, handle.pending);
  handle.pending.clear();  // keeps the block written before for the next
  handle.writing = true;
  // The handle stays where it is when the file is moved.
  Handle* shared = &handle;
  const uint64_t start = flushed_;
  handle.behind->Start([shared, start] {
    if (!WriteAll(shared->fd.get(), shared->inFlight)) {
      shared->blockFailed = true;
      shared->blockError = errno;
      return;
    }
#ifdef __linux__
    ::sync_file_range(shared->fd.get(), off_t(start), off_t(shared->inFlight.size()),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)start;
#endif
  });
  return true;
}

void AtomicFile::WriteBehind(BackgroundWriter* writer) {
  if (!handle_) return;
  if (!writer) {
    Flush();  // a failure stays the file's
    handle_->behind = nullptr;
    return;
  }
  handle_->behind = writer;
  // Room for a block, kept from block to block (the two buffers trade
  // places).
  for (Bytes* buffer : {&handle_->pending, &handle_->inFlight})
    buffer->reserve(std::max(buffer->capacity(), kBehindBlock));
}

bool AtomicFile::Flush() {
  if (!WaitForBlock()) return false;
  Bytes& pending = handle_->pending;
  if (pending.empty()) return true;
  if (!WriteAll(handle_->fd.get(), pending)) return Fail();
  flushed_ += pending.size();
  pending.clear();
  return true;
}

bool AtomicFile::Write(ByteView bytes) {
  if (failed_ || !IsOpen()) return false;
  if (writeFailureAfter && size_ + bytes.size() > *writeFailureAfter) {
    const size_t fits = size_t(*writeFailureAfter - std::min(size_, *writeFailureAfter));
    if (Flush()) WriteAll(handle_->fd.get(), bytes.first(fits));
    return Fail(0);
  }
  Bytes& pending = handle_->pending;
  if (handle_->behind) {
    // Block by block, so that neither buffer grows.
    while (!bytes.empty()) {
      const size_t part = std::min(bytes.size(), kBehindBlock - pending.size());
      pending.insert(pending.end(), bytes.begin(), bytes.begin() + ptrdiff_t(part));
      size_ += part;
      bytes = bytes.subspan(part);
      if (pending.size() == kBehindBlock && !HandOff()) return false;
    }
    return true;
  }
  if (pending.size() + bytes.size() > kAppendBuffer && !Flush()) return false;
  if (bytes.size() >= kAppendBuffer) {
    if (!WriteAll(handle_->fd.get(), bytes)) return Fail();
    flushed_ += bytes.size();
  } else {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
  }
  size_ += bytes.size();
  return true;
}

bool AtomicFile::ReadAt(uint64_t offset, std::span<std::byte> out) {
  if (failed_ || !IsOpen() || offset > size_ || out.size() > size_ - offset) return false;
  const Handle& handle = *handle_;
  // Bytes still in memory are copied from there: the block in flight (which
  // its writer only reads meanwhile) or the appends gathered after it.
  const uint64_t end = offset + out.size();
  const uint64_t gatheredFrom = size_ - handle.pending.size();
  const uint64_t inFlightFrom = gatheredFrom - (handle.writing ? handle.inFlight.size() : 0);
  if (end > flushed_ && offset >= gatheredFrom) {
    std::copy_n(handle.pending.begin() + ptrdiff_t(offset - gatheredFrom), out.size(), out.begin());
    return true;
  }
  if (end > flushed_ && offset >= inFlightFrom && end <= gatheredFrom) {
    std::copy_n(handle.inFlight.begin() + ptrdiff_t(offset - inFlightFrom), out.size(), out.begin());
    return true;
  }
  // Bytes on the disk are read there, beside a block being appended.
  if (end > flushed_ && !Flush()) return false;
  return ReadAtOffset(handle_->fd.get(), offset, out, flushed_);
}

bool AtomicFile::WriteAt(uint64_t offset, ByteView bytes) {
  if (failed_ || !IsOpen() || offset > size_ || bytes.size() > size_ - offset) return false;
  if (!Flush()) return false;
  if (!WriteAtOffset(handle_->fd.get(), offset, bytes, flushed_)) return Fail();
  ReportDurableStep(DurableStep::Rewritten, shown_);
  return true;
}

bool AtomicFile::Close() {
  if (failed_ || !handle_) return false;
  if (!IsOpen()) return true;
  const bool flushed = Flush();
  Bytes().swap(handle_->pending);
  Bytes().swap(handle_->inFlight);
#ifdef _WIN32
  const bool closed = _close(handle_->fd.release()) == 0;
#else
  const bool closed = ::close(handle_->fd.release()) == 0;
#endif
  if (!flushed || !closed) return Fail();
  ReportDurableStep(DurableStep::Closed, shown_);
  return true;
}

void AtomicFile::StartWriteback() {
#ifdef __linux__
  // Written behind, each block starts its own writeback.
  if (failed_ || !IsOpen() || handle_->behind || !Flush()) return;
  ::sync_file_range(handle_->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool AtomicFile::Sync() {
  if (failed_ || !IsOpen() || !Flush()) return Fail();
#ifdef _WIN32
  if (_commit(handle_->fd.get()) != 0) return Fail();
#else
  if (::fsync(handle_->fd.get()) != 0) return Fail();
#endif
  ReportDurableStep(DurableStep::FileSynced, shown_);
  return true;
}

namespace {
bool SetAttributesOf(int fd, const FileAttributes& attributes) {
#ifdef _WIN32
  (void)fd;
  (void)attributes;
  return true;
#else
  if (attributes.mode && ::fchmod(fd, mode_t(*attributes.mode & 0777u)) != 0) return false;
  if (attributes.mtimeNs) {
    const int64_t ns = *attributes.mtimeNs;
    // The access time is left as it is; the modification time is the one kept.
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {time_t(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0)),
         long((ns % 1'000'000'000 + 1'000'000'000) % 1'000'000'000)}};
    if (::futimens(fd, times) != 0) return false;
  }
  return true;
#endif
}
}  // namespace

bool SetFolderAttributes(const std::string& path, const FileAttributes& attributes) {
#ifdef _WIN32
  (void)path;
  (void)attributes;
  return true;
#else
  // Without following a link: only a folder itself is given them.
  Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return folder.get() >= 0 && SetAttributesOf(folder.get(), attributes);
#endif
}

#ifndef _WIN32
bool SetFolderAttributes(int folder, const FileAttributes& attributes) {
  return SetAttributesOf(folder, attributes);
}
#endif

bool AtomicFile::SetAttributes(const FileAttributes& attributes) {
  if (failed_ || !IsOpen() || !Flush()) return false;
  return SetAttributesOf(handle_->fd.get(), attributes) || Fail();
}

bool AtomicFile::Commit(bool replaceExisting) {
  if (temporary_.empty() || !Close() || !ReplaceFile(folder_, temporary_, path_, replaceExisting))
    return Fail();
  temporary_.clear();  // it is the file at path now
  ReportDurableStep(DurableStep::Named, shown_);
  return true;
}

bool AtomicFile::Fail(int error) {
  if (!failed_) error_ = error;
  failed_ = true;
  return false;
}

std::optional<unsigned long> TemporaryFileOwner(std::string_view fileName) {
  const size_t mark = fileName.rfind(kTemporaryMark);
  if (fileName.empty() || fileName[0] != '.' || mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = fileName.substr(mark + kTemporaryMark.size());  // PID-N
  const size_t dash = rest.find('-');
  auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  unsigned long owner = 0;
  if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) ||
      !digits(rest.substr(dash + 1)) ||
      std::from_chars(rest.data(), rest.data() + dash, owner).ec != std::errc())
    return std::nullopt;
  return owner;
}

namespace {
// Writes bytes as a file without a name in path's folder (O_TMPFILE, path
// relative to folder) that takes the name once it is whole, and only while
// the name is free: no temporary file is seen meanwhile or left by a process
// that dies, and several threads writing into one folder are not made to
// take turns, as renames are.  True when written; false with errno EEXIST
// when the name is taken, with another errno when the file cannot be
// written so (the file system or the platform has no such files, no /proc,
// a failed write).  Its naming is reported as of shown.
bool WriteUnnamed(int folder, const std::string& path, const std::string& shown, ByteView bytes,
                  const FileAttributes& attributes) {
#if defined(__linux__) && defined(O_TMPFILE)
  const size_t slash = path.find_last_of('/');
  const std::string parent =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Descriptor file(::openat(folder, parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.get() < 0) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  bool linked = WriteAll(file.get(), bytes) && SetAttributesOf(file.get(), attributes);
  if (linked) {
    // Named only while files are made: none takes a name once the process
    // is ending (StopCreatingTemporaryFiles).
    std::shared_lock naming(TemporaryFileGate());
    linked = ::linkat(AT_FDCWD, self.c_str(), folder, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  const int error = errno;
  file = Descriptor(-1);  // closed here: the errno stays that of the failure
  errno = error;
  if (linked) ReportDurableStep(DurableStep::Named, shown);
  return linked;
#else
  (void)folder;
  (void)path;
  (void)shown;
  (void)bytes;
  (void)attributes;
  errno = ENOTSUP;
  return false;
#endif
}

bool WriteAtomically(int folder, const std::string& path, const std::string& shown, ByteView bytes,
                     bool replaceExisting, const FileAttributes& attributes) {
  if (!replaceExisting) {
    errno = 0;
    if (WriteUnnamed(folder, path, shown, bytes, attributes)) return true;
    if (errno == EEXIST) return false;
  }
  std::optional<AtomicFile> file = AtomicFile::CreateIn(folder, path, shown);
  return file && file->Write(bytes) && file->SetAttributes(attributes) &&
         file->Commit(replaceExisting);
}
}  // namespace

bool WriteFileAtomically(const std::string& path, ByteView bytes, bool replaceExisting,
                         const FileAttributes& attributes) {
  return WriteAtomically(kCurrentFolder, path, path, bytes, replaceExisting, attributes);
}

#ifndef _WIN32
bool WriteFileAtomicallyIn(int folder, const std::string& name, const std::string& shown,
                           ByteView bytes, bool replaceExisting, const FileAttributes& attributes) {
  return WriteAtomically(folder, name, shown, bytes, replaceExisting, attributes);
}
#endif

void SetWriteFailureAfterForTesting(std::optional<uint64_t> bytes) {
  writeFailureAfter = bytes;
}

}  // namespace zpk
