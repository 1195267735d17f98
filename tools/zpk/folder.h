// The steps of pack, unpack and verify that read or write a packed
// folder's catalogue.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "cli.h"
#include "decode.h"

namespace zpk::cli {

// A file found under the PATHs, with the path it is recorded under.
struct SourceFile {
  std::string path;      // as found
  std::string relative;  // see RelativePathOf
};

// The path of dir's catalogue file.
std::string CataloguePath(const std::string& dir);

// pack: dir's catalogue, made when there is none; when dir already holds
// tunes, says once that it records them and records every one (see
// ImportTunes).  Nothing, reported, when it cannot be opened.  The
// catalogue is left inside the run's transaction.
std::optional<Catalogue> OpenForPack(const std::string& dir, LibraryCache& libraries,
                                     Reporter& reporter);

// The catalogue row of the tune at tunePath, rebuilt and hashed, without a
// source path; nothing, with the reason in error, when it does not rebuild.
std::optional<ModuleRow> RowOfTune(const std::string& tunePath, LibraryCache& libraries,
                                   std::string& error);

// Records every tune in dir (not below it) that the catalogue lacks, without
// a source path; a tune that does not rebuild is reported and left out.
// The number recorded.
size_t ImportTunes(Catalogue& catalogue, const std::string& dir, LibraryCache& libraries,
                   Reporter& reporter);

// Records the hash of every entry of dir's library libraryName that the
// catalogue lacks (entries added by a pack without a catalogue, or through
// the C interface), from its bytes in the library, descrambled with
// passwordSum.  False, reported, when the library cannot be read.
bool RecordLibraryEntries(Catalogue& catalogue, const std::string& dir,
                          const std::string& libraryName, int32_t passwordSum,
                          Reporter& reporter);

// What pack does with a module it found.
enum class ModuleAction {
  Pack,       // new or changed: a tune is made, named tune
  Unchanged,  // recorded with this path, size, time and hash
  Adopt,      // a tune in dir rebuilds to it: recorded, not packed again
};
struct ModulePlan {
  ModuleAction action = ModuleAction::Pack;
  std::string tune;   // its tune's file name in dir
  bool updates = false;   // Pack: a changed module, its tune made again
  bool replaces = false;  // Pack: a tune file at that name is replaced
  std::optional<ModuleRow> row;  // Unchanged and Adopt: the row to record,
                                 // when it differs from the recorded one
};

// Decides for each module, in order: a module recorded under its relative
// path is unchanged when its size and time match, or else when its hash
// does; a changed one is packed again into its own tune.  A new module
// claims a tune recorded without a path that has its hash, or the tune in
// dir at the name it would get when that rebuilds to it (a run interrupted
// before its catalogue was committed); otherwise it is packed under a name
// no recorded tune has, replacing a tune there that the catalogue does not
// know.  With force every module is packed again.  A module that cannot be
// read is reported and left out (action Pack with an empty tune).
std::vector<ModulePlan> PlanModules(const std::vector<SourceFile>& modules,
                                    const std::vector<ModuleRow>& recorded,
                                    const std::string& dir, bool force,
                                    LibraryCache& libraries, Reporter& reporter);

// Stores and records the other files of a run: a file recorded under its
// path with the same size and time is unchanged; the rest are read, stored
// (see StoreOther) and recorded.  Files that cannot be read or stored are
// reported.  The paths of those stored or unchanged.
struct OthersDone {
  std::vector<std::string> stored, unchanged;
};
OthersDone RecordOthers(Catalogue& catalogue, const std::vector<SourceFile>& others,
                        const std::string& dir, Reporter& reporter);

// The bytes of the whole packed folder (tunes, libraries, catalogue, stored
// files) and of the whole collection it holds (every module and other file
// recorded).
struct FolderSize {
  uint64_t folder = 0, collection = 0;
};
FolderSize SizeOfFolder(Catalogue& catalogue, const std::string& dir);

// unpack and verify: the catalogue of each folder of tunes, read once.
class CatalogueCache {
 public:
  struct Folder {
    std::map<std::string, ModuleRow> byTune;
    std::vector<OtherRow> others;
    bool present = false;  // whether the folder has a catalogue
  };
  // The catalogue of dir; an empty one (present false) when it has none.
  // Nothing, reported, when it cannot be read.
  const Folder* Get(const std::string& dir, Reporter& reporter);

 private:
  std::map<std::string, std::optional<Folder>> folders_;
};

// Where unpack writes a recorded module (or other file) below base: its
// relative path, or nothing (reported) when the path is not a safe one.
std::optional<std::string> OutputPathOf(const std::string& base, const std::string& relative,
                                        Reporter& reporter);

// Whether a rebuilt module has the hash its catalogue row records; reported
// as a failure of the tune when it does not.
bool MatchesRecord(const std::string& tunePath, ByteView module, const ModuleRow& row,
                   Reporter& reporter);

// unpack: writes each other file under base at its relative path (an
// existing file is kept without force).  The number written.
size_t RestoreOthers(const std::string& dir, const std::vector<OtherRow>& others,
                     const std::string& base, bool force, Reporter& reporter);

// verify: checks every library entry and every stored file that dir's
// catalogue records against its hash, and reports each damaged entry with
// the tunes that use it.  The number found damaged.
size_t CheckRecordedBytes(Catalogue& catalogue, const std::string& dir, int32_t passwordSum,
                          Reporter& reporter);

}  // namespace zpk::cli
