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

using collection::RelativePathOf;
using collection::ResolvedPathOf;
using collection::RootOf;
using collection::RootsOf;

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
