// SPDX-License-Identifier: Apache-2.0
#include "crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace robopost {
namespace {

using namespace std::string_literals;

std::string hex(const Sha256Mac& mac) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : mac) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

struct HmacCase {
  std::string Key;
  std::string Message;
  std::string Mac;  // hex
};

// RFC 4231 test cases 1 to 4, 6 and 7, then the edges of the key length:
// empty (the same key as 64 zero bytes), exactly one block, one byte more,
// and a long key with a message shaped like the string to sign.
TEST(HmacSha256, PublishedVectorsAndKeyLengthEdges) {
  const HmacCase cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
       "\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than "
       "block-size data. The key needs to be hashed before being used by the "
       "HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {std::string(64, '\0'), "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {std::string(64, 'k'), "m",
       "3b7a8d453e76edb519238a515105a57508d0f169f480ebeee120a9e7803289fa"},
      {std::string(65, 'k'), "m",
       "c2d7d4c2256ddb097409ec0c67e1d58fa1a007fc6932cac0d892a525d08af7cc"},
      {std::string(1000, 'k'), "1700000000000\nk",
       "d3564fbf41ebb0764dc8c2830f80a3ec28b641e45c676bc03404c9b19b11b72c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key of " + std::to_string(c.Key.size()) + " bytes");
    EXPECT_EQ(hex(hmacSha256(c.Key, c.Message)), c.Mac);
  }
}

TEST(HmacSha256, KeyAndMessageAreTakenByteForByte) {
  // A zero byte ends neither the key nor the message.
  EXPECT_NE(hmacSha256("a\0b"s, "m"), hmacSha256("a", "m"));
  EXPECT_NE(hmacSha256("k", "m\0"s), hmacSha256("k", "m"));
  // Zeros padding a short key are what HMAC adds anyway.
  EXPECT_EQ(hmacSha256("k\0"s, "m"), hmacSha256("k", "m"));
}

struct Base64Case {
  std::string Bytes;
  std::string Text;
};

TEST(Base64Encode, PublishedVectorsAndEveryByte) {
  const Base64Case cases[] = {
      // RFC 4648 section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\0"s, "AA=="},
      {"\xfb\xff", "+/8="},
      // Long enough that an encoder adding line breaks would add them.
      {std::string(100, 'x'),
       "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
       "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(base64Encode(c.Bytes), c.Text);
  }
  std::string every;
  for (int byte = 0; byte < 256; ++byte)
    every.push_back(static_cast<char>(byte));
  EXPECT_EQ(base64Encode(every),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"
            "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f"
            "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
            "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/"
            "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v"
            "8PHy8/T19vf4+fr7/P3+/w==");
}

TEST(Base64Encode, MacEncodesToFortyFourCharacters) {
  std::string text = base64Encode(std::string_view(
      reinterpret_cast<const char*>(hmacSha256("k", "m").data()), 32));
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_NE(text[42], '=');
}

// Inputs of several megabytes are encoded as one text, without breaks or
// seams, whatever pieces an implementation works in.
TEST(Base64Encode, LargeInputIsOneUnbrokenEncoding) {
  for (std::size_t size : {(std::size_t{3} << 20) - 1, std::size_t{3} << 20,
                           (std::size_t{3} << 20) + 1, std::size_t{7} << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    std::string text = base64Encode(bytes);
    ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                  "0123456789+/="),
              std::string::npos);
    // Any three-byte group encodes alone to the same four characters.
    for (std::size_t group : {std::size_t{0}, (std::size_t{1} << 20) - 1,
                              std::size_t{1} << 20, size / 3 - 1}) {
      if ((group + 1) * 3 > size) continue;
      EXPECT_EQ(text.substr(group * 4, 4),
                base64Encode(std::string_view(bytes).substr(group * 3, 3)))
          << "group " << group;
    }
    EXPECT_EQ(text.substr(text.size() - 4),
              base64Encode(std::string_view(bytes).substr((size - 1) / 3 * 3)));
  }
}

}  // namespace
}  // namespace robopost
