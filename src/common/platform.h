// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The system calls of the file classes that differ between POSIX systems and
// Windows, each failing as the call it wraps does (false or -1, errno set).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "common/bytes.h"

#ifndef _WIN32
#include <fcntl.h>
#include <mutex>
#endif

namespace zpk {

// What paths are relative to when no open folder is given.
#ifdef _WIN32
inline constexpr int kCurrentFolder = -1;  // paths are taken as they are
#else
inline constexpr int kCurrentFolder = AT_FDCWD;
#endif

#ifdef _WIN32
using StatBuffer = struct _stat64;
#else
using StatBuffer = struct stat;
#endif
// fstat of an open file.
int StatOpen(int fd, StatBuffer& info);
// Its modification time in nanoseconds since the epoch.
int64_t MtimeNsOf(const StatBuffer& info);
// stat of the file at path (UTF-8), following links.
int StatPath(const std::string& path, StatBuffer& info);

#ifdef _WIN32
// Opens the file at path (UTF-8) for reading, by the wide call: the
// descriptor, or -1.
int OpenToRead(const std::string& path);
#endif

// The path named by UTF-8 text.  Windows' std::filesystem::path takes
// narrow strings byte by byte as code points, and its string() gives UTF-8:
// there the text is decoded as UTF-8 first, so that a name round-trips.
std::filesystem::path PathOfText(std::string_view text);
// relative below dir, both UTF-8, as UTF-8 text.
std::string JoinPath(const std::string& dir, std::string_view relative);

// A lock for std::lock_guard: std::mutex where the toolchain has it (the
// 32-bit Windows one, of the win32 thread model, does not).
#ifdef _WIN32
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  void unlock();

 private:
  void* lock_ = nullptr;  // an SRWLOCK, one pointer wide
};
#else
using Mutex = std::mutex;
#endif

unsigned long ProcessId();

// Closes fd: whether it went without an error.
bool CloseDescriptor(int fd);

// Fills out from the file's current position; false with errno 0 when the
// file ends first.
bool ReadExactly(int fd, std::span<std::byte> out);
// Writes all of bytes at the descriptor's position (the file's end); a
// write that takes nothing fails with ENOSPC.
bool WriteAll(int fd, ByteView bytes);
// Reads out from, or writes bytes at, offset without moving the position
// appends are written at (end, the file's size on disk).
bool ReadAtOffset(int fd, uint64_t offset, std::span<std::byte> out, uint64_t end);
bool WriteAtOffset(int fd, uint64_t offset, ByteView bytes, uint64_t end);
// Reads into out from offset without using or moving the file's position,
// so that threads may read one descriptor at once (pread), until out is
// full or the file ends: how many bytes it read; nothing on a failure.
std::optional<size_t> ReadPositioned(int fd, uint64_t offset, std::span<std::byte> out);
// Flushes the file's bytes to the disk.
bool SyncDescriptor(int fd);
// The same for its bytes and what is needed to read them back (its size),
// not its times (fdatasync).
bool SyncDescriptorData(int fd);
// Cuts the file to its first size bytes and moves its position (where
// appends go) there.
bool TruncateDescriptor(int fd, uint64_t size);
// Asks the system to start writing count bytes at offset (0, 0: the whole
// file) to the disk, without waiting; nothing where there is no such request.
void StartWritingBack(int fd, uint64_t offset, uint64_t count);

bool SeekTo(std::FILE* file, uint64_t offset);

// Creates path (relative to folder) exclusively, for reading and writing:
// the descriptor, or -1.
int CreateExclusive(int folder, const std::string& path);
// Renames from to to, both relative to folder: over an existing file, or
// with replaceExisting false only while to is free (EEXIST when it is not).
bool ReplaceFile(int folder, const std::string& from, const std::string& to, bool replaceExisting);
void RemoveFile(int folder, const std::string& path);

}  // namespace zpk
