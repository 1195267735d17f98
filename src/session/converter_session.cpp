#include "session/converter_session.h"

#include <system_error>

#include "common/file_io.h"
#include "library/mapped_library.h"
#include "module/format_handler.h"
#include "packed/packed_tune.h"
#include "packed/splice.h"
#include "packed/zpk_handler.h"

namespace zpk {

namespace {

// One spelling of a path for comparisons, whether or not it exists.
std::string CanonicalPath(const std::string& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

}  // namespace

std::optional<LibraryStamp> StampOf(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  LibraryStamp stamp;
  stamp.path = CanonicalPath(path);
  stamp.size = fs::file_size(path, error);
  if (error) return std::nullopt;
  stamp.modified = fs::last_write_time(path, error);
  std::optional<ChunkedFile> file = ChunkedFile::Open(path);
  std::optional<ByteView> head =
      file ? file->ReadAt(0, std::min<uint64_t>(file->size(), 12)) : std::nullopt;
  if (error || !head) return std::nullopt;
  ByteReader reader(*head);
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (!header) return std::nullopt;
  stamp.entryCount = header->entryCount;
  return stamp;
}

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
  std::unique_ptr<FormatHandler> handler = CreateHandler(type);
  // MOD is packed by the tool alone, so that every tune a host makes stays
  // readable by every decoder of the format.
  if (!handler || type == FileType::Mod) return false;
  if (auto* packed = dynamic_cast<ZpkHandler*>(handler.get())) {
    packed->path = path;
    packed->libraryName = libraryName_;
    packed->library = &library_;
  }
  image_.type = type;
  const uint64_t libraryChanges = library_.changes();
  const bool ok = handler->Load(bytes, image_);
  // A decode that went as far as the tune's library has replaced the one
  // being authored.
  if (library_.changes() != libraryChanges) EndAuthoring();
  if (!ok) {
    image_ = ModuleImage{};
    return false;
  }
  currentType_ = image_.type;
  loaded_ = true;
  return true;
}

bool ConverterSession::Convert(Bytes& out, bool encode) {
  out.clear();
  if (!loaded_) return false;
  if (encode) {
    ZpkHandler encoder;
    encoder.libraryName = libraryName_;
    encoder.library = &library_;
    if (authoring_) encoder.store = &*authoring_;
    return encoder.Encode(out, image_);
  }
  // The decoder's image holds each sample's entry data and signature.
  if (!IsTrackerType(currentType_) || currentType_ == FileType::Mod) return false;
  Result<Bytes, DecodeError> module = RestoreTuneModule(image_, library_);
  if (!module) return false;
  out = std::move(*module);
  return true;
}

void ConverterSession::Release() {
  image_ = ModuleImage{};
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
// first the entries of existing (a library file's bytes), if any.  Sample
// bytes are kept unscrambled, or as existing stores them: scrambled by
// amount when it is scrambled, so that its entries are copied as they are
// and read back descrambled by that amount.
std::optional<StreamingLibrary> BeginWorkingFile(const std::string& name, int32_t amount,
                                                 std::optional<ByteView> existing) {
  bool scrambled = false;
  if (existing) {
    ByteReader reader(*existing);
    std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
    if (!header) return std::nullopt;
    scrambled = header->scrambled;
  }
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return std::nullopt;
  return StreamingLibrary::Begin((folder / ("zpk-session-" + name)).string(),
                                 {scrambled ? amount : 0, false}, existing);
}

}  // namespace

bool ConverterSession::BeginLibrary(std::string name) {
  if (!authoring_) {
    std::optional<StreamingLibrary> fresh = BeginWorkingFile(name, 0, std::nullopt);
    if (!fresh) return false;
    library_.Clear();  // the encodes no longer see a decode's entries
    authoring_.emplace(std::move(*fresh));
  }
  libraryName_ = std::move(name);
  return true;
}

bool ConverterSession::LoadLibrary(const std::string& path) {
  // Stamped before reading: a change while it is read then shows at saving.
  std::optional<LibraryStamp> stamp = StampOf(path);
  if (!stamp) return false;
  std::optional<InputFile> file = InputFile::Open(path);
  if (!file) return false;
  // New entries are scrambled by the session's amount: growing a library
  // scrambled by another would leave no password that rebuilds its tunes.
  Result<MappedLibrary, LibraryError> existing = MappedLibrary::Open(path, library_.scrambleAmount());
  if (!existing || (existing->scrambled() &&
                    CheckScrambleAmount(*existing) != AmountCheck::Confirmed))
    return false;
  std::string name = FileNameOf(path);
  std::optional<StreamingLibrary> loaded =
      BeginWorkingFile(name, library_.scrambleAmount(), file->bytes());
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
      StreamingLibrary::Begin(path, {library_.scrambleAmount(), compressed}, std::nullopt);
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
