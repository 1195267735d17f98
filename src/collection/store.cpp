// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/store.h"

#include <algorithm>
#include <array>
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

// The pieces files are read, hashed and written in.
constexpr size_t kPiece = kFrameContent;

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

#ifndef _WIN32  // Windows builds read stores, and write none
// Appends to frames the frame of bytes (at most kFrameContent) at
// kZstdLevel, with its content size and checksum (so that it is checked on
// its own, by a range read or `zstd -t`); false when zstd fails.  Each
// thread keeps its context between files.
bool AppendFrame(ByteView bytes, Bytes& frames) {
  thread_local std::unique_ptr<ZSTD_CCtx, CompressionContextFree> context(ZSTD_createCCtx());
  if (!context) return false;
  ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kZstdLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1)))
    return false;
  const size_t start = frames.size();
  frames.resize(start + ZSTD_compressBound(bytes.size()));
  const size_t made = ZSTD_compress2(context.get(), frames.data() + start, frames.size() - start,
                                     bytes.data(), bytes.size());
  frames.resize(ZSTD_isError(made) ? start : start + made);
  return !ZSTD_isError(made);
}

// The frames of bytes, kFrameContent each; nothing when zstd fails.
std::optional<Bytes> CompressFrames(ByteView bytes) {
  Bytes frames;
  for (size_t at = 0; at < bytes.size(); at += kFrameContent)
    if (!AppendFrame(bytes.subspan(at, std::min(kFrameContent, bytes.size() - at)), frames))
      return std::nullopt;
  return frames;
}
#endif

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

#ifndef _WIN32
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
#endif

StoreFailure Because(StoreFailure::Reason reason, std::string path = {}, int error = 0) {
  return {reason, std::move(path), {}, error};
}
StoreFailure ReadFailure(StoreFailure::Reason reason, std::string path, const FileError& file) {
  return {reason, std::move(path), file, 0};
}

// The next bytes of a file into out: how many, 0 at its end.
using ReadNext = std::function<Result<size_t, FileError>(std::span<std::byte> out)>;

// Expands the zstd frames that read gives one after the other, a piece at a
// time, giving each piece to consume and hashing what it gives: they must
// end with the file, each whole, and expand to exactly size bytes (they are
// stopped as soon as they give more).
std::optional<StoreFailure> ExpandFrames(const ReadNext& read, const std::string& path,
                                         uint64_t size, StreamingHash& hash,
                                         const std::function<bool(ByteView)>& consume) {
  using Reason = StoreFailure::Reason;
  thread_local std::unique_ptr<ZSTD_DCtx, DecompressionContextFree> context(ZSTD_createDCtx());
  if (!context) return Because(Reason::DoesNotExpand, path);
  ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax)))
    return Because(Reason::DoesNotExpand, path);
  // Frames are kept only when smaller than what they hold.
  Bytes input(std::min<uint64_t>(kPiece, std::max<uint64_t>(size, 1)));
  Bytes output(input.size());
  uint64_t given = 0;
  // What zstd still needs: 0 between frames, once the one before is whole
  // and given.
  size_t pending = 0;
  // One step of a frame: what it gives, given on; nothing when it may go on.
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
    Result<size_t, FileError> got = read(input);
    if (!got) return ReadFailure(Reason::CannotReadStored, path, got.error());
    if (*got == 0) break;
    ZSTD_inBuffer from{input.data(), *got, 0};
    // A frame may end inside the piece, and the next begin there.
    while (from.pos < from.size)
      if (std::optional<StoreFailure> failure = step(from)) return failure;
  }
  // What the last frame still holds once all of it is read.
  while (pending != 0) {
    ZSTD_inBuffer none{nullptr, 0, 0};
    if (std::optional<StoreFailure> failure = step(none)) return failure;
  }
  if (given != size) return Because(Reason::Damaged, path);
  return std::nullopt;
}

}  // namespace

std::string StoredName(const Hash128& hash, StoredForm form) {
  return std::string(kOtherFilesFolder) + "/" + HexOf(hash) + SuffixOf(form);
}

#ifndef _WIN32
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
    std::optional<Bytes> frames = CompressFrames(bytes);
    const bool compressed = frames && frames->size() < bytes.size();
    row.form = compressed ? StoredForm::Zstd : StoredForm::Plain;
    const ByteView stored = compressed ? ByteView(*frames) : ByteView(bytes);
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
  // Hashed, compressed and written as it is read; it takes the name of its
  // hash once whole (its temporary file in dir, where pack removes what a
  // dead run left).
  const std::string incoming = (fs::path(dir) / "files-incoming").string();
  Result<AtomicFile, WriteError> out = AtomicFile::Create(incoming);
  if (!out) return Because(Reason::CannotWrite, incoming, out.error().error);
  StreamingHash hash;
  Bytes piece(kPiece), frame;
  for (;;) {
    Result<size_t, FileError> got = in->Read(piece);
    if (!got) return readFailed(got.error());
    if (*got == 0) break;
    hash.Update(ByteView(piece).first(*got));
    frame.clear();
    if (!AppendFrame(ByteView(piece).first(*got), frame))
      return Because(Reason::CannotWrite, incoming, ENOMEM);
    if (WriteResult written = out->Write(frame); !written)
      return Because(Reason::CannotWrite, incoming, written.error().error);
  }
  if (std::optional<FileError> changed = in->CheckUnchanged()) return readFailed(*changed);
  row.hash = hash.Digest();
  row.form = out->size() < state.size ? StoredForm::Zstd : StoredForm::Plain;
  row.stored = StoredName(row.hash, row.form);
  row.storedSize = row.form == StoredForm::Zstd ? out->size() : state.size;
  const std::string path = (fs::path(dir) / row.stored).string();
  if (StoredAlready(path, row.storedSize, storedMode)) return std::nullopt;
  if (row.form == StoredForm::Plain) {
    // The frames are no smaller: the bytes are expanded from them into the
    // file kept, rather than read again from a source that may change.
    Result<AtomicFile, WriteError> plain = AtomicFile::Create(incoming);
    if (!plain) return Because(Reason::CannotWrite, incoming, plain.error().error);
    uint64_t at = 0;
    const ReadNext readBack = [&](std::span<std::byte> into) -> Result<size_t, FileError> {
      const size_t count = size_t(std::min<uint64_t>(into.size(), out->size() - at));
      if (!out->ReadAt(at, into.first(count)))
        return Failure<FileError>{{FileError::Reason::CannotRead, out->error()}};
      at += count;
      return count;
    };
    StreamingHash expanded;
    std::optional<StoreFailure> failure =
        ExpandFrames(readBack, incoming, state.size, expanded,
                     [&](ByteView bytes) { return bool(plain->Write(bytes)); });
    if (failure || expanded.Digest() != row.hash)
      return Because(Reason::CannotWrite, incoming, plain->error());
    out = std::move(plain);
  }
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
#endif

std::optional<StoreFailure> ReadOther(const std::string& dir, const OtherRow& row,
                                      const std::function<bool(ByteView)>& consume) {
  using Reason = StoreFailure::Reason;
  // The name is read from the catalogue: only the one zpk gives is opened.
  if (row.stored != StoredName(row.hash, row.form))
    return Because(Reason::UnknownStoredName, row.stored);
  const std::string path = JoinPath(dir, row.stored);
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
    const ReadNext read = [&](std::span<std::byte> out) { return in->Read(out); };
    if (std::optional<StoreFailure> failure = ExpandFrames(read, path, row.stamp.size, hash, consume))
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

namespace {

// A zstd frame's place in a stored file and the content it gives.
struct FrameExtent {
  uint64_t end = 0;
  uint64_t content = 0;
};

// The frame that begins at `at` in file, from its header and those of its
// blocks (Zstandard's format, RFC 8878), the blocks themselves not read:
// nothing when there is none there whole, or not one zpk writes (with its
// content size and checksum, no dictionary, a window zpk reads).
std::optional<FrameExtent> FrameAt(const PositionedFile& file, uint64_t at) {
  // The magic number, descriptor, window, dictionary id and content size.
  std::array<std::byte, 18> head{};
  const ByteView header = std::span(head).first(std::min<uint64_t>(head.size(), file.size() - at));
  if (file.ReadAt(at, std::span(head).first(header.size()))) return std::nullopt;
  ByteReader reader(header);
  const uint32_t magic = reader.U32();
  const uint8_t descriptor = reader.U8();
  const bool singleSegment = descriptor & 0x20, checksum = descriptor & 0x04;
  const uint8_t contentSizeFlag = descriptor >> 6, dictionaryFlag = descriptor & 0x03;
  if (!singleSegment && (reader.U8() >> 3) + 10 > kZstdWindowLogMax) return std::nullopt;
  static constexpr uint8_t kContentSizeBytes[] = {0, 2, 4, 8};
  const uint8_t contentSizeBytes =
      contentSizeFlag == 0 && singleSegment ? 1 : kContentSizeBytes[contentSizeFlag];
  if (!reader.ok() || magic != ZSTD_MAGICNUMBER || (descriptor & 0x08) != 0 || !checksum ||
      dictionaryFlag != 0 || contentSizeBytes == 0 || !reader.Skip(contentSizeBytes))
    return std::nullopt;
  const unsigned long long content = ZSTD_getFrameContentSize(header.data(), header.size());
  if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  // Each block's three-byte header gives what follows it.
  uint64_t end = at + reader.position();
  for (bool last = false; !last;) {
    std::array<std::byte, 3> block;
    if (file.size() - end < block.size() || file.ReadAt(end, block)) return std::nullopt;
    ByteReader blockReader(block);
    const uint32_t value = blockReader.U16() | uint32_t(blockReader.U8()) << 16;
    const uint32_t type = (value >> 1) & 3, blockSize = value >> 3;
    if (type == 3 || blockSize > ZSTD_BLOCKSIZE_MAX) return std::nullopt;
    last = value & 1;
    end += block.size() + (type == 1 ? 1 : blockSize);  // an RLE block holds one byte
    if (end > file.size()) return std::nullopt;
  }
  if (file.size() - end < 4) return std::nullopt;  // the checksum
  return FrameExtent{end + 4, content};
}

// How many frames a range read keeps expanded (per open file).
constexpr size_t kFramesKept = 4;

}  // namespace

Result<std::unique_ptr<StoredRanges>, StoreFailure> StoredRanges::Open(const std::string& dir,
                                                                       const OtherRow& row) {
  using Reason = StoreFailure::Reason;
  using Opened = Result<std::unique_ptr<StoredRanges>, StoreFailure>;
  auto failed = [](StoreFailure failure) { return Opened(Failure<StoreFailure>{std::move(failure)}); };
  if (row.stored != StoredName(row.hash, row.form))
    return failed(Because(Reason::UnknownStoredName, row.stored));
  const std::string path = JoinPath(dir, row.stored);
  auto ranges = std::make_unique<StoredRanges>(path, row.stamp.size);
  if (row.form == StoredForm::Lzo1x) {
    // Expanded at once (so an older folder's stream is read whole, checked).
    Result<Bytes, StoreFailure> whole = LoadOther(dir, row);
    if (!whole) return failed(whole.error());
    ranges->whole_ = std::move(*whole);
    return ranges;
  }
  Result<PositionedFile, FileError> file = PositionedFile::Open(path);
  if (!file) return failed(ReadFailure(Reason::CannotReadStored, path, file.error()));
  if (row.form == StoredForm::Plain) {
    if (file->size() != row.stamp.size) return failed(Because(Reason::Damaged, path));
    ranges->file_ = std::move(*file);
    if (row.stamp.size <= kWholeStoreLimit) {
      StreamingHash hash;
      Bytes piece(size_t(std::min<uint64_t>(kPiece, row.stamp.size)));
      for (uint64_t at = 0; at < row.stamp.size;) {
        Result<size_t, StoreFailure> got = ranges->ReadAt(at, piece);
        if (!got) return failed(got.error());
        hash.Update(ByteView(piece).first(*got));
        at += *got;
      }
      if (hash.Digest() != row.hash) return failed(Because(Reason::Damaged, path));
    }
    return ranges;
  }
  // Every frame but the last holds kFrameContent bytes, so that a range
  // finds its frames by division; the last of a folder packed before may
  // hold up to kWholeStoreLimit, when it is the only one.
  uint64_t content = 0;
  for (uint64_t at = 0; at < file->size();) {
    std::optional<FrameExtent> frame = FrameAt(*file, at);
    const bool full = frame && frame->content == kFrameContent;
    if (!frame || frame->content == 0 || frame->content > row.stamp.size - content ||
        (!full && frame->end != file->size()) ||
        (!full && content != 0 && frame->content > kFrameContent) ||
        frame->content > kWholeStoreLimit)
      return failed(Because(Reason::Damaged, path));
    content += frame->content;
    ranges->frameEnds_.push_back(frame->end);
    at = frame->end;
  }
  if (content != row.stamp.size) return failed(Because(Reason::Damaged, path));
  ranges->file_ = std::move(*file);
  return ranges;
}

Result<StoredRanges::Frame, StoreFailure> StoredRanges::Expanded(size_t index) {
  using Reason = StoreFailure::Reason;
  {
    std::lock_guard lock(mutex_);
    for (auto kept = expanded_.begin(); kept != expanded_.end(); ++kept)
      if (kept->first == index) {
        std::rotate(kept, kept + 1, expanded_.end());
        return expanded_.back().second;
      }
  }
  // Expanded without the lock, so that readers of other frames go on (two
  // readers of one frame may both expand it).
  const uint64_t start = index == 0 ? 0 : frameEnds_[index - 1];
  Bytes frame(size_t(frameEnds_[index] - start));
  if (std::optional<FileError> error = file_->ReadAt(start, frame))
    return Failure<StoreFailure>{ReadFailure(Reason::CannotReadStored, path_, *error)};
  const uint64_t first = uint64_t(index) * kFrameContent;
  auto bytes = std::make_shared<Bytes>(
      size_t(index + 1 == frameEnds_.size() ? size_ - first : kFrameContent));
  thread_local std::unique_ptr<ZSTD_DCtx, DecompressionContextFree> context(ZSTD_createDCtx());
  if (!context) return Failure<StoreFailure>{Because(Reason::DoesNotExpand, path_)};
  // The one-shot expansion checks the frame's checksum.
  const size_t made = ZSTD_decompressDCtx(context.get(), bytes->data(), bytes->size(),
                                          frame.data(), frame.size());
  if (ZSTD_isError(made)) return Failure<StoreFailure>{Because(Reason::DoesNotExpand, path_)};
  if (made != bytes->size()) return Failure<StoreFailure>{Because(Reason::Damaged, path_)};
  std::lock_guard lock(mutex_);
  if (expanded_.size() == kFramesKept) expanded_.erase(expanded_.begin());
  expanded_.emplace_back(index, bytes);
  return Frame(std::move(bytes));
}

Result<size_t, StoreFailure> StoredRanges::ReadAt(uint64_t offset, std::span<std::byte> out) {
  if (offset >= size_) return size_t(0);
  out = out.first(size_t(std::min<uint64_t>(out.size(), size_ - offset)));
  if (!file_) {
    std::copy_n(whole_.begin() + ptrdiff_t(offset), out.size(), out.begin());
    return out.size();
  }
  if (frameEnds_.empty()) {
    if (std::optional<FileError> error = file_->ReadAt(offset, out))
      return Failure<StoreFailure>{
          ReadFailure(StoreFailure::Reason::CannotReadStored, path_, *error)};
    return out.size();
  }
  for (size_t done = 0; done < out.size();) {
    const uint64_t at = offset + done;
    const size_t index = size_t(std::min<uint64_t>(at / kFrameContent, frameEnds_.size() - 1));
    Result<Frame, StoreFailure> frame = Expanded(index);
    if (!frame) return Failure<StoreFailure>{frame.error()};
    const uint64_t within = at - uint64_t(index) * kFrameContent;
    const size_t count = size_t(std::min<uint64_t>(out.size() - done, (*frame)->size() - within));
    std::copy_n((*frame)->begin() + ptrdiff_t(within), count, out.begin() + ptrdiff_t(done));
    done += count;
  }
  return out.size();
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
