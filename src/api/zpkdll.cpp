// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The exported C interface: a thin layer over the conversion session that
// keeps the library-wide state, catches everything and returns status codes.
#include "zpkdll.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "api/status.h"
#include "common/atomic_file.h"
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

// A conversion's input: the file at path, or the host's bytes, which path
// then names (for its type and, for a packed tune, the folder of its
// library).
struct Input {
  const char* path;
  bool inMemory = false;
  const void* data = nullptr;
  uint32_t size = 0;
};

// Every conversion, from a file or from memory, to a file or to memory: the
// checks, load, convert, then deliver (write or hand out) the result.
int32_t Convert(const Input& input, bool encode, int32_t clearLibrary,
                const std::function<bool(const zpk::Bytes&)>& deliver) {
  if (!inited) return zpk::kNotInited;
  if (!input.path) return zpk::kCannotOpenFile;
  const bool packed = zpk::GetFileType(input.path) == FileType::PackedTune;
  if (encode && packed) return zpk::kPackedToPacked;
  if (!encode && !packed) return zpk::kNotPackedTune;
  session->SetScrambleAmount(passwordSum);
  if (int32_t status = Guard(zpk::kCannotOpenFile, [&] {
        if (!input.inMemory) return session->Load(input.path);
        if (!input.data && input.size != 0) return false;
        return session->LoadBytes({static_cast<const std::byte*>(input.data), input.size},
                                  input.path);
      }))
    return status;
  zpk::Bytes out;
  if (int32_t status = Guard(zpk::kCannotConvert, [&] { return session->Convert(out, encode); }))
    return status;
  const int32_t status = Guard(zpk::kCannotCreateOutput, [&] { return deliver(out); });
  if (!encode && (status != zpk::kNoError || clearLibrary)) session->ClearLibrary();
  return status;
}

// Writes the result to the file at path, all or nothing.
std::function<bool(const zpk::Bytes&)> ToFile(const char* path) {
  return [path](const zpk::Bytes& out) { return path && zpk::WriteFileAtomically(path, out); };
}

// Hands the result to the host in a block of the C heap, which the host
// returns through ZPKFreeBuffer.  On failure the host's pointers are left
// as the export set them: NULL and 0.
std::function<bool(const zpk::Bytes&)> ToMemory(void** result, uint32_t* resultSize) {
  return [=](const zpk::Bytes& out) {
    if (!result || !resultSize || out.size() > UINT32_MAX) return false;
    std::unique_ptr<void, decltype(&std::free)> block(std::malloc(std::max<size_t>(out.size(), 1)),
                                                      &std::free);
    if (!block) return false;
    if (!out.empty()) std::memcpy(block.get(), out.data(), out.size());
    *resultSize = uint32_t(out.size());
    *result = block.release();
    return true;
  };
}

void ClearResult(void** result, uint32_t* resultSize) {
  if (result) *result = nullptr;
  if (resultSize) *resultSize = 0;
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
  return Convert({inputPath}, true, 0, ToFile(outputPath));
}

ZPK_EXPORT int32_t ZPK_CALL ZPKConvertZPK(const char* inputPath, const char* outputPath,
                                          int32_t clearLibrary) {
  return Convert({inputPath}, false, clearLibrary, ToFile(outputPath));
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
  return Guard(zpk::kCannotCreateOutput, [&] { return session->BeginLibrary(name); });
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

ZPK_EXPORT int32_t ZPK_CALL ZPKConvertMODBuffer(const void* module, uint32_t moduleSize,
                                                const char* moduleName, void** tune,
                                                uint32_t* tuneSize) {
  ClearResult(tune, tuneSize);
  return Convert({moduleName, true, module, moduleSize}, true, 0, ToMemory(tune, tuneSize));
}

ZPK_EXPORT int32_t ZPK_CALL ZPKConvertZPKBuffer(const void* tune, uint32_t tuneSize,
                                                const char* tunePath, int32_t clearLibrary,
                                                void** module, uint32_t* moduleSize) {
  ClearResult(module, moduleSize);
  return Convert({tunePath, true, tune, tuneSize}, false, clearLibrary,
                 ToMemory(module, moduleSize));
}

ZPK_EXPORT void ZPK_CALL ZPKFreeBuffer(void* buffer) { std::free(buffer); }

ZPK_EXPORT int32_t ZPK_CALL ZPKVersionNumber(void) {
  static_assert(ZPK_VERSION_MINOR < 100 && ZPK_VERSION_PATCH < 100,
                "two decimal digits each in the version number");
  return ZPK_VERSION_NUMBER;
}

}  // extern "C"
