// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/names.h"

#include <algorithm>

#include "common/temporary_names.h"
#include "module/file_type.h"
#include "packed/packed_tune.h"

namespace zpk::collection {
namespace fs = std::filesystem;

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

std::string UniqueName(const std::string& name,
                       const std::function<bool(const std::string& lower)>& take) {
  std::string candidate = name;
  for (unsigned n = 2; !take(AsciiLower(candidate)); ++n)
    candidate = name + "-" + std::to_string(n);
  return candidate;
}

bool CouldBeUniqueName(std::string_view name, std::string_view candidate) {
  const std::string own = AsciiLower(name), lower = AsciiLower(candidate);
  if (lower == own) return true;
  return lower.size() > own.size() + 1 && lower.starts_with(own) && lower[own.size()] == '-' &&
         lower.find_first_not_of("0123456789", own.size() + 1) == std::string::npos;
}

bool IsSafeRelativePath(std::string_view recorded) {
  if (recorded.empty() || recorded.front() == '/' || recorded.find('\0') != recorded.npos)
    return false;
  for (size_t start = 0;;) {
    const size_t end = std::min(recorded.find('/', start), recorded.size());
    const std::string_view part = recorded.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
#ifdef _WIN32
    if (part.find_first_of("\\:") != std::string_view::npos) return false;
#endif
    if (end == recorded.size()) return true;
    start = end + 1;
  }
}

std::optional<fs::path> SafeRelativePath(std::string_view recorded) {
  if (!IsSafeRelativePath(recorded)) return std::nullopt;
  fs::path path;
  for (size_t start = 0;;) {
    const size_t end = std::min(recorded.find('/', start), recorded.size());
    path /= fs::path(std::string(recorded.substr(start, end - start)));
    if (end == recorded.size()) return path;
    start = end + 1;
  }
}

namespace {
// One file name: not empty, ".", "..", and without a separator or a NUL;
// on Windows without a ':' either, which would make it a drive's path
// ("C:name") or a stream of another file ("name:stream").
bool IsOneName(std::string_view name) {
#ifdef _WIN32
  constexpr std::string_view kRefused("/\\\0:", 4);
#else
  constexpr std::string_view kRefused("/\\\0", 3);
#endif
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(kRefused) == std::string_view::npos;
}
// The catalogue, the lock, the store or a temporary file (ignoring ASCII
// case, as a file system may).
bool IsOwnOtherName(std::string_view name) {
  const std::string lower = AsciiLower(name);
  return lower == kCatalogueName || lower == kRowsRecordName || lower == kPackLockName ||
         lower == kPruneRecordName ||
         lower == kOtherFilesFolder || TemporaryFileOwner(name).has_value();
}
}  // namespace

bool IsTuneName(std::string_view name) {
  return IsOneName(name) && GetFileType(name) == FileType::PackedTune && !IsOwnOtherName(name);
}

std::string TuneStemOf(const fs::path& module) {
  std::string stem = module.stem().string();
  std::replace(stem.begin(), stem.end(), '\\', '_');
  if (!IsTuneName(stem + ".zpk")) stem = "tune-" + stem;
  return stem;
}

bool IsLibraryName(std::string_view name) {
  return IsPlainLibraryName(name) && IsOneName(name) && GetFileType(name) == FileType::Unknown &&
         !IsOwnOtherName(name);
}

bool IsPackedFolderName(std::string_view name, const std::vector<std::string>& libraries) {
  const std::string lower = AsciiLower(name);
  return IsOwnOtherName(name) || GetFileType(name) == FileType::PackedTune ||
         std::any_of(libraries.begin(), libraries.end(),
                     [&](const std::string& library) { return AsciiLower(library) == lower; });
}

}  // namespace zpk::collection
