#include "tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "common/file_io.h"
#include "common/block_compression.h"
#include "messages.h"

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

namespace {
std::string AsciiLowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}
}  // namespace

std::vector<std::optional<std::string>> RootsOf(const std::vector<std::string>& arguments) {
  std::vector<std::optional<std::string>> roots;
  std::map<std::string, fs::path> taken;  // lower-case root -> its folder
  for (const std::string& argument : arguments) {
    std::optional<std::string> root = RootOf(argument);
    if (root) {
      std::error_code error;
      const fs::path folder = fs::weakly_canonical(argument, error);
      const std::string name = *root;
      for (unsigned n = 2;; ++n) {
        auto [slot, added] = taken.try_emplace(AsciiLowered(*root), folder);
        if (added || slot->second == folder) break;
        root = name + "-" + std::to_string(n);
      }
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

std::optional<fs::path> SafeRelativePath(std::string_view recorded) {
  if (recorded.empty() || recorded.front() == '/' || recorded.find('\0') != recorded.npos)
    return std::nullopt;
  fs::path path;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(recorded.find('/', start), recorded.size());
    const std::string_view part = recorded.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    path /= fs::path(std::string(part));
    if (end == recorded.size()) return path;
    start = end + 1;
  }
}

std::string CountByExtension(const std::vector<std::string>& paths) {
  std::map<std::string, size_t> counts;
  for (const std::string& path : paths) {
    const std::string extension = AsciiLowered(fs::path(path).extension().string());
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

bool StoreOther(const std::string& dir, ByteView bytes, OtherRow& row, std::string& error) {
  std::optional<Bytes> compressed = CompressBlock(bytes);
  row.compressed = compressed && compressed->size() < bytes.size();
  const ByteView stored = row.compressed ? ByteView(*compressed) : bytes;
  row.stored = StoredName(row.hash, row.compressed);
  row.storedSize = stored.size();
  const std::string path = (fs::path(dir) / row.stored).string();
  // The same content stored before (written whole, so a matching size is it).
  if (std::optional<FileStamp> found = StampOf(path); found && found->size == stored.size())
    return true;
  std::error_code failure;
  fs::create_directories(fs::path(dir) / kOtherFilesFolder, failure);
  errno = 0;
  if (failure || !WriteFileAtomically(path, stored)) {
    error = Reason("cannot store it", failure ? failure.value() : errno);
    return false;
  }
  return true;
}

std::optional<Bytes> LoadOther(const std::string& dir, const OtherRow& row, std::string& error) {
  if (row.stored != StoredName(row.hash, row.compressed)) {
    error = "its stored name in the catalogue is not one zpk gives";
    return std::nullopt;
  }
  const std::string path = (fs::path(dir) / row.stored).string();
  Result<Bytes, FileError> file = ReadWholeFile(path);
  if (!file) {
    error = "cannot read " + path + ": " + DescribeFileError(file.error());
    return std::nullopt;
  }
  std::optional<Bytes> bytes = std::move(file);
  if (row.compressed) {
    bytes = row.stamp.size <= UINT32_MAX ? ExpandBlock(*bytes, uint32_t(row.stamp.size))
                                         : std::nullopt;
    if (!bytes) {
      error = path + " is damaged (its LZO1X stream does not expand)";
      return std::nullopt;
    }
  }
  if (bytes->size() != row.stamp.size || HashBytes(*bytes) != row.hash) {
    error = path + " is damaged (its bytes differ from the catalogue's hash)";
    return std::nullopt;
  }
  return bytes;
}

}  // namespace zpk::cli
