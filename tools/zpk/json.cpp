// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "json.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace zpk::cli {
namespace {

// Length of the well-formed UTF-8 sequence at text[at] (no overlong forms,
// no surrogates, nothing past U+10FFFF); 0 when there is none.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return uint8_t(text[i]); };
  const uint8_t lead = byte(at);
  size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF                ? 3
                  : lead >= 0xF0 && lead <= 0xF4                ? 4
                                                                : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  const uint8_t second = length > 1 ? byte(at + 1) : 0;
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

}  // namespace

std::string JsonQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = uint8_t(text[at]);
    size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      quoted += "\\ufffd";
      length = 1;
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted.append(text.substr(at, length));
    }
    at += length;
  }
  return quoted + "\"";
}

std::string PrintableText(std::string_view text) {
  // Most text is plain ASCII, which stays as it is.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }))
    return std::string(text);
  std::string printable;
  printable.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = uint8_t(text[at]);
    const size_t length = Utf8SequenceLength(text, at);
    // U+0080..U+009F are C2 80..C2 9F.
    const bool control = length == 0 || c < 0x20 || c == 0x7F ||
                         (length == 2 && c == 0xC2 && uint8_t(text[at + 1]) < 0xA0);
    if (c == '\\') {
      printable += "\\\\";
    } else if (control) {
      for (size_t i = 0; i < std::max<size_t>(length, 1); ++i) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(uint8_t(text[at + i])));
        printable += escape;
      }
    } else {
      printable.append(text.substr(at, length));
    }
    at += std::max<size_t>(length, 1);
  }
  return printable;
}

}  // namespace zpk::cli
