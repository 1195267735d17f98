#include "session/converter_session.h"

#include <system_error>

#include "collection/events.h"
#include "collection/tune_rebuild.h"
#include "common/input_file.h"
#include "convert/codec.h"
#include "library/mapped_library.h"
#include "module/format_handler.h"
#include "packed/packed_tune.h"

namespace zpk {

namespace {

// One spelling of a path for comparisons, whether or not it exists.
std::string CanonicalPath(const std::string& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

// The stamp of the file at path now but its entry count, which the caller
// reads from the file's header; nothing when there is no file there.
std::optional<LibraryStamp> StatStampOf(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  LibraryStamp stamp;
  stamp.path = CanonicalPath(path);
  stamp.size = fs::file_size(path, error);
  if (error) return std::nullopt;
  stamp.modified = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return stamp;
}

// The stamp of the library file at path now; nothing when there is no
// readable library file there.
std::optional<LibraryStamp> StampOf(const std::string& path) {
  std::optional<LibraryStamp> stamp = StatStampOf(path);
  std::optional<ChunkedFile> file = ChunkedFile::Open(path);
  std::optional<ByteView> head =
      file ? file->ReadAt(0, std::min<uint64_t>(file->size(), 12)) : std::nullopt;
  if (!stamp || !head) return std::nullopt;
  ByteReader reader(*head);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (!header) return std::nullopt;
  stamp->entryCount = header->entryCount;
  return stamp;
}

}  // namespace

bool ConverterSession::Load(const std::string& path) {
  Release();
  if (GetFileType(path) == FileType::Unknown) return false;
  std::optional<Bytes> bytes = ReadWholeFile(path);
  return bytes && LoadBytes(*bytes, path);
}

bool ConverterSession::LoadBytes(ByteView bytes, const std::string& path) {
  Release();
  FileType type = GetFileType(path);
  if (type == FileType::Unknown) return false;
  currentType_ = type;
  if (type == FileType::PackedTune) return LoadTune(bytes, path);
  std::unique_ptr<FormatHandler> handler = CreateHandler(type);
  // MOD is packed by the tool alone, so that every tune a host makes stays
  // readable by every decoder of the format.
  if (!handler || type == FileType::Mod) return false;
  image_.type = type;
  if (!handler->Load(bytes, image_)) {
    image_ = ModuleImage{};
    return false;
  }
  loaded_ = true;
  return true;
}

bool ConverterSession::LoadTune(ByteView bytes, const std::string& path) {
  using Reason = DecodeError::Reason;
  collection::LibraryBeside beside(scrambleAmount_);
  collection::Rebuilt rebuilt = collection::RebuildTune(bytes, path, beside);
  std::optional<Reason> notRebuilt;  // why the module did not rebuild
  if (rebuilt.failure && rebuilt.failure->topic == collection::Topic::ModuleNotRebuilt)
    notRebuilt = collection::DecodeErrorOf(rebuilt.failure->cause).reason;
  // A tune that cannot be read, names no plain library name or whose
  // skeleton does not expand leaves the session's library as it was.
  if (rebuilt.libraryPath.empty() || notRebuilt == Reason::DamagedSkeleton ||
      notRebuilt == Reason::TooLarge)
    return false;

  // The tune's library replaces the one being authored, holding the data of
  // the entries the tune names (and, from a scrambled library, of those that
  // CheckScrambleAmount examines): only those can match the encodes that
  // follow.  The reader itself is kept for the other entries' signatures.
  // A library damaged where the tune needs it leaves none.
  EndAuthoring();
  library_.Clear();
  const MappedLibrary* library = beside.opened();
  if (library && notRebuilt != Reason::DamagedEntry) {
    std::vector<uint32_t> withData = rebuilt.entries;
    if (library->scrambled()) {
      const std::vector<uint32_t> witnesses = AmountWitnesses(*library);
      withData.insert(withData.end(), witnesses.begin(), witnesses.end());
    }
    library_.TakeEntriesOf(beside.Take(), withData);
  }
  // A library that cannot be read, or lacks or cannot give an entry the
  // tune names, fails the load; a module that does not rebuild for a reason
  // of its own fails Convert.
  if (!rebuilt.module && (!notRebuilt || notRebuilt == Reason::MissingEntry ||
                          notRebuilt == Reason::DamagedEntry ||
                          notRebuilt == Reason::LengthMismatch))
    return false;
  decoded_ = std::move(rebuilt.module);
  currentType_ = rebuilt.type;
  loaded_ = true;
  return true;
}

bool ConverterSession::Convert(Bytes& out, bool encode) {
  out.clear();
  if (!loaded_) return false;
  if (encode) {
    SampleIndex& store = authoring_ ? static_cast<SampleIndex&>(*authoring_) : library_;
    Result<PackedTune, EncodeError> tune = PackModule(image_, store, libraryName_);
    if (!tune) return false;
    out = WritePackedTune(*tune);
    return true;
  }
  if (!decoded_ || currentType_ == FileType::Mod) return false;
  out = *decoded_;
  return true;
}

void ConverterSession::Release() {
  image_ = ModuleImage{};
  decoded_.reset();
  loaded_ = false;
}

void ConverterSession::ClearLibrary() {
  libraryName_.clear();
  library_.Clear();
  EndAuthoring();
}

void ConverterSession::EndAuthoring() {
  authoring_.reset();
  basis_.reset();
}

namespace {

// A new working file of library entries for a library named name, holding
// first the entries of existing, if any.  Sample bytes are kept
// unscrambled, or as existing stores them: scrambled by amount when it is
// scrambled, so that its entries are copied as they are (from the file at
// existingPath) and read back descrambled by that amount.
std::optional<StreamingLibrary> BeginWorkingFile(const std::string& name, int32_t amount,
                                                 const MappedLibrary* existing,
                                                 const std::string& existingPath = {}) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return std::nullopt;
  const bool scrambled = existing && existing->scrambled();
  std::optional<InputFile> bytes;
  if (existing) {
    Result<InputFile, FileError> file = InputFile::Open(existingPath);
    if (!file) return std::nullopt;
    bytes = std::move(*file);
  }
  return StreamingLibrary::Begin(
      (folder / ("zpk-session-" + name)).string(), {scrambled ? amount : 0, false},
      bytes ? std::optional<ByteView>(bytes->bytes()) : std::nullopt);
}

}  // namespace

bool ConverterSession::BeginLibrary(std::string name) {
  if (!authoring_) {
    std::optional<StreamingLibrary> fresh = BeginWorkingFile(name, 0, nullptr);
    if (!fresh) return false;
    library_.Clear();  // the encodes no longer see a decode's entries
    authoring_.emplace(std::move(*fresh));
  }
  libraryName_ = std::move(name);
  return true;
}

bool ConverterSession::LoadLibrary(const std::string& path) {
  // Stamped before it is opened: a change while it is read then shows at
  // saving.
  std::optional<LibraryStamp> stamp = StatStampOf(path);
  if (!stamp) return false;
  // The reader checks the password; the working file copies the file as
  // it is read (mapped where the system maps files).  New
  // entries are scrambled by the session's amount: growing a library
  // scrambled by another would leave no password that rebuilds its tunes.
  Result<MappedLibrary, LibraryError> existing = MappedLibrary::Open(path, scrambleAmount_);
  if (!existing || (existing->scrambled() &&
                    CheckScrambleAmount(*existing) != AmountCheck::Confirmed))
    return false;
  stamp->entryCount = existing->header().entryCount;
  std::string name = FileNameOf(path);
  std::optional<StreamingLibrary> loaded =
      BeginWorkingFile(name, scrambleAmount_, &*existing, path);
  if (!loaded) return false;
  library_.Clear();
  // Emplaced, not assigned: an assigned file would not remove the working
  // file it replaces.
  authoring_.emplace(std::move(*loaded));
  libraryName_ = std::move(name);
  basis_ = std::move(stamp);
  return true;
}

ConverterSession::SaveResult ConverterSession::SaveLibrary(const std::string& path,
                                                           bool compressed) {
  if (!authoring_) return SaveResult::kNothingToSave;
  if (authoring_->failed()) return SaveResult::kCannotWrite;
  std::optional<StreamingLibrary> file =
      StreamingLibrary::Begin(path, {scrambleAmount_, compressed}, std::nullopt);
  if (!file) return SaveResult::kCannotWrite;
  // Entry by entry: one sample's bytes in memory at a time.
  for (uint32_t i = 0; i < authoring_->entryCount(); ++i) {
    std::optional<Bytes> data = authoring_->CopyEntry(i);
    if (!data || file->Append(*data, authoring_->SignatureOf(i), nullptr) == kNotFound)
      return SaveResult::kCannotWrite;
  }
  if (basis_ && CanonicalPath(path) == basis_->path && StampOf(path) != basis_)
    return SaveResult::kFileChanged;
  if (!file->Commit()) return SaveResult::kCannotWrite;
  basis_ = StampOf(path);
  return SaveResult::kSaved;
}

}  // namespace zpk
