// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "session/converter_session.h"

#include <new>
#include <system_error>

#include "collection/events.h"
#include "collection/tune_rebuild.h"
#include "common/input_file.h"
#include "convert/codec.h"
#include "library/mapped_library.h"
#include "module/format_handler.h"
#include "packed/packed_tune.h"
#include "words/reasons.h"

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
  if (!decoded_) return false;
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
  DropUsedLibrary();
}

namespace {

// A new working file of library entries for a library named name, holding
// first the entries of existing (a library file's bytes), if any.  Sample
// bytes are kept unscrambled, or as existing stores them: scrambled by
// amount when it is scrambled, so that its entries are copied as they are
// and read back descrambled by that amount.
Result<StreamingLibrary, LibraryError> BeginWorkingFile(const std::string& name, int32_t amount,
                                                        bool scrambled,
                                                        std::optional<ByteView> existing) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error)
    return Failure<LibraryError>{
        {LibraryError::Reason::CannotWrite, {FileError::Reason::CannotOpen, error.value()}}};
  return StreamingLibrary::Begin((folder / ("zpk-session-" + name)).string(),
                                 {scrambled ? amount : 0, false}, existing);
}

}  // namespace

bool ConverterSession::BeginLibrary(std::string name) {
  if (!authoring_) {
    std::optional<StreamingLibrary> fresh = BeginWorkingFile(name, 0, false, std::nullopt);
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
  Result<InputFile, FileError> bytes = InputFile::Open(path);
  if (!bytes) return false;
  std::optional<StreamingLibrary> loaded =
      BeginWorkingFile(name, scrambleAmount_, existing->scrambled(), bytes->bytes());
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

// ---- The host interface ----

namespace {

Failure<HostFailure> Fault(HostFault fault, std::string words) {
  return Failure<HostFailure>{{fault, std::move(words)}};
}

// The entries of a library file read whole into memory, data included.
class LibraryInMemory final : public SampleSource {
 public:
  explicit LibraryInMemory(LibraryContents contents) : contents_(std::move(contents)) {}
  uint32_t entryCount() const override { return uint32_t(contents_.entries.size()); }
  std::optional<Bytes> CopyEntry(uint32_t index) const override {
    if (index >= entryCount()) return std::nullopt;
    return contents_.entries[index].data;
  }
  const SampleSignature& SignatureOf(uint32_t index) const override {
    return contents_.entries[index].signature;
  }
  uint32_t StoredLengthOf(uint32_t index) const override {
    return contents_.entries[index].storedLength;
  }
  bool scrambled() const override { return contents_.header.scrambled; }

 private:
  LibraryContents contents_;
};

}  // namespace

HostFault FaultOfLibrary(const LibraryError& error) {
  switch (error.reason) {
    case LibraryError::Reason::DamagedEntry:
    case LibraryError::Reason::DamagedTail:
      return HostFault::LibraryDamaged;
    case LibraryError::Reason::CannotWrite:
      return HostFault::CannotWrite;
    default:
      return HostFault::LibraryUnreadable;
  }
}

HostFault FaultOfDecode(const DecodeError& error) {
  using Reason = DecodeError::Reason;
  switch (error.reason) {
    case Reason::MissingEntry:
    case Reason::LengthMismatch:
      return HostFault::LibraryMismatch;
    case Reason::DamagedEntry:
      return HostFault::LibraryDamaged;
    case Reason::SignatureMismatch:
      return error.scrambled ? HostFault::WrongPassword : HostFault::LibraryMismatch;
    case Reason::WrongPassword:
      return HostFault::WrongPassword;
    case Reason::TooLarge:
      return HostFault::OutOfMemory;
    default:
      return HostFault::BadTune;
  }
}

namespace {

// Runs one host conversion; running out of memory fails it in words.
template <typename Step>
auto Guarded(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Fault(HostFault::OutOfMemory, "out of memory");
  }
}

}  // namespace

void ConverterSession::DropUsedLibrary() {
  usedFile_.reset();
  usedPath_.clear();
  usedBytes_.reset();
  usedContents_.reset();
}

Result<void, HostFailure> ConverterSession::UseLibraryFile(const std::string& path) {
  return Guarded([&]() -> Result<void, HostFailure> {
    const std::string name = FileNameOf(path);
    if (!IsPlainLibraryName(name))
      return Fault(HostFault::Argument, "cannot use the library " + path +
                                            ": its file name is no library name (1 to 26 bytes, "
                                            "without '/', '\\' or ':')");
    std::optional<LibraryStamp> stamp = StatStampOf(path);
    Result<MappedLibrary, LibraryError> opened = MappedLibrary::Open(path, scrambleAmount_);
    if (!opened)
      return Fault(FaultOfLibrary(opened.error()),
                   "cannot read the library " + path + ": " + DescribeLibraryError(opened.error()));
    ClearLibrary();
    usedFile_ = std::make_unique<MappedLibrary>(std::move(*opened));
    usedPath_ = path;
    libraryName_ = name;
    if (stamp) {
      stamp->entryCount = usedFile_->header().entryCount;
      basis_ = std::move(stamp);
    }
    return {};
  });
}

Result<void, HostFailure> ConverterSession::UseLibraryBytes(ByteView bytes) {
  return Guarded([&]() -> Result<void, HostFailure> {
    Result<LibraryContents, LibraryError> contents =
        ReadLibraryFile(bytes, std::nullopt, scrambleAmount_);
    if (!contents)
      return Fault(FaultOfLibrary(contents.error()),
                   "cannot read the library in memory: " + DescribeLibraryError(contents.error()));
    Bytes copy(bytes.begin(), bytes.end());
    ClearLibrary();
    usedContents_ = std::make_unique<LibraryInMemory>(std::move(*contents));
    usedBytes_ = std::move(copy);
    return {};
  });
}

Result<void, HostFailure> ConverterSession::NameLibrary(std::string name) {
  if (!IsPlainLibraryName(name))
    return Fault(HostFault::Argument, "cannot name the library \"" + name +
                                          "\": a library name is 1 to 26 bytes, without '/', "
                                          "'\\' or ':', and not \".\" or \"..\"");
  if (!authoring_ && !usedFile_ && !usedContents_) {
    Result<StreamingLibrary, LibraryError> fresh = BeginWorkingFile(name, 0, false, std::nullopt);
    if (!fresh)
      return Fault(HostFault::CannotWrite, "cannot begin the library " + name +
                                               ": its working file: " +
                                               DescribeLibraryError(fresh.error()));
    library_.Clear();
    authoring_.emplace(std::move(*fresh));
  }
  libraryName_ = std::move(name);
  return {};
}

Result<void, HostFailure> ConverterSession::GrowUsedLibrary() {
  if (authoring_) return {};
  if (!usedFile_ && !usedContents_)
    return Fault(HostFault::NoLibrary,
                 "no library in use: use a library file or memory, or name a new library");
  const std::string what =
      usedFile_ ? "the library " + usedPath_ : std::string("the library in memory");
  if (libraryName_.empty())
    return Fault(HostFault::NoLibrary, "cannot grow " + what + ": it has no name yet");
  // Growing a library scrambled by another amount would leave no password
  // that rebuilds all its tunes.
  const SampleSource& used = usedFile_ ? static_cast<const SampleSource&>(*usedFile_)
                                       : *usedContents_;
  if (used.scrambled() && CheckScrambleAmount(used) != AmountCheck::Confirmed)
    return Fault(HostFault::WrongPassword,
                 "cannot grow " + what +
                     ": its samples do not show the password to be its own (wrong or missing "
                     "password)");
  std::optional<InputFile> file;
  if (usedFile_) {
    Result<InputFile, FileError> opened = InputFile::Open(usedPath_);
    if (!opened)
      return Fault(HostFault::LibraryUnreadable,
                   "cannot read the library " + usedPath_ + ": " + DescribeFileError(opened.error()));
    file = std::move(*opened);
  }
  Result<StreamingLibrary, LibraryError> grown = BeginWorkingFile(
      libraryName_, scrambleAmount_, used.scrambled(), file ? file->bytes() : ByteView(*usedBytes_));
  if (!grown)
    return Fault(FaultOfLibrary(grown.error()),
                 "cannot grow " + what + ": " + DescribeLibraryError(grown.error()));
  usedFile_.reset();
  usedContents_.reset();
  usedBytes_.reset();
  authoring_.emplace(std::move(*grown));
  return {};
}

Result<Bytes, HostFailure> ConverterSession::Encode(ByteView bytes, const std::string& name) {
  return Guarded([&]() -> Result<Bytes, HostFailure> {
    const FileType type = GetFileType(name);
    if (!IsTrackerType(type))
      return Fault(HostFault::UnknownType,
                   "cannot encode " + name + ": its name ends in no .it, .xm, .s3m or .mod");
    ModuleImage image;
    image.type = type;
    std::unique_ptr<FormatHandler> handler = CreateHandler(type);
    if (!handler || !handler->Load(bytes, image)) {
      std::string why = "not a valid " + std::string(DescriptionOf(type));
      if (type == FileType::Mod)
        if (Result<ModLayout, ModRefusal> layout = ModHandler::Layout(bytes); !layout)
          why = DescribeModRefusal(layout.error());
      return Fault(HostFault::BadModule, "cannot encode " + name + ": " + why);
    }
    if (Result<void, HostFailure> grown = GrowUsedLibrary(); !grown)
      return Failure<HostFailure>{grown.error()};
    Result<PackedTune, EncodeError> tune = PackModule(image, *authoring_, libraryName_);
    if (!tune) {
      if (tune.error() == EncodeError::Library)
        return Fault(HostFault::CannotWrite, "cannot encode " + name +
                                                 ": its samples cannot be added to the working "
                                                 "file of the library " + libraryName_);
      return Fault(HostFault::BadModule,
                   "cannot encode " + name +
                       ": its samples cannot be cut out (they overlap, or their sizes exceed a "
                       "packed tune's fields)");
    }
    return WritePackedTune(*tune);
  });
}

Result<Bytes, HostFailure> ConverterSession::Decode(ByteView bytes) {
  return Guarded([&]() -> Result<Bytes, HostFailure> {
    Result<PackedTune, TuneError> tune = ReadPackedTune(bytes);
    if (!tune)
      return Fault(HostFault::BadTune, "cannot decode the tune: " + DescribeTuneError(tune.error()));
    const std::string what = "cannot decode the tune of library " + tune->libraryName;
    std::optional<StreamingLibrary::Source> authored;
    if (authoring_) authored.emplace(authoring_->AsSource());
    const SampleSource* library = authored ? &*authored
                                  : usedFile_ ? static_cast<const SampleSource*>(usedFile_.get())
                                              : usedContents_.get();
    if (!library)
      return Fault(HostFault::NoLibrary,
                   what + ": no library in use (use the library file " + tune->libraryName +
                       " or its bytes)");
    Result<Bytes, DecodeError> module = RebuildModule(*tune, *library);
    if (!module) {
      // A library used under another name than the tune's may well be the
      // wrong one: say so beside the reason.
      std::string words = what + ": " + DescribeDecodeError(module.error());
      if (!libraryName_.empty() && libraryName_ != tune->libraryName)
        words += " (the library in use is " + libraryName_ + ")";
      return Fault(FaultOfDecode(module.error()), words);
    }
    return std::move(*module);
  });
}

Result<void, HostFailure> ConverterSession::SaveUsedLibrary(const std::string& path,
                                                            bool compressed) {
  return Guarded([&]() -> Result<void, HostFailure> {
    if (Result<void, HostFailure> grown = GrowUsedLibrary(); !grown)
      return Failure<HostFailure>{grown.error()};
    switch (SaveLibrary(path, compressed)) {
      case SaveResult::kSaved:
        return {};
      case SaveResult::kNothingToSave:
        return Fault(HostFault::NoLibrary, "cannot save " + path + ": no library in use");
      case SaveResult::kFileChanged:
        return Fault(HostFault::LibraryChanged,
                     "cannot save " + path +
                         ": the file changed since this session read or wrote it (another writer "
                         "grew or replaced it); nothing was written");
      case SaveResult::kCannotWrite:
        break;
    }
    return Fault(HostFault::CannotWrite, "cannot write the library " + path);
  });
}

}  // namespace zpk
