// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Outside text (file names, recorded paths, titles) as the tool prints it:
// JSON for the --json outputs, escaped text for the terminal.
#pragma once

#include <string>
#include <string_view>

namespace zpk::cli {

// A JSON string of text, quotes included: UTF-8 as it is, each byte that is
// not part of a well-formed UTF-8 sequence (a file name is any bytes) as
// U+FFFD, '"' and '\' and control characters escaped, so that the result is
// always valid JSON.
std::string JsonQuoted(std::string_view text);

// text for a terminal or a log: UTF-8 as it is, but each control character
// (C0, DEL, C1), each byte that is not part of well-formed UTF-8 and '\'
// as "\xHH" ("\\" for '\'), so that no name can move the cursor, clear
// a line, ring the bell or fake a line of its own.
std::string PrintableText(std::string_view text);

}  // namespace zpk::cli
