// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "api/status.h"

#include <iterator>

namespace zpk {

const char* StatusMessage(int32_t code) {
  static const char* const kMessages[] = {
      "No Error",
      "Bad Internal Mod",
      "File Not Found",
      "Couldn't open file",
      "Couldn't create output mod",
      "Not a ZPK",
      "Couldn't convert ZPK to mod",
      "Can't convert ZPK to a ZPK",
      "Wrong Version",
      "Not Inited",
  };
  static_assert(std::size(kMessages) == kStatusCount);
  return code >= 0 && code < kStatusCount ? kMessages[code] : nullptr;
}

}  // namespace zpk
