// The exported C interface: a thin layer over the conversion session that
// keeps the library-wide state, catches everything and returns status codes.
#include "zpkdll.h"

#include <cstring>
#include <memory>
#include <new>

#include "api/status.h"
#include "common/file_io.h"
#include "library/library_file.h"
#include "module/file_type.h"
#include "packed/packed_tune.h"
#include "session/converter_session.h"

#if defined(_WIN32)
#define ZPK_EXPORT
#else
#define ZPK_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using zpk::ConverterSession;
using zpk::FileType;

bool inited = false;
std::unique_ptr<ConverterSession> session;
int32_t passwordSum = 0;  // survives FreeZPKDll: only ZPKSetPassword sets it

// Runs one stage of a conversion; running out of memory, or anything else
// thrown, fails that stage with its own status.
template <typename Stage>
int32_t Guard(int32_t failure, Stage&& stage) {
  try {
    return stage() ? zpk::kNoError : failure;
  } catch (...) {
    return failure;
  }
}

int32_t WriteOutput(const char* outputPath, const zpk::Bytes& bytes) {
  if (!outputPath) return zpk::kCannotCreateOutput;
  return Guard(zpk::kCannotCreateOutput,
               [&] { return zpk::WriteFileAtomically(outputPath, bytes); });
}

}  // namespace

extern "C" {

ZPK_EXPORT int32_t ZPK_CALL FreeZPKDll(void) {
  if (!inited) return zpk::kNotInited;
  session.reset();
  inited = false;
  return zpk::kNoError;
}

ZPK_EXPORT int32_t ZPK_CALL InitZPKDll(int32_t major, int32_t minor) {
  if (major > 1 || (major == 1 && minor > 0)) return zpk::kWrongVersion;
  try {
    auto fresh = std::make_unique<ConverterSession>();
    session = std::move(fresh);  // frees the session it replaces
  } catch (...) {
    return zpk::kNotInited;
  }
  inited = true;
  return zpk::kNoError;
}

ZPK_EXPORT int32_t ZPK_CALL ZPKConvertMOD(const char* inputPath, const char* outputPath) {
  if (!inited) return zpk::kNotInited;
  if (!inputPath) return zpk::kCannotOpenFile;
  if (zpk::GetFileType(inputPath) == FileType::PackedTune) return zpk::kPackedToPacked;
  session->SetScrambleAmount(passwordSum);
  if (int32_t status = Guard(zpk::kCannotOpenFile, [&] { return session->Load(inputPath); }))
    return status;
  zpk::Bytes out;
  if (int32_t status = Guard(zpk::kCannotConvert, [&] { return session->Convert(out, true); }))
    return status;
  return WriteOutput(outputPath, out);
}

ZPK_EXPORT int32_t ZPK_CALL ZPKConvertZPK(const char* inputPath, const char* outputPath,
                                          int32_t clearLibrary) {
  if (!inited) return zpk::kNotInited;
  if (!inputPath) return zpk::kCannotOpenFile;
  if (zpk::GetFileType(inputPath) != FileType::PackedTune) return zpk::kNotPackedTune;
  session->SetScrambleAmount(passwordSum);
  if (int32_t status = Guard(zpk::kCannotOpenFile, [&] { return session->Load(inputPath); }))
    return status;
  zpk::Bytes out;
  if (int32_t status = Guard(zpk::kCannotConvert, [&] { return session->Convert(out, false); }))
    return status;
  int32_t status = WriteOutput(outputPath, out);
  if (status != zpk::kNoError || clearLibrary) session->ClearLibrary();
  return status;
}

ZPK_EXPORT const char* ZPK_CALL ZPKErrorStr(int32_t code) {
  return zpk::StatusMessage(code);
}

ZPK_EXPORT int32_t ZPK_CALL ZPKSetPassword(char* password) {
  if (!password) return zpk::kCannotOpenFile;
  passwordSum = zpk::HashPassword({password, std::strlen(password)});
  return zpk::kNoError;
}

ZPK_EXPORT int32_t ZPK_CALL ZPKSetLibraryName(const char* name) {
  if (!inited) return zpk::kNotInited;
  if (!name || !zpk::IsPlainLibraryName(name)) return zpk::kCannotOpenFile;
  return Guard(zpk::kCannotOpenFile, [&] {
    session->SetLibraryName(name);
    return true;
  });
}

ZPK_EXPORT int32_t ZPK_CALL ZPKLoadLibrary(const char* path) {
  if (!inited) return zpk::kNotInited;
  if (!path) return zpk::kCannotOpenFile;
  if (!zpk::IsPlainLibraryName(zpk::FileNameOf(path))) return zpk::kCannotOpenFile;
  session->SetScrambleAmount(passwordSum);
  return Guard(zpk::kCannotOpenFile, [&] { return session->LoadLibrary(path); });
}

ZPK_EXPORT int32_t ZPK_CALL ZPKSaveLibrary(const char* path, int32_t compressed) {
  if (!inited) return zpk::kNotInited;
  if (!path) return zpk::kCannotCreateOutput;
  session->SetScrambleAmount(passwordSum);
  using Result = ConverterSession::SaveResult;
  try {
    switch (session->SaveLibrary(path, compressed != 0)) {
      case Result::kSaved: return zpk::kNoError;
      case Result::kNothingToSave: return zpk::kCannotConvert;
      case Result::kFileChanged:
      case Result::kCannotWrite: break;
    }
  } catch (...) {
  }
  return zpk::kCannotCreateOutput;
}

ZPK_EXPORT int32_t ZPK_CALL ZPKVersionNumber(void) {
  static_assert(ZPK_VERSION_MINOR < 100 && ZPK_VERSION_PATCH < 100,
                "two decimal digits each in the version number");
  return ZPK_VERSION_NUMBER;
}

}  // extern "C"
