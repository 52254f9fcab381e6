// SPDX-License-Identifier: Apache-2.0
// The ASCII character classes and case rules that the byte rules of
// addresses, proxies, headers, paths and YAML scalars share. Only the ASCII
// letters have a case here: every byte from 0x80 up is left as it is, so
// UTF-8 text passes through unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace robopost {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when no byte of `text` is 0x80 or above.
constexpr bool isAsciiText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The value of a hex digit of either case, 0 to 15; -1 for any other byte.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 'A'..'Z' become 'a'..'z'; every other byte stays.
constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII letters lower-cased.
inline std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLower(c);
  return out;
}

// True when `a` and `b` are equal once their ASCII letters are lower-cased.
constexpr bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

// True when `text` begins with `prefix`, ASCII letter case aside.
constexpr bool startsWithNoCase(std::string_view text,
                                std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// `text` without its leading and trailing spaces and tabs.
constexpr std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// A header line's value: `text` without leading spaces and tabs and without
// trailing spaces, tabs, CRs and LFs.
constexpr std::string_view trimLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' ||
                           text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return trimSpaces(text);
}

}  // namespace robopost
