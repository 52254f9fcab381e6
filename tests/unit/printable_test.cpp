// SPDX-License-Identifier: Apache-2.0
#include "printable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace robopost {
namespace {

struct CategoryRange {
  std::uint32_t First, Last;  // Last 0: First alone
  const char* Category;
};
constexpr CategoryRange kCategories[] = {
#include "unicode_categories.inc"
};

TEST(Printable, TableComesFromTheVersionOfTheCategoryList) {
  EXPECT_STREQ(kPrintableUnicodeVersion, "15.0.0");
}

// Every code point against the category list: printable exactly when its
// category is a letter, mark, number, punctuation or symbol, or it is the
// ASCII space.
TEST(Printable, EveryCodePointAgainstTheCategoryList) {
  std::vector<std::string> category(0x110000);
  for (const CategoryRange& range : kCategories) {
    std::uint32_t last = range.Last == 0 ? range.First : range.Last;
    for (std::uint32_t code = range.First; code <= last; ++code) {
      ASSERT_TRUE(category[code].empty()) << std::hex << code << " twice";
      category[code] = range.Category;
    }
  }
  for (std::uint32_t code = 0; code < category.size(); ++code) {
    ASSERT_FALSE(category[code].empty()) << std::hex << code << " missing";
    bool graphic =
        std::string("LMNPS").find(category[code][0]) != std::string::npos;
    bool expected = graphic || code == 0x20;
    ASSERT_EQ(isPrintable(code), expected)
        << std::hex << code << " " << category[code];
  }
  EXPECT_FALSE(isPrintable(0x110000));
  EXPECT_FALSE(isPrintable(0xFFFFFFFF));
}

}  // namespace
}  // namespace robopost
