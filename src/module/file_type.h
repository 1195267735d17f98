// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// File types, recognised by the extension of a path.
#pragma once

#include <cstdint>
#include <string_view>

namespace zpk {

enum class FileType : uint8_t {
  ImpulseTracker = 0,   // ".IT"
  ExtendedModule = 1,   // ".XM"
  ScreamTracker3 = 2,   // ".S3M"
  Mod = 3,              // ".MOD": the tool's only, not the C interface's
  PackedTune = 4,       // ".ZPK"
  PackedTuneAlt = 5,    // ".ZQM": classified as PackedTune
  Reserved = 6,
  Unknown = 7,
};

// Extension text of a type, dot included, upper case ("XXX" for 6 and 7).
std::string_view ExtensionOf(FileType type);
// Display name of a type.
std::string_view DescriptionOf(FileType type);

// Type of a path by the text after its last dot, compared case-insensitively
// and whole with the extensions of types 0 to 5.  ".ZQM" gives PackedTune;
// no match (or no dot) gives Unknown.
FileType GetFileType(std::string_view path);

inline bool IsTrackerType(FileType type) {
  return type == FileType::ImpulseTracker || type == FileType::ExtendedModule ||
         type == FileType::ScreamTracker3 || type == FileType::Mod;
}

}  // namespace zpk
