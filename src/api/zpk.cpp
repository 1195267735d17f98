// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The reentrant C interface (zpk.h): a thin layer over one conversion
// session per zpk_session, which catches everything and returns status
// codes.  Nothing here is shared between sessions.
#include "zpk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "api/host_results.h"
#include "library/library_file.h"
#include "session/converter_session.h"
#include "session/describe.h"

struct zpk_session {
  zpk::ConverterSession converter;
  std::string error;  // the words of the last call's failure
};

namespace {

using zpk::HostFault;
using zpk::HostFailure;
using zpk::api::ClearResult;
using zpk::api::HandOut;
using zpk::api::StatusOf;
using zpk::api::TypeOf;

// Runs one call on s: its failure's words are kept in s, and nothing thrown
// leaves the library.
template <typename Call>
int Run(zpk_session* s, Call&& call) {
  if (!s) return ZPK_ERROR_ARGUMENT;
  try {
    s->error.clear();
    zpk::Result<void, HostFailure> done = call();
    if (done) return ZPK_OK;
    s->error = done.error().words;
    return StatusOf(done.error().fault);
  } catch (const std::bad_alloc&) {
    s->error.clear();  // no room for words
    return ZPK_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    s->error.clear();
    return ZPK_ERROR_INTERNAL;
  }
}

zpk::Failure<HostFailure> Refused(std::string words) {
  return zpk::Failure<HostFailure>{{HostFault::Argument, std::move(words)}};
}

// The host's input bytes, checked: NULL only when empty, and within the
// 4 GiB - 1 of every size in the file formats.
zpk::Result<zpk::ByteView, HostFailure> InputOf(const void* data, size_t size, const char* what) {
  if (!data && size != 0) return Refused(std::string(what) + " is NULL with a size of " + std::to_string(size));
  if (size > UINT32_MAX) return Refused(std::string(what) + " is larger than 4 GiB - 1");
  return zpk::ByteView(static_cast<const std::byte*>(data), size);
}

// Copies text into a field of the description, cut to fit, NUL-terminated.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  const size_t size = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), size);
  field[size] = '\0';
}

}  // namespace

extern "C" {

ZPK_EXPORT const char* zpk_status_string(int status) {
  switch (status) {
    case ZPK_OK: return "no error";
    case ZPK_ERROR_ARGUMENT: return "invalid argument";
    case ZPK_ERROR_OUT_OF_MEMORY: return "out of memory";
    case ZPK_ERROR_UNKNOWN_TYPE: return "not a module name of a known type (.it, .xm, .s3m, .mod)";
    case ZPK_ERROR_BAD_MODULE: return "not a valid module, or it cannot be packed";
    case ZPK_ERROR_BAD_TUNE: return "not a packed tune, or a damaged one";
    case ZPK_ERROR_NO_LIBRARY: return "no library in use";
    case ZPK_ERROR_LIBRARY_UNREADABLE: return "the library cannot be read";
    case ZPK_ERROR_LIBRARY_DAMAGED: return "the library is damaged";
    case ZPK_ERROR_LIBRARY_MISMATCH: return "the library does not hold the tune's samples";
    case ZPK_ERROR_WRONG_PASSWORD: return "wrong or missing password";
    case ZPK_ERROR_CANNOT_WRITE: return "cannot write the library";
    case ZPK_ERROR_LIBRARY_CHANGED: return "the library file changed since it was read";
    case ZPK_ERROR_UNKNOWN_DATA: return "not a module, packed tune or library";
    case ZPK_ERROR_INTERNAL: return "internal error";
    case ZPK_ERROR_NO_FOLDER: return "no packed folder";
    case ZPK_ERROR_FOLDER_DAMAGED: return "the packed folder's catalogue is damaged";
    case ZPK_ERROR_NOT_RECORDED: return "the packed folder records no such file";
    case ZPK_ERROR_FILE_DAMAGED: return "the recorded file cannot be rebuilt as packed";
    default: return "unknown status";
  }
}

ZPK_EXPORT zpk_session* zpk_session_new(void) {
  return new (std::nothrow) zpk_session;
}

ZPK_EXPORT void zpk_session_free(zpk_session* s) {
  std::unique_ptr<zpk_session> owned(s);  // a session's destructor throws nothing
}

ZPK_EXPORT const char* zpk_session_error(const zpk_session* s) {
  return s ? s->error.c_str() : "no session (NULL)";
}

ZPK_EXPORT int zpk_session_set_password(zpk_session* s, const char* password) {
  return Run(s, [&]() -> zpk::Result<void, HostFailure> {
    if (!password) return Refused("the password is NULL");
    std::string copy(password);  // lower-cased here, never in the host's buffer
    s->converter.SetScrambleAmount(zpk::HashPassword({copy.data(), copy.size()}));
    return {};
  });
}

ZPK_EXPORT int zpk_session_use_library_file(zpk_session* s, const char* path) {
  return Run(s, [&]() -> zpk::Result<void, HostFailure> {
    if (!path) return Refused("the library path is NULL");
    return s->converter.UseLibraryFile(path);
  });
}

ZPK_EXPORT int zpk_session_use_library_memory(zpk_session* s, const void* data, size_t size) {
  return Run(s, [&]() -> zpk::Result<void, HostFailure> {
    zpk::Result<zpk::ByteView, HostFailure> bytes = InputOf(data, size, "the library's bytes");
    if (!bytes) return zpk::Failure<HostFailure>{bytes.error()};
    return s->converter.UseLibraryBytes(*bytes);
  });
}

ZPK_EXPORT int zpk_session_set_library_name(zpk_session* s, const char* name) {
  return Run(s, [&]() -> zpk::Result<void, HostFailure> {
    if (!name) return Refused("the library name is NULL");
    return s->converter.NameLibrary(name);
  });
}

ZPK_EXPORT int zpk_session_save_library(zpk_session* s, const char* path, int compressed) {
  return Run(s, [&]() -> zpk::Result<void, HostFailure> {
    if (!path) return Refused("the library path is NULL");
    return s->converter.SaveUsedLibrary(path, compressed != 0);
  });
}

ZPK_EXPORT int zpk_encode(zpk_session* s, const void* module, size_t size, const char* name,
                          void** tune, size_t* tune_size) {
  ClearResult(tune, tune_size);
  return Run(s, [&]() -> zpk::Result<void, HostFailure> {
    if (!name) return Refused("the module name is NULL");
    if (!tune || !tune_size) return Refused("nowhere to put the tune (NULL)");
    zpk::Result<zpk::ByteView, HostFailure> bytes = InputOf(module, size, "the module");
    if (!bytes) return zpk::Failure<HostFailure>{bytes.error()};
    zpk::Result<zpk::Bytes, HostFailure> packed = s->converter.Encode(*bytes, name);
    if (!packed) return zpk::Failure<HostFailure>{packed.error()};
    HandOut(*packed, tune, tune_size);
    return {};
  });
}

ZPK_EXPORT int zpk_decode(zpk_session* s, const void* tune, size_t size, void** module,
                          size_t* module_size) {
  ClearResult(module, module_size);
  return Run(s, [&]() -> zpk::Result<void, HostFailure> {
    if (!module || !module_size) return Refused("nowhere to put the module (NULL)");
    zpk::Result<zpk::ByteView, HostFailure> bytes = InputOf(tune, size, "the tune");
    if (!bytes) return zpk::Failure<HostFailure>{bytes.error()};
    zpk::Result<zpk::Bytes, HostFailure> rebuilt = s->converter.Decode(*bytes);
    if (!rebuilt) return zpk::Failure<HostFailure>{rebuilt.error()};
    HandOut(*rebuilt, module, module_size);
    return {};
  });
}

ZPK_EXPORT void zpk_free(void* p) { std::free(p); }

ZPK_EXPORT int zpk_describe(const void* data, size_t size, zpk_description* out) {
  if (!out || (!data && size != 0)) return ZPK_ERROR_ARGUMENT;
  *out = zpk_description{};
  try {
    std::optional<zpk::Description> found =
        zpk::Describe({static_cast<const std::byte*>(data), size});
    if (!found) return ZPK_ERROR_UNKNOWN_DATA;
    using Kind = zpk::Description::Kind;
    out->kind = found->kind == Kind::Module ? ZPK_KIND_MODULE
                : found->kind == Kind::Tune ? ZPK_KIND_TUNE
                                            : ZPK_KIND_LIBRARY;
    out->type = TypeOf(found->type);
    out->samples = found->samples;
    CopyField(out->title, found->title);
    CopyField(out->library_name, found->libraryName);
    return ZPK_OK;
  } catch (const std::bad_alloc&) {
    return ZPK_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    return ZPK_ERROR_INTERNAL;
  }
}

ZPK_EXPORT const char* zpk_version_string(void) { return ZPK_VERSION_STRING; }

}  // extern "C"
