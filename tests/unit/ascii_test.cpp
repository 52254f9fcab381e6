// SPDX-License-Identifier: Apache-2.0
#include "ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace robopost {
namespace {

using namespace std::string_literals;

// Every byte, against the C library's classes in the "C" locale; bytes from
// 0x80 up belong to no class and have no case.
TEST(Ascii, ClassesAndCaseOfEveryByte) {
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    bool ascii = i < 0x80;
    SCOPED_TRACE(i);
    EXPECT_EQ(isDigit(c), ascii && std::isdigit(i) != 0);
    EXPECT_EQ(isLetter(c), ascii && std::isalpha(i) != 0);
    EXPECT_EQ(isHexDigit(c), ascii && std::isxdigit(i) != 0);
    int expectedValue = -1;
    if (ascii && std::isxdigit(i)) {
      expectedValue =
          static_cast<int>(std::stoi(std::string(1, c), nullptr, 16));
    }
    EXPECT_EQ(hexValue(c), expectedValue);
    EXPECT_EQ(toLower(c), ascii ? static_cast<char>(std::tolower(i)) : c);
  }
}

TEST(Ascii, CaseFoldingComparisons) {
  EXPECT_EQ(lowerCase("Location: HTTP://Ä.Test"), "location: http://Ä.test");
  EXPECT_TRUE(equalsNoCase("UNC", "unc"));
  EXPECT_TRUE(equalsNoCase("", ""));
  EXPECT_FALSE(equalsNoCase("unc", "unc "));
  EXPECT_FALSE(equalsNoCase("[", "{"));  // 0x5B and 0x7B differ by 0x20 too
  EXPECT_FALSE(equalsNoCase("\xC3\xA4", "\xC3\x84"));  // ä and Ä: no case here
  EXPECT_TRUE(startsWithNoCase("LOCATION: /x", "location:"));
  EXPECT_TRUE(startsWithNoCase("location:", "location:"));
  EXPECT_FALSE(startsWithNoCase("locatio", "location:"));
  EXPECT_FALSE(startsWithNoCase("x-location: /", "location:"));
}

TEST(Ascii, Trims) {
  const std::pair<std::string, std::string> spaces[] = {
      {"", ""},
      {" \t ", ""},
      {"\t a b \t", "a b"},
      {" a\r\n", "a\r\n"},  // line ends are not spaces
      {"\va\f", "\va\f"},
  };
  for (const auto& [text, trimmed] : spaces) {
    EXPECT_EQ(trimSpaces(text), trimmed) << testing::PrintToString(text);
  }
  const std::pair<std::string, std::string> lines[] = {
      {"", ""},
      {"\r\n", ""},
      {"  /next \t\r\n", "/next"},
      {"/a \r \t\n\r", "/a"},
      {"\r\n/a", "\r\n/a"},  // a line end before the value stays
      {"a\0\r\n"s, "a\0"s},
  };
  for (const auto& [text, trimmed] : lines) {
    EXPECT_EQ(trimLine(text), trimmed) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace robopost
