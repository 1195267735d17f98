// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/store.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include <sys/stat.h>
#include <zstd.h>

#include "collection/names.h"
#include "collection/open_folder.h"
#include "common/atomic_file.h"
#include "common/block_compression.h"

namespace zpk::collection {
namespace fs = std::filesystem;

namespace {

// Files up to kWholeStoreLimit are stored as one zstd frame when that is
// smaller; larger ones as they are, so that memory does not grow with a
// file.
constexpr size_t kPiece = size_t(1) << 20;

// zstd's level 1: on text, pictures and archives it compresses at about
// half LZO1X-1's speed, far from what reading, hashing and writing a file
// cost, to about 0.66 of the input where LZO1X-1 gives 0.74 (0.35 against
// 0.49 on text alone); level 3 is a third slower for 1% more.
constexpr int kZstdLevel = 1;
// No frame zpk writes needs a larger window (level 1 uses at most 2^19
// bytes); a crafted frame that asks for more is refused, not given memory.
constexpr int kZstdWindowLogMax = 24;

struct CompressionContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecompressionContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The frame of bytes at kZstdLevel, with its content size and checksum (so
// that `zstd -t` checks a stored file on its own); nothing when zstd fails.
// Each thread keeps its context between files.
std::optional<Bytes> CompressFrame(ByteView bytes) {
  thread_local std::unique_ptr<ZSTD_CCtx, CompressionContextFree> context(ZSTD_createCCtx());
  if (!context) return std::nullopt;
  ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kZstdLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1)))
    return std::nullopt;
  Bytes frame(ZSTD_compressBound(bytes.size()));
  const size_t made =
      ZSTD_compress2(context.get(), frame.data(), frame.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(made)) return std::nullopt;
  frame.resize(made);
  return frame;
}

const char* SuffixOf(StoredForm form) {
  switch (form) {
    case StoredForm::Zstd:
      return ".zst";
    case StoredForm::Lzo1x:
      return ".lzo";
    case StoredForm::Plain:
      break;
  }
  return "";
}

std::string StoredName(const Hash128& hash, StoredForm form) {
  return std::string(kOtherFilesFolder) + "/" + HexOf(hash) + SuffixOf(form);
}

// Makes the file at path (of info) no more readable than mode.
void Narrow(const std::string& path, const struct stat& info, uint32_t mode) {
  const uint32_t narrowed = uint32_t(info.st_mode) & mode & 0777u;
  if ((uint32_t(info.st_mode) & 0777u) != narrowed) ::chmod(path.c_str(), mode_t(narrowed));
}

// The same content stored before, written whole, so a matching size is it:
// kept, and made no more readable than the file now stored with it.
bool StoredAlready(const std::string& path, uint64_t size, uint32_t mode) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || uint64_t(info.st_size) != size) return false;
  Narrow(path, info, mode);
  return true;
}

StoreFailure Because(StoreFailure::Reason reason, std::string path = {}, int error = 0) {
  return {reason, std::move(path), {}, error};
}
StoreFailure ReadFailure(StoreFailure::Reason reason, std::string path, const FileError& file) {
  return {reason, std::move(path), file, 0};
}

// Expands the one zstd frame in, a piece at a time, giving each to consume
// and hashing what it gives: the frame must end with the file and expand
// to exactly size bytes (it is stopped as soon as it gives more).
std::optional<StoreFailure> ReadZstdFrame(InputStream& in, const std::string& path, uint64_t size,
                                          StreamingHash& hash,
                                          const std::function<bool(ByteView)>& consume) {
  using Reason = StoreFailure::Reason;
  thread_local std::unique_ptr<ZSTD_DCtx, DecompressionContextFree> context(ZSTD_createDCtx());
  if (!context) return Because(Reason::DoesNotExpand, path);
  ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax)))
    return Because(Reason::DoesNotExpand, path);
  Bytes input(size_t(std::min<uint64_t>(kPiece, in.state().size)));
  Bytes output(std::min<uint64_t>(kPiece, std::max<uint64_t>(size, 1)));
  uint64_t given = 0;
  size_t pending = 1;  // what zstd still needs: 0 once the frame is whole and given
  // One step of the frame: what it gives, given on; nothing when it may go on.
  auto step = [&](ZSTD_inBuffer& from) -> std::optional<StoreFailure> {
    ZSTD_outBuffer to{output.data(), output.size(), 0};
    pending = ZSTD_decompressStream(context.get(), &to, &from);
    if (ZSTD_isError(pending)) return Because(Reason::DoesNotExpand, path);
    if (to.pos > size - given) return Because(Reason::Damaged, path);
    given += to.pos;
    const ByteView piece = ByteView(output).first(to.pos);
    hash.Update(piece);
    if (!piece.empty() && !consume(piece)) return Because(Reason::Refused, path);
    // Without new input, a frame that gives nothing more is cut short.
    if (from.size == 0 && pending != 0 && to.pos == 0) return Because(Reason::DoesNotExpand, path);
    return std::nullopt;
  };
  for (;;) {
    Result<size_t, FileError> got = in.Read(input);
    if (!got) return ReadFailure(Reason::CannotReadStored, path, got.error());
    if (*got == 0) break;
    ZSTD_inBuffer from{input.data(), *got, 0};
    while (from.pos < from.size) {
      // Bytes after the end of the frame are no part of a stored file.
      if (pending == 0) return Because(Reason::DoesNotExpand, path);
      if (std::optional<StoreFailure> failure = step(from)) return failure;
    }
  }
  // What the frame still holds once all of it is read.
  while (pending != 0) {
    ZSTD_inBuffer none{nullptr, 0, 0};
    if (std::optional<StoreFailure> failure = step(none)) return failure;
  }
  if (given != size) return Because(Reason::Damaged, path);
  return std::nullopt;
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
    std::optional<Bytes> frame = CompressFrame(bytes);
    const bool compressed = frame && frame->size() < bytes.size();
    row.form = compressed ? StoredForm::Zstd : StoredForm::Plain;
    const ByteView stored = compressed ? ByteView(*frame) : ByteView(bytes);
    row.stored = StoredName(row.hash, row.form);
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
  row.form = StoredForm::Plain;
  row.stored = StoredName(row.hash, row.form);
  row.storedSize = state.size;
  const std::string path = (fs::path(dir) / row.stored).string();
  if (StoredAlready(path, state.size, storedMode)) return std::nullopt;
  out->Retarget(path);
  WriteResult stored = out->SetAttributes({storedMode, std::nullopt});
  if (stored) stored = out->Commit();
  if (!stored) return Because(Reason::CannotWrite, path, stored.error().error);
  return std::nullopt;
}

void NarrowStoredMode(const std::string& dir, const OtherRow& row, uint32_t mode) {
  const std::string path = (fs::path(dir) / row.stored).string();
  struct stat info;
  if (row.stored == StoredName(row.hash, row.form) && ::stat(path.c_str(), &info) == 0)
    Narrow(path, info, mode);
}

std::optional<StoreFailure> ReadOther(const std::string& dir, const OtherRow& row,
                                      const std::function<bool(ByteView)>& consume) {
  using Reason = StoreFailure::Reason;
  // The name is read from the catalogue: only the one zpk gives is opened.
  if (row.stored != StoredName(row.hash, row.form))
    return Because(Reason::UnknownStoredName, row.stored);
  const std::string path = (fs::path(dir) / row.stored).string();
  auto cannotRead = [&](const FileError& why) {
    return ReadFailure(Reason::CannotReadStored, path, why);
  };
  if (row.form == StoredForm::Lzo1x) {
    // Folders packed before zstd frames hold LZO1X streams, which expand
    // at once: files of up to kWholeStoreLimit were stored so (and larger
    // ones by folders packed before that limit).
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
  StreamingHash hash;
  if (row.form == StoredForm::Zstd) {
    if (std::optional<StoreFailure> failure =
            ReadZstdFrame(*in, path, row.stamp.size, hash, consume))
      return failure;
    if (hash.Digest() != row.hash) return Because(Reason::Damaged, path);
    return std::nullopt;
  }
  if (in->state().size != row.stamp.size) return Because(Reason::Damaged, path);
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
