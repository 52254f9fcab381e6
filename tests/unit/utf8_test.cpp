// SPDX-License-Identifier: Apache-2.0
#include "utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace robopost {
namespace {

using namespace std::string_literals;

// The Unicode Standard's table of well-formed UTF-8 byte sequences: for each
// run of lead bytes, the range its second byte must lie in; further bytes
// are 80..BF.
struct WellFormedRow {
  std::uint8_t LeadLow, LeadHigh;
  std::uint8_t SecondLow, SecondHigh;
  std::size_t Length;
  char32_t First, Last;  // the code points the row covers
};
constexpr WellFormedRow kTable[] = {
    {0x00, 0x7F, 0, 0, 1, 0x0000, 0x007F},
    {0xC2, 0xDF, 0x80, 0xBF, 2, 0x0080, 0x07FF},
    {0xE0, 0xE0, 0xA0, 0xBF, 3, 0x0800, 0x0FFF},
    {0xE1, 0xEC, 0x80, 0xBF, 3, 0x1000, 0xCFFF},
    {0xED, 0xED, 0x80, 0x9F, 3, 0xD000, 0xD7FF},
    {0xEE, 0xEF, 0x80, 0xBF, 3, 0xE000, 0xFFFF},
    {0xF0, 0xF0, 0x90, 0xBF, 4, 0x10000, 0x3FFFF},
    {0xF1, 0xF3, 0x80, 0xBF, 4, 0x40000, 0xFFFFF},
    {0xF4, 0xF4, 0x80, 0x8F, 4, 0x100000, 0x10FFFF},
};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The first and last sequence of each row decode to the row's first and
// last code point.
TEST(Utf8, DecodesTheEndsOfEachRowOfTheTable) {
  for (const WellFormedRow& row : kTable) {
    std::string first(1, static_cast<char>(row.LeadLow));
    std::string last(1, static_cast<char>(row.LeadHigh));
    if (row.Length > 1) {
      first.push_back(static_cast<char>(row.SecondLow));
      last.push_back(static_cast<char>(row.SecondHigh));
      first.append(row.Length - 2, '\x80');
      last.append(row.Length - 2, '\xBF');
    }
    SCOPED_TRACE(testing::PrintToString(first));
    Utf8Sequence a = decodeUtf8(first, 0);
    Utf8Sequence b = decodeUtf8(last, 0);
    EXPECT_EQ(a.Length, row.Length);
    EXPECT_EQ(a.CodePoint, row.First);
    EXPECT_EQ(b.Length, row.Length);
    EXPECT_EQ(b.CodePoint, row.Last);
  }
}

// Every pair of a lead byte and a second byte, followed by continuation
// bytes: accepted exactly where the table has a row for it.
TEST(Utf8, AcceptsExactlyTheLeadAndSecondBytesOfTheTable) {
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      std::size_t expected = 0;
      for (const WellFormedRow& row : kTable) {
        if (lead < row.LeadLow || lead > row.LeadHigh) continue;
        if (row.Length == 1 ||
            (second >= row.SecondLow && second <= row.SecondHigh)) {
          expected = row.Length;
        }
      }
      std::string text = bytes({lead, second, 0x80, 0x80});
      ASSERT_EQ(decodeUtf8(text, 0).Length, expected)
          << std::hex << lead << " " << second;
    }
  }
}

// Every scalar value, encoded, decodes back to itself from any offset.
TEST(Utf8, RoundTripsEveryScalarValue) {
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    std::string text = "x";
    appendUtf8(text, code);
    std::size_t length = code < 0x80      ? 1
                         : code < 0x800   ? 2
                         : code < 0x10000 ? 3
                                          : 4;
    ASSERT_EQ(text.size(), 1 + length)
        << std::hex << static_cast<std::uint32_t>(code);
    Utf8Sequence decoded = decodeUtf8(text, 1);
    ASSERT_EQ(decoded.Length, length)
        << std::hex << static_cast<std::uint32_t>(code);
    ASSERT_EQ(decoded.CodePoint, code)
        << std::hex << static_cast<std::uint32_t>(code);
  }
}

TEST(Utf8, RefusesEachMalformedClass) {
  const std::pair<const char*, std::string> cases[] = {
      {"lone continuation", "\x80"s},
      {"last continuation", "\xBF"s},
      {"C0 lead (overlong)", "\xC0\x80"s},
      {"C1 lead (overlong)", "\xC1\xBF"s},
      {"F5 lead (above U+10FFFF)", "\xF5\x80\x80\x80"s},
      {"FF", "\xFF"s},
      {"FE", "\xFE"s},
      {"overlong three bytes", "\xE0\x9F\xBF"s},
      {"surrogate", "\xED\xA0\x80"s},
      {"last surrogate", "\xED\xBF\xBF"s},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF"s},
      {"above U+10FFFF", "\xF4\x90\x80\x80"s},
      {"ASCII as second byte", "\xC3("s},
      {"lead as second byte", "\xC3\xC3\xA9"s},
      {"bad third byte", "\xE4\xB8\x41"s},
      {"bad fourth byte", "\xF0\x9F\x98\x41"s},
      {"five-byte form", "\xF8\x88\x80\x80\x80"s},
      {"NUL as continuation", "\xC3\0"s},
  };
  for (const auto& [name, text] : cases) {
    Utf8Sequence decoded = decodeUtf8(text, 0);
    EXPECT_EQ(decoded.Length, 0U) << name;
    EXPECT_EQ(decoded.CodePoint, 0U) << name;
  }
}

// A sequence cut short by the end of the text is not well formed, however
// many of its bytes are there, also when it is not the text's first.
TEST(Utf8, RefusesSequencesCutShortByTheEnd) {
  const std::string sequences[] = {"\xC3\xA9", "\xE6\x80\xBB",
                                   "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
  for (const std::string& sequence : sequences) {
    for (std::size_t cut = 1; cut < sequence.size(); ++cut) {
      std::string text = "ab" + sequence.substr(0, cut);
      SCOPED_TRACE(testing::PrintToString(text));
      EXPECT_EQ(decodeUtf8(text, 2).Length, 0U);
      // The whole sequence from the same offset decodes.
      EXPECT_EQ(decodeUtf8("ab" + sequence, 2).Length, sequence.size());
    }
  }
  // The view's end is the end, whatever lies beyond it in memory.
  std::string_view cut("\xE6\x80\xBB", 2);
  EXPECT_EQ(decodeUtf8(cut, 0).Length, 0U);
}

}  // namespace
}  // namespace robopost
