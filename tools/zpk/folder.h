// The steps of pack, unpack and verify that read or write a packed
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
