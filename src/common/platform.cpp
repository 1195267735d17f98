// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "common/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
// windows.h names its own ReplaceFile (ReplaceFileA) by a macro, which
// would rename the one defined here.
#undef ReplaceFile
#else
#include <unistd.h>
#endif

namespace zpk {

#ifdef _WIN32
namespace {
// UTF-8 text as UTF-16, for the wide calls; nothing for text that is no
// UTF-8.
std::optional<std::wstring> WideText(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > size_t(INT32_MAX)) return std::nullopt;
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         int(text.size()), nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), wide.data(),
                      length);
  return wide;
}
}  // namespace

int StatOpen(int fd, StatBuffer& info) { return _fstat64(fd, &info); }
// A path that is no UTF-8 is taken in the ANSI code page, as the legacy
// exports' hosts give them.
int StatPath(const std::string& path, StatBuffer& info) {
  const std::optional<std::wstring> wide = WideText(path);
  return wide ? _wstat64(wide->c_str(), &info) : _stat64(path.c_str(), &info);
}
int64_t MtimeNsOf(const StatBuffer& info) { return int64_t(info.st_mtime) * 1'000'000'000; }
int OpenToRead(const std::string& path) {
  const std::optional<std::wstring> wide = WideText(path);
  return wide ? _wopen(wide->c_str(), _O_RDONLY | _O_BINARY)
              : _open(path.c_str(), _O_RDONLY | _O_BINARY);
}
std::filesystem::path PathOfText(std::string_view text) {
  const std::optional<std::wstring> wide = WideText(text);
  // Text that is no UTF-8: its bytes as code points, as the library takes it.
  return wide ? std::filesystem::path(*wide) : std::filesystem::path(std::string(text));
}

Mutex::Mutex() {
  static_assert(sizeof(SRWLOCK) == sizeof(void*));
  InitializeSRWLock(reinterpret_cast<SRWLOCK*>(&lock_));
}
Mutex::~Mutex() = default;  // an SRWLOCK needs no freeing
void Mutex::lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }
void Mutex::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }
#else
int StatOpen(int fd, StatBuffer& info) { return ::fstat(fd, &info); }
int StatPath(const std::string& path, StatBuffer& info) { return ::stat(path.c_str(), &info); }
int64_t MtimeNsOf(const StatBuffer& info) {
  return int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}
std::filesystem::path PathOfText(std::string_view text) { return std::filesystem::path(text); }
#endif

std::string JoinPath(const std::string& dir, std::string_view relative) {
  return (PathOfText(dir) / PathOfText(relative)).string();
}

unsigned long ProcessId() {
#ifdef _WIN32
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

bool CloseDescriptor(int fd) {
#ifdef _WIN32
  return _close(fd) == 0;
#else
  return ::close(fd) == 0;
#endif
}

bool ReadExactly(int fd, std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t want = std::min<size_t>(out.size() - done, size_t(1) << 30);
#ifdef _WIN32
    const int got = _read(fd, out.data() + done, unsigned(want));
#else
    const ssize_t got = ::read(fd, out.data() + done, want);
    if (got < 0 && errno == EINTR) continue;
#endif
    if (got < 0) return false;
    if (got == 0) {
      errno = 0;
      return false;
    }
    done += size_t(got);
  }
  return true;
}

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

#ifdef _WIN32
namespace {
bool Reposition(int fd, uint64_t offset) { return _lseeki64(fd, int64_t(offset), SEEK_SET) >= 0; }
}  // namespace
bool ReadAtOffset(int fd, uint64_t offset, std::span<std::byte> out, uint64_t end) {
  if (!Reposition(fd, offset)) return false;
  const bool read = ReadExactly(fd, out);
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

std::optional<size_t> ReadPositioned(int fd, uint64_t offset, std::span<std::byte> out) {
  for (size_t done = 0; done < out.size();) {
    const size_t want = std::min<size_t>(out.size() - done, size_t(1) << 30);
    const uint64_t at = offset + done;
#ifdef _WIN32
    // An overlapped offset reads there whatever the handle's position.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED place{};
    place.Offset = DWORD(at & 0xFFFFFFFFu);
    place.OffsetHigh = DWORD(at >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, out.data() + done, DWORD(want), &got, &place)) {
      if (GetLastError() != ERROR_HANDLE_EOF) {
        errno = EIO;
        return std::nullopt;
      }
      got = 0;
    }
#else
    const ssize_t got = ::pread(fd, out.data() + done, want, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
#endif
    if (got == 0) return done;
    done += size_t(got);
  }
  return out.size();
}

bool SyncDescriptor(int fd) {
#ifdef _WIN32
  return _commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

bool SyncDescriptorData(int fd) {
#ifdef _WIN32
  return _commit(fd) == 0;
#else
  return ::fdatasync(fd) == 0;
#endif
}

bool TruncateDescriptor(int fd, uint64_t size) {
#ifdef _WIN32
  return _chsize_s(fd, int64_t(size)) == 0 && _lseeki64(fd, int64_t(size), SEEK_SET) >= 0;
#else
  return ::ftruncate(fd, off_t(size)) == 0 && ::lseek(fd, off_t(size), SEEK_SET) >= 0;
#endif
}

void StartWritingBack(int fd, uint64_t offset, uint64_t count) {
#ifdef __linux__
  ::sync_file_range(fd, off_t(offset), off_t(count), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)count;
#endif
}

bool SeekTo(std::FILE* file, uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, int64_t(offset), SEEK_SET) == 0;
#else
  return ::fseeko(file, off_t(offset), SEEK_SET) == 0;
#endif
}

int CreateExclusive(int folder, const std::string& path) {
#ifdef _WIN32
  (void)folder;
  return _open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::openat(folder, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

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

}  // namespace zpk
