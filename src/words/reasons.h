// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// English text for the failure reasons of the layers below the collection:
// files, libraries, packed tunes, the decoder and MOD layouts.  The core
// returns reasons and the numbers that go with them (errno, sample, entry);
// the tool and the C interface's session messages turn them into words
// here, so that both say the same.
#pragma once

#include <string>
#include <string_view>

#include "common/input_file.h"
#include "convert/codec.h"
#include "library/library_file.h"
#include "module/tracker_handlers.h"
#include "packed/packed_tune.h"

namespace zpk {

// "STATUS: the system's message for errno" ("cannot read it: Permission
// denied"); STATUS alone when errno is 0.
std::string SystemMessage(std::string_view status, int error);

// A short text of the reason, without the path: "not a regular file", "too
// large to read", the system's message for errno ("No such file or
// directory", "Too many levels of symbolic links", ...).
std::string DescribeFileError(const FileError& error);

// A short text of the reason, without the path: "not a readable library
// file", "library entry 12 is damaged", "the library is damaged from entry
// 12 on", the file's reason.
std::string DescribeLibraryError(const LibraryError& error);

// "damaged from entry 12 on (byte 5126773): only 12 of its 20 entries can be
// read", without the path.
std::string DescribeLibraryDamage(const LibraryDamage& damage);

// A short text of the reason: "sample 3 (library entry 17) ...: wrong or
// missing password" for a mismatch in a scrambled library, "...: the
// library does not belong to the tune" otherwise.
std::string DescribeDecodeError(const DecodeError& error);

// Why bytes are no packed tune, without the path: "not a packed tune", "a
// damaged packed tune: it is cut short", "a packed tune of a newer layout
// (version 1 revision 15)".
std::string DescribeTuneError(const TuneError& error);

// Why a tune's library name (one IsLibraryName refuses) is not used:
// "it names a library outside its folder: ../samples.zrb", "it names no
// library", or for a plain name that is one of the folder's own files
// ("catalogue.sqlite", a tune) that the tune is damaged or crafted.
std::string DescribeLibraryName(std::string_view name);

// Why a .mod file is not packed, without the path: "an Ice Tracker module
// (IT10 or MTN at offset 1464), which is not read", "its order list names
// patterns the file does not hold".
std::string DescribeModRefusal(ModRefusal refusal);

}  // namespace zpk
