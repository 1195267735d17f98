#include "collection/store.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

#include "collection/names.h"
#include "collection/open_folder.h"
#include "common/atomic_file.h"
#include "common/block_compression.h"

namespace zpk::collection {
namespace fs = std::filesystem;

namespace {

// Files up to this size are read whole, to be stored LZO1X-compressed when
// that is smaller (one LZO1X stream is made from the whole input at once);
// larger ones are stored as they are, a piece at a time, so that memory
// does not grow with a file.
constexpr uint64_t kWholeStoreLimit = uint64_t(8) << 20;
constexpr size_t kPiece = size_t(1) << 20;

std::string StoredName(const Hash128& hash, bool compressed) {
  return std::string(kOtherFilesFolder) + "/" + HexOf(hash) + (compressed ? ".lzo" : "");
}

// The same content stored before, written whole, so a matching size is it:
// kept, and made no more readable than the file now stored with it.
bool StoredAlready(const std::string& path, uint64_t size, uint32_t mode) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || uint64_t(info.st_size) != size) return false;
  const uint32_t narrowed = uint32_t(info.st_mode) & mode & 0777u;
  if ((uint32_t(info.st_mode) & 0777u) != narrowed) ::chmod(path.c_str(), mode_t(narrowed));
  return true;
}

StoreFailure Because(StoreFailure::Reason reason, std::string path = {}, int error = 0) {
  return {reason, std::move(path), {}, error};
}
StoreFailure ReadFailure(StoreFailure::Reason reason, std::string path, const FileError& file) {
  return {reason, std::move(path), file, 0};
}

}  // namespace

std::optional<StoreFailure> StoreOther(const std::string& dir, const std::string& source,
                                       OtherRow& row) {
  using Reason = StoreFailure::Reason;
  Result<InputStream, FileError> in = InputStream::Open(source);
  auto readFailed = [&](const FileError& why) {
    return ReadFailure(Reason::CannotReadSource, source, why);
  };
  if (!in) return readFailed(in.error());
  const FileState state = in->state();
  row.stamp = {state.size, state.mtimeNs};
  row.mode = state.mode;
  const uint32_t storedMode = state.mode & 0777u;
  // The store is reached without following a link: a link there would
  // take the files elsewhere.
  Result<OpenFolder, FolderFailure> store = OpenFolderBelow(dir, kOtherFilesFolder, true);
  if (!store) return Because(Reason::CannotReachStore, store.error().path, store.error().error);
  if (state.size <= kWholeStoreLimit) {
    Bytes bytes(size_t(state.size));
    Result<size_t, FileError> got = in->Read(bytes);
    if (!got) return readFailed(got.error());
    if (std::optional<FileError> changed = in->CheckUnchanged()) return readFailed(*changed);
    row.hash = HashBytes(bytes);
    std::optional<Bytes> compressed = CompressBlock(bytes);
    row.compressed = compressed && compressed->size() < bytes.size();
    const ByteView stored = row.compressed ? ByteView(*compressed) : ByteView(bytes);
    row.stored = StoredName(row.hash, row.compressed);
    row.storedSize = stored.size();
    const std::string path = (fs::path(dir) / row.stored).string();
    if (StoredAlready(path, stored.size(), storedMode)) return std::nullopt;
    WriteResult written =
        WriteFileAtomicallyIn(store->get(), row.stored.substr(kOtherFilesFolder.size() + 1), path,
                              stored, true, {storedMode, std::nullopt});
    if (!written) return Because(Reason::CannotWrite, path, written.error().error);
    return std::nullopt;
  }
  // Hashed and written as it is read; it takes the name of its hash once
  // whole (its temporary file in dir, where pack removes what a dead run
  // left).
  const std::string incoming = (fs::path(dir) / "files-incoming").string();
  Result<AtomicFile, WriteError> out = AtomicFile::Create(incoming);
  if (!out) return Because(Reason::CannotWrite, incoming, out.error().error);
  StreamingHash hash;
  Bytes piece(kPiece);
  for (;;) {
    Result<size_t, FileError> got = in->Read(piece);
    if (!got) return readFailed(got.error());
    if (*got == 0) break;
    hash.Update(ByteView(piece).first(*got));
    if (WriteResult written = out->Write(ByteView(piece).first(*got)); !written)
      return Because(Reason::CannotWrite, incoming, written.error().error);
  }
  if (std::optional<FileError> changed = in->CheckUnchanged()) return readFailed(*changed);
  row.hash = hash.Digest();
  row.compressed = false;
  row.stored = StoredName(row.hash, false);
  row.storedSize = state.size;
  const std::string path = (fs::path(dir) / row.stored).string();
  if (StoredAlready(path, state.size, storedMode)) return std::nullopt;
  out->Retarget(path);
  WriteResult stored = out->SetAttributes({storedMode, std::nullopt});
  if (stored) stored = out->Commit();
  if (!stored) return Because(Reason::CannotWrite, path, stored.error().error);
  return std::nullopt;
}

std::optional<StoreFailure> ReadOther(const std::string& dir, const OtherRow& row,
                                      const std::function<bool(ByteView)>& consume) {
  using Reason = StoreFailure::Reason;
  // The name is read from the catalogue: only the one zpk gives is opened.
  if (row.stored != StoredName(row.hash, row.compressed))
    return Because(Reason::UnknownStoredName, row.stored);
  const std::string path = (fs::path(dir) / row.stored).string();
  auto cannotRead = [&](const FileError& why) {
    return ReadFailure(Reason::CannotReadStored, path, why);
  };
  if (row.compressed) {
    // One LZO1X stream expands at once: only files of up to kWholeStoreLimit
    // are stored so (folders packed before that limit may hold larger ones).
    Result<Bytes, FileError> file = ReadWholeFile(path);
    if (!file) return cannotRead(file.error());
    std::optional<Bytes> bytes = row.stamp.size <= UINT32_MAX
                                     ? ExpandBlock(*file, uint32_t(row.stamp.size))
                                     : std::nullopt;
    if (!bytes) return Because(Reason::DoesNotExpand, path);
    if (bytes->size() != row.stamp.size || HashBytes(*bytes) != row.hash)
      return Because(Reason::Damaged, path);
    if (!consume(*bytes)) return Because(Reason::Refused, path);
    return std::nullopt;
  }
  Result<InputStream, FileError> in = InputStream::Open(path);
  if (!in) return cannotRead(in.error());
  if (in->state().size != row.stamp.size) return Because(Reason::Damaged, path);
  StreamingHash hash;
  Bytes piece(size_t(std::min<uint64_t>(kPiece, row.stamp.size)));
  for (;;) {
    Result<size_t, FileError> got = in->Read(piece);
    if (!got) return cannotRead(got.error());
    if (*got == 0) break;
    hash.Update(ByteView(piece).first(*got));
    if (!consume(ByteView(piece).first(*got))) return Because(Reason::Refused, path);
  }
  if (hash.Digest() != row.hash) return Because(Reason::Damaged, path);
  return std::nullopt;
}

Result<Bytes, StoreFailure> LoadOther(const std::string& dir, const OtherRow& row) {
  Bytes bytes;
  if (std::optional<StoreFailure> failure = ReadOther(dir, row, [&](ByteView piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
      }))
    return Failure<StoreFailure>{std::move(*failure)};
  return bytes;
}

Result<FileHash, FileError> HashFile(const std::string& path) {
  Result<InputStream, FileError> in = InputStream::Open(path);
  if (!in) return Failure<FileError>{in.error()};
  StreamingHash hash;
  Bytes piece(size_t(std::min<uint64_t>(kPiece, in->state().size)));
  for (;;) {
    Result<size_t, FileError> got = in->Read(piece);
    if (!got) return Failure<FileError>{got.error()};
    if (*got == 0) break;
    hash.Update(ByteView(piece).first(*got));
  }
  return FileHash{in->state().size, hash.Digest()};
}

}  // namespace zpk::collection
