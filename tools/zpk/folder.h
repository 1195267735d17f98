// The steps of pack, unpack and verify that read or write a packed
// folder's catalogue.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collection/catalogue.h"
#include "common/atomic_file.h"
#include "cli.h"
#include "collection/rebuild.h"
#include "output_folder.h"
#include "tree.h"

namespace zpk::cli {

// "IT", "XM", "S3M": a module type as the catalogue records it.
std::string TypeNameOf(FileType type);

using collection::CatalogueFolderOf;
using collection::CataloguePath;

// The failure of a name a catalogue records (what: "the tune", "the
// library", "the path") that no pack gives: the folder is damaged or crafted.
std::string CraftedName(std::string_view what, const std::string& name);
// CraftedName of the first name in row that fails its check (IsTuneName,
// IsLibraryName, SafeRelativePath); nothing when all pass.
std::optional<std::string> CraftedNameText(const ModuleRow& row);

// The catalogue row of the tune at tunePath, rebuilt and hashed, without a
// source path; nothing, with the reason in error, when it does not rebuild.
std::optional<ModuleRow> RowOfTune(const std::string& tunePath, LibraryCache& libraries,
                                   std::optional<collection::Event>& failure);

// What pack knows of dir before it packs, read without a lock: the rows of
// its catalogue, or when it has none the tunes found in it (rebuilt and
// hashed, recorded without a source path; said once), and the hashes of the
// library entries that are not recorded (entries added by a pack without a
// catalogue, or through the C interface).
struct Known {
  bool existed = false;   // dir has a catalogue
  bool imported = false;  // modules are the tunes found in dir
  std::vector<ModuleRow> modules;
  std::vector<OtherRow> others;
  std::vector<RootRow> roots;
  std::vector<FolderRow> folders;
  std::vector<EntryRow> newEntries;
};
// Nothing, reported, when the catalogue or the library cannot be read.
std::optional<Known> ReadKnown(const std::string& dir, const std::string& libraryName,
                               LibraryCache& libraries, Reporter& reporter);

// The catalogue of dir for the run's one transaction (made when there is
// none), holding already what known found that it lacks.  Nothing,
// reported, when it cannot be written.
std::optional<Catalogue> OpenForRecording(const std::string& dir, const Known& known,
                                          Reporter& reporter);
// The same, with the reason in error instead of reported.
std::optional<Catalogue> OpenForRecording(const std::string& dir, const Known& known,
                                          CatalogueError& error);

// What pack does with a module it found.
enum class ModuleAction {
  Pack,       // new or changed: a tune is made, named tune
  Unchanged,  // recorded with this path, size, time and hash
  Adopt,      // a tune in dir rebuilds to it: recorded, not packed again
};
struct ModulePlan {
  ModuleAction action = ModuleAction::Pack;
  std::string tune;   // its tune's file name in dir; empty when it failed
  FileStamp stamp;    // of the module when planned (of the open file when it was read)
  bool updates = false;   // Pack: a changed module, its tune made again
  bool replaces = false;  // Pack: a tune file at that name is replaced
  std::optional<ModuleRow> row;  // Unchanged and Adopt: the row to record,
                                 // when it differs from the recorded one
};

// Decides for each module, in order: a module recorded under its relative
// path is unchanged when its size and time match, or else when its hash
// does; a changed one (or one whose tune has gone) is packed again into its
// own tune.  A new module
// claims a tune recorded without a path that has its hash, or the tune in
// dir at the name it would get when that rebuilds to it (a run interrupted
// before its catalogue was committed); otherwise it is packed under a name
// no recorded tune has, replacing a tune there that the catalogue does not
// know.  With force every module is packed again.  A module that cannot be
// read is reported and left out (action Pack with an empty tune).
std::vector<ModulePlan> PlanModules(const std::vector<FoundFile>& modules,
                                    const std::vector<ModuleRow>& recorded,
                                    const std::string& dir, bool force,
                                    LibraryCache& libraries, Reporter& reporter);

// Leaves out of files, reported, each file after the first that would be
// recorded under the same relative path (two file PATHs of one name).
void RefuseSameRelative(std::vector<FoundFile>& files, Reporter& reporter);

// Leaves out of files and folders found under paths those that lie in the
// packed folder dir, when it is under one of them or one of them is inside
// it: a folder packed into itself holds no copy of its own files.  The
// number of files left out, and the paths inside dir.
struct LeftOut {
  size_t files = 0;
  std::vector<std::string> inside;
};
LeftOut LeaveOutPackedFolder(const std::vector<std::string>& paths, const std::string& dir,
                             std::vector<FoundFile>& files, std::vector<FoundFile>& folders);

// Leaves in folders only those below which none of the files and no other
// of the folders lies: the empty ones.
void KeepEmptyFolders(std::vector<FoundFile>& folders, const std::vector<FoundFile>& modules,
                      const std::vector<FoundFile>& others);

// Stores and records the other files of a run: a file recorded under its
// path with the same size, time and mode is unchanged; the rest are read,
// stored (see StoreOther) and recorded as read.  Files that cannot be
// read or stored are reported.  The paths of those stored or unchanged.
struct OthersDone {
  std::vector<std::string> stored, unchanged;
  bool recorded = true;  // false: a row could not be put (catalogue.error() says why)
};
OthersDone RecordOthers(Catalogue& catalogue, const std::vector<FoundFile>& others,
                        const Known& known, const std::string& dir, Reporter& reporter);

// Records the folders of a run, each with its mode and time, and the roots
// of its folder PATHs (by their resolved paths): a folder below which
// nothing was found (an empty one), or something is recorded; not one all
// of whose files failed.  Rows the catalogue holds already as they are
// are not put again.  False when a row cannot be put.
bool RecordFolders(Catalogue& catalogue, const std::vector<FoundFile>& folders,
                   const std::vector<RootRow>& roots, const std::set<std::string>& found,
                   const std::set<std::string>& recorded, const Known& known);

// The bytes of the whole packed folder (the recorded tunes, their libraries,
// the catalogue and the stored files) and of the whole collection it holds
// (every module and other file recorded).
struct FolderSize {
  uint64_t folder = 0, collection = 0;
};
FolderSize SizeOfFolder(Catalogue& catalogue, const std::string& dir);

// Why an output file was not written: the path it concerns and the message.
struct WriteFailure {
  std::string path, message;
};

// unpack and verify: the catalogue of each folder of tunes, read once.
class CatalogueCache {
 public:
  struct Folder {
    std::map<std::string, ModuleRow> byTune;
    std::vector<OtherRow> others;
    std::vector<FolderRow> folders;
    std::vector<RootRow> roots;
    std::vector<std::string> libraries;  // that the rows name
    bool present = false;  // whether the folder has a catalogue
  };
  // The catalogue of dir; an empty one (present false) when it has none.
  // Nothing, reported, when it cannot be read, or when its rows are not
  // those sealed or it is missing though its record says it was made
  // (catalogue_integrity.h), or when a row has a name that no pack gives
  // (CraftedNameIn, a path SafeRelativePath refuses): the folder is then
  // reported as damaged.  When it is read now and open
  // is given, the catalogue is left open there, for more queries.
  const Folder* Get(const std::string& dir, Reporter& reporter,
                    std::optional<Catalogue>* open = nullptr);
  // Every folder asked for, nothing for those that could not be read.
  const std::map<std::string, std::optional<Folder>>& folders() const { return folders_; }

 private:
  std::map<std::string, std::optional<Folder>> folders_;
};

// Reports dir as a packed folder whose catalogue cannot be trusted.
void ReportDamagedFolder(const std::string& dir, Reporter& reporter);

// Reports every tune that a catalogue met records but its folder lacks;
// the tunes of the run (found) are there, and not looked up again.
void ReportMissingTunes(const CatalogueCache& catalogues, const std::vector<FoundFile>& found,
                        Reporter& reporter);

// Whether folder and dir are the same folder (unpacking into the packed
// folder itself).
bool IsSameFolder(const std::filesystem::path& folder, const std::filesystem::path& dir);
// Whether a recorded path unpacked into its packed folder itself would land
// on one of the folder's own files (IsPackedFolderName of its first name:
// the library, the catalogue, the lock, the store, a tune).  Such a path is
// never written there, with or without -f; the failure of path.
bool LandsOnPackedFile(const CatalogueCache::Folder& catalogue, const std::string& relative);
WriteFailure PackedFileKept(const std::string& path);
// Reports a path that SafeRelativePath refuses, recorded in dir's catalogue.
void ReportOutsidePath(const std::string& dir, const std::string& relative, Reporter& reporter);

// Whether a rebuilt module has the size and hash its catalogue row records.
bool MatchesRecord(const Rebuilt& rebuilt, const ModuleRow& row);
// Reports the tune at tunePath as one whose module is not MatchesRecord.
void ReportNotAsRecorded(const std::string& tunePath, Reporter& reporter);

// verify: reports a tune file whose bytes (as rebuilt read them) are not
// those the catalogue row records (bytes no rebuilt module depends on:
// padding, the trailer).
void CheckTuneFile(const std::string& tunePath, const Rebuilt& rebuilt, const ModuleRow& row,
                   Reporter& reporter);

// unpack: makes the folder at relative below base (and the folders on the
// way), none reached through a link (OpenFolderBelow: a link below base
// fails), and watches it for interrupts, so that files can be written into
// it; the temporary files a dead run left there are removed when it is
// first watched.
Result<OpenFolder, WriteFailure> MakeOutputFolder(const std::filesystem::path& base,
                                                  const std::filesystem::path& relative,
                                                  InterruptCleanup& interrupts,
                                                  Reporter& reporter);
// unpack, without force: the failure of a file whose name is taken;
// whether a file or folder (also through a link) has the name in the open
// folder; the names in the folder that NameExists, listed once, or nothing
// when it cannot be listed.
WriteFailure NameTaken(const std::string& path);
bool NameExists(int folder, const std::string& name);
std::optional<std::set<std::string>> NamesIn(int folder);
// unpack: writes a rebuilt file as name in the open folder (one
// MakeOutputFolder made), shown as path, given attributes before it takes
// its name; without force the name must be free (not NameExists), and a
// file that takes it meanwhile is kept and the file fails.  Safe to call
// from several threads.
std::optional<WriteFailure> WriteNewFile(int folder, const std::string& name,
                                         const std::string& path, ByteView bytes, bool force,
                                         const FileAttributes& attributes = {});
// What a restored file is given: the recorded mode (when there is one) and
// modification time.
FileAttributes AttributesOf(const std::optional<uint32_t>& mode, int64_t mtimeNs);
// All of these, failures reported: the file at relative below base, its
// folders made; without force an existing file is kept.  Whether it was
// written.
bool WriteOutputFile(const std::filesystem::path& base, const std::filesystem::path& relative,
                     ByteView bytes, bool force, InterruptCleanup& interrupts, Reporter& reporter);

// unpack: makes each recorded folder and writes each other file of the
// catalogue of dir under base at its relative path (a piece at a time,
// with its recorded mode and time).  The number of files written.
size_t RestoreOthers(const std::string& dir, const CatalogueCache::Folder& catalogue,
                     const std::string& base, bool force, InterruptCleanup& interrupts,
                     Reporter& reporter);

// unpack: gives each recorded folder of dir's catalogue under base its
// recorded mode and time, deepest first, reaching it through no link (and
// none of dir's own when base is dir); for the end of the run, once every
// file is written.
void RestoreFolderAttributes(const std::string& dir, const CatalogueCache::Folder& catalogue,
                             const std::string& base, Reporter& reporter);

// verify: checks every library entry and every stored file that dir's
// catalogue records against its hash (the libraries read through
// libraries), and reports each damaged entry with the tunes that use it.
void CheckRecordedBytes(Catalogue& catalogue, const std::string& dir, LibraryCache& libraries,
                        Reporter& reporter);

}  // namespace zpk::cli
