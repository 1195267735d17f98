// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Status codes of the exported functions, and their messages.
#pragma once

#include <cstdint>

namespace zpk {

enum Status : int32_t {
  kNoError = 0,
  kBadInternalMod = 1,    // returned by no function
  kFileNotFound = 2,      // returned by no function
  kCannotOpenFile = 3,    // loading the input failed
  kCannotCreateOutput = 4,
  kNotPackedTune = 5,
  kCannotConvert = 6,
  kPackedToPacked = 7,
  kWrongVersion = 8,
  kNotInited = 9,
  kStatusCount = 10,      // the number of codes, no status
};

// The message of a status, or nullptr for a value that is none.
const char* StatusMessage(int32_t code);

}  // namespace zpk
