// SPDX-License-Identifier: Apache-2.0
#include "content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace robopost {
namespace {

// Serves `input` in pieces of at most `piece` bytes, then end of input.
ByteReader pieces(const std::string& input, std::size_t piece) {
  auto offset = std::make_shared<std::size_t>(0);
  return [&input, piece, offset](std::span<char> buffer)
             -> std::expected<std::size_t, std::string> {
    std::size_t n = std::min({piece, buffer.size(), input.size() - *offset});
    std::copy_n(input.data() + *offset, n, buffer.data());
    *offset += n;
    return n;
  };
}

// The content as the plain definition gives it: split at LF, drop one CR
// before each LF and one trailing CR of a last line, join with LF.
std::string reference(const std::string& input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t lf = input.find('\n', start);
    std::string line = input.substr(
        start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  return joined;
}

struct ContentCase {
  std::string Input;
  std::string Expected;
};

class ContentTable : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ContentTable, JoinsLinesWithOneLineFeed) {
  const ContentCase& c = GetParam();
  // Every piece size, so that a CR and its LF land in different reads.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1u << 20}) {
    auto got = gatherContent(pieces(c.Input, piece));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.Expected) << "piece size " << piece;
  }
  EXPECT_EQ(reference(c.Input), c.Expected);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    LineEnds, ContentTable,
    ::testing::Values(
        ContentCase{"", ""}, ContentCase{"\n", ""}, ContentCase{"\r\n", ""},
        ContentCase{"\r", ""}, ContentCase{"hello\n", "hello"},
        ContentCase{"hello", "hello"}, ContentCase{"a\n\n", "a\n"},
        ContentCase{"first\r\nsecond\n\nthird", "first\nsecond\n\nthird"},
        ContentCase{"a\r\r\n", "a\r"}, ContentCase{"a\rb\n", "a\rb"},
        ContentCase{"a\r", "a"}, ContentCase{"a\r\r", "a\r"},
        ContentCase{"a\n\r", "a\n"}, ContentCase{"\r\r\r\n\r\n", "\r\r\n"},
        ContentCase{"x\0y\n\0"s, "x\0y\n\0"s}, ContentCase{"\n\n\n", "\n\n"}));

TEST(Content, TakesLongLinesWholeWithEveryLineAfter) {
  for (std::size_t length : {65535u, 65536u, 65537u, 10u << 20}) {
    std::string line(length, 'x');
    line[length / 2] = '\r';  // a CR inside a line stays
    std::string input = line + "\r\n" + line + "\nlast";
    auto got = gatherContent(pieces(input, 4096));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, line + "\n" + line + "\nlast") << length;
  }
}

TEST(Content, MatchesTheDefinitionOnRandomInput) {
  std::mt19937 random(7);
  const char alphabet[] = {'\r', '\n', 'a', '\0', '\xff'};
  for (int round = 0; round < 300; ++round) {
    std::string input(random() % 64, ' ');
    for (char& c : input) c = alphabet[random() % sizeof alphabet];
    auto got = gatherContent(pieces(input, 1 + random() % 5));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, reference(input)) << ::testing::PrintToString(input);
  }
}

TEST(Content, HandlesHugeInputWithASizeHint) {
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line of text\r\n";
  auto got = gatherContent(pieces(input, 65536), input.size());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, reference(input));
  // A hint beyond what any string can hold is dropped, not fatal.
  auto absurd = gatherContent(pieces(input, 65536), SIZE_MAX - 1);
  ASSERT_TRUE(absurd.has_value());
  EXPECT_EQ(*absurd, *got);
  // A hint that is wrong only costs memory.
  auto small = gatherContent(pieces(input, 65536), 3);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, *got);
}

TEST(Content, AReadErrorFailsWithItsText) {
  int calls = 0;
  ByteReader failing =
      [&calls](
          std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    if (calls++ == 0) {
      buffer[0] = 'a';
      buffer[1] = '\n';
      return 2;
    }
    return std::unexpected("read /dev/stdin: Input/output error");
  };
  auto got = gatherContent(failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "read /dev/stdin: Input/output error");
}

}  // namespace
}  // namespace robopost
