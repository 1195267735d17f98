#include "decode.h"

#include <cerrno>
#include <cstring>

#include "api/status.h"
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

Rebuilt RebuildTuneFile(const std::string& path, LibraryCache& libraries) {
  Rebuilt result;
  errno = 0;
  std::optional<Bytes> bytes = ReadWholeFile(path);
  if (!bytes) {
    result.error = SystemMessage(StatusMessage(kCannotOpenFile), errno ? errno : EIO);
    return result;
  }
  std::optional<PackedTune> tune = ReadPackedTune(*bytes);
  if (!tune || !IsPlainLibraryName(tune->libraryName)) {
    result.error = std::string(StatusMessage(kNotPackedTune)) + ": not a readable packed tune";
    return result;
  }
  const std::string libraryPath = LibraryPathBeside(path, tune->libraryName);
  const MappedLibrary* library = libraries.Get(libraryPath);
  if (!library) {
    result.error = std::string(StatusMessage(kCannotOpenFile)) + ": library " + libraryPath +
                   (errno ? std::string(": ") + std::strerror(errno) : ": not readable");
    return result;
  }
  result.type = tune->moduleType;
  for (const PackedSampleRecord& record : tune->records)
    if (record.libraryIndex < library->entryCount())
      result.signatures.push_back(library->SignatureOf(record.libraryIndex));
  Result<Bytes, DecodeError> module = RebuildModule(*tune, *library);
  if (!module)
    result.error = std::string(StatusMessage(kCannotConvert)) + ": " + DescribeDecodeError(module.error());
  result.module = std::move(module);
  return result;
}

}  // namespace zpk::cli
