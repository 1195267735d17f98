// The source tree a packed folder gives back: the relative paths its files
// are recorded under, and the store of the files that are not modules.
//
// Other files are kept verbatim in the folder's subfolder "files", one file
// per distinct content, named by the XXH3-128 of the bytes in hex: as they
// are, or, when that is smaller, as one LZO1X stream with the suffix ".lzo".
// A file is written whole before the catalogue names it, and a content
// stored once serves every path that holds it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "common/bytes.h"

namespace zpk::cli {

inline constexpr std::string_view kOtherFilesFolder = "files";

// The path a file found under argument is recorded under, '/'-separated:
// for a folder argument, the folder's own last name (its root, see RootOf)
// then the path below it ("music/a/song.it" for "music/a/song.it" found
// under "./music/"); for a file argument (no root), its name.
std::optional<std::string> RootOf(const std::filesystem::path& argument);
// The root of each argument of one run, distinct: a folder whose name an
// earlier argument's (other) folder has, ignoring ASCII case, gets the first
// free "name-2", "name-3", ...; the same folder given twice keeps one root.
std::vector<std::optional<std::string>> RootsOf(const std::vector<std::string>& arguments);
// The folder argument itself is recorded as its root.
std::string RelativePathOf(const std::optional<std::string>& root,
                           const std::filesystem::path& argument,
                           const std::filesystem::path& file);

// A recorded relative path as a path below an output folder; nothing when it
// is empty, absolute, or has an empty, "." or ".." component, so that no
// catalogue can make unpack write outside its output folder.
std::optional<std::filesystem::path> SafeRelativePath(std::string_view recorded);

// "14 other files: 9 .mod, 3 .mdz, 2 .txt": the count, then the count of
// each extension (lower case; most first, then by name).
std::string CountByExtension(const std::vector<std::string>& paths);

// Stores the bytes of an other file in dir's store unless that content is
// there already, and fills the row's stored, compressed and storedSize.
// False, with the reason in error, when it cannot be written.
bool StoreOther(const std::string& dir, ByteView bytes, OtherRow& row, std::string& error);

// The bytes of an other file from dir's store, expanded and checked against
// the row's hash; nothing, with the reason in error, when they cannot be
// read or are damaged.
std::optional<Bytes> LoadOther(const std::string& dir, const OtherRow& row, std::string& error);

}  // namespace zpk::cli
