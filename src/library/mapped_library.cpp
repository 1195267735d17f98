#include "library/mapped_library.h"

#include <algorithm>

namespace zpk {

Result<MappedLibrary, LibraryError> MappedLibrary::Open(const std::string& path,
                                                       int32_t passwordSum) {
  // Its count read before its size: a library grown in place meanwhile
  // shows the entries it had then.
  Result<InputFile, FileError> file = InputFile::Open(path, kLibraryHeaderSize);
  if (!file) return Failure<LibraryError>{{LibraryError::Reason::CannotRead, file.error()}};
  MappedLibrary library(std::move(*file));
  // Room for the entries the header counts, as far as the file can hold
  // them (each takes its signature and a size at least), so that a
  // library of a million entries is not copied over as it grows.
  ByteReader head(library.file_.bytes());
  if (std::optional<LibraryFileHeader> header = ReadLibraryHeader(head))
    library.entries_.reserve(
        std::min<uint64_t>(header->entryCount, head.remaining() / (sizeof(SampleSignature) + 4)));
  Result<LibraryWalk, LibraryError> walk =
      ForEachLibraryEntry(library.file_.bytes(), [&](uint32_t, const StoredEntry& entry) {
        library.entries_.push_back(entry);
        return true;
      }, CountLimitOf(library.file_.lead()));
  if (!walk) return Failure<LibraryError>{walk.error()};
  library.header_ = walk->header;
  library.damage_ = walk->damage;
  library.descrambleAmount_ = walk->header.scrambled ? ScrambleAmountOf(passwordSum) : 0;
  return library;
}

std::optional<ByteView> MappedLibrary::ViewEntry(uint32_t index) const {
  if (index >= entries_.size() || header_.compressed || descrambleAmount_ != 0 ||
      entries_[index].stored.size() != entries_[index].storedLength)
    return std::nullopt;
  return entries_[index].stored;
}

std::optional<Bytes> MappedLibrary::CopyEntry(uint32_t index) const {
  if (index >= entries_.size()) return std::nullopt;
  return DecodeEntry(entries_[index], header_.compressed, descrambleAmount_);
}

}  // namespace zpk
