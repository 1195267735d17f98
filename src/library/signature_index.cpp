// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "library/signature_index.h"

// Header-only, so that the shared library and the DLL depend on nothing
// more at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zpk {

uint64_t ContentHash(ByteView bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace zpk
