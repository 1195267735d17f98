// The conversion context: the module loaded last, and the sample library
// that every conversion shares.
#pragma once

#include <string>

#include "library/sample_library.h"
#include "module/module_image.h"

namespace zpk {

class ConverterSession {
 public:
  // Reads the file at path whole and parses it with the handler of its type
  // (by extension).  The module loaded before is released first, whatever
  // happens.  False when the file cannot be read, has no handler (unknown
  // type, MOD) or its handler rejects it.
  bool Load(const std::string& path);

  // Encoding (module to packed tune) or decoding (packed tune to module) of
  // the module loaded last, into out.
  bool Convert(Bytes& out, bool encode);

  void Release();
  void SetScrambleAmount(int32_t passwordSum) { library_.SetScrambleAmount(passwordSum); }
  // Empties the library name and the sample library.
  void ClearLibrary();

  const std::string& libraryName() const { return libraryName_; }
  void SetLibraryName(std::string name) { libraryName_ = std::move(name); }
  bool loaded() const { return loaded_; }
  FileType currentType() const { return currentType_; }
  const ModuleImage& image() const { return image_; }
  SampleLibrary& library() { return library_; }

 private:
  std::string libraryName_;
  bool loaded_ = false;
  FileType currentType_ = FileType::Unknown;
  ModuleImage image_;
  SampleLibrary library_;
};

}  // namespace zpk
