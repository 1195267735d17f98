#include "decode.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "cli.h"
#include "common/file_io.h"
#include "packed/zpk_handler.h"

namespace zpk::cli {

const MappedLibrary* LibraryCache::Get(const std::string& path) {
  if (library_ && path == path_) return &*library_;
  library_.reset();
  errno = 0;
  library_ = MappedLibrary::Open(path, passwordSum_);
  if (!library_) return nullptr;
  path_ = path;
  return &*library_;
}

namespace {
Rebuilt RebuildTune(const std::string& path, LibraryCache& libraries) {
  Rebuilt result;
  errno = 0;
  std::optional<Bytes> bytes = ReadWholeFile(path);
  if (!bytes) {
    result.error = SystemMessage("cannot read it", errno ? errno : EIO);
    return result;
  }
  std::optional<PackedTune> tune = ReadPackedTune(*bytes);
  if (!tune || !IsPlainLibraryName(tune->libraryName)) {
    result.error = "not a packed tune, or a damaged one";
    return result;
  }
  const std::string libraryPath = LibraryPathBeside(path, tune->libraryName);
  const MappedLibrary* library = libraries.Get(libraryPath);
  if (!library) {
    result.error = "cannot read its library " + libraryPath +
                   (errno ? std::string(": ") + std::strerror(errno)
                          : ": not a library file, or a damaged one");
    return result;
  }
  result.type = tune->moduleType;
  for (const PackedSampleRecord& record : tune->records)
    if (record.libraryIndex < library->entryCount())
      result.signatures.push_back(library->SignatureOf(record.libraryIndex));
  Result<Bytes, DecodeError> module = RebuildModule(*tune, *library);
  if (!module) result.error = "cannot rebuild its module: " + DescribeDecodeError(module.error());
  result.module = std::move(module);
  return result;
}

}  // namespace

Rebuilt RebuildTuneFile(const std::string& path, LibraryCache& libraries) {
  try {
    return RebuildTune(path, libraries);
  } catch (const std::bad_alloc&) {
    Rebuilt failed;
    failed.error = "not enough memory to rebuild its module";
    return failed;
  }
}

}  // namespace zpk::cli
