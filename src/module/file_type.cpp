// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "module/file_type.h"

#include <array>

namespace zpk {
namespace {

struct TypeInfo {
  std::string_view extension;
  std::string_view description;
};

constexpr std::array<TypeInfo, 8> kTypes = {{
    {".IT", "Impulse Tracker Module"},
    {".XM", "Fast Tracker Module"},
    {".S3M", "Scream Tracker Module"},
    {".MOD", "MOD Module"},
    {".ZPK", "Orvelt Sound Format"},
    {".ZQM", "Orvelt Tune File"},
    {"XXX", "XXX"},
    {"XXX", "XXX"},
}};

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

}  // namespace

std::string_view ExtensionOf(FileType type) {
  return kTypes[size_t(type) & 7].extension;
}

std::string_view DescriptionOf(FileType type) {
  return kTypes[size_t(type) & 7].description;
}

FileType GetFileType(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return FileType::Unknown;
  std::string_view extension = path.substr(dot);
  for (uint8_t type = 0; type <= 5; ++type) {
    if (EqualsIgnoringCase(extension, kTypes[type].extension))
      return type == 5 ? FileType::PackedTune : FileType(type);
  }
  return FileType::Unknown;
}

}  // namespace zpk
