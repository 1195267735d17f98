// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A packed tune made to name the entries of its library anew, once the
// library was copied with fewer entries (CompactLibrary).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "packed/packed_tune.h"

namespace zpk {

struct ReindexError {
  enum class Reason : uint8_t {
    NotReadable,  // no readable packed tune: tune says why
    NotMapped,    // a record's library index has no new index
    BadName,      // the new library name is no plain library name
  };
  Reason reason = Reason::NotReadable;
  TuneError tune{};
  uint32_t record = 0;  // NotMapped: the record, and the index it gives
  uint32_t index = 0;
};

// The tune in bytes with each sample record's library index i made
// newIndexOf[i], and, when libraryName is given, naming that library.  The
// tune keeps its layout (any readable one) and every other byte: its
// records lie outside its compressed skeleton, and it carries no hash of
// them.  Fails when it is no readable tune, or a record's index is past
// newIndexOf or mapped to kNotFound (the entry it uses was dropped).
Result<Bytes, ReindexError> ReindexTune(ByteView bytes, std::span<const uint32_t> newIndexOf,
                                        std::optional<std::string_view> libraryName = std::nullopt);

}  // namespace zpk
