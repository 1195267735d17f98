#include "tree.h"

#include <algorithm>
#include <map>
#include <system_error>

namespace zpk::cli {
namespace fs = std::filesystem;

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
