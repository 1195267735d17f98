// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// All-or-nothing writing: files that replace their path only once whole.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/appending_file.h"
#include "common/bytes.h"
#include "common/result.h"

namespace zpk {

// Gives the folder at path (not a link to one) its attributes: for a caller
// that has made everything in it.
WriteResult SetFolderAttributes(const std::string& path, const FileAttributes& attributes);
#ifndef _WIN32
// The same for an open folder (a descriptor).
WriteResult SetFolderAttributes(int folder, const FileAttributes& attributes);
#endif

// A file that replaces path only once it is committed: it is written as a
// temporary file beside path (temporary_names.h), which is removed when the
// object goes without a successful Commit, so a failure never leaves a
// partial file nor touches an existing one.  Written as an AppendingFile
// (appends, read-backs, rewrites, write-behind); any failure is final:
// every later call fails with the error of the first.
class AtomicFile {
 public:
  static Result<AtomicFile, WriteError> Create(const std::string& path);
  // The same for path relative to the open folder (a descriptor, or AT_FDCWD
  // on POSIX systems), which must stay open while the object lives: no link
  // on the way to the folder is looked up again.  Its steps are reported
  // (durable_steps.h) as of the path shown.
  static Result<AtomicFile, WriteError> CreateIn(int folder, const std::string& path,
                                                 const std::string& shown);
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  ~AtomicFile();

  // The temporary file being written, until Commit.
  AppendingFile& file() { return file_; }
  const AppendingFile& file() const { return file_; }
  WriteResult Write(ByteView bytes) { return file_.Write(bytes); }  // appends
  // Reads back, or overwrites, bytes already written.
  bool ReadAt(uint64_t offset, std::span<std::byte> out) { return file_.ReadAt(offset, out); }
  WriteResult WriteAt(uint64_t offset, ByteView bytes) { return file_.WriteAt(offset, bytes); }
  uint64_t size() const { return file_.size(); }
  // Finishes writing: flushes and closes the temporary file, which stays
  // until Commit renames it or the object goes.
  WriteResult Close() { return file_.Close(); }
  // AppendingFile's.
  void StartWriteback() { file_.StartWriteback(); }
  WriteResult SetAttributes(const FileAttributes& attributes) {
    return file_.SetAttributes(attributes);
  }
  // From now on Commit gives the file this name (same folder as before).
  void Retarget(std::string path) { path_ = std::move(path); }
  // Flushes the bytes written so far to the disk (fsync), for a caller that
  // must know they survive a power cut once the file is in place.
  WriteResult Sync() { return file_.Sync(); }
  // AppendingFile's.
  void WriteBehind(BackgroundWriter* writer) { file_.WriteBehind(writer); }
  // Closes (if still open) and renames the file to path: over an existing
  // file, or with replaceExisting false only when path is free (a name taken
  // meanwhile fails with EEXIST and leaves that file alone).
  WriteResult Commit(bool replaceExisting = true);
  // The errno of the failure that made the file fail; 0 when there was none
  // or it gave none.
  int error() const { return file_.error(); }

 private:
  AtomicFile() = default;

  std::string path_, temporary_;
  std::string shown_;  // path_ as its steps are reported
  int folder_ = -1;    // what path_ and temporary_ are relative to
  AppendingFile file_;
};

// Writes bytes to a new temporary file beside path and renames it to path
// (as Commit does) once every byte is written and the file is closed.  On
// any failure the temporary file is removed and an existing file at path is
// untouched.  Without replaceExisting, the file is rather written without a
// name where the system has such files (Linux), so that there is no
// temporary file to see or leave, and takes path only while it is free
// (EEXIST when it is not).
// attributes are given to the file before it takes its name.
WriteResult WriteFileAtomically(const std::string& path, ByteView bytes,
                                bool replaceExisting = true, const FileAttributes& attributes = {});
#ifndef _WIN32
// The same for name (or a path) relative to the open folder (a descriptor),
// so that a caller that reached the folder without following links writes
// into that folder and no other; shown is the file's path as its steps are
// reported.
WriteResult WriteFileAtomicallyIn(int folder, const std::string& name, const std::string& shown,
                                  ByteView bytes, bool replaceExisting = true,
                                  const FileAttributes& attributes = {});
#endif

}  // namespace zpk
