// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The library a pack grows or begins: the checks of the file there (its
// name, its scrambling and password, its form) and the new file that
// replaces it once the run's tunes need it.
#pragma once

#include <optional>
#include <string>

#include "common/input_file.h"
#include "library/library_file.h"
#include "library/streaming_library.h"
#include "zpk/collection.h"

namespace zpk::collection {

// The library a run grows or begins, and what it was before.
struct OpenedLibrary {
  std::string path;
  std::optional<InputFile> existing;        // until the library is begun
  std::optional<StreamingLibrary> library;  // once BeginLibrary made it
  LibraryWriteOptions form;
  bool formChanges = false;  // told once the library is begun
  bool existed = false;
  uint32_t entriesBefore = 0;
};

// How the run's settings want the library's entries.
struct LibraryChoice {
  int32_t passwordSum = 0;
  bool compress = false, best = false, plain = false;
};

// Opens the library at path for growing: refuses a file that is not a
// library or one that the password does not fit, and keeps its compression
// unless choice says otherwise; a new one is compressed unless choice is
// plain.  Nothing, told, when it cannot be used.
std::optional<OpenedLibrary> OpenLibrary(const std::string& path, const LibraryChoice& choice,
                                         EventSink& sink);

// Begins the library file that grows as modules are packed: a copy of the
// old one, so only a run with something to pack pays for it.  False, told,
// when it cannot be written.
bool BeginLibrary(OpenedLibrary& opened, EventSink& sink);

}  // namespace zpk::collection
