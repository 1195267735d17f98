// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/output_files.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collection/events.h"
#include "collection/store.h"
#include "collection/temporary_files.h"
#include "common/descriptor.h"

namespace zpk::collection {
namespace fs = std::filesystem;

namespace {

Event SystemFailure(Topic topic, const std::string& path, int error) {
  return FailureEvent(topic, path, CauseOfSystem(error));
}

// The failure of a write that did not take its name: one that appeared
// meanwhile (without force), or the system's reason.
Event WriteFailed(const std::string& path, const WriteError& error, bool force) {
  if (error.error == EEXIST && !force) return FailureEvent(Topic::OutputNameAppeared, path);
  return SystemFailure(Topic::OutputNotWritten, path, error.error ? error.error : EIO);
}

}  // namespace

Result<OpenFolder, Event> OutputFolders::Make(const fs::path& base, const fs::path& relative) {
  Result<OpenFolder, FolderFailure> folder = OpenFolderBelow(base, relative, true);
  if (!folder) {
    const FolderFailure& failure = folder.error();
    return Failure<Event>{failure.error == ELOOP
                              ? FailureEvent(Topic::OutputLinkRefused, failure.path)
                              : SystemFailure(Topic::FolderNotMade, failure.path, failure.error)};
  }
  fs::path watched = base / relative;
  if (watched.empty()) watched = ".";
  if (told_.insert(watched).second) {
    sink_.WritesInto(watched.string());
    // What a killed run left where this one writes goes first.
    if (const unsigned removed = RemoveStaleTemporaryFiles(watched)) {
      Event note = NoteEvent(Topic::StaleTemporariesRemoved, watched.string());
      note.count = removed;
      sink_.Report(note);
    }
  }
  return std::move(*folder);
}

std::optional<Event> OutputFolders::WriteFile(const fs::path& base, const fs::path& relative,
                                              ByteView bytes, bool force,
                                              const FileAttributes& attributes) {
  const std::string path = (base / relative).string();
  const std::string name = relative.filename().string();
  Result<OpenFolder, Event> folder = Make(base, relative.parent_path());
  if (!folder) return folder.error();
  if (!force && NameExists(folder->get(), name)) return NameTakenEvent(path);
  return WriteNewFile(folder->get(), name, path, bytes, force, attributes);
}

IfTaken IfTakenOf(bool force, bool skipExisting) {
  return force ? IfTaken::Replace : skipExisting ? IfTaken::Keep : IfTaken::Fail;
}

Event NameTakenEvent(const std::string& path) { return FailureEvent(Topic::OutputNameTaken, path); }

namespace {
// Whether name in the open folder is a regular file (not through a link) of
// size bytes whose hash is hash.
bool HoldsContent(int folder, const std::string& name, uint64_t size, const Hash128& hash) {
  Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      uint64_t(info.st_size) != size)
    return false;
  StreamingHash streaming;
  Bytes piece(size_t(1) << 20);
  uint64_t read = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    read += uint64_t(got);
    if (read > size) return false;
    streaming.Update(ByteView(piece).first(size_t(got)));
  }
  return read == size && streaming.Digest() == hash;
}
}  // namespace

Event KeptEvent(int folder, const std::string& name, const std::string& path, uint64_t size,
                const Hash128& hash) {
  const bool differs = !HoldsContent(folder, name, size, hash);
  Event kept = differs ? NoteEvent(Topic::ExistingFileKept, path)
                       : DetailEvent(Topic::ExistingFileKept, path);
  kept.first = differs;
  return kept;
}

bool NameExists(int folder, const std::string& name) {
  struct stat info;
  return ::fstatat(folder, name.c_str(), &info, 0) == 0;
}

Result<std::set<std::string>, int> NamesIn(int folder) {
  const int listed = ::dup(folder);
  if (listed < 0) return Failure<int>{errno};
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed), ::closedir);
  if (!entries) {
    const int error = errno;
    ::close(listed);
    return Failure<int>{error};
  }
  std::set<std::string> names;
  for (;;) {
    // readdir tells its end from its failure by errno alone.
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (!entry) {
      if (errno != 0) return Failure<int>{errno};
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A link counts as there only when what it names is (as NameExists has it).
    struct stat info;
    const bool link =
        entry->d_type == DT_LNK ||
        (entry->d_type == DT_UNKNOWN &&
         ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode));
    if (!link || NameExists(folder, name)) names.insert(name);
  }
  return names;
}

std::optional<Event> WriteNewFile(int folder, const std::string& name, const std::string& path,
                                  ByteView bytes, bool force, const FileAttributes& attributes) {
  // Without force a file that appears meanwhile is kept, not replaced.
  WriteResult written = WriteFileAtomicallyIn(folder, name, path, bytes, force, attributes);
  if (!written) return WriteFailed(path, written.error(), force);
  return std::nullopt;
}

std::optional<Event> WriteStoredFile(const std::string& dir, const OtherRow& row, int folder,
                                     const std::string& name, const std::string& path, bool force) {
  Result<AtomicFile, WriteError> out = AtomicFile::CreateIn(folder, name, path);
  if (!out) return WriteFailed(path, out.error(), true);
  WriteResult written;
  if (std::optional<StoreFailure> failure = ReadOther(dir, row, [&](ByteView piece) {
        written = out->Write(piece);
        return written.has_value();
      })) {
    if (failure->reason == StoreFailure::Reason::Refused)
      return WriteFailed(path, written ? WriteError{} : written.error(), true);
    return FailureEvent(Topic::StoredFileUnreadable, row.path, CauseOf(*failure));
  }
  written = out->SetAttributes(AttributesOf(row.mode, row.stamp.mtimeNs));
  if (written) written = out->Commit(force);
  if (!written) return WriteFailed(path, written.error(), force);
  return std::nullopt;
}

FileAttributes AttributesOf(const std::optional<uint32_t>& mode, int64_t mtimeNs) {
  return {mode, mtimeNs};
}

}  // namespace zpk::collection
