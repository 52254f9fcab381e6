#include "message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json_scan.h"
#include "utf8.h"

namespace robopost {
namespace {

using namespace std::string_literals;

// Runs `check` once on every code path this processor has (the exact rules
// alone, then each vector width), and leaves the widest one active.
template <typename Check>
void onEveryPath(Check&& check) {
  for (ScanPath path : availableScanPaths()) {
    ASSERT_TRUE(useScanPath(path));
    SCOPED_TRACE(std::string("path ") + scanPathName(path));
    check();
  }
  useScanPath(availableScanPaths().back());
}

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

// The reference keeps its own encoder and decoder (arithmetic, not the
// shared decoder's range table), so that it stays independent of the code
// under test.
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
  onEveryPath([] {
    std::mt19937 random(2024);
    for (int round = 0; round < 5000; ++round) {
      // Short inputs for the exact rules, longer ones for the windows.
      std::string input(random() % (round % 2 == 0 ? 40 : 400), '\0');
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
  });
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
  onEveryPath([&] {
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
  });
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
  static const std::string kPieces[] = {"a",
                                        "line of plain words ",
                                        "总结",
                                        "\xf0\x9f\x98\x80",
                                        "\xe2\x80\xa8",
                                        "\n",
                                        "\"\\<>&",
                                        "\x01",
                                        "\xe4\xb8",
                                        "\x80\x80\x80\x80\x80",
                                        "\xff",
                                        "\xc3\xa9",
                                        std::string(1, '\0')};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string text;
  while (text.size() < length) text += kPieces[pick(random)];
  return text;
}

// The body's layout written out here once more, independently of
// BodyStream: the literal keys around each field by the string rule.
std::string expectedBody(const Message& m) {
  return "{\"msgtype\":" + jsonString(m.MsgType) +
         ",\"text\":{\"content\":" + jsonString(m.Text.Content) +
         "},\"link\":{\"title\":" + jsonString(m.Link.Title) +
         ",\"text\":" + jsonString(m.Link.Text) +
         ",\"messageUrl\":" + jsonString(m.Link.MessageURL) +
         ",\"picUrl\":" + jsonString(m.Link.PicURL) +
         "},\"markdown\":{\"title\":" + jsonString(m.MarkDown.Title) +
         ",\"text\":" + jsonString(m.MarkDown.Text) + "}}";
}

TEST(BodyStream, GivesExactlyTheBodyInAnyPieces) {
  onEveryPath([] {
    std::mt19937 random(20261221);
    for (int round = 0; round < 12; ++round) {
      Message message = makeMessage(
          round % 3 == 0   ? "text"
          : round % 3 == 1 ? "link"
                           : "markdown",
          randomText(random, 50), randomText(random, 9), randomText(random, 3),
          randomText(random, round < 6 ? 300 : 200000));
      std::string expected = expectedBody(message);
      auto encoded = encodeMessage(message);
      ASSERT_TRUE(encoded.has_value());
      ASSERT_EQ(*encoded, expected);
      BodyStream stream(message);
      EXPECT_EQ(stream.size(), expected.size());
      for (std::size_t piece : {1u, 5u, 4096u, 65536u, 1u << 20}) {
        if (piece < 4096 && expected.size() > 10000) continue;  // slow only
        stream.rewind();
        ASSERT_EQ(readAll(stream, piece), expected) << "piece " << piece;
      }
    }
  });
}

TEST(BodyStream, CutsInsideLongMultiByteRunsChangeNothing) {
  // Runs longer than a chunk with no ASCII in them: the cut must fall
  // between sequences, never inside one.
  onEveryPath([] {
    for (std::string unit : {"总", "\xf0\x9f\x98\x80", "\x80", "\xc3\xa9"}) {
      std::string content = "ab";  // keeps the units off any power of two
      while (content.size() < 150000) content += unit;
      Message message = makeMessage("text", "", "", "", content);
      BodyStream stream(message);
      ASSERT_EQ(readAll(stream, 65536), expectedBody(message));
    }
  });
}

// Every character that is more than one byte, and every one the rule
// rewrites, across every cut between the chunks the body stream escapes
// one at a time, in ASCII and in Chinese surroundings.
TEST(BodyStream, EveryPieceAcrossEveryChunkCut) {
  const std::string pieces[] = {"\xc3\xa9",
                                "总",
                                "\xf0\x9f\x98\x80",
                                "\xe2\x80\xa8",
                                "\xe2\x80\xa9",
                                "\xe2\x80\x94",
                                "\"",
                                "\\",
                                "<",
                                ">",
                                "&",
                                "\t",
                                "\n",
                                "\x01",
                                "\xe4\xb8",
                                "\xf0\x9f\x98",
                                "\xed\xa0\x80",
                                "\xe0\x80\xaf",
                                "\x80\x80\x80\x80\x80",
                                "\xff",
                                "\xc0\xaf"};
  onEveryPath([&] {
    for (const std::string& filler : {"x"s, "总"s}) {
      for (const std::string& piece : pieces) {
        for (std::size_t before = 1; before <= 6; ++before) {
          std::string content;
          while (content.size() + before < BodyStream::kChunk) {
            content += filler;
          }
          content.resize(BodyStream::kChunk - before);  // may cut the filler
          content += piece;
          while (content.size() < BodyStream::kChunk + 300) content += filler;
          Message message = makeMessage("text", "", "", "", content);
          std::string expected = expectedBody(message);
          BodyStream stream(message);
          ASSERT_EQ(stream.size(), expected.size());
          // Small pieces go through the staging buffer, large ones are
          // escaped straight into the reader's buffer.
          for (std::size_t size : {4093u, 1u << 20}) {
            stream.rewind();
            ASSERT_EQ(readAll(stream, size), expected)
                << ::testing::PrintToString(piece) << " " << before
                << " bytes before the cut, pieces of " << size;
          }
          auto decoded = parseJsonString(
              expected.substr(expected.find(":{\"content\":") + 12,
                              jsonString(content).size()));
          ASSERT_TRUE(decoded.has_value());
          ASSERT_EQ(*decoded, replaceMalformed(content));
        }
      }
    }
  });
}

// Long well-formed text, counted and then written, in stretches where
// escapes are rare, common and very common (the writer changes how it
// takes them as it goes), across many chunks, and then the same with one
// byte past which nothing is known plain: the bytes are those the exact
// rules write, in any pieces.
TEST(BodyStream, TextKnownPlainIsWrittenAsTheExactRulesWriteIt) {
  const std::vector<std::string> plain = {
      "report line ", "总结报告",     "\xc3\xa9",     "\xf0\x9f\x98\x80",
      "\xe2\x80\xa7", "\xe2\x80\x94", "\xef\xbc\x9a", "x"};
  const std::vector<std::string> escaped = {"\"", "\\", "<",  ">",
                                            "&",  "\t", "\n", "\x01"};
  std::mt19937 random(12);
  std::string content;
  for (unsigned stretch = 0; content.size() < 400000; ++stretch) {
    // Out of 64 pieces: about 0.2, 2 and 10 escapes in 64 bytes.
    unsigned in64 = stretch % 3 == 0 ? 1 : stretch % 3 == 1 ? 12 : 56;
    for (std::size_t end = content.size() + 10000 + random() % 5000;
         content.size() < end;) {
      content += random() % 64 < in64 ? escaped[random() % escaped.size()]
                                      : plain[random() % plain.size()];
    }
  }
  std::vector<std::string> contents = {content};
  for (const std::string& fault :
       {"\xff"s, "\xe2\x80\xa8"s, "\xe4\xb8"s, "\xed\xa0\x80"s}) {
    std::string faulty = content;
    std::size_t at = 100000 + random() % 200000;
    while ((static_cast<unsigned char>(faulty[at]) & 0xC0) == 0x80) ++at;
    faulty.insert(at, fault);
    contents.push_back(faulty);
  }
  ASSERT_TRUE(useScanPath(ScanPath::Scalar));
  std::vector<std::string> exact;
  for (const std::string& text : contents) {
    exact.push_back(expectedBody(makeMessage("text", "", "", "", text)));
  }
  onEveryPath([&] {
    for (std::size_t k = 0; k < contents.size(); ++k) {
      SCOPED_TRACE(k == 0 ? "well formed" : "with a fault");
      Message message = makeMessage("text", "", "", "", contents[k]);
      BodyStream stream(message);
      ASSERT_EQ(stream.size(), exact[k].size());
      ASSERT_EQ(readAll(stream, 1 << 20), exact[k]);
      stream.rewind();
      ASSERT_EQ(readAll(stream, 4093), exact[k]);
    }
  });
}

}  // namespace
}  // namespace robopost

namespace robopost {
namespace {

// The fast paths skip plain text many bytes at a time: every escaped byte
// must still be found at every offset inside a long run, and bytes next to
// the escaped ones in value ('=', '?', '#', '%', 0x7F) must not be taken
// for them.
TEST(StringRule, FindsEscapesAtEveryOffsetOfLongRuns) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {"\xff", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"é", "é"},
      {"=?#%'$\x7f ~", "=?#%'$\x7f ~"}};
  onEveryPath([&] {
    for (const auto& [raw, escaped] : specials) {
      for (std::size_t offset = 0; offset < 140; ++offset) {
        std::string text =
            std::string(offset, 'a') + raw + std::string(150, 'b');
        ASSERT_EQ(jsonString(text), "\"" + std::string(offset, 'a') + escaped +
                                        std::string(150, 'b') + "\"")
            << "offset " << offset << " of " << escaped;
      }
    }
  });
}

}  // namespace
}  // namespace robopost

namespace robopost {
namespace {

// The pieces the windows must hand to the exact rules or take whole: every
// kind of multi-byte sequence, well formed and not, and every escape.
const std::vector<std::string>& boundaryPieces() {
  static const std::vector<std::string> pieces = {"\xc3\xa9",
                                                  "\xdf\xbf",
                                                  "总",
                                                  "\xef\xbc\x9a",
                                                  "\xe0\xa0\x80",
                                                  "\xed\x9f\xbf",
                                                  "\xee\x80\x80",
                                                  "\xf0\x9f\x98\x80",
                                                  "\xf4\x8f\xbf\xbf",
                                                  "\xf3\xbf\xbf\xbf",
                                                  "\xe2\x80\xa8",
                                                  "\xe2\x80\xa9",
                                                  "\xe2\x80\xa7",
                                                  "\xe2\x80\x94",
                                                  "\"",
                                                  "\\",
                                                  "<",
                                                  ">",
                                                  "&",
                                                  "\t",
                                                  "\n",
                                                  "\r",
                                                  "\x01",
                                                  "\x1f",
                                                  std::string(1, '\0'),
                                                  "\x7f",
                                                  "\xe4\xb8",
                                                  "\xe4",
                                                  "\xc3",
                                                  "\xf0\x9f\x98",
                                                  "\xf0\x9f",
                                                  "\xed\xa0\x80",
                                                  "\xe0\x80\xaf",
                                                  "\xe0\x9f\xbf",
                                                  "\xf0\x8f\xbf\xbf",
                                                  "\xf4\x90\x80\x80",
                                                  "\xc0\xaf",
                                                  "\xc1\xbf",
                                                  "\xf5\x80\x80\x80",
                                                  "\xff",
                                                  "\xfe",
                                                  "\x80",
                                                  "\xbf\xbf",
                                                  "\xe2\x80",
                                                  "\xe2\x80\xe2\x80\xa8"};
  return pieces;
}

// A text message's body with `text` as its content, as encodeMessage
// makes it: counted first (which tells the writer how much of the text is
// known plain), then written.
std::string textBody(const std::string& text) {
  return encodeMessage(makeMessage("text", "", "", "", text))
      .value_or("(no body)");
}

// Each piece at every offset across the first windows (64 bytes each, and
// shorter where a sequence is left open), in ASCII, Chinese and mixed text:
// the bytes on every path are those of the exact rules, and they decode
// back to the text with U+FFFD for each malformed byte. In a body, where
// counting first found the text plain up to the piece (or to its end), the
// same bytes.
TEST(StringRuleWindows, EveryPieceAtEveryBlockBoundary) {
  const std::string fillers[] = {"abcdefgh", "总结报告", "ab总"};
  std::vector<std::string> exact;
  ASSERT_TRUE(useScanPath(ScanPath::Scalar));
  std::vector<std::string> inputs;
  for (const std::string& filler : fillers) {
    for (const std::string& piece : boundaryPieces()) {
      for (std::size_t offset = 0; offset < 200; ++offset) {
        std::string text;
        while (text.size() < offset) text += filler;
        text.resize(offset);  // may cut the filler's last character
        text += piece;
        while (text.size() < 400) text += filler;
        inputs.push_back(text);
        exact.push_back(jsonString(text));
      }
    }
  }
  onEveryPath([&] {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      std::string json = jsonString(inputs[k]);
      ASSERT_EQ(json, exact[k]) << ::testing::PrintToString(inputs[k]);
      auto decoded = parseJsonString(json);
      ASSERT_TRUE(decoded.has_value()) << ::testing::PrintToString(inputs[k]);
      ASSERT_EQ(*decoded, replaceMalformed(inputs[k]));
      ASSERT_EQ(textBody(inputs[k]),
                expectedBody(makeMessage("text", "", "", "", inputs[k])))
          << ::testing::PrintToString(inputs[k]);
    }
  });
}

// Two pieces next to each other at every offset, so that the first can end
// where a window ends and the second begin the next one.
TEST(StringRuleWindows, PairsOfPiecesAcrossWindowEnds) {
  const auto& pieces = boundaryPieces();
  std::vector<std::string> inputs;
  for (const std::string& first : pieces) {
    for (const std::string& second : pieces) {
      for (std::size_t offset = 58; offset < 66; ++offset) {
        inputs.push_back(std::string(offset, 'a') + first + second +
                         std::string(150, 'b'));
      }
    }
  }
  ASSERT_TRUE(useScanPath(ScanPath::Scalar));
  std::vector<std::string> exact;
  for (const std::string& input : inputs) exact.push_back(jsonString(input));
  onEveryPath([&] {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      ASSERT_EQ(jsonString(inputs[k]), exact[k])
          << ::testing::PrintToString(inputs[k]);
      ASSERT_EQ(textBody(inputs[k]),
                expectedBody(makeMessage("text", "", "", "", inputs[k])))
          << ::testing::PrintToString(inputs[k]);
    }
  });
}

// What the windows report, on each vector path: they must take plain text
// whole (not hand everything to the exact rules), find each escape, leave a
// sequence open at the end to the next window, and refuse what is not plain;
// written, they copy their plain bytes, each escape replaced.
TEST(StringRuleWindows, WindowsTakePlainTextAndFindEachEscape) {
  std::string text(64 * 3 + kScanOverrun, 'a');
  text[3] = '"';      // short
  text[10] = '<';     // long
  text[63] = '\x01';  // long
  text.replace(70, 3, "总");
  text.replace(126, 3, "总");  // open at the end of the second window
  text.replace(130, 4, "\xf0\x9f\x98\x80");
  for (ScanPath path : availableScanPaths()) {
    if (path == ScanPath::Scalar) continue;
    SCOPED_TRACE(scanPathName(path));
    ASSERT_TRUE(useScanPath(path));
    std::array<PlainWindow, 8> windows{};
    std::size_t count =
        scanWindows(reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), windows);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(windows[0].Length, 64u);
    EXPECT_EQ(windows[0].Escapes, std::uint64_t{1} << 3 |
                                      std::uint64_t{1} << 10 |
                                      std::uint64_t{1} << 63);
    EXPECT_EQ(windows[0].EscapeCount, 3u);
    EXPECT_EQ(windows[0].Extra, 1u + 5 + 5);
    EXPECT_EQ(windows[1].Length, 126u - 64);
    EXPECT_EQ(windows[1].Escapes, 0u);
    EXPECT_EQ(windows[2].Length, 64u);

    // Written, the same windows: the escapes replaced, the rest as it is,
    // the sequence left open at the end of the second taken by the third.
    EscapeTable escapes;
    escapes.fill({{'?', '?', '?', '?', '?', '?'}, 6});
    escapes['"'] = {{'Q', 'q'}, 2};
    escapes['<'] = {{'L', 'l', 'l', 'l', 'l', 'l'}, 6};
    escapes['\x01'] = {{'O', 'o', 'o', 'o', 'o', 'o'}, 6};
    std::string expected = text.substr(0, 192);
    expected.replace(63, 1, "Oooooo");
    expected.replace(10, 1, "Llllll");
    expected.replace(3, 1, "Qq");
    std::vector<char> out(expected.size() + kWriteOverrun, '?');
    WrittenWindows written =
        writeWindows(reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), out.data(), escapes, 0);
    EXPECT_EQ(written.Read, 192u);
    ASSERT_EQ(written.End - out.data(),
              static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(std::string(out.data(), expected.size()), expected);

    // A broken sequence (here the last byte of the open one) is refused.
    std::string broken = text;
    broken[128] = 'a';
    count = scanWindows(reinterpret_cast<const unsigned char*>(broken.data()),
                        broken.size(), windows);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(windows[1].Length, 126u - 64);
    EXPECT_EQ(windows[2].Length, 0u);
    // Written, it ends before the open sequence: its lead is not the
    // writer's until the window after has been taken.
    written =
        writeWindows(reinterpret_cast<const unsigned char*>(broken.data()),
                     broken.size(), out.data(), escapes, 0);
    EXPECT_EQ(written.Read, 126u);
    ASSERT_EQ(written.End - out.data(), 126 + 1 + 5 + 5);
    EXPECT_EQ(std::string(out.data(), 126 + 1 + 5 + 5),
              expected.substr(0, 126 + 1 + 5 + 5));

    // Known plain, the same text is written the same, whether the windows
    // are taken as known (up to where the second window's plain bytes end,
    // to the end of the sequence it leaves open, or all of it) or checked;
    // the broken one too, known plain up to its open sequence. Where
    // `clean` ends, checking resumes with the sequence the last known
    // window left open.
    for (std::size_t clean : {126u, 129u, 192u, 256u}) {
      std::fill(out.begin(), out.end(), '?');
      written =
          writeWindows(reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), out.data(), escapes, clean);
      EXPECT_EQ(written.Read, 192u) << clean;
      ASSERT_EQ(written.End - out.data(),
                static_cast<std::ptrdiff_t>(expected.size()));
      EXPECT_EQ(std::string(out.data(), expected.size()), expected) << clean;
    }
    written =
        writeWindows(reinterpret_cast<const unsigned char*>(broken.data()),
                     broken.size(), out.data(), escapes, 126);
    EXPECT_EQ(written.Read, 126u);
    EXPECT_EQ(written.End - out.data(), 126 + 1 + 5 + 5);
    // Windows inside `clean` are not checked again: the caller's word is
    // taken, the broken byte copied (which shows that they were taken so).
    std::string unchecked = text;
    unchecked[20] = '\xff';
    written =
        writeWindows(reinterpret_cast<const unsigned char*>(unchecked.data()),
                     unchecked.size(), out.data(), escapes, 64);
    EXPECT_EQ(written.Read, 192u);
    EXPECT_EQ(out[20 + 1 + 5], '\xff');
    written =
        writeWindows(reinterpret_cast<const unsigned char*>(unchecked.data()),
                     unchecked.size(), out.data(), escapes, 63);
    EXPECT_EQ(written.Read, 0u);

    // Too short for a window with its overrun: none.
    EXPECT_EQ(scanWindows(reinterpret_cast<const unsigned char*>(text.data()),
                          kScanWindow + kScanOverrun - 1, windows),
              0u);
  }
  useScanPath(availableScanPaths().back());
}

// A sequence left open at the end of a window known plain, for each length
// and each place a lead can be left open in (the last one, two or three
// bytes): when that window is the last, the plain bytes end before the
// lead; when the next is checked, it takes the sequence's continuation
// bytes as the rest of it. Written the same with `clean` 0.
TEST(StringRuleWindows, KnownPlainWindowsLeaveTheirOpenSequenceToTheNext) {
  const std::string sequences[] = {
      "\xc3\xa9",     "\xdf\xbf",         "总",
      "\xef\xbf\xbd", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
  EscapeTable escapes{};
  for (const std::string& sequence : sequences) {
    for (std::size_t open = 1; open < sequence.size(); ++open) {
      for (std::size_t window : {0u, 1u}) {
        // Two windows and the overrun; the sequence across the end of the
        // first or of the second, `open` of its bytes before that end.
        std::string text(2 * kScanWindow + kScanOverrun, 'a');
        std::size_t lead = (window + 1) * kScanWindow - open;
        text.replace(lead, sequence.size(), sequence);
        auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t read = window == 0 ? 2 * kScanWindow : lead;
        for (ScanPath path : availableScanPaths()) {
          if (path == ScanPath::Scalar) continue;
          ASSERT_TRUE(useScanPath(path));
          SCOPED_TRACE(::testing::PrintToString(sequence) + " open " +
                       std::to_string(open) + " in window " +
                       std::to_string(window) + " on " + scanPathName(path));
          for (std::size_t clean :
               {std::size_t{0}, lead + sequence.size(), text.size()}) {
            std::vector<char> out(text.size() + kWriteOverrun);
            WrittenWindows written =
                writeWindows(bytes, text.size(), out.data(), escapes, clean);
            EXPECT_EQ(written.Read, read) << "clean " << clean;
            EXPECT_EQ(std::string(out.data(), written.End),
                      text.substr(0, read))
                << "clean " << clean;
          }
        }
      }
    }
  }
  useScanPath(availableScanPaths().back());
}

// `text` as decodeUtf8 reads it: each well-formed sequence as it is, U+FFFD
// for each byte that begins none.
std::string bySharedDecoder(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = decodeUtf8(text, at).Length;
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

// The escaping table (its classes of lead bytes and their second-byte
// ranges) and the windows' validation against the shared decoder: every
// one- and two-byte input, every three- and four-byte input over the leads
// and second bytes that decide, with telling last bytes, decodes from the
// JSON to what decodeUtf8 makes of it. Alone, an input is too short for a
// window and meets the exact rules; then those whose later bytes are all
// telling ones, at offsets 0, 30 and 62 of 128 bytes (across a vector's end
// and a window's), go through every code path and must come out as the
// exact rules wrote them. The bytes before each begin with a two-byte
// character: after a window that said no, the exact rules hand back there,
// so the offsets hold whatever came before.
TEST(StringRule, AgreesWithTheUtf8DecoderOnEverySequenceClass) {
  const unsigned char tails[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xA8, 0xBF, 0xC0, 0xE4, 0xFF};
  auto telling = [&](unsigned char byte) {
    return std::ranges::find(tails, byte) != std::end(tails);
  };
  for (unsigned a = 0; a < 256; ++a) {
    std::vector<std::string> inputs{std::string(1, static_cast<char>(a))};
    for (unsigned b = 0; b < 256; ++b) {
      std::string two{static_cast<char>(a), static_cast<char>(b)};
      inputs.push_back(two);
      if (a < 0xE0) continue;
      for (unsigned char c : tails) {
        inputs.push_back(two + static_cast<char>(c));
        if (a < 0xF0) continue;
        for (unsigned char d : tails) {
          inputs.push_back(two + static_cast<char>(c) + static_cast<char>(d));
        }
      }
    }
    std::string windows;   // each input at offsets 0, 30 and 62
    std::string expected;  // the same with each as the exact rules wrote it
    for (const std::string& input : inputs) {
      ASSERT_TRUE(useScanPath(ScanPath::Scalar));
      std::string json = jsonString(input);
      auto decoded = parseJsonString(json);
      ASSERT_TRUE(decoded.has_value()) << ::testing::PrintToString(input);
      ASSERT_EQ(*decoded, bySharedDecoder(input))
          << ::testing::PrintToString(input);
      if (!std::all_of(input.begin() + 1, input.end(), telling)) continue;
      std::string_view escaped =
          std::string_view(json).substr(1, json.size() - 2);
      for (std::size_t offset : {0u, 30u, 62u}) {
        std::string before =
            offset == 0 ? "" : "\xc3\xa9" + std::string(offset - 2, 'a');
        std::string after(2 * kScanWindow - offset - input.size(), 'b');
        windows += before + input + after;
        expected += before;
        expected += escaped;
        expected += after;
      }
    }
    onEveryPath([&] {
      std::string json = jsonString(windows);
      std::string_view got = std::string_view(json).substr(1);
      auto at = std::ranges::mismatch(got, expected).in1 - got.begin();
      ASSERT_TRUE(got == expected + '"')
          << "lead byte " << a << ": differs at byte " << at;
    });
  }
}

}  // namespace
}  // namespace robopost
