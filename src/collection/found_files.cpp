// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/found_files.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collection/events.h"
#include "collection/names.h"
#include "common/input_file.h"

namespace zpk::collection {
namespace fs = std::filesystem;

std::optional<std::string> RootOf(const fs::path& argument) {
  std::error_code error;
  if (!fs::is_directory(argument, error)) return std::nullopt;
  // The folder's own name: "music" for "music/", "./music" or "/x/music/.".
  fs::path folder = fs::absolute(argument, error).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder.filename().string();
}

std::string ResolvedPathOf(const fs::path& argument) {
  std::error_code error;
  fs::path folder = fs::weakly_canonical(fs::absolute(argument, error), error);
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder.string();
}

std::vector<std::optional<std::string>> RootsOf(const std::vector<std::string>& arguments,
                                                const std::vector<RootRow>& recorded) {
  std::vector<std::optional<std::string>> roots;
  std::map<std::string, fs::path> taken;  // lower-case root -> its folder
  std::map<fs::path, std::string> named;  // resolved folder -> its recorded root
  for (const RootRow& row : recorded) {
    // A name read from a catalogue is used only when it is one folder name.
    if (!SafeRelativePath(row.name) || row.name.find('/') != std::string::npos) continue;
    taken.try_emplace(AsciiLower(row.name), row.path);
    named.try_emplace(row.path, row.name);
  }
  for (const std::string& argument : arguments) {
    std::optional<std::string> root = RootOf(argument);
    if (root) {
      const fs::path folder = ResolvedPathOf(argument);
      if (auto known = named.find(folder); known != named.end()) {
        roots.push_back(known->second);
        continue;
      }
      // The same folder given again keeps its root.
      root = UniqueName(*root, [&](const std::string& lower) {
        auto [slot, added] = taken.try_emplace(lower, folder);
        return added || slot->second == folder;
      });
    }
    roots.push_back(std::move(root));
  }
  return roots;
}

std::string RelativePathOf(const std::optional<std::string>& root, const fs::path& argument,
                           const fs::path& file) {
  if (!root) return file.filename().generic_string();
  const fs::path below = file.lexically_relative(argument);
  return below == "." ? *root : (fs::path(*root) / below).generic_string();
}

bool IsModule(FileType type) { return IsTrackerType(type); }
bool IsTune(FileType type) { return type == FileType::PackedTune; }
bool IsAnyFile(FileType) { return true; }

namespace {
// Why a path of this status (error: of finding it out) is no input file,
// as the event told of it: only regular files are read, since a FIFO or a
// device may block or never end.  Nothing for a regular file.
std::optional<Event> NotAnInputFile(const fs::file_status& status, std::error_code error) {
  if (error) return FailureEvent(Topic::InputUnreadable, {}, CauseOfSystem(error.value()));
  NotRegularKind kind = NotRegularKind::Other;
  switch (status.type()) {
    case fs::file_type::regular: return std::nullopt;
    case fs::file_type::not_found:
      return FailureEvent(Topic::InputUnreadable, {}, CauseOfSystem(ENOENT));
    case fs::file_type::fifo: kind = NotRegularKind::Fifo; break;
    case fs::file_type::character: kind = NotRegularKind::CharacterDevice; break;
    case fs::file_type::block: kind = NotRegularKind::BlockDevice; break;
    case fs::file_type::socket: kind = NotRegularKind::Socket; break;
    default: break;
  }
  Event event = FailureEvent(Topic::InputNotRegular, {});
  event.first = uint64_t(kind);
  return event;
}

// Why a file of this mode is no input file (as NotAnInputFile), or nothing
// for a regular file.
std::optional<Event> NotRegularFile(mode_t mode) {
  const fs::file_type type = S_ISREG(mode)    ? fs::file_type::regular
                             : S_ISDIR(mode)  ? fs::file_type::directory
                             : S_ISFIFO(mode) ? fs::file_type::fifo
                             : S_ISCHR(mode)  ? fs::file_type::character
                             : S_ISBLK(mode)  ? fs::file_type::block
                             : S_ISSOCK(mode) ? fs::file_type::socket
                                              : fs::file_type::unknown;
  return NotAnInputFile(fs::file_status(type), {});
}

// Why the file at path (links followed) is no input file, or nothing for a
// regular file, whose stamp is then set: one stat serves both.
std::optional<Event> StatInput(const fs::path& path, FileStamp& stamp, uint32_t& permissions) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return FailureEvent(Topic::InputUnreadable, {}, CauseOfSystem(errno));
  const FileState state = StateOf(info);
  stamp = {state.size, state.mtimeNs};
  permissions = state.mode;
  return NotRegularFile(info.st_mode);
}

// Paths below a folder PATH in the order of their full paths: name by name,
// which is byte order with '/' before every other byte.
bool BelowInPathOrder(const std::string& a, const std::string& b) {
  const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (y == b.end()) return false;
  if (x == a.end()) return true;
  auto rank = [](char c) { return c == '/' ? 0 : unsigned(static_cast<unsigned char>(c)) + 1; };
  return rank(*x) < rank(*y);
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// The path of something found below the folder PATH argument (the argument
// itself when below is empty), as the caller names it.
std::string PathBelow(const std::string& argument, const std::string& below) {
  if (below.empty()) return argument;
  return argument.empty() || argument.back() == '/' ? argument + below : argument + "/" + below;
}

// Walks one folder PATH by descriptors: each folder opened once, relative
// to its parent, and each entry stat'ed by its name in it.  Takes every
// accepted regular file (files) and, when asked, every folder below (with
// its stat; zero when it cannot be stat'ed), keeping in failures each file
// and folder that cannot be read (a folder counts as failed).  Symbolic
// links to folders are followed (collections link shared folders in), each
// at its own path, and a link back up the tree (to a folder the walk is
// inside) ends there.
class FolderWalk {
 public:
  FolderWalk(const std::string& argument, bool (*accept)(FileType), bool listFolders)
      : argument_(argument), accept_(accept), listFolders_(listFolders) {}

  void Walk() {
    struct stat info;
    const bool known = ::stat(argument_.c_str(), &info) == 0;
    std::string below;
    Enter(AT_FDCWD, argument_.c_str(), known ? &info : nullptr, below);
  }

  std::vector<WalkCandidate> files, folders;
  std::vector<Event> failures;

 private:
  void Enter(int at, const char* name, const struct stat* info, const std::string& below) {
    if (info && !visited_.insert({info->st_dev, info->st_ino}).second) return;
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirectoryCloser> directory(fd >= 0 ? ::fdopendir(fd) : nullptr);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && !directory) {
      error = errno;
      ::close(fd);
    }
    std::string entryBelow;
    while (directory) {
      errno = 0;
      const dirent* entry = ::readdir(directory.get());
      if (!entry) {
        error = errno;
        break;
      }
      const char* entryName = entry->d_name;
      if (entryName[0] == '.' &&
          (entryName[1] == 0 || (entryName[1] == '.' && entryName[2] == 0)))
        continue;
      entryBelow = below.empty() ? std::string(entryName) : below + "/" + entryName;
      struct stat entryInfo;
      int statError = -1;  // not stat'ed yet
      auto statEntry = [&] {
        statError = ::fstatat(::dirfd(directory.get()), entryName, &entryInfo, 0) == 0 ? 0 : errno;
      };
      // A link or an entry of unknown type is a folder when what it leads to is.
      bool isFolder = entry->d_type == DT_DIR;
      if (isFolder || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        statEntry();
        if (!isFolder) isFolder = statError == 0 && S_ISDIR(entryInfo.st_mode);
      }
      if (isFolder) {
        const bool known = statError == 0;
        if (listFolders_)
          folders.push_back({entryBelow, known ? StateOf(entryInfo) : FileState{}, {}});
        Enter(::dirfd(directory.get()), entryName, known ? &entryInfo : nullptr, entryBelow);
        continue;
      }
      if (!accept_(GetFileType(entryName))) continue;
      if (statError < 0) statEntry();
      std::optional<Event> problem =
          statError ? FailureEvent(Topic::InputUnreadable, {}, CauseOfSystem(statError))
                    : NotRegularFile(entryInfo.st_mode);
      if (problem) {
        problem->path = PathBelow(argument_, entryBelow);
        failures.push_back(std::move(*problem));
      } else {
        files.push_back({std::move(entryBelow), StateOf(entryInfo), {}});
      }
    }
    if (error)
      failures.push_back(
          FailureEvent(Topic::FolderUnreadable, PathBelow(argument_, below), CauseOfSystem(error)));
    if (info) visited_.erase({info->st_dev, info->st_ino});
  }

  const std::string& argument_;
  bool (*accept_)(FileType);
  const bool listFolders_;
  // The folders the walk is inside, by device and inode.
  std::set<std::pair<dev_t, ino_t>> visited_;
};
}  // namespace

std::vector<WalkedPath> WalkPaths(const std::vector<std::string>& paths, bool (*accept)(FileType),
                                  bool listFolders) {
  std::vector<WalkedPath> walked(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& argument = paths[i];
    WalkedPath& path = walked[i];
    std::error_code error;
    fs::file_status status = fs::status(argument, error);
    if (!error && fs::is_directory(status)) {
      FolderWalk walk(argument, accept, listFolders);
      walk.Walk();
      std::sort(walk.files.begin(), walk.files.end(),
                [](const WalkCandidate& a, const WalkCandidate& b) {
                  return BelowInPathOrder(a.below, b.below);
                });
      // Their paths are made here too, off the thread that waits for them.
      for (std::vector<WalkCandidate>* found : {&walk.files, &walk.folders})
        for (WalkCandidate& each : *found) each.path = PathBelow(argument, each.below);
      path.folder = true;
      path.files = std::move(walk.files);
      path.folders = std::move(walk.folders);
      path.failures = std::move(walk.failures);
      if (listFolders) {
        // One that cannot be stat'ed is recorded without a time.
        struct stat info {};
        ::stat(argument.c_str(), &info);
        path.state = StateOf(info);
      }
    } else if (std::optional<Event> problem = NotAnInputFile(status, error)) {
      problem->path = argument;
      path.failures.push_back(std::move(*problem));
    } else if (!accept(GetFileType(argument))) {
      path.failures.push_back(FailureEvent(Topic::NotTakenByExtension, argument));
    } else {
      FileStamp stamp;
      uint32_t mode = 0;
      if (std::optional<Event> gone = StatInput(argument, stamp, mode)) {
        gone->path = argument;
        path.failures.push_back(std::move(*gone));
      } else {
        path.file = true;
        path.state = {stamp.size, stamp.mtimeNs, mode};
      }
    }
  }
  return walked;
}

std::vector<FoundFile> CollectFiles(const std::vector<std::string>& paths, bool (*accept)(FileType),
                                    EventSink& sink, std::vector<FoundFile>* folders,
                                    const std::vector<RootRow>& recordedRoots) {
  return CollectFiles(paths, WalkPaths(paths, accept, folders != nullptr), sink, folders,
                      recordedRoots);
}

std::vector<FoundFile> CollectFiles(const std::vector<std::string>& paths,
                                    std::vector<WalkedPath> walked, EventSink& sink,
                                    std::vector<FoundFile>* folders,
                                    const std::vector<RootRow>& recordedRoots) {
  std::vector<FoundFile> files;
  std::set<fs::path> seen;
  const std::vector<std::optional<std::string>> roots = RootsOf(paths, recordedRoots);
  auto take = [&](fs::path path, const FileState& state, std::string relative) {
    // Only several paths can reach a file twice: one walk sees each path
    // once.  A link is a file of its own: only its folder is resolved.
    if (paths.size() > 1) {
      std::error_code error;
      const fs::path absolute = fs::absolute(path, error);
      fs::path canonical =
          fs::weakly_canonical(absolute.parent_path(), error) / absolute.filename();
      if (!seen.insert(error ? path : canonical).second) return;
    }
    files.push_back({std::move(path), state.size, std::move(relative), state.mtimeNs, state.mode});
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& argument = paths[i];
    const std::optional<std::string>& root = roots[i];
    WalkedPath& path = walked[i];
    if (folders && root && root != RootOf(argument)) {
      Event renamed = NoteEvent(Topic::RootRenamed, argument);
      renamed.name = *root;
      sink.Report(renamed);
    }
    for (const Event& failure : path.failures) sink.Report(failure);
    if (path.file) take(argument, path.state, RelativePathOf(root, argument, argument));
    if (!path.folder) continue;
    // The recorded path of something found below the argument (the
    // argument itself when below is empty), as RelativePathOf gives it.
    auto relativeOf = [&](const std::string& below) {
      if (!root) return RelativePathOf(root, argument, PathBelow(argument, below));
      if (below.empty()) return *root;
      return root->empty() ? below : *root + "/" + below;
    };
    for (WalkCandidate& each : path.files)
      take(std::move(each.path), each.state, relativeOf(each.below));
    if (folders) {
      // The argument itself first.
      folders->push_back({argument, 0, relativeOf({}), path.state.mtimeNs, path.state.mode});
      for (WalkCandidate& folder : path.folders)
        folders->push_back({std::move(folder.path), 0, relativeOf(folder.below),
                            folder.state.mtimeNs, folder.state.mode});
    }
  }
  return files;
}

std::vector<std::string> UniqueStems(const std::vector<FoundFile>& files) {
  std::set<std::string> taken;  // lower case
  std::vector<std::string> stems;
  for (const FoundFile& file : files)
    stems.push_back(UniqueName(file.path.stem().string(), [&](const std::string& lower) {
      return taken.insert(lower).second;
    }));
  return stems;
}

}  // namespace zpk::collection
