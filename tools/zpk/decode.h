// Rebuilding modules from packed tunes against a library held in memory, so
// a run reads each library file once, not once per tune.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "library/mapped_library.h"
#include "module/file_type.h"
#include "packed/packed_tune.h"

namespace zpk::cli {

// The library file that the tunes of a run name, read in place; kept while
// consecutive tunes name the same file.
class LibraryCache {
 public:
  explicit LibraryCache(int32_t passwordSum) : passwordSum_(passwordSum) {}
  // The library at path, or why it cannot be read.
  Result<const MappedLibrary*, LibraryError> Get(const std::string& path);

 private:
  int32_t passwordSum_;
  std::string path_;
  std::optional<MappedLibrary> library_;
};

// The module of the tune at path, or the message of why there is none.
struct Rebuilt {
  std::optional<Bytes> module;
  FileType type = FileType::Unknown;
  std::string error;
  std::string libraryPath;                     // once the tune is read
  std::optional<LibraryDamage> libraryDamage;  // where its library is damaged
};

// Reads and rebuilds the packed tune at path with the library beside it,
// every sample checked against its entry's signature (so a wrong password
// or a library of other tunes fails).  Running out of memory fails this
// tune only.
Rebuilt RebuildTuneFile(const std::string& path, LibraryCache& libraries);

}  // namespace zpk::cli
