// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "common/appending_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <utility>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/durable_steps.h"
#include "common/platform.h"

namespace zpk {
namespace {

std::optional<uint64_t> writeFailureAfter;

// Appends are gathered up to this many bytes, so that a small file takes one
// write and a growing one a write per 64 KiB; a larger append goes straight
// through.
constexpr size_t kAppendBuffer = size_t(64) << 10;

// With a background writer, appends are handed over in blocks of this size:
// small enough to start soon and for the two buffers to stay in the cache.
constexpr size_t kBehindBlock = size_t(1) << 20;

}  // namespace

struct AppendingFile::Handle {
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

AppendingFile::AppendingFile() = default;

AppendingFile::AppendingFile(Descriptor fd, uint64_t end, std::string shown)
    : handle_(std::make_unique<Handle>()), shown_(std::move(shown)), size_(end), flushed_(end) {
  handle_->fd = std::move(fd);
}

Result<AppendingFile, WriteError> AppendingFile::OpenExisting(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return Failure<WriteError>{{ENOTSUP}};
#else
  Descriptor fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  StatBuffer info{};
  if (fd.get() < 0 || StatOpen(fd.get(), info) != 0) return Failure<WriteError>{{errno}};
  if (!S_ISREG(info.st_mode)) return Failure<WriteError>{{EINVAL}};
  if (info.st_nlink != 1) return Failure<WriteError>{{EMLINK}};
  if (info.st_uid != ::geteuid()) return Failure<WriteError>{{EPERM}};
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return Failure<WriteError>{{errno}};
  return AppendingFile(std::move(fd), uint64_t(end), path);
#endif
}

AppendingFile::AppendingFile(AppendingFile&&) noexcept = default;

AppendingFile& AppendingFile::operator=(AppendingFile&& other) noexcept {
  if (this != &other) {
    AppendingFile replaced(std::move(*this));  // waits for its block, closes its file
    handle_ = std::move(other.handle_);
    shown_ = std::move(other.shown_);
    size_ = other.size_;
    flushed_ = other.flushed_;
    cutBackTo_ = std::exchange(other.cutBackTo_, std::nullopt);
    failed_ = other.failed_;
    error_ = other.error_;
  }
  return *this;
}

AppendingFile::~AppendingFile() {
  if (!handle_) return;
  if (handle_->writing) handle_->behind->Wait();  // before its buffer and descriptor go
  if (cutBackTo_ && IsOpen()) TruncateDescriptor(handle_->fd.get(), *cutBackTo_);
}

bool AppendingFile::IsOpen() const { return handle_ && handle_->fd.get() >= 0; }

bool AppendingFile::WaitForBlock() {
  Handle& handle = *handle_;
  if (!handle.writing) return true;
  handle.behind->Wait();
  handle.writing = false;
  if (handle.blockFailed) return Failed(handle.blockError);
  flushed_ += handle.inFlight.size();
  return true;
}

bool AppendingFile::HandOff() {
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

void AppendingFile::WriteBehind(BackgroundWriter* writer) {
  if (!handle_) return;
  if (!writer) {
    FlushGathered();  // a failure stays the file's
    handle_->behind = nullptr;
    return;
  }
  handle_->behind = writer;
  // Room for a block, kept from block to block (the two buffers trade
  // places).
  for (Bytes* buffer : {&handle_->pending, &handle_->inFlight})
    buffer->reserve(std::max(buffer->capacity(), kBehindBlock));
}

bool AppendingFile::FlushGathered() {
  if (!WaitForBlock()) return false;
  Bytes& pending = handle_->pending;
  if (pending.empty()) return true;
  if (!WriteAll(handle_->fd.get(), pending)) return Failed();
  flushed_ += pending.size();
  pending.clear();
  return true;
}

WriteResult AppendingFile::Flush() {
  return Outcome(!failed_ && IsOpen() && FlushGathered());
}

WriteResult AppendingFile::Write(ByteView bytes) { return Outcome(Append(bytes)); }

bool AppendingFile::Append(ByteView bytes) {
  if (failed_ || !IsOpen()) return false;
  if (writeFailureAfter && size_ + bytes.size() > *writeFailureAfter) {
    const size_t fits = size_t(*writeFailureAfter - std::min(size_, *writeFailureAfter));
    if (FlushGathered()) WriteAll(handle_->fd.get(), bytes.first(fits));
    return Failed(0);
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
  if (pending.size() + bytes.size() > kAppendBuffer && !FlushGathered()) return false;
  if (bytes.size() >= kAppendBuffer) {
    if (!WriteAll(handle_->fd.get(), bytes)) return Failed();
    flushed_ += bytes.size();
  } else {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
  }
  size_ += bytes.size();
  return true;
}

std::optional<FileState> AppendingFile::State() const {
  StatBuffer info{};
  if (!IsOpen() || StatOpen(handle_->fd.get(), info) != 0) return std::nullopt;
  return StateOf(info);
}

bool AppendingFile::ReadAt(uint64_t offset, std::span<std::byte> out) {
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
  if (end > flushed_ && !FlushGathered()) return false;
  return ReadAtOffset(handle_->fd.get(), offset, out, flushed_);
}

WriteResult AppendingFile::WriteAt(uint64_t offset, ByteView bytes) {
  if (failed_ || !IsOpen() || offset > size_ || bytes.size() > size_ - offset || !FlushGathered())
    return Outcome(false);
  if (!WriteAtOffset(handle_->fd.get(), offset, bytes, flushed_)) return Outcome(Failed());
  ReportDurableStep(DurableStep::Rewritten, shown_);
  return {};
}

WriteResult AppendingFile::Truncate(uint64_t size) {
  if (failed_ || !IsOpen() || size > size_ || !FlushGathered()) return Outcome(false);
  if (!TruncateDescriptor(handle_->fd.get(), size)) return Outcome(Failed());
  size_ = flushed_ = size;
  ReportDurableStep(DurableStep::Truncated, shown_);
  return {};
}

WriteResult AppendingFile::Close() {
  if (failed_ || !handle_) return Outcome(false);
  if (!IsOpen()) return {};
  const bool flushed = FlushGathered();
  Bytes().swap(handle_->pending);
  Bytes().swap(handle_->inFlight);
  const bool closed = CloseDescriptor(handle_->fd.release());
  if (!flushed || !closed) return Outcome(Failed());
  ReportDurableStep(DurableStep::Closed, shown_);
  return {};
}

void AppendingFile::StartWriteback() {
#ifdef __linux__
  // Written behind, each block starts its own writeback.
  if (failed_ || !IsOpen() || handle_->behind || !FlushGathered()) return;
  StartWritingBack(handle_->fd.get(), 0, 0);
#endif
}

WriteResult AppendingFile::Sync(bool dataOnly) {
  if (failed_ || !IsOpen() || !FlushGathered() ||
      !(dataOnly ? SyncDescriptorData : SyncDescriptor)(handle_->fd.get()))
    return Outcome(Failed());
  ReportDurableStep(DurableStep::FileSynced, shown_);
  return {};
}

WriteResult AppendingFile::SetAttributes(const FileAttributes& attributes) {
  if (failed_ || !IsOpen() || !FlushGathered()) return Outcome(false);
  return Outcome(SetDescriptorAttributes(handle_->fd.get(), attributes) || Failed());
}

WriteResult AppendingFile::Fail(int error) {
  Failed(error);
  return Outcome(false);
}

bool AppendingFile::Failed(int error) {
  if (!failed_) error_ = error;
  failed_ = true;
  return false;
}

WriteResult AppendingFile::Outcome(bool done) const {
  if (done) return {};
  return Failure<WriteError>{{error_}};
}

bool SetDescriptorAttributes(int fd, const FileAttributes& attributes) {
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

void SetWriteFailureAfterForTesting(std::optional<uint64_t> bytes) {
  writeFailureAfter = bytes;
}

}  // namespace zpk
