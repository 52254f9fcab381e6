// SPDX-License-Identifier: Apache-2.0
#include "utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace robopost {
namespace {

using namespace std::string_literals;

struct Utf16Case {
  std::u16string Utf16;
  std::string Utf8;
};

// Text that the system hands over, as UTF-16, and its UTF-8.
TEST(Utf16ToUtf8, ConvertsEveryFormAndReplacesUnpairedSurrogates) {
  const Utf16Case cases[] = {
      {u"", ""},
      {u"config.yaml", "config.yaml"},
      {u"C:\\机器人\\robopost.exe",
       "C:\\\xE6\x9C\xBA\xE5\x99\xA8\xE4\xBA\xBA\\robopost.exe"},
      {u"\u00E9\u07FF\u0800\uFFFF", "\xC3\xA9\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      // Non-BMP: one pair, four bytes.
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {u"a\0b"s, "a\0b"s},
      // Unpaired surrogates, as a file name may hold them on Windows.
      {u"x\xD83Dy", "x\xEF\xBF\xBDy"},
      {u"x\xD83D", "x\xEF\xBF\xBD"},
      {u"\xDE00x", "\xEF\xBF\xBDx"},
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Utf8);
    EXPECT_EQ(utf16ToUtf8(c.Utf16), c.Utf8);
  }
}

TEST(Utf8ToUtf16, ConvertsWellFormedText) {
  const Utf16Case cases[] = {
      {u"", ""},
      {u"请提供消息内容\n", "请提供消息内容\n"},
      {u"\U0001F600!", "\xF0\x9F\x98\x80!"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {u"\uFFFD", "\xEF\xBF\xBD"},
      {u"\0\x7F"s, "\0\x7F"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Utf8);
    EXPECT_EQ(utf8ToUtf16(c.Utf8), c.Utf16);
  }
}

// Each byte that begins no well-formed sequence gives one U+FFFD, and the
// next byte is looked at afresh.
TEST(Utf8ToUtf16, ReplacesEachByteOfBrokenSequences) {
  const Utf16Case cases[] = {
      {u"\uFFFD", "\xFF"},
      {u"a\uFFFDb",
       "a\x80"
       "b"},
      {u"\uFFFD\uFFFD", "\xE4\xB8"},            // cut short by the end
      {u"\uFFFD\uFFFDx", "\xE4\xB8x"},          // cut short by ASCII
      {u"\uFFFD\uFFFD\uFFFD", "\xED\xA0\x80"},  // an encoded surrogate
      {u"\uFFFD\uFFFD", "\xC0\x80"},            // overlong zero
      {u"\uFFFD\uFFFD\uFFFD", "\xE0\x80\xAF"},  // overlong slash
      {u"\uFFFD\uFFFD\uFFFD\uFFFD", "\xF0\x8F\xBF\xBF"},  // overlong
      {u"\uFFFD\uFFFD\uFFFD\uFFFD", "\xF4\x90\x80\x80"},  // above U+10FFFF
      {u"\uFFFD\uFFFD\uFFFD\uFFFD", "\xF8\x88\x80\x80"},
      {u"\uFFFD\u00E9", "\xC3\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Utf8));
    EXPECT_EQ(utf8ToUtf16(c.Utf8), c.Utf16);
  }
}

// Every code point survives the way there and back, with the UTF-8 length
// its range calls for.
TEST(Utf16RoundTrip, EveryScalarValue) {
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    std::u16string units;
    if (code < 0x10000) {
      units.push_back(static_cast<char16_t>(code));
    } else {
      units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(
          static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
    std::string utf8 = utf16ToUtf8(units);
    std::size_t expectedLength = code < 0x80      ? 1
                                 : code < 0x800   ? 2
                                 : code < 0x10000 ? 3
                                                  : 4;
    ASSERT_EQ(utf8.size(), expectedLength)
        << std::hex << static_cast<std::uint32_t>(code);
    ASSERT_EQ(utf8ToUtf16(utf8), units)
        << std::hex << static_cast<std::uint32_t>(code);
  }
}

}  // namespace
}  // namespace robopost
