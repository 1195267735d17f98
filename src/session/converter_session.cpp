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
  if (!handler->LoadFile(std::move(*bytes), image_)) {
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
  if (!IsTrackerType(currentType_)) return false;
  std::unique_ptr<FormatHandler> handler = CreateHandler(currentType_);
  return handler && RestoreSamples(out, *handler, image_);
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
