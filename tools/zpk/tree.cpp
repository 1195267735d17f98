#include "tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collection/catalogue_integrity.h"
#include "common/file_io.h"
#include "common/block_compression.h"
#include "messages.h"
#include "module/file_type.h"
#include "packed/packed_tune.h"

namespace zpk::cli {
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

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFolder, FolderFailure> OpenFolderBelow(const fs::path& base, const fs::path& relative,
                                                  bool make) {
  const fs::path start = base.empty() ? fs::path(".") : base;
  OpenFolder folder(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) return Failure<FolderFailure>{{start.string(), errno}};
  fs::path reached = base;
  for (const fs::path& name : relative) {
    if (name.empty() || name == ".") continue;
    if (name == "..") return Failure<FolderFailure>{{(reached / name).string(), EINVAL}};
    reached /= name;
    if (make && ::mkdirat(folder.fd(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return Failure<FolderFailure>{{reached.string(), errno}};
    OpenFolder next(
        ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd() < 0) {
      int error = errno;
      // O_NOFOLLOW | O_DIRECTORY answer ENOTDIR for a link on some systems.
      struct stat info;
      if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode))
        error = ELOOP;
      return Failure<FolderFailure>{{reached.string(), error}};
    }
    folder = std::move(next);
  }
  return folder;
}

std::string CountByExtension(const std::vector<std::string>& paths) {
  std::map<std::string, size_t> counts;
  for (const std::string& path : paths) {
    const std::string extension = AsciiLower(fs::path(path).extension().string());
    ++counts[extension.empty() ? "no extension" : extension];
  }
  std::vector<std::pair<std::string, size_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text = std::to_string(paths.size()) +
                     (paths.size() == 1 ? " other file" : " other files");
  for (size_t i = 0; i < sorted.size(); ++i)
    text += (i == 0 ? ": " : ", ") + std::to_string(sorted[i].second) + " " + sorted[i].first;
  return text;
}

namespace {

std::string StoredName(const Hash128& hash, bool compressed) {
  return std::string(kOtherFilesFolder) + "/" + HexOf(hash) + (compressed ? ".lzo" : "");
}

std::string Reason(std::string_view what, int error) {
  return std::string(what) + (error ? std::string(": ") + std::strerror(error) : "");
}

}  // namespace

namespace {

// Files up to this size are read whole, to be stored LZO1X-compressed when
// that is smaller (one LZO1X stream is made from the whole input at once);
// larger ones are stored as they are, a piece at a time, so that memory
// does not grow with a file.
constexpr uint64_t kWholeStoreLimit = uint64_t(8) << 20;
constexpr size_t kPiece = size_t(1) << 20;

// The same content stored before, written whole, so a matching size is it:
// kept, and made no more readable than the file now stored with it.
bool StoredAlready(const std::string& path, uint64_t size, uint32_t mode) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || uint64_t(info.st_size) != size) return false;
  const uint32_t narrowed = uint32_t(info.st_mode) & mode & 0777u;
  if ((uint32_t(info.st_mode) & 0777u) != narrowed) ::chmod(path.c_str(), mode_t(narrowed));
  return true;
}

}  // namespace

bool StoreOther(const std::string& dir, const std::string& source, OtherRow& row,
                std::string& error) {
  Result<InputStream, FileError> in = InputStream::Open(source);
  if (!in) {
    error = "cannot read it: " + DescribeFileError(in.error());
    return false;
  }
  const FileState state = in->state();
  row.stamp = {state.size, state.mtimeNs};
  row.mode = state.mode;
  const uint32_t storedMode = state.mode & 0777u;
  // The store is reached without following a link: a link there would
  // take the files elsewhere.
  Result<OpenFolder, FolderFailure> store = OpenFolderBelow(dir, kOtherFilesFolder, true);
  if (!store) {
    error = Reason("cannot store it in " + store.error().path, store.error().error);
    return false;
  }
  auto readFailed = [&](const FileError& why) {
    error = "cannot read it: " + DescribeFileError(why);
    return false;
  };
  if (state.size <= kWholeStoreLimit) {
    Bytes bytes(size_t(state.size));
    Result<size_t, FileError> got = in->Read(bytes);
    if (!got) return readFailed(got.error());
    if (std::optional<FileError> changed = in->CheckUnchanged()) return readFailed(*changed);
    row.hash = HashBytes(bytes);
    std::optional<Bytes> compressed = CompressBlock(bytes);
    row.compressed = compressed && compressed->size() < bytes.size();
    const ByteView stored = row.compressed ? ByteView(*compressed) : ByteView(bytes);
    row.stored = StoredName(row.hash, row.compressed);
    row.storedSize = stored.size();
    const std::string path = (fs::path(dir) / row.stored).string();
    if (StoredAlready(path, stored.size(), storedMode)) return true;
    errno = 0;
    if (!WriteFileAtomicallyIn(store->fd(), row.stored.substr(kOtherFilesFolder.size() + 1), path,
                               stored, true, {storedMode, std::nullopt})) {
      error = Reason("cannot store it", errno);
      return false;
    }
    return true;
  }
  // Hashed and written as it is read; it takes the name of its hash once
  // whole (its temporary file in dir, where pack removes what a dead run
  // left).
  std::optional<AtomicFile> out = AtomicFile::Create((fs::path(dir) / "files-incoming").string());
  if (!out) {
    error = Reason("cannot store it", errno);
    return false;
  }
  StreamingHash hash;
  Bytes piece(kPiece);
  for (;;) {
    Result<size_t, FileError> got = in->Read(piece);
    if (!got) return readFailed(got.error());
    if (*got == 0) break;
    hash.Update(ByteView(piece).first(*got));
    if (!out->Write(ByteView(piece).first(*got))) {
      error = Reason("cannot store it", out->error());
      return false;
    }
  }
  if (std::optional<FileError> changed = in->CheckUnchanged()) return readFailed(*changed);
  row.hash = hash.Digest();
  row.compressed = false;
  row.stored = StoredName(row.hash, false);
  row.storedSize = state.size;
  const std::string path = (fs::path(dir) / row.stored).string();
  if (StoredAlready(path, state.size, storedMode)) return true;
  out->Retarget(path);
  if (!out->SetAttributes({storedMode, std::nullopt}) || !out->Commit()) {
    error = Reason("cannot store it", out->error());
    return false;
  }
  return true;
}

bool ReadOther(const std::string& dir, const OtherRow& row,
               const std::function<bool(ByteView)>& consume, std::string& error) {
  if (row.stored != StoredName(row.hash, row.compressed)) {
    error = "its stored name in the catalogue is not one zpk gives";
    return false;
  }
  const std::string path = (fs::path(dir) / row.stored).string();
  const std::string damaged = path + " is damaged (its bytes differ from the catalogue's hash)";
  auto cannotRead = [&](const FileError& why) {
    error = "cannot read " + path + ": " + DescribeFileError(why);
    return false;
  };
  if (row.compressed) {
    // One LZO1X stream expands at once: only files of up to kWholeStoreLimit
    // are stored so (folders packed before that limit may hold larger ones).
    Result<Bytes, FileError> file = ReadWholeFile(path);
    if (!file) return cannotRead(file.error());
    std::optional<Bytes> bytes = row.stamp.size <= UINT32_MAX
                                     ? ExpandBlock(*file, uint32_t(row.stamp.size))
                                     : std::nullopt;
    if (!bytes) {
      error = path + " is damaged (its LZO1X stream does not expand)";
      return false;
    }
    if (bytes->size() != row.stamp.size || HashBytes(*bytes) != row.hash) {
      error = damaged;
      return false;
    }
    return consume(*bytes);
  }
  Result<InputStream, FileError> in = InputStream::Open(path);
  if (!in) return cannotRead(in.error());
  if (in->state().size != row.stamp.size) {
    error = damaged;
    return false;
  }
  StreamingHash hash;
  Bytes piece(size_t(std::min<uint64_t>(kPiece, row.stamp.size)));
  for (;;) {
    Result<size_t, FileError> got = in->Read(piece);
    if (!got) return cannotRead(got.error());
    if (*got == 0) break;
    hash.Update(ByteView(piece).first(*got));
    if (!consume(ByteView(piece).first(*got))) return false;
  }
  if (hash.Digest() != row.hash) {
    error = damaged;
    return false;
  }
  return true;
}

Result<FileHash, FileError> HashFile(const std::string& path) {
  Result<InputStream, FileError> in = InputStream::Open(path);
  if (!in) return Failure<FileError>{in.error()};
  StreamingHash hash;
  Bytes piece(size_t(std::min<uint64_t>(kPiece, in->state().size)));
  for (;;) {
    Result<size_t, FileError> got = in->Read(piece);
    if (!got) return Failure<FileError>{got.error()};
    if (*got == 0) break;
    hash.Update(ByteView(piece).first(*got));
  }
  return FileHash{in->state().size, hash.Digest()};
}

std::optional<Bytes> LoadOther(const std::string& dir, const OtherRow& row, std::string& error) {
  Bytes bytes;
  if (!ReadOther(dir, row, [&](ByteView piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
      }, error))
    return std::nullopt;
  return bytes;
}

}  // namespace zpk::cli
