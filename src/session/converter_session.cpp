#include "session/converter_session.h"

#include "common/file_io.h"
#include "module/format_handler.h"
#include "packed/splice.h"
#include "packed/zpk_handler.h"

namespace zpk {

bool ConverterSession::Load(const std::string& path) {
  Release();
  FileType type = GetFileType(path);
  if (type == FileType::Unknown) return false;
  std::optional<Bytes> bytes = ReadWholeFile(path);
  if (!bytes) return false;
  currentType_ = type;
  std::unique_ptr<FormatHandler> handler = CreateHandler(type);
  if (!handler) return false;
  if (auto* packed = dynamic_cast<ZpkHandler*>(handler.get())) {
    packed->path = path;
    packed->libraryName = libraryName_;
    packed->library = &library_;
  }
  image_.type = type;
  if (!handler->Load(*bytes, image_)) {
    image_ = ModuleImage{};
    return false;
  }
  currentType_ = image_.type;
  loaded_ = true;
  return true;
}

bool ConverterSession::Convert(Bytes& out, bool encode) {
  out.clear();
  if (!loaded_) return false;
  if (encode) {
    ZpkHandler encoder;
    encoder.libraryName = libraryName_;
    encoder.library = &library_;
    return encoder.Encode(out, image_);
  }
  // The decoder's image holds each sample's entry data and signature.
  if (!IsTrackerType(currentType_)) return false;
  Result<Bytes, DecodeError> module = RestoreTuneModule(image_, library_);
  if (!module) return false;
  out = std::move(*module);
  return true;
}

void ConverterSession::Release() {
  image_ = ModuleImage{};
  loaded_ = false;
}

void ConverterSession::ClearLibrary() {
  libraryName_.clear();
  library_.Clear();
}

}  // namespace zpk
