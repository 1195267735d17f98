// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The names of a packed folder: its own files, the tunes and libraries in
// it, the paths its catalogue records, and how files of one name are told
// apart.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zpk::collection {

// The catalogue's file name in a packed folder.
inline constexpr std::string_view kCatalogueName = "catalogue.sqlite";
// The record of the catalogue's rows beside it (see catalogue_integrity.h).
inline constexpr std::string_view kRowsRecordName = ".catalogue.rows";
// The store of the files that are not modules.
inline constexpr std::string_view kOtherFilesFolder = "files";
// The lock file of a pack's folder; readers take no lock.
inline constexpr std::string_view kPackLockName = ".zpk.lock";
// What a prune is about to put in place and to remove, until it is done:
// the names of files the next pack or prune removes when the catalogue
// names none of them (see prune_run.h).
inline constexpr std::string_view kPruneRecordName = ".zpk.prune";

// text with ASCII letters in lower case.
std::string AsciiLower(std::string_view text);

// How files of one name are told apart wherever zpk names them (tunes,
// unpacked stems, the roots of folder PATHs): the name itself, else the
// first of "name-2", "name-3", ... that take accepts.  take is given each
// candidate in lower case (names compared ignoring ASCII case stay distinct
// on every file system) and says whether it is free, taking it if so.
std::string UniqueName(const std::string& name,
                       const std::function<bool(const std::string& lower)>& take);
// Whether UniqueName can give candidate for name (ASCII case ignored): the
// name itself or the name with "-N" added.
bool CouldBeUniqueName(std::string_view name, std::string_view candidate);

// A packed folder is untrusted input: every name its catalogue or a tune
// gives is checked by one of these before it opens, writes, renames or
// removes anything.
//
// A recorded relative path as a path below an output folder; nothing when it
// is empty, absolute, or has an empty, "." or ".." component (or a NUL), so
// that no catalogue can make unpack write outside its output folder.  On
// Windows also when a component holds a '\' or a ':' (a drive, a stream),
// so that no host there that joins an entry's path to its own folder
// leaves it.
std::optional<std::filesystem::path> SafeRelativePath(std::string_view recorded);
// Whether SafeRelativePath gives a path for recorded (none is made).
bool IsSafeRelativePath(std::string_view recorded);
// Whether name is the file name of a tune in a packed folder: one name (no
// separator, not "." or "..", no NUL) with a tune's extension, and so none
// of the folder's own other files (a library may not have that extension)
// nor a temporary file.
bool IsTuneName(std::string_view name);
// The name a module's tune is given before UniqueName tells it apart: the
// module's stem, with each backslash (a separator to Windows and to every
// reader's check) made '_', and "tune-" before a stem whose tune name would
// still be one of the folder's own; so that IsTuneName takes every tune a
// pack names.
std::string TuneStemOf(const std::filesystem::path& module);
// Whether name can be a library's file name in a packed folder: a plain
// library name (IsPlainLibraryName) that is not the catalogue (or its record
// of rows), the lock, the store of other files, a temporary file, or a tune
// or module name.
bool IsLibraryName(std::string_view name);
// Whether the file or folder name (a path's first component) is one of a
// packed folder's own: its catalogue (or its record of rows), lock, store of
// other files, a temporary file, a tune, or one of libraries.
bool IsPackedFolderName(std::string_view name, const std::vector<std::string>& libraries);

}  // namespace zpk::collection
