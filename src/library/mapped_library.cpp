#include "library/mapped_library.h"

#include <algorithm>
#include <thread>

namespace zpk {
namespace {

Failure<LibraryError> Refused(LibraryError::Reason reason) { return {{reason, {}, 0}}; }

}  // namespace

Result<LibraryReader, LibraryError> LibraryReader::Open(const std::string& path,
                                                       int32_t passwordSum) {
  // Its count read before its size: a library grown in place meanwhile
  // shows the entries it had then.
  Result<PositionedFile, FileError> file = PositionedFile::Open(path, kLibraryHeaderSize);
  if (!file) return Failure<LibraryError>{{LibraryError::Reason::CannotRead, file.error()}};
  LibraryReader library(std::move(*file));
  const uint32_t countLimit = CountLimitOf(library.file_.lead());
  // Room for the entries the header counts, as far as the file can hold
  // them, so that a library of a million entries is not copied over as it
  // grows.
  if (countLimit != UINT32_MAX)
    library.places_.reserve(std::min<uint64_t>(countLimit, library.file_.size() / kEntryHeadSize));
  Result<LibraryWalk, LibraryError> walk = IndexLibraryEntries(
      library.file_, [&](const EntryPlace& place) { library.places_.push_back(place); },
      countLimit);
  if (!walk) return Failure<LibraryError>{walk.error()};
  library.header_ = walk->header;
  library.damage_ = walk->damage;
  library.countedEnd_ = walk->damage ? walk->damage->offset
                        : library.places_.empty()
                            ? walk->headerSize
                            : library.places_.back().end(walk->header.compressed);
  library.descrambleAmount_ = walk->header.scrambled ? ScrambleAmountOf(passwordSum) : 0;
  return library;
}

Result<LibraryReader, LibraryError> LibraryReader::Open(const std::string& path,
                                                       int32_t passwordSum,
                                                       const KnownLibraryIndex& known) {
  using Reason = LibraryError::Reason;
  Result<PositionedFile, FileError> file = PositionedFile::Open(path, kLibraryHeaderSize);
  if (!file) return Failure<LibraryError>{{Reason::CannotRead, file.error()}};
  LibraryReader library(std::move(*file));
  Result<std::pair<LibraryFileHeader, uint64_t>, LibraryError> read =
      ReadLibraryHeader(library.file_);
  if (!read) return Failure<LibraryError>{read.error()};
  auto [header, headerSize] = *read;
  // The count before the size was taken, as the walk takes it.
  header.entryCount = std::min(header.entryCount, CountLimitOf(library.file_.lead()));
  if (header.entryCount != known.entryCount || header.compressed != known.compressed ||
      known.headOffsets.size() != known.entryCount)
    return Refused(Reason::IndexMismatch);
  // The positions must be those of back-to-back entries within the file:
  // the first right after the header, each at least an entry's least size
  // past the one before, the end at least that past the last.  Each
  // entry's own extent is checked when it is read.
  const uint64_t minimumEntry = kEntryHeadSize + (header.compressed ? 4 : 0);
  if (known.countedEnd > library.file_.size()) return Refused(Reason::IndexMismatch);
  uint64_t next = headerSize;  // the least offset of the next entry
  for (size_t i = 0; i < known.headOffsets.size(); ++i) {
    const uint64_t offset = known.headOffsets[i];
    if ((i == 0 ? offset != headerSize : offset < next) || offset > known.countedEnd)
      return Refused(Reason::IndexMismatch);
    next = offset + minimumEntry;
  }
  if (known.headOffsets.empty() ? known.countedEnd != headerSize : known.countedEnd < next)
    return Refused(Reason::IndexMismatch);
  library.countedEnd_ = known.countedEnd;
  library.header_ = header;
  library.descrambleAmount_ = header.scrambled ? ScrambleAmountOf(passwordSum) : 0;
  library.places_.resize(known.headOffsets.size());
  for (size_t i = 0; i < known.headOffsets.size(); ++i)
    library.places_[i].headOffset = known.headOffsets[i];
  library.checks_ = std::make_unique<std::atomic<Check>[]>(known.headOffsets.size());
  return library;
}

void LibraryReader::CheckKnownEntry(uint32_t index) const {
  std::atomic<Check>& check = checks_[index];
  Check seen = check.load(std::memory_order_acquire);
  if (seen == Check::Sound || seen == Check::Unsound) return;
  if (seen == Check::Unread &&
      check.compare_exchange_strong(seen, Check::Reading, std::memory_order_acquire)) {
    // This thread alone writes the place, and publishes it with the result.
    EntryPlace& place = places_[index];
    std::optional<FileError> error;
    std::optional<EntryPlace> read = ReadEntryPlace(file_, header_, place.headOffset, error);
    // It must end where the next entry begins (the last one: where the
    // counted entries end), so that an index off by any amount fails here
    // or at its neighbour.
    const uint64_t end =
        index + 1 < places_.size() ? places_[index + 1].headOffset : countedEnd_;
    const bool sound = read && read->end(header_.compressed) == end;
    if (sound) {  // headOffset stays: the neighbours' checks read it
      place.signature = read->signature;
      place.storedLength = read->storedLength;
      place.storedSize = read->storedSize;
    }
    check.store(sound ? Check::Sound : Check::Unsound, std::memory_order_release);
    return;
  }
  // Another thread reads it: a pair of short reads.
  while (check.load(std::memory_order_acquire) == Check::Reading) std::this_thread::yield();
}

bool LibraryReader::Sound(uint32_t index) const {
  if (index >= places_.size()) return false;
  if (!checks_) return true;
  CheckKnownEntry(index);
  return checks_[index].load(std::memory_order_acquire) == Check::Sound;
}

const EntryPlace& LibraryReader::PlaceOf(uint32_t index) const {
  static const EntryPlace kUnsound{};
  return Sound(index) ? places_[index] : kUnsound;
}

std::optional<EntryPlace> LibraryReader::PlaceAt(uint32_t index) const {
  if (!Sound(index)) return std::nullopt;
  return places_[index];
}

std::optional<KnownLibraryIndex> LibraryReader::IndexToKeep() const {
  if (damage_) return std::nullopt;
  KnownLibraryIndex known{header_.compressed, uint32_t(places_.size()), {}, countedEnd_};
  known.headOffsets.reserve(places_.size());
  for (const EntryPlace& place : places_) known.headOffsets.push_back(place.headOffset);
  return known;
}

std::optional<Bytes> LibraryReader::ReadStoredEntry(uint32_t index) const {
  if (!Sound(index)) return std::nullopt;
  const EntryPlace& place = places_[index];
  Bytes stored(place.storedSize);
  if (file_.ReadAt(place.storedOffset(), stored)) return std::nullopt;
  return stored;
}

std::optional<Bytes> LibraryReader::CopyEntry(uint32_t index) const {
  std::optional<Bytes> stored = ReadStoredEntry(index);
  if (!stored) return std::nullopt;
  return DecodeEntry(std::move(*stored), places_[index].storedLength, header_.compressed,
                     descrambleAmount_);
}

}  // namespace zpk
