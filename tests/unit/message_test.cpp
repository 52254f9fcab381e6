#include "message.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace robopost {
namespace {

using namespace std::string_literals;

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

struct StringCase {
  std::string Input;
  std::string Expected;  // between the quotes
};

class StringRule : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringRule, WritesTheExactBytes) {
  EXPECT_EQ(jsonString(GetParam().Input), "\"" + GetParam().Expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringRule,
    ::testing::Values(
        StringCase{"", ""}, StringCase{"hello", "hello"},
        StringCase{"a<b>&c", "a\\u003cb\\u003e\\u0026c"},
        StringCase{"say \"hi\" \\ now", "say \\\"hi\\\" \\\\ now"},
        StringCase{"\\n", "\\\\n"}, StringCase{"\n\r\t", "\\n\\r\\t"},
        StringCase{"\b\f\x1b\x01\x1f", "\\u0008\\u000c\\u001b\\u0001\\u001f"},
        StringCase{"a\0b"s, "a\\u0000b"}, StringCase{"/'\x7f", "/'\x7f"},
        StringCase{"总结 ok", "总结 ok"},
        StringCase{"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
        StringCase{"\xe2\x80\xa7", "\xe2\x80\xa7"},  // U+2027 is copied
        StringCase{"\xff", "\\ufffd"},
        StringCase{"x\xe4\xb8", "x\\ufffd\\ufffd"},           // cut short
        StringCase{"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate
        StringCase{"\xc0\x80", "\\ufffd\\ufffd"},             // overlong
        StringCase{"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},  // overlong
        StringCase{"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        StringCase{"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        StringCase{"\xef\xbf\xbd", "\xef\xbf\xbd"},
        StringCase{"\xc3\xa9\xc3", "\xc3\xa9\\ufffd"},
        StringCase{"\xe4\xb8<", "\\ufffd\\ufffd\\u003c"},
        // Escapes on both sides of the eight-byte fast path.
        StringCase{"abcdefgh<abcdefgh\"", "abcdefgh\\u003cabcdefgh\\\""},
        StringCase{"1234567\x80", "1234567\\ufffd"}));

TEST(Body, TextMessageIsExact) {
  auto body = encodeMessage(makeMessage("text", "T", "U", "P", "hello"));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(
      *body,
      R"({"msgtype":"text","text":{"content":"hello"},"link":{"title":"","text":"","messageUrl":"","picUrl":""},"markdown":{"title":"","text":""}})");
}

TEST(Body, LinkMessageIsExact) {
  auto body = encodeMessage(
      makeMessage("link", "Weekly", "page", "chart", "Figures are in"));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(
      *body,
      R"({"msgtype":"link","text":{"content":""},"link":{"title":"Weekly","text":"Figures are in","messageUrl":"page","picUrl":"chart"},"markdown":{"title":"","text":""}})");
}

TEST(Body, MarkdownMessageIsExact) {
  auto body = encodeMessage(
      makeMessage("markdown", "Report", "U", "P", "**总结** a & <b>"));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(
      *body,
      R"({"msgtype":"markdown","text":{"content":""},"link":{"title":"","text":"","messageUrl":"","picUrl":""},"markdown":{"title":"Report","text":"**总结** a \u0026 \u003cb\u003e"}})");
}

TEST(Body, EmptyMessagesHaveTheirFixedSizes) {
  for (auto [type, size] : {std::pair{"text", 132u}, std::pair{"link", 132u},
                            std::pair{"markdown", 136u}}) {
    auto body = encodeMessage(makeMessage(type, "", "", "", ""));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), size) << type;
    EXPECT_EQ(body->back(), '}');
  }
}

TEST(FieldMapping, EachTypeFillsOnlyItsOwnFields) {
  Message text = makeMessage("text", "T", "U", "P", "body");
  EXPECT_EQ(text.MsgType, "text");
  EXPECT_EQ(text.Text.Content, "body");
  EXPECT_EQ(text.Link.Title + text.Link.Text + text.Link.MessageURL +
                text.Link.PicURL + text.MarkDown.Title + text.MarkDown.Text,
            "");

  Message link = makeMessage("link", "T", "U", "P", "body");
  EXPECT_EQ(link.MsgType, "link");
  EXPECT_EQ(link.Link.Title, "T");
  EXPECT_EQ(link.Link.Text, "body");
  EXPECT_EQ(link.Link.MessageURL, "U");
  EXPECT_EQ(link.Link.PicURL, "P");
  EXPECT_EQ(link.Text.Content + link.MarkDown.Title + link.MarkDown.Text, "");

  Message markdown = makeMessage("markdown", "T", "U", "P", "body");
  EXPECT_EQ(markdown.MsgType, "markdown");
  EXPECT_EQ(markdown.MarkDown.Title, "T");
  EXPECT_EQ(markdown.MarkDown.Text, "body");
  EXPECT_EQ(markdown.Text.Content + markdown.Link.Title + markdown.Link.Text +
                markdown.Link.MessageURL + markdown.Link.PicURL,
            "");
}

TEST(MessageType, OnlyTheThreeNamesExactly) {
  for (const char* valid : {"text", "link", "markdown"}) {
    EXPECT_TRUE(isValidMessageType(valid)) << valid;
  }
  for (const char* invalid : {"", "Text", "TEXT", "markdown ", "md", "links"}) {
    EXPECT_FALSE(isValidMessageType(invalid)) << invalid;
  }
}

// --- Property: random bytes round-trip through a strict JSON reader. ---

void appendUtf8(std::string& out, unsigned code) {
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
std::optional<std::pair<unsigned, std::size_t>> decodeOne(const std::string& s,
                                                          std::size_t i) {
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

std::string replaceMalformed(const std::string& s) {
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
std::optional<std::string> parseJsonString(const std::string& json) {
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

TEST(StringRuleProperty, RandomBytesDecodeBackWithReplacements) {
  std::mt19937 random(2024);
  for (int round = 0; round < 5000; ++round) {
    std::string input(random() % 40, '\0');
    for (char& c : input) {
      // Bias towards UTF-8 lead and continuation bytes.
      unsigned r = random() % 4;
      c = static_cast<char>(r == 0   ? random() % 0x80
                            : r == 1 ? 0x80 + random() % 0x40
                                     : random() % 256);
    }
    std::string json = jsonString(input);
    auto decoded = parseJsonString(json);
    ASSERT_TRUE(decoded.has_value()) << ::testing::PrintToString(input);
    ASSERT_EQ(*decoded, replaceMalformed(input))
        << ::testing::PrintToString(input);
    for (char forbidden : {'<', '>', '&'}) {
      ASSERT_EQ(json.find(forbidden), std::string::npos);
    }
  }
}

TEST(StringRuleProperty, LongMixedTextDecodesBack) {
  // Pieces that exercise the sixteen-byte and multi-byte runs and their
  // boundaries.
  const std::vector<std::string> pieces = {"abcdefghijklmnopqrstuvwxyz",
                                           "总结",
                                           "：",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\x94",
                                           "<",
                                           "\"",
                                           "\n",
                                           "\x01",
                                           "\xe4\xb8",
                                           "\xff",
                                           "\xf0\x9f\x98\x80",
                                           " ",
                                           "\xed\xa0\x80",
                                           "\xc3\xa9"};
  std::mt19937 random(99);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    for (int n = random() % 60; n > 0; --n)
      input += pieces[random() % pieces.size()];
    std::string json = jsonString(input);
    auto decoded = parseJsonString(json);
    ASSERT_TRUE(decoded.has_value()) << ::testing::PrintToString(input);
    ASSERT_EQ(*decoded, replaceMalformed(input))
        << ::testing::PrintToString(input);
  }
}

TEST(StringRule, AppendsAfterExistingTextAndGrowsAsNeeded) {
  // Six output bytes per input byte, far beyond any reserved room.
  std::string out = "prefix";
  appendJsonString(out, std::string(100000, '<'));
  ASSERT_EQ(out.size(), 6u + 2 + 600000);
  EXPECT_EQ(out.substr(0, 13), "prefix\"\\u003c");
  EXPECT_EQ(out.substr(out.size() - 7), "\\u003c\"");
}

}  // namespace
}  // namespace robopost

namespace robopost {
namespace {

std::string readAll(BodyStream& stream, std::size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    std::size_t got = stream.read(buffer);
    out.append(buffer, 0, got);
    if (got < piece) {
      // Short only at the end: a further read gives nothing.
      EXPECT_EQ(stream.read(buffer), 0u);
      return out;
    }
  }
}

// Random text from pieces that test the string rule and the cuts between
// escaped chunks: multi-byte sequences, broken ones, runs of continuation
// bytes, separators and characters that are escaped.
std::string randomText(std::mt19937& random, std::size_t length) {
  static const std::string kPieces[] = {
      "a", "line of plain words ", "总结", "\xf0\x9f\x98\x80",
      "\xe2\x80\xa8", "\n", "\"\\<>&", "\x01", "\xe4\xb8", "\x80\x80\x80\x80\x80",
      "\xff", "\xc3\xa9", std::string(1, '\0')};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string text;
  while (text.size() < length) text += kPieces[pick(random)];
  return text;
}

TEST(BodyStream, GivesExactlyTheEncodedBodyInAnyPieces) {
  std::mt19937 random(20261221);
  for (int round = 0; round < 12; ++round) {
    Message message = makeMessage(round % 3 == 0   ? "text"
                                  : round % 3 == 1 ? "link"
                                                   : "markdown",
                                  randomText(random, 50), randomText(random, 9),
                                  randomText(random, 3),
                                  randomText(random, round < 6 ? 300 : 200000));
    auto encoded = encodeMessage(message);
    ASSERT_TRUE(encoded.has_value());
    BodyStream stream(message);
    EXPECT_EQ(stream.size(), encoded->size());
    for (std::size_t piece : {1u, 5u, 4096u, 65536u, 1u << 20}) {
      if (piece < 4096 && encoded->size() > 10000) continue;  // slow only
      stream.rewind();
      ASSERT_EQ(readAll(stream, piece), *encoded) << "piece " << piece;
    }
  }
}

TEST(BodyStream, CutsInsideLongMultiByteRunsChangeNothing) {
  // Runs longer than a chunk with no ASCII in them: the cut must fall
  // between sequences, never inside one.
  for (std::string unit : {"总", "\xf0\x9f\x98\x80", "\x80", "\xc3\xa9"}) {
    std::string content = "ab";  // keeps the units off any power of two
    while (content.size() < 150000) content += unit;
    Message message = makeMessage("text", "", "", "", content);
    BodyStream stream(message);
    ASSERT_EQ(readAll(stream, 65536), *encodeMessage(message));
  }
}

}  // namespace
}  // namespace robopost

namespace robopost {
namespace {

// The fast path skips plain text many bytes at a time: every escaped byte
// must still be found at every offset inside a long run, and bytes next to
// the escaped ones in value ('=', '?', '#', '%', 0x7F) must not be taken
// for them.
TEST(StringRule, FindsEscapesAtEveryOffsetOfLongRuns) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"},
      {"&", "\\u0026"}, {"\n", "\\n"}, {"\x1f", "\\u001f"},
      {"\xff", "\\ufffd"}, {"\xe2\x80\xa8", "\\u2028"}, {"é", "é"},
      {"=?#%'$\x7f ~", "=?#%'$\x7f ~"}};
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t offset = 0; offset < 40; ++offset) {
      std::string text = std::string(offset, 'a') + raw + std::string(37, 'b');
      EXPECT_EQ(jsonString(text), "\"" + std::string(offset, 'a') + escaped +
                                      std::string(37, 'b') + "\"")
          << "offset " << offset << " of " << escaped;
    }
  }
}

}  // namespace
}  // namespace robopost
