// SPDX-License-Identifier: Apache-2.0
#include "gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace robopost {
namespace {

constexpr const char* kTruncated =
    "gzip: the reply ends inside its compressed stream";
constexpr const char* kChecksum = "gzip: the reply's checksum does not match";
constexpr const char* kLength = "gzip: the reply's length does not match";
constexpr const char* kHeaderChecksum =
    "gzip: the reply's header checksum does not match";
constexpr const char* kTrailing =
    "gzip: bytes after the end of the compressed reply";
constexpr const char* kNotGzip = "gzip: the reply is not in the gzip format";

// One gzip member of `text`, written by zlib itself; `header` adds a name,
// a comment, an extra field and a header CRC.
std::string gzipOf(const std::string& text, bool header = false,
                   int windowBits = 16 + MAX_WBITS) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  char name[] = "report.txt";
  char comment[] = "nightly";
  unsigned char extra[] = {'R', 'P', 2, 0, 'o', 'k'};
  gz_header fields{};
  if (header) {
    fields.name = reinterpret_cast<Bytef*>(name);
    fields.comment = reinterpret_cast<Bytef*>(comment);
    fields.extra = extra;
    fields.extra_len = sizeof extra;
    fields.hcrc = 1;
    EXPECT_EQ(deflateSetHeader(&z, &fields), Z_OK);
  }
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text as replies carry it: ASCII, Chinese and JSON escapes, short lines.
std::string replyText(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "{\"errcode\":" + std::to_string(i % 7) +
            ",\"errmsg\":\"总结 ok \\u003cb\\u003e\"}\n";
  }
  return text;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

struct Decoded {
  std::string Output;
  std::string Failure;  // empty when decode() and finish() both succeeded
};

// Feeds `body` in pieces of random sizes between 1 and `maxPiece`.
Decoded decodeInPieces(const std::string& body, std::size_t maxPiece,
                       unsigned seed = 1) {
  auto decoder = GzipDecoder::create();
  EXPECT_TRUE(decoder.has_value());
  Decoded result;
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(1, maxPiece);
  for (std::size_t at = 0; at < body.size();) {
    std::size_t n = std::min(size(random), body.size() - at);
    auto fed =
        decoder->decode(std::string_view(body).substr(at, n), result.Output);
    if (!fed) {
      result.Failure = fed.error();
      return result;
    }
    at += n;
  }
  if (auto finished = decoder->finish(); !finished) {
    result.Failure = finished.error();
  }
  return result;
}

TEST(GzipDecoder, WholeStreamsInAnyPieceSizes) {
  const std::vector<std::string> texts = {
      "",
      "hello world",
      replyText(20000),            // about 1 MiB of mixed text
      std::string(8 << 20, '\0'),  // a small input, many outputs
      randomBytes(300000, 7),      // stored blocks, no compression
  };
  for (const std::string& text : texts) {
    for (bool header : {false, true}) {
      std::string body = gzipOf(text, header);
      for (std::size_t maxPiece :
           {std::size_t{1}, std::size_t{13}, std::size_t{16384}, body.size()}) {
        if (maxPiece == 1 && body.size() > 100000) continue;  // too slow
        SCOPED_TRACE(testing::Message() << "size " << text.size() << " header "
                                        << header << " pieces " << maxPiece);
        Decoded got = decodeInPieces(body, maxPiece, text.size() + maxPiece);
        EXPECT_EQ(got.Failure, "");
        EXPECT_TRUE(got.Output == text);
      }
    }
  }
}

// gzip(1) and the format allow several members one after another; they
// read as one text, as `cat a.gz b.gz | gunzip` gives.
TEST(GzipDecoder, ConcatenatedMembersDecodeIntoOneText) {
  std::string body = gzipOf("first ") + gzipOf("") + gzipOf("第二", true) +
                     gzipOf(replyText(300));
  for (std::size_t maxPiece : {std::size_t{1}, std::size_t{5}, body.size()}) {
    Decoded got = decodeInPieces(body, maxPiece);
    EXPECT_EQ(got.Failure, "");
    EXPECT_EQ(got.Output, "first 第二" + replyText(300));
  }
}

TEST(GzipDecoder, EmptyBodyIsAnEmptyReply) {
  auto decoder = GzipDecoder::create();
  ASSERT_TRUE(decoder.has_value());
  std::string output;
  EXPECT_TRUE(decoder->decode("", output).has_value());
  EXPECT_TRUE(decoder->finish().has_value());
  EXPECT_EQ(output, "");
}

TEST(GzipDecoder, EveryCutOfAStreamIsCaught) {
  for (bool header : {false, true}) {
    std::string body = gzipOf("hello world, " + replyText(3), header);
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      SCOPED_TRACE(testing::Message()
                   << "cut at " << cut << " header " << header);
      EXPECT_EQ(decodeInPieces(body.substr(0, cut), 4).Failure, kTruncated);
      EXPECT_EQ(decodeInPieces(body.substr(0, cut), cut).Failure, kTruncated);
    }
  }
  // The deflate data complete, the 8-byte trailer missing.
  std::string body = gzipOf("hello world");
  EXPECT_EQ(decodeInPieces(body.substr(0, body.size() - 8), 100).Failure,
            kTruncated);
  // A later member cut off anywhere once its magic has come, in its header
  // too, is as cut off as the first.
  std::string first = gzipOf("one");
  std::string second = gzipOf("two, " + replyText(2), true);
  for (std::size_t cut = 2; cut < second.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "second member cut at " << cut);
    std::string two = first + second.substr(0, cut);
    EXPECT_EQ(decodeInPieces(two, 3).Failure, kTruncated);
    EXPECT_EQ(decodeInPieces(two, two.size()).Failure, kTruncated);
  }
}

TEST(GzipDecoder, HeaderChecksumThatDoesNotMatchIsRefused) {
  // The header CRC is the header's last two bytes, before the deflate data:
  // 10 fixed bytes, the extra field (2 + 6), the name and the comment.
  constexpr std::size_t kHeaderCrc =
      10 + 8 + sizeof "report.txt" + sizeof "nightly";
  std::string body = gzipOf(replyText(5), true);
  body[kHeaderCrc] ^= 0x01;
  for (const std::string& reply : {body, gzipOf("first") + body}) {
    for (std::size_t maxPiece : {std::size_t{1}, reply.size()}) {
      EXPECT_EQ(decodeInPieces(reply, maxPiece).Failure, kHeaderChecksum);
    }
  }
}

TEST(GzipDecoder, TrailerThatDoesNotMatchIsRefused) {
  std::string text = replyText(50);
  std::string body = gzipOf(text);
  std::string badCrc = body;
  badCrc[body.size() - 8] ^= 0x01;
  std::string badLength = body;
  badLength[body.size() - 4] ^= 0x01;
  for (std::size_t maxPiece : {std::size_t{1}, body.size()}) {
    EXPECT_EQ(decodeInPieces(badCrc, maxPiece).Failure, kChecksum);
    EXPECT_EQ(decodeInPieces(badLength, maxPiece).Failure, kLength);
  }
  // In a later member just the same.
  std::string two = gzipOf("first") + badCrc;
  EXPECT_EQ(decodeInPieces(two, 7).Failure, kChecksum);
}

TEST(GzipDecoder, BytesAfterTheEndAreRefused) {
  std::string body = gzipOf("hello world");
  const std::vector<std::string> junk = {
      "JUNK",
      std::string(1, '\0'),
      "\x1f",
      "\n",
      std::string("\x1f\x8b", 2) + "not a member",  // a member's magic only
  };
  for (const std::string& tail : junk) {
    for (std::size_t maxPiece :
         {std::size_t{1}, std::size_t{3}, body.size() + tail.size()}) {
      SCOPED_TRACE(testing::Message() << "tail " << testing::PrintToString(tail)
                                      << " pieces " << maxPiece);
      EXPECT_EQ(decodeInPieces(body + tail, maxPiece).Failure, kTrailing);
    }
  }
  // Junk in a piece of its own, after a complete stream was accepted.
  auto decoder = GzipDecoder::create();
  ASSERT_TRUE(decoder.has_value());
  std::string output;
  ASSERT_TRUE(decoder->decode(body, output).has_value());
  EXPECT_EQ(decoder->decode("JUNK", output).error(), kTrailing);
}

TEST(GzipDecoder, WhatIsNotGzipIsRefused) {
  std::string text = replyText(10);
  EXPECT_EQ(decodeInPieces(text, 5).Failure, kNotGzip);
  // zlib's wrapper and raw deflate are other formats.
  EXPECT_EQ(decodeInPieces(gzipOf(text, false, MAX_WBITS), 9).Failure,
            kNotGzip);
  EXPECT_EQ(decodeInPieces(gzipOf(text, false, -MAX_WBITS), 9).Failure,
            kNotGzip);
  // A gzip header over damaged deflate data: zlib's reason follows ours.
  std::string damaged = gzipOf(text);
  damaged[10] = static_cast<char>(0xff);  // the first block's type: reserved
  EXPECT_EQ(decodeInPieces(damaged, 9).Failure,
            "gzip: the reply's compressed data is damaged: invalid block type");
}

TEST(GzipDecoder, AFailureSticks) {
  auto decoder = GzipDecoder::create();
  ASSERT_TRUE(decoder.has_value());
  std::string output;
  EXPECT_EQ(decoder->decode("plain", output).error(), kNotGzip);
  EXPECT_EQ(decoder->decode(gzipOf("hi"), output).error(), kNotGzip);
  EXPECT_EQ(decoder->finish().error(), kNotGzip);
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace robopost
