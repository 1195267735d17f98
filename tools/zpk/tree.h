// The source tree a packed folder gives back: the relative paths its files
// are recorded under (the store of the files that are not modules is
// collection/store.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.h"
#include "collection/catalogue.h"
#include "collection/names.h"
#include "collection/open_folder.h"
#include "collection/store.h"
#include "common/bytes.h"
#include "common/file_io.h"
#include "common/result.h"

namespace zpk::cli {

using collection::AsciiLower;
using collection::CouldBeUniqueName;
using collection::IsLibraryName;
using collection::IsPackedFolderName;
using collection::IsTuneName;
using collection::kOtherFilesFolder;
using collection::kPackLockName;
using collection::SafeRelativePath;
using collection::UniqueName;

// The path a file found under argument is recorded under, '/'-separated:
// for a folder argument, the folder's own last name (its root, see RootOf)
// then the path below it ("music/a/song.it" for "music/a/song.it" found
// under "./music/"); for a file argument (no root), its name.
std::optional<std::string> RootOf(const std::filesystem::path& argument);
// A folder argument's resolved absolute path (links and "." resolved), by
// which a catalogue knows it.
std::string ResolvedPathOf(const std::filesystem::path& argument);
// The root of each argument of one run, distinct: a folder that recorded
// names (by its resolved path) keeps that name; any other folder whose name
// a recorded root or an earlier argument's (other) folder has, ignoring
// ASCII case, gets the first free "name-2", "name-3", ...; the same folder
// given twice keeps one root.  So a folder's name does not depend on the
// order of the arguments once it is recorded.
std::vector<std::optional<std::string>> RootsOf(const std::vector<std::string>& arguments,
                                                const std::vector<RootRow>& recorded = {});
// The folder argument itself is recorded as its root.
std::string RelativePathOf(const std::optional<std::string>& root,
                           const std::filesystem::path& argument,
                           const std::filesystem::path& file);

using collection::FolderFailure;
using collection::OpenFolder;
using collection::OpenFolderBelow;

// "14 other files: 9 .mod, 3 .mdz, 2 .txt": the count, then the count of
// each extension (lower case; most first, then by name).
std::string CountByExtension(const std::vector<std::string>& paths);

using collection::FileHash;
using collection::HashFile;
using collection::LoadOther;
using collection::ReadOther;
using collection::StoreFailure;
using collection::StoreOther;

}  // namespace zpk::cli
