// SPDX-License-Identifier: Apache-2.0
#include "error_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace robopost {
namespace {

// Checks how text and addresses are made fit for a one-line error message. Two tables pair raw
// text with the exact quoted form quoteText must return, first by kind of escape, then by Unicode
// category. The last test masks passwords in addresses and then checks the message built around
// one.
TEST(ErrorLine, QuotesForErrorLines) {
  // The row with a NUL passes its length, 4, since construction from a plain literal would stop at
  // the NUL. Bytes that form no valid UTF-8, such as a lone 0xC3 or an encoded surrogate, come out
  // one by one as \x.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x1f\x7f\0", 4), "\"\\x01\\x1f\\x7f\\x00\""},
      {"总结 é", "\"总结 é\""},
      {"a\xe2\x80\xa8z", "\"a\\u2028z\""},
      {"\xc2\xa0\xef\xbb\xbf", "\"\\u00a0\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(quoteText(text), quoted);
  }
}

// Format characters, unassigned code points, private use and separators
// are escaped; letters, marks, numbers, punctuation and symbols of every
// script stay.
TEST(ErrorLine, QuotesEveryCharacterThatIsNotGraphic) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u0600\u0605\u06DD\u070F", "\"\\u0600\\u0605\\u06dd\\u070f\""},
      {"\u0890\u08E2", "\"\\u0890\\u08e2\""},
      {"\U000110BD\U00013430\U0001BCA0\U0001D173",
       "\"\\U000110bd\\U00013430\\U0001bca0\\U0001d173\""},
      {"\u200B\u2066\uFFF9", "\"\\u200b\\u2066\\ufff9\""},  // Cf
      {"\u0378\u2065\uFDD0\uFFFF", "\"\\u0378\\u2065\\ufdd0\\uffff\""},
      {"\U000E0000\U000E0002\U000E001F\U0010FFFF",
       "\"\\U000e0000\\U000e0002\\U000e001f\\U0010ffff\""},  // Cn
      {"\uE000\U000F0000\U0010FFFD",
       "\"\\ue000\\U000f0000\\U0010fffd\""},  // Co
      {"\u2028\u2029\u3000\u1680", "\"\\u2028\\u2029\\u3000\\u1680\""},
      {"\xC2\x85", "\"\\u0085\""},  // C1
      // Graphic: a combining mark, a symbol, digits of other scripts, CJK
      // of the newest extension.
      {"e\u0301 \U0001F600 \u0663 \U00031350 \u00B7",
       "\"e\u0301 \U0001F600 \u0663 \U00031350 \u00B7\""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(quoteText(text), quoted) << quoted;
  }
}

TEST(ErrorLine, RedactsOnlyThePassword) {
  // The later colon and @ belong to the query, so they stay.
  EXPECT_EQ(redactPassword("https://user:pw@h/x?a=b:c@d"),
            "https://user:***@h/x?a=b:c@d");
  EXPECT_EQ(redactPassword("https://user@h/x"), "https://user@h/x");
  // The first colon ends the user name; the password b:c holds the second.
  EXPECT_EQ(redactPassword("https://a:b:c@h/x"), "https://a:***@h/x");
  EXPECT_EQ(redactPassword("http://h/x\n:p@"), "http://h/x\n:p@");
  EXPECT_EQ(redactPassword("http://u:pw@h/a\tb%zz"), "http://u:***@h/a\tb%zz");
  EXPECT_EQ(redactPassword("//u:pw@h/"), "//u:***@h/");
  // Without // in front, u:pw@h is no authority, and the later // does not make it one.
  EXPECT_EQ(redactPassword("u:pw@h//x"), "u:pw@h//x");
  EXPECT_EQ(requestError("Post", "https://u:***@h/", "boom"),
            "Post \"https://u:***@h/\": boom");
}

}  // namespace
}  // namespace robopost
