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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.h"
#include "collection/catalogue.h"
#include "collection/names.h"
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

// An open folder (a descriptor for the *at calls), closed when it goes.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFolder& operator=(OpenFolder&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OpenFolder();
  int fd() const { return fd_; }

 private:
  int fd_;
};
// Why a folder below another cannot be had: the path that failed and errno
// (ELOOP for a symbolic link, which is never followed).
struct FolderFailure {
  std::string path;
  int error = 0;
};
// The folder at relative below base, reached one name at a time as tar and
// rsync do: each opened with O_NOFOLLOW | O_DIRECTORY from the one before,
// so that no symbolic link below base is followed, and with make each made
// where it is missing.  base itself (the user's) may be a link.
Result<OpenFolder, FolderFailure> OpenFolderBelow(const std::filesystem::path& base,
                                                  const std::filesystem::path& relative,
                                                  bool make);

// "14 other files: 9 .mod, 3 .mdz, 2 .txt": the count, then the count of
// each extension (lower case; most first, then by name).
std::string CountByExtension(const std::vector<std::string>& paths);

// Reads the other file at source and stores its bytes in dir's store
// unless that content is there already, with the file's permission bits (a
// content stored before is made no more readable than this file), and fills
// the row's stamp, mode, hash, stored, compressed and storedSize from what
// was read (the stamp and mode from the open file).  A large file is read,
// hashed and written a piece at a time, and stored as it is.  False, with
// the reason in error, when it cannot be read or written, or changed while
// it was read (then nothing is stored for it).
bool StoreOther(const std::string& dir, const std::string& source, OtherRow& row,
                std::string& error);

// The bytes of an other file from dir's store, expanded, given to consume a
// piece at a time (all at once when stored compressed) and checked against
// the row's size and hash: true only when all were consumed and matched.
// False, with the reason in error (unless consume refused a piece), when
// they cannot be read or are damaged; a caller then drops what it was given.
bool ReadOther(const std::string& dir, const OtherRow& row,
               const std::function<bool(ByteView)>& consume, std::string& error);
// The size and XXH3-128 of the bytes of the file at path, read a piece at
// a time.
struct FileHash {
  uint64_t size = 0;
  Hash128 hash{};
};
Result<FileHash, FileError> HashFile(const std::string& path);

// The same, gathered whole; nothing on failure.
std::optional<Bytes> LoadOther(const std::string& dir, const OtherRow& row, std::string& error);

}  // namespace zpk::cli
