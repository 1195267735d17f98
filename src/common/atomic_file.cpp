// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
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

int CreateTemporary(int folder, const std::string& path) {
#ifndef _WIN32
  std::shared_lock creating = HoldTemporaryFileGate();
#endif
  return CreateExclusive(folder, path);
}

}  // namespace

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
    Descriptor fd(CreateTemporary(folder, created.temporary_));
    if (fd.get() >= 0) {
      created.file_ = AppendingFile(std::move(fd), 0, shown);
      return created;
    }
    created.temporary_.clear();
    if (errno != EEXIST) break;
  }
  return Failure<WriteError>{{errno}};
}

AtomicFile::AtomicFile(AtomicFile&&) noexcept = default;
AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    AtomicFile replaced(std::move(*this));  // removes the temporary file it had
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
    folder_ = other.folder_;
    temporary_ = std::exchange(other.temporary_, {});
    file_ = std::move(other.file_);
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  file_ = AppendingFile();  // closed before it is removed
  if (!temporary_.empty()) RemoveFile(folder_, temporary_);
}

namespace {
// The failure of the call that just failed.
Failure<WriteError> LastFailure() { return {{errno}}; }

}  // namespace

WriteResult SetFolderAttributes(const std::string& path, const FileAttributes& attributes) {
#ifdef _WIN32
  (void)path;
  (void)attributes;
  return {};
#else
  // Without following a link: only a folder itself is given them.
  Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0 || !SetDescriptorAttributes(folder.get(), attributes)) return LastFailure();
  return {};
#endif
}

#ifndef _WIN32
WriteResult SetFolderAttributes(int folder, const FileAttributes& attributes) {
  if (!SetDescriptorAttributes(folder, attributes)) return LastFailure();
  return {};
}
#endif

WriteResult AtomicFile::Commit(bool replaceExisting) {
  if (temporary_.empty()) return file_.Fail(0);
  if (WriteResult closed = file_.Close(); !closed) return closed;
  if (!ReplaceFile(folder_, temporary_, path_, replaceExisting)) return file_.Fail(errno);
  temporary_.clear();  // it is the file at path now
  ReportDurableStep(DurableStep::Named, shown_);
  return {};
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
  if (!WriteAll(file.get(), bytes) || !SetDescriptorAttributes(file.get(), attributes))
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

}  // namespace zpk
