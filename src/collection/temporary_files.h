// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The temporary files (of the exact form TemporaryFileOwner knows) that runs
// leave in the folders they write while they work.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace zpk::collection {

// What a listing of a folder gives for each entry: its name, its type as
// listed (a DT_ value, DT_UNKNOWN when the file system does not say) and the
// folder's descriptor, to stat the entry by its name.
using FolderEntryVisitor = std::function<void(const char* name, unsigned char type, int folder)>;

// Gives visit each entry directly in dir but "." and "..", listed by names
// rather than paths (a folder of tens of thousands of tunes); nothing when
// dir cannot be listed.
void ForEachEntryIn(const std::filesystem::path& dir, const FolderEntryVisitor& visit);

// Removes the temporary files in dir whose owner process passes remove; how
// many it removed.  Every other entry goes to others, when given, so that
// one listing serves both.
unsigned RemoveTemporaryFiles(const std::filesystem::path& dir,
                              const std::function<bool(unsigned long owner)>& remove,
                              const FolderEntryVisitor& others = {});

// Removes from dir the temporary files of processes that no longer run; how
// many.  Every other entry goes to others, when given.
unsigned RemoveStaleTemporaryFiles(const std::filesystem::path& dir,
                                   const FolderEntryVisitor& others = {});

}  // namespace zpk::collection
