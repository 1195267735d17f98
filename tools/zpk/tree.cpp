#include "tree.h"

#include <algorithm>
#include <map>
#include <system_error>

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

}  // namespace zpk::cli
