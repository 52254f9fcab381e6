// SPDX-License-Identifier: Apache-2.0
// The tests' own reading of JSON strings and UTF-8, for the string rule's
// and the body's tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace robopost::reference {

// The reference keeps its own encoder and decoder (arithmetic, not the
// shared decoder's range table), so that it stays independent of the code
// under test.
inline void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Decodes one code point arithmetically (not by range table); nullopt when
// the bytes at `i` are not the shortest encoding of a scalar value.
inline std::optional<std::pair<unsigned, std::size_t>> decodeOne(
    const std::string& s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t length = b < 0x80       ? 1
                       : b >> 5 == 6  ? 2
                       : b >> 4 == 14 ? 3
                       : b >> 3 == 30 ? 4
                                      : 0;
  if (length == 0 || i + length > s.size()) return std::nullopt;
  unsigned code = length == 1 ? b : b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    code = code << 6 | (c & 0x3F);
  }
  std::string shortest;
  appendUtf8(shortest, code);
  if (shortest.size() != length || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair{code, length};
}

inline std::string replaceMalformed(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (auto one = decodeOne(s, i)) {
      out.append(s, i, one->second);
      i += one->second;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// A strict reader of one JSON string; nullopt when it is not valid JSON
// (raw control characters, bad escapes, invalid UTF-8 included).
inline std::optional<std::string> parseJsonString(const std::string& json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < json.size();) {
    auto c = static_cast<unsigned char>(json[i]);
    if (c < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      auto one = decodeOne(json, i);
      if (!one) return std::nullopt;
      out.append(json, i, one->second);
      i += one->second;
      continue;
    }
    if (i + 2 >= json.size()) return std::nullopt;
    char e = json[i + 1];
    const std::string shortEscapes = "\"\\/bfnrt";
    const std::string meanings = "\"\\/\b\f\n\r\t";
    if (auto at = shortEscapes.find(e); at != std::string::npos) {
      out.push_back(meanings[at]);
      i += 2;
      continue;
    }
    if (e != 'u' || i + 6 >= json.size()) return std::nullopt;
    unsigned code = std::stoul(json.substr(i + 2, 4), nullptr, 16);
    if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
    appendUtf8(out, code);
    i += 6;
  }
  return out;
}

}  // namespace robopost::reference
