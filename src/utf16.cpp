// SPDX-License-Identifier: Apache-2.0
#include "utf16.h"

#include "utf8.h"

namespace robopost {
namespace {

// Converts text between UTF-8 and UTF-16 in single forward passes, putting this character where
// the input is malformed. Surrogate pairs are joined and split here, while the UTF-8 side is left
// to decodeUtf8 and appendUtf8.
constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf16(std::u16string& out, char32_t code) {
  if (code < 0x10000) {
    out.push_back(static_cast<char16_t>(code));
  } else {
    // U+1F600 leaves 0xF600: its top ten bits, 0x3D, give D83D and its low ten, 0x200, give DE00.
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
  }
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // One unit needs at most three bytes; a pair needs four for its two units.
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (isHighSurrogate(unit) && i + 1 < text.size() &&
        isLowSurrogate(text[i + 1])) {
      char32_t code = 0x10000 + ((char32_t{unit} - 0xD800) << 10) +
                      (char32_t{text[i + 1]} - 0xDC00);
      appendUtf8(out, code);
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    Utf8Sequence sequence = decodeUtf8(text, at);
    if (sequence.Length == 0) {
      out.push_back(static_cast<char16_t>(kReplacement));
      // Stepping one byte keeps the loop moving: a final E2 82 yields two replacements.
      ++at;
    } else {
      appendUtf16(out, sequence.CodePoint);
      at += sequence.Length;
    }
  }
  return out;
}

}  // namespace robopost
