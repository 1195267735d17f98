// JSON text for the tool's --json outputs.
#pragma once

#include <string>
#include <string_view>

namespace zpk::cli {

// A JSON string of text, quotes included: UTF-8 as it is, each byte that is
// not part of a well-formed UTF-8 sequence (a file name is any bytes) as
// U+FFFD, '"' and '\' and control characters escaped, so that the result is
// always valid JSON.
std::string JsonQuoted(std::string_view text);

}  // namespace zpk::cli
