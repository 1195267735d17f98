// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The 30 bytes by which a sample is found again: what a module's sample gives
// and what a library entry stores with it; compared as raw bytes.
#pragma once

#include <array>
#include <cstdint>

namespace zpk {

using SampleSignature = std::array<uint8_t, 30>;

}  // namespace zpk
