// SPDX-License-Identifier: Apache-2.0
// Report text as users send it, made deterministically: lines of about 80
// bytes (72 to 88) ending in LF, of tokens that are ASCII words (55 % of
// the tokens), Chinese words (30 %) and the characters JSON escapes,
// " \ < > & and tab (15 %). The same size and seed give the same bytes.
#pragma once

#include <cstdint>
#include <string>

namespace robopost::bench {

inline std::string mixedCorpus(std::size_t size, std::uint64_t seed = 42) {
  std::uint64_t state = seed;
  auto next = [&state] {  // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  auto below = [&next](unsigned n) {
    return static_cast<unsigned>(next() % n);
  };
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr char kEscaped[] = "\"\\<>&\t";
  std::string text;
  text.reserve(size + 128);
  while (text.size() < size) {
    std::size_t lineEnd = text.size() + 72 + below(17);
    while (text.size() < lineEnd) {
      unsigned kind = below(100);
      if (kind < 55) {
        for (unsigned n = 2 + below(8); n > 0; --n) {
          text.push_back(kLetters[below(sizeof kLetters - 1)]);
        }
        text.push_back(' ');
      } else if (kind < 85) {
        for (unsigned n = 1 + below(4); n > 0; --n) {
          // The common CJK ideographs, U+4E00..U+9FA5, three bytes each.
          unsigned code = 0x4E00 + below(0x9FA6 - 0x4E00);
          text.push_back(static_cast<char>(0xE0 | (code >> 12)));
          text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
      } else {
        text.push_back(kEscaped[below(sizeof kEscaped - 1)]);
      }
    }
    text.push_back('\n');
  }
  // Cut to the size without leaving half a character (every one here is a
  // three-byte sequence), and with the last line ending in LF.
  if (size == 0) return {};
  text.resize(size - 1);
  for (std::size_t back = 1; back <= 2 && back <= text.size(); ++back) {
    std::size_t at = text.size() - back;
    if (static_cast<unsigned char>(text[at]) >= 0xC0) {
      text.replace(at, back, back, 'x');
      break;
    }
  }
  text.push_back('\n');
  return text;
}

}  // namespace robopost::bench
