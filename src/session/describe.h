// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What a file's bytes are, told from their contents alone: a tracker
// module, a packed tune or a sample library, with what a host lists of it.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"
#include "module/file_type.h"

namespace zpk {

struct Description {
  enum class Kind : uint8_t { Module, Tune, Library };
  Kind kind = Kind::Module;
  FileType type = FileType::Unknown;  // a module's, or the module a tune holds
  std::string title;                  // its title field, trailing spaces cut
  uint32_t samples = 0;               // a library's entries
  std::string libraryName;            // of a tune
};

// Nothing when the bytes are none of the three (or a damaged one).
std::optional<Description> Describe(ByteView bytes);

}  // namespace zpk
