#include "folder.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collection/catalogue_integrity.h"
#include "collection/pack_known.h"
#include "common/atomic_file.h"
#include "common/block_compression.h"
#include "common/input_file.h"
#include "convert/codec.h"
#include "library/library_file.h"
#include "library/mapped_library.h"
#include "packed/packed_tune.h"
#include "messages.h"
#include "tree.h"

namespace zpk::cli {
namespace fs = std::filesystem;
using collection::HashOfEntry;
namespace {


}  // namespace

std::string CraftedName(std::string_view what, const std::string& name) {
  return "damaged or crafted: it records " + std::string(what) + " \"" + name +
         "\", which is not one zpk gives";
}

std::optional<std::string> CraftedNameText(const ModuleRow& row) {
  std::optional<collection::CraftedName> crafted = collection::CraftedNameIn(row);
  if (!crafted) return std::nullopt;
  return DescribeCraftedName(*crafted);
}

}  // namespace zpk::cli
