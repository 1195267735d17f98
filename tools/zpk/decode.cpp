#include "decode.h"

#include <new>

#include "cli.h"
#include "common/file_io.h"
#include "convert/codec.h"

namespace zpk::cli {

Result<const MappedLibrary*, LibraryError> LibraryCache::Get(const std::string& path) {
  if (library_ && path == path_) return &*library_;
  library_.reset();
  Result<MappedLibrary, LibraryError> opened = MappedLibrary::Open(path, passwordSum_);
  if (!opened) return Failure<LibraryError>{opened.error()};
  library_ = std::move(*opened);
  path_ = path;
  return &*library_;
}

namespace {
Rebuilt RebuildTune(const std::string& path, LibraryCache& libraries) {
  Rebuilt result;
  Result<Bytes, FileError> bytes = ReadWholeFile(path);
  if (!bytes) {
    result.error = "cannot read it: " + DescribeFileError(bytes.error());
    return result;
  }
  std::optional<PackedTune> tune = ReadPackedTune(*bytes);
  if (!tune || !IsPlainLibraryName(tune->libraryName)) {
    result.error = "not a packed tune, or a damaged one";
    return result;
  }
  const std::string libraryPath = LibraryPathBeside(path, tune->libraryName);
  result.libraryPath = libraryPath;
  Result<const MappedLibrary*, LibraryError> library = libraries.Get(libraryPath);
  if (!library) {
    result.error = "cannot read its library " + libraryPath + ": " +
                   DescribeLibraryError(library.error());
    return result;
  }
  result.type = tune->moduleType;
  result.libraryDamage = (*library)->damage();
  Result<Bytes, DecodeError> module = RebuildModule(*tune, **library);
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
