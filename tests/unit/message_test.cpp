// SPDX-License-Identifier: Apache-2.0
#include "message.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json_reference.h"
#include "json_string.h"

namespace robopost {
namespace {

using namespace std::string_literals;
using reference::parseJsonString;
using reference::replaceMalformed;

// Runs `check` once with every kernel of the string rule this processor
// runs (the exact rules alone, then each vector kernel), and leaves the
// widest one in use.
template <typename Check>
void onEveryKernel(Check&& check) {
  for (StringKernel kernel : availableStringKernels()) {
    ASSERT_TRUE(useStringKernel(kernel));
    SCOPED_TRACE(std::string("kernel ") + stringKernelName(kernel));
    check();
  }
  useStringKernel(availableStringKernels().back());
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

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
  onEveryKernel([] {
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
  onEveryKernel([] {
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
  onEveryKernel([&] {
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
  ASSERT_TRUE(useStringKernel(StringKernel::Exact));
  std::vector<std::string> exact;
  for (const std::string& text : contents) {
    exact.push_back(expectedBody(makeMessage("text", "", "", "", text)));
  }
  onEveryKernel([&] {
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
