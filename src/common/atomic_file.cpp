#include "common/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/descriptor.h"
#include "common/durable_steps.h"
#include "common/platform.h"
#include "common/temporary_names.h"

namespace zpk {
namespace {

std::optional<uint64_t> writeFailureAfter;

int CreateTemporary(int folder, const std::string& path) {
#ifndef _WIN32
  std::shared_lock creating = HoldTemporaryFileGate();
#endif
  return CreateExclusive(folder, path);
}

// Appends are gathered up to this many bytes, so that a small file takes one
// write and a growing one a write per 64 KiB; a larger append goes straight
// through.
constexpr size_t kAppendBuffer = size_t(64) << 10;

// With a background writer, appends are handed over in blocks of this size:
// small enough to start soon and for the two buffers to stay in the cache.
constexpr size_t kBehindBlock = size_t(1) << 20;

}  // namespace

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

Result<AtomicFile, WriteError> AtomicFile::Create(const std::string& path) {
  return CreateIn(kCurrentFolder, path, path);
}

Result<AtomicFile, WriteError> AtomicFile::CreateIn(int folder, const std::string& path,
                                                    const std::string& shown) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    AtomicFile created;
    created.path_ = path;
    created.shown_ = shown;
    created.folder_ = folder;
    created.temporary_ = TemporaryNameFor(path);
    created.handle_ = std::make_unique<Handle>();
    created.handle_->fd = Descriptor(CreateTemporary(folder, created.temporary_));
    if (created.handle_->fd.get() >= 0) return created;
    created.temporary_.clear();
    if (errno != EEXIST) break;
  }
  return Failure<WriteError>{{errno}};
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
    StartWritingBack(shared->fd.get(), start, shared->inFlight.size());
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

WriteResult AtomicFile::Write(ByteView bytes) { return Outcome(Append(bytes)); }

bool AtomicFile::Append(ByteView bytes) {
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

WriteResult AtomicFile::WriteAt(uint64_t offset, ByteView bytes) {
  if (failed_ || !IsOpen() || offset > size_ || bytes.size() > size_ - offset || !Flush())
    return Outcome(false);
  if (!WriteAtOffset(handle_->fd.get(), offset, bytes, flushed_)) return Outcome(Fail());
  ReportDurableStep(DurableStep::Rewritten, shown_);
  return {};
}

WriteResult AtomicFile::Close() { return Outcome(CloseFile()); }

bool AtomicFile::CloseFile() {
  if (failed_ || !handle_) return false;
  if (!IsOpen()) return true;
  const bool flushed = Flush();
  Bytes().swap(handle_->pending);
  Bytes().swap(handle_->inFlight);
  const bool closed = CloseDescriptor(handle_->fd.release());
  if (!flushed || !closed) return Fail();
  ReportDurableStep(DurableStep::Closed, shown_);
  return true;
}

void AtomicFile::StartWriteback() {
#ifdef __linux__
  // Written behind, each block starts its own writeback.
  if (failed_ || !IsOpen() || handle_->behind || !Flush()) return;
  StartWritingBack(handle_->fd.get(), 0, 0);
#endif
}

WriteResult AtomicFile::Sync() {
  if (failed_ || !IsOpen() || !Flush() || !SyncDescriptor(handle_->fd.get()))
    return Outcome(Fail());
  ReportDurableStep(DurableStep::FileSynced, shown_);
  return {};
}

namespace {
// The failure of the call that just failed.
Failure<WriteError> LastFailure() { return {{errno}}; }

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

WriteResult SetFolderAttributes(const std::string& path, const FileAttributes& attributes) {
#ifdef _WIN32
  (void)path;
  (void)attributes;
  return {};
#else
  // Without following a link: only a folder itself is given them.
  Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0 || !SetAttributesOf(folder.get(), attributes)) return LastFailure();
  return {};
#endif
}

#ifndef _WIN32
WriteResult SetFolderAttributes(int folder, const FileAttributes& attributes) {
  if (!SetAttributesOf(folder, attributes)) return LastFailure();
  return {};
}
#endif

WriteResult AtomicFile::SetAttributes(const FileAttributes& attributes) {
  if (failed_ || !IsOpen() || !Flush()) return Outcome(false);
  return Outcome(SetAttributesOf(handle_->fd.get(), attributes) || Fail());
}

WriteResult AtomicFile::Commit(bool replaceExisting) {
  if (temporary_.empty() || !CloseFile() ||
      !ReplaceFile(folder_, temporary_, path_, replaceExisting))
    return Outcome(Fail());
  temporary_.clear();  // it is the file at path now
  ReportDurableStep(DurableStep::Named, shown_);
  return {};
}

bool AtomicFile::Fail(int error) {
  if (!failed_) error_ = error;
  failed_ = true;
  return false;
}

WriteResult AtomicFile::Outcome(bool done) const {
  if (done) return {};
  return Failure<WriteError>{{error_}};
}

namespace {
// Writes bytes as a file without a name in path's folder (O_TMPFILE, path
// relative to folder) that takes the name once it is whole, and only while
// the name is free: no temporary file is seen meanwhile or left by a process
// that dies, and several threads writing into one folder are not made to
// take turns, as renames are.  Fails with EEXIST when the name is taken,
// with another errno when the file cannot be written so (the file system or
// the platform has no such files, no /proc, a failed write).  Its naming is
// reported as of shown.
WriteResult WriteUnnamed(int folder, const std::string& path, const std::string& shown,
                         ByteView bytes, const FileAttributes& attributes) {
#if defined(__linux__) && defined(O_TMPFILE)
  const size_t slash = path.find_last_of('/');
  const std::string parent =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Descriptor file(::openat(folder, parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.get() < 0) return LastFailure();
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  if (!WriteAll(file.get(), bytes) || !SetAttributesOf(file.get(), attributes))
    return LastFailure();
  {
    // Named only while files are made: none takes a name once the process
    // is ending (StopCreatingTemporaryFiles).
    std::shared_lock naming = HoldTemporaryFileGate();
    if (::linkat(AT_FDCWD, self.c_str(), folder, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return LastFailure();
  }
  ReportDurableStep(DurableStep::Named, shown);
  return {};
#else
  (void)folder;
  (void)path;
  (void)shown;
  (void)bytes;
  (void)attributes;
  return Failure<WriteError>{{ENOTSUP}};
#endif
}

WriteResult WriteAtomically(int folder, const std::string& path, const std::string& shown,
                            ByteView bytes, bool replaceExisting,
                            const FileAttributes& attributes) {
  if (!replaceExisting) {
    WriteResult unnamed = WriteUnnamed(folder, path, shown, bytes, attributes);
    if (unnamed || unnamed.error().error == EEXIST) return unnamed;
  }
  Result<AtomicFile, WriteError> file = AtomicFile::CreateIn(folder, path, shown);
  if (!file) return Failure<WriteError>{file.error()};
  WriteResult written = file->Write(bytes);
  if (written) written = file->SetAttributes(attributes);
  if (written) written = file->Commit(replaceExisting);
  return written;
}
}  // namespace

WriteResult WriteFileAtomically(const std::string& path, ByteView bytes, bool replaceExisting,
                                const FileAttributes& attributes) {
  return WriteAtomically(kCurrentFolder, path, path, bytes, replaceExisting, attributes);
}

#ifndef _WIN32
WriteResult WriteFileAtomicallyIn(int folder, const std::string& name, const std::string& shown,
                                  ByteView bytes, bool replaceExisting,
                                  const FileAttributes& attributes) {
  return WriteAtomically(folder, name, shown, bytes, replaceExisting, attributes);
}
#endif

void SetWriteFailureAfterForTesting(std::optional<uint64_t> bytes) {
  writeFailureAfter = bytes;
}

}  // namespace zpk
