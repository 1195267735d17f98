// The steps of pack that read or write a packed
// folder's catalogue.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "collection/pack_plan.h"
#include "common/atomic_file.h"
#include "cli.h"
#include "collection/rebuild.h"
#include "output_folder.h"
#include "tree.h"

namespace zpk::cli {

using collection::CatalogueFolderOf;
using collection::CataloguePath;

// The failure of a name a catalogue records (what: "the tune", "the
// library", "the path") that no pack gives: the folder is damaged or crafted.
std::string CraftedName(std::string_view what, const std::string& name);
// CraftedName of the first name in row that fails its check (IsTuneName,
// IsLibraryName, SafeRelativePath); nothing when all pass.
std::optional<std::string> CraftedNameText(const ModuleRow& row);

// Shared with verify, which finds a source tree as pack does.
using collection::KeepEmptyFolders;
using collection::LeaveOutPackedFolder;

}  // namespace zpk::cli
