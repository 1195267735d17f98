#include "common/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>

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

// Creates path exclusively, so a temporary name never clobbers another file.
FileHandle CreateExclusive(const std::string& path) {
#ifdef _WIN32
  int fd = _open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY,
                 _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = _fdopen(fd, "w+b");
  if (!file) _close(fd);
#else
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "w+b");
  if (!file) ::close(fd);
#endif
  return FileHandle(file);
}

bool ReplaceFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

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

}  // namespace

std::optional<Bytes> ReadWholeFile(const std::string& path) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  Bytes bytes;
  std::byte chunk[1 << 16];
  for (;;) {
    size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > UINT32_MAX) return std::nullopt;
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

std::optional<InputFile> InputFile::Open(const std::string& path) {
  InputFile file;
#ifndef _WIN32
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // A library file may be larger than 4 GiB (only each entry's sizes are
    // 32-bit), so the limit is the address space.
    if (uint64_t(info.st_size) > SIZE_MAX) {
      ::close(fd);
      return std::nullopt;
    }
    void* mapping = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) return std::nullopt;
    file.mapping_ = mapping;
    file.mappedSize_ = size_t(info.st_size);
    file.view_ = {static_cast<const std::byte*>(mapping), file.mappedSize_};
    return file;
  }
  ::close(fd);
#endif
  std::optional<Bytes> bytes = ReadWholeFile(path);
  if (!bytes) return std::nullopt;
  file.copy_ = std::move(*bytes);
  file.view_ = file.copy_;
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

bool SeekToEnd(std::FILE* file, uint64_t& size) {
#ifdef _WIN32
  if (_fseeki64(file, 0, SEEK_END) != 0) return false;
  int64_t end = _ftelli64(file);
#else
  if (::fseeko(file, 0, SEEK_END) != 0) return false;
  int64_t end = ::ftello(file);
#endif
  if (end < 0) return false;
  size = uint64_t(end);
  return true;
}
}  // namespace

std::optional<ChunkedFile> ChunkedFile::Open(const std::string& path) {
  ChunkedFile file;
  file.handle_ = std::make_unique<Handle>(Handle{FileHandle(std::fopen(path.c_str(), "rb"))});
  if (!file.handle_->file || !SeekToEnd(file.handle_->file.get(), file.size_))
    return std::nullopt;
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

struct AtomicFile::Handle {
  FileHandle file;
};

std::optional<AtomicFile> AtomicFile::Create(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    AtomicFile created;
    created.path_ = path;
    created.temporary_ = path + ".tmp" + std::to_string(ProcessId()) + "-" +
                         std::to_string(counter++);
    created.handle_ = std::make_unique<Handle>(Handle{CreateExclusive(created.temporary_)});
    if (created.handle_->file) return created;
    created.temporary_.clear();
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

AtomicFile::AtomicFile() = default;
AtomicFile::AtomicFile(AtomicFile&&) noexcept = default;
AtomicFile& AtomicFile::operator=(AtomicFile&&) noexcept = default;

AtomicFile::~AtomicFile() {
  if (!handle_) return;
  handle_->file.reset();
  if (!temporary_.empty()) std::remove(temporary_.c_str());
}

bool AtomicFile::Write(ByteView bytes) {
  if (failed_ || !handle_ || !handle_->file) return false;
  std::FILE* file = handle_->file.get();
  if (!atEnd_ && !(std::fflush(file) == 0 && std::fseek(file, 0, SEEK_END) == 0))
    return Fail();
  atEnd_ = true;
  size_t count = bytes.size();
  if (writeFailureAfter && size_ + count > *writeFailureAfter) {
    std::fwrite(bytes.data(), 1, size_t(*writeFailureAfter - std::min(size_, *writeFailureAfter)),
                file);
    return Fail();
  }
  // An empty span's data may be null, which fwrite must not be given.
  if (count != 0 && std::fwrite(bytes.data(), 1, count, file) != count) return Fail();
  size_ += count;
  return true;
}

bool AtomicFile::ReadAt(uint64_t offset, std::span<std::byte> out) {
  if (failed_ || !handle_ || !handle_->file || offset + out.size() > size_) return false;
  std::FILE* file = handle_->file.get();
#ifdef _WIN32
  atEnd_ = false;
  if (std::fflush(file) != 0 || !SeekTo(file, offset)) return Fail();
  return out.empty() || std::fread(out.data(), 1, out.size(), file) == out.size();
#else
  // pread from the descriptor leaves the stream at its end for the next
  // append; only bytes still in the stream's buffer need a flush first.
  if (offset + out.size() > flushed_) {
    if (std::fflush(file) != 0) return Fail();
    flushed_ = size_;
  }
  for (size_t done = 0; done < out.size();) {
    ssize_t got = ::pread(fileno(file), out.data() + done, out.size() - done, off_t(offset + done));
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    done += size_t(got);
  }
  return true;
#endif
}

bool AtomicFile::WriteAt(uint64_t offset, ByteView bytes) {
  if (failed_ || !handle_ || !handle_->file || offset + bytes.size() > size_) return false;
  std::FILE* file = handle_->file.get();
#ifdef _WIN32
  atEnd_ = false;
  if (std::fflush(file) != 0 || !SeekTo(file, offset)) return Fail();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    return Fail();
  return true;
#else
  if (std::fflush(file) != 0) return Fail();
  flushed_ = size_;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t put = ::pwrite(fileno(file), bytes.data() + done, bytes.size() - done,
                           off_t(offset + done));
    if (put <= 0) {
      if (put < 0 && errno == EINTR) continue;
      return Fail();
    }
    done += size_t(put);
  }
  return true;
#endif
}

bool AtomicFile::Close() {
  if (failed_ || !handle_) return false;
  if (!handle_->file) return true;
  bool flushed = std::fflush(handle_->file.get()) == 0;
  bool closed = std::fclose(handle_->file.release()) == 0;
  return (flushed && closed) || Fail();
}

bool AtomicFile::Commit() {
  if (temporary_.empty() || !Close() || !ReplaceFile(temporary_, path_)) return Fail();
  temporary_.clear();  // it is the file at path now
  return true;
}

bool AtomicFile::Fail() {
  failed_ = true;
  return false;
}

bool WriteFileAtomically(const std::string& path, ByteView bytes) {
  std::optional<AtomicFile> file = AtomicFile::Create(path);
  return file && file->Write(bytes) && file->Commit();
}

void SetWriteFailureAfterForTesting(std::optional<uint64_t> bytes) {
  writeFailureAfter = bytes;
}

}  // namespace zpk
