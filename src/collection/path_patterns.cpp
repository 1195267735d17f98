// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// PathMatches (zpk/collection.h): the patterns that choose recorded paths,
// as shells and tar users write them, with "**" for any depth.
#include <string_view>
#include <vector>

#include "zpk/collection.h"

namespace zpk::collection {
namespace {

// One piece of a pattern.
struct Token {
  enum class Kind : uint8_t { Byte, AnyByte, InName, Across, Folders };
  Kind kind = Kind::Byte;
  char byte = 0;
};

std::vector<Token> TokensOf(std::string_view pattern) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      tokens.push_back({Token::Kind::Byte, pattern[++i]});
    } else if (c == '?') {
      tokens.push_back({Token::Kind::AnyByte});
    } else if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      const bool nameStart = i == 0 || pattern[i - 1] == '/';
      while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
      // "**/" as a whole name stands for any folders, none too: "a/**/b"
      // takes "a/b".
      if (nameStart && i + 1 < pattern.size() && pattern[i + 1] == '/') {
        ++i;
        tokens.push_back({Token::Kind::Folders});
      } else {
        tokens.push_back({Token::Kind::Across});
      }
    } else if (c == '*') {
      tokens.push_back({Token::Kind::InName});
    } else {
      tokens.push_back({Token::Kind::Byte, c});
    }
  }
  return tokens;
}

// Whether tokens match the whole of path: a pass per token from the last,
// each over every position of path (so no pattern takes more than
// tokens x path steps, whatever its stars).
bool Matches(const std::vector<Token>& tokens, std::string_view path) {
  const size_t n = path.size();
  // after[j]: the tokens after this one match path from j on.
  std::vector<char> after(n + 1, 0), here(n + 1, 0);
  after[n] = 1;
  for (auto token = tokens.rbegin(); token != tokens.rend(); ++token) {
    here[n] = token->kind == Token::Kind::InName || token->kind == Token::Kind::Across ||
                      token->kind == Token::Kind::Folders
                  ? after[n]
                  : 0;
    bool folderAhead = false;  // a '/' at k >= j with after[k + 1]
    for (size_t j = n; j-- > 0;) {
      const char c = path[j];
      switch (token->kind) {
        case Token::Kind::Byte: here[j] = c == token->byte && after[j + 1]; break;
        case Token::Kind::AnyByte: here[j] = c != '/' && after[j + 1]; break;
        case Token::Kind::InName: here[j] = after[j] || (c != '/' && here[j + 1]); break;
        case Token::Kind::Across: here[j] = after[j] || here[j + 1]; break;
        case Token::Kind::Folders:
          folderAhead = folderAhead || (c == '/' && after[j + 1]);
          here[j] = after[j] || folderAhead;
          break;
      }
    }
    std::swap(after, here);
  }
  return after[0];
}

}  // namespace

bool PathMatches(std::string_view pattern, std::string_view recordedPath) {
  const std::vector<Token> tokens = TokensOf(pattern);
  // The bytes the pattern starts with, which every path it matches (the
  // path, or a folder of it) starts with: most paths differ there.
  size_t same = 0;
  while (same < tokens.size() && tokens[same].kind == Token::Kind::Byte &&
         same < recordedPath.size() && tokens[same].byte == recordedPath[same])
    ++same;
  if (same < tokens.size() && tokens[same].kind == Token::Kind::Byte) return false;
  // The path itself, or a folder it lies in: a folder's pattern takes all
  // of it.
  for (size_t end = recordedPath.find('/'); end != std::string_view::npos;
       end = recordedPath.find('/', end + 1))
    if (Matches(tokens, recordedPath.substr(0, end))) return true;
  return Matches(tokens, recordedPath);
}

}  // namespace zpk::collection
