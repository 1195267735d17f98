// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// What the functions of zpk.h hand back, shared by the sessions and the
// packed folders: statuses, module types and blocks of the C heap.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/bytes.h"
#include "module/file_type.h"
#include "session/converter_session.h"
#include "zpk.h"

#if defined(_WIN32)
#define ZPK_EXPORT
#else
#define ZPK_EXPORT __attribute__((visibility("default")))
#endif

namespace zpk::api {

inline int StatusOf(HostFault fault) {
  switch (fault) {
    case HostFault::Argument: return ZPK_ERROR_ARGUMENT;
    case HostFault::OutOfMemory: return ZPK_ERROR_OUT_OF_MEMORY;
    case HostFault::UnknownType: return ZPK_ERROR_UNKNOWN_TYPE;
    case HostFault::BadModule: return ZPK_ERROR_BAD_MODULE;
    case HostFault::BadTune: return ZPK_ERROR_BAD_TUNE;
    case HostFault::NoLibrary: return ZPK_ERROR_NO_LIBRARY;
    case HostFault::LibraryUnreadable: return ZPK_ERROR_LIBRARY_UNREADABLE;
    case HostFault::LibraryDamaged: return ZPK_ERROR_LIBRARY_DAMAGED;
    case HostFault::LibraryMismatch: return ZPK_ERROR_LIBRARY_MISMATCH;
    case HostFault::WrongPassword: return ZPK_ERROR_WRONG_PASSWORD;
    case HostFault::CannotWrite: return ZPK_ERROR_CANNOT_WRITE;
    case HostFault::LibraryChanged: return ZPK_ERROR_LIBRARY_CHANGED;
  }
  return ZPK_ERROR_INTERNAL;
}

inline int TypeOf(FileType type) {
  switch (type) {
    case FileType::ImpulseTracker: return ZPK_TYPE_IT;
    case FileType::ExtendedModule: return ZPK_TYPE_XM;
    case FileType::ScreamTracker3: return ZPK_TYPE_S3M;
    case FileType::Mod: return ZPK_TYPE_MOD;
    default: return ZPK_TYPE_NONE;
  }
}

// Hands bytes to the host in a block of the C heap, returned through
// zpk_free; throws std::bad_alloc when there is no room.
inline void HandOut(ByteView bytes, void** result, size_t* size) {
  std::unique_ptr<void, decltype(&std::free)> block(std::malloc(std::max<size_t>(bytes.size(), 1)),
                                                    &std::free);
  if (!block) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  *size = bytes.size();
  *result = block.release();
}

// Sets the result pointers a call was given to NULL and 0, before it runs.
inline void ClearResult(void** result, size_t* size) {
  if (result) *result = nullptr;
  if (size) *size = 0;
}

}  // namespace zpk::api
