// SPDX-License-Identifier: Apache-2.0
// Decoding and encoding UTF-8 one sequence at a time, by the Unicode
// Standard's table of well-formed byte sequences. decodeUtf8 is the one
// judge of what is well formed: the quoting of error lines and the UTF-16
// conversion read by it, and the JSON string rule's tables (its exact
// rules' byte classes and its vector kernels' lookups, json_string_rule.h)
// are checked against it when they are compiled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace robopost {

// One decoded sequence: its code point and its length in bytes (1 to 4).
// Length 0 means the byte at the offset begins no well-formed sequence, and
// CodePoint is then 0.
struct Utf8Sequence {
  char32_t CodePoint = 0;
  std::size_t Length = 0;
};

// Decodes the sequence that begins at `text[at]` (`at` < text.size()). An
// ASCII byte is a sequence of length 1. A lead byte C2..F4 begins one of
// two to four bytes whose second byte lies in the lead's range (E0: A0..BF,
// no overlong form; ED: 80..9F, no surrogate; F0: 90..BF, no overlong form;
// F4: 80..8F, nothing above U+10FFFF; otherwise 80..BF) and whose further
// bytes are 80..BF. Anything else (80..C1, F5..FF, a bad continuation byte,
// a sequence cut short by the end of `text`) gives Length 0.
constexpr Utf8Sequence decodeUtf8(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(text[at + i]);
  };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  std::uint8_t low = 0x80;  // the range allowed for the second byte
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() - at < length) return {};
  if (byte(1) < low || byte(1) > high) return {};
  code = (code << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  return {code, length};
}

// Appends the UTF-8 encoding of `code` (at most U+10FFFF; a surrogate is
// encoded like any other value, so callers pass scalar values only).
void appendUtf8(std::string& out, char32_t code);

}  // namespace robopost
