// Whole-file reading and all-or-nothing writing.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"

namespace zpk {

// The whole file at path, or nothing when it cannot be opened or read whole
// (also when it is larger than 4 GiB - 1, the limit of every size field).
std::optional<Bytes> ReadWholeFile(const std::string& path);

// A file's bytes for reading, mapped into memory where the platform allows
// (so a large library costs only the pages that are read) and read whole
// otherwise.  The bytes stay valid while the object lives.
class InputFile {
 public:
  static std::optional<InputFile> Open(const std::string& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();
  ByteView bytes() const { return view_; }

 private:
  InputFile() = default;
  void Unmap();
  Bytes copy_;             // when the file was read rather than mapped
  void* mapping_ = nullptr;
  size_t mappedSize_ = 0;
  ByteView view_;
};

// Writes bytes to a new temporary file beside path and renames it over path
// once every byte is written and the file is closed.  On any failure the
// temporary file is removed, an existing file at path is untouched, and the
// result is false.
bool WriteFileAtomically(const std::string& path, ByteView bytes);

// Test seam: when set, the write of the temporary file fails after this many
// bytes, as on a full disk.
void SetWriteFailureAfterForTesting(std::optional<uint64_t> bytes);

}  // namespace zpk
