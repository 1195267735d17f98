#include "collection/found_files.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include <sys/stat.h>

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

// The folders a walk is inside, by device and inode.
using VisitedFolders = std::set<std::pair<dev_t, ino_t>>;

// Why the file at path (links followed) is no input file, or nothing for a
// regular file, whose stamp is then set: one stat serves both.
std::optional<Event> StatInput(const fs::path& path, FileStamp& stamp, uint32_t& permissions) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return FailureEvent(Topic::InputUnreadable, {}, CauseOfSystem(errno));
  const FileState state = StateOf(info);
  stamp = {state.size, state.mtimeNs};
  permissions = state.mode;
  const mode_t mode = info.st_mode;
  const fs::file_type type = S_ISREG(mode)    ? fs::file_type::regular
                             : S_ISDIR(mode)  ? fs::file_type::directory
                             : S_ISFIFO(mode) ? fs::file_type::fifo
                             : S_ISCHR(mode)  ? fs::file_type::character
                             : S_ISBLK(mode)  ? fs::file_type::block
                             : S_ISSOCK(mode) ? fs::file_type::socket
                                              : fs::file_type::unknown;
  return NotAnInputFile(fs::file_status(type), {});
}

struct Candidate {
  fs::path path;
  FileStamp stamp;
  uint32_t mode = 0;
  bool operator<(const Candidate& other) const { return path < other.path; }
};

// Adds to found every accepted regular file under folder (and to folders,
// when given, every folder below it), reporting each folder that cannot be
// read (it counts as failed).  Symbolic links to folders are followed
// (collections link shared folders in), each at its own path, and a link
// back up the tree (to a folder the walk is inside) ends there.
void WalkFolder(const fs::path& folder, bool (*accept)(FileType), EventSink& sink,
                std::vector<Candidate>& found, VisitedFolders& visited,
                std::vector<fs::path>* folders) {
  struct stat info;
  const bool known = ::stat(folder.c_str(), &info) == 0;
  if (known && !visited.insert({info.st_dev, info.st_ino}).second) return;
  std::error_code error;
  fs::directory_iterator entry(folder, error), end;
  for (; !error && entry != end; entry.increment(error)) {
    std::error_code typeError;
    if (entry->is_directory(typeError)) {
      if (folders) folders->push_back(entry->path());
      WalkFolder(entry->path(), accept, sink, found, visited, folders);
    } else if (accept(GetFileType(entry->path().string()))) {
      Candidate file{entry->path(), {}};
      if (std::optional<Event> problem = StatInput(file.path, file.stamp, file.mode)) {
        problem->path = entry->path().string();
        sink.Report(*problem);
      } else {
        found.push_back(std::move(file));
      }
    }
  }
  if (error)
    sink.Report(FailureEvent(Topic::FolderUnreadable, folder.string(), CauseOfSystem(error.value())));
  if (known) visited.erase({info.st_dev, info.st_ino});
}
}  // namespace

std::vector<FoundFile> CollectFiles(const std::vector<std::string>& paths,
                                    bool (*accept)(FileType), EventSink& sink,
                                    std::vector<FoundFile>* folders,
                                    const std::vector<RootRow>& recordedRoots) {
  std::vector<FoundFile> files;
  std::set<fs::path> seen;
  const std::vector<std::optional<std::string>> roots = RootsOf(paths, recordedRoots);
  std::optional<std::string> root;  // of the argument being walked
  auto take = [&](const Candidate& file, const fs::path& argument) {
    const fs::path& path = file.path;
    // Only several paths can reach a file twice: one walk sees each path
    // once.  A link is a file of its own: only its folder is resolved.
    if (paths.size() > 1) {
      std::error_code error;
      const fs::path absolute = fs::absolute(path, error);
      fs::path canonical = fs::weakly_canonical(absolute.parent_path(), error) / absolute.filename();
      if (!seen.insert(error ? path : canonical).second) return;
    }
    files.push_back({file.path, file.stamp.size, RelativePathOf(root, argument, file.path),
                     file.stamp.mtimeNs, file.mode});
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& argument = paths[i];
    std::error_code error;
    root = roots[i];
    if (folders && root && root != RootOf(argument))
    {
      Event renamed = NoteEvent(Topic::RootRenamed, argument);
      renamed.name = *root;
      sink.Report(renamed);
    }
    fs::file_status status = fs::status(argument, error);
    Candidate file{argument, {}};
    if (!error && fs::is_directory(status)) {
      std::vector<Candidate> found;
      std::vector<fs::path> below{argument};
      VisitedFolders visited;
      WalkFolder(argument, accept, sink, found, visited, folders ? &below : nullptr);
      std::sort(found.begin(), found.end());
      for (const Candidate& each : found) take(each, argument);
      if (folders)
        for (const fs::path& folder : below) {
          // A folder that cannot be stat'ed now is recorded without a time.
          struct stat info {};
          ::stat(folder.c_str(), &info);
          const FileState state = StateOf(info);
          folders->push_back(
              {folder, 0, RelativePathOf(root, argument, folder), state.mtimeNs, state.mode});
        }
    } else if (std::optional<Event> problem = NotAnInputFile(status, error)) {
      problem->path = argument;
      sink.Report(*problem);
    } else if (!accept(GetFileType(argument))) {
      sink.Report(FailureEvent(Topic::NotTakenByExtension, argument));
    } else if (std::optional<Event> gone = StatInput(file.path, file.stamp, file.mode)) {
      gone->path = argument;
      sink.Report(*gone);
    } else {
      take(file, argument);
    }
  }
  return files;
}

std::vector<std::string> UniqueStems(const std::vector<FoundFile>& files) {
  std::set<std::string> taken;  // lower case
  std::vector<std::string> stems;
  for (const FoundFile& file : files)
    stems.push_back(UniqueName(file.path.stem().string(),
                               [&](const std::string& lower) { return taken.insert(lower).second; }));
  return stems;
}

}  // namespace zpk::collection
