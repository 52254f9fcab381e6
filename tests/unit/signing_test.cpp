#include "signing.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto.h"
#include "platform.h"

namespace robopost {
namespace {

std::string hex(const Sha256Mac& mac) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : mac) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

struct MacCase {
  std::string Key;
  std::string Data;
  std::string Expected;
};

// RFC 4231, test cases 1, 2, 3, 4, 6 and 7 (5 is a truncated MAC).
TEST(HmacSha256, MatchesRfc4231) {
  const MacCase cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
       "\x12\x13\x14\x15\x16\x17\x18\x19",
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
      // The empty key is a key like any other.
      {"", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const MacCase& c : cases) {
    EXPECT_EQ(hex(hmacSha256(c.Key, c.Data)), c.Expected) << c.Data;
  }
}

TEST(Base64, MatchesRfc4648WithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(base64Encode(bytes), expected);
  }
}

TEST(Base64, LongInputCrossesChunksWithoutPadding) {
  // 3 MiB + 2 bytes: more than one internal chunk, ending in padding.
  std::string bytes((3u << 20) + 2, 'a');
  std::string encoded = base64Encode(bytes);
  ASSERT_EQ(encoded.size(), ((3u << 20) / 3 + 1) * 4);
  EXPECT_EQ(encoded.substr(0, 8), "YWFhYWFh");
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "YWFhYWE=");
  EXPECT_EQ(encoded.find('='), encoded.size() - 1);
}

TEST(EscapeQueryValue, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(escapeQueryValue("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(escapeQueryValue("a+b/c=="), "a%2Bb%2Fc%3D%3D");
  EXPECT_EQ(escapeQueryValue("a b&\xff\x01"), "a+b%26%FF%01");
}

struct SignatureCase {
  std::int64_t (*Clock)();
  std::string Secret;
  std::string Timestamp;
  std::string Sign;
};

// Expected values computed independently (Python's hmac, base64 and
// urllib.parse.quote_plus).
TEST(GetSignature, KnownTimestampAndSecretPairs) {
  const SignatureCase cases[] = {
      {[] { return std::int64_t{1700000000}; }, "SEC7f3a", "1700000000000",
       "gfl4pHOIYSfgbxpDPJ8OPUXj3kDQl6TISCsNOwM41%2Bk%3D"},
      {[] { return std::int64_t{1700000000}; }, "", "1700000000000",
       "wQEehkxzIwBWYeCJy%2BICeNfgZqNPmpFiMFDT6Qxm81Y%3D"},
      // Longer than the block: hashed inside HMAC, never cut.
      {[] { return std::int64_t{1700000000}; }, std::string(100, 'k'),
       "1700000000000", "ltwlfp1MnXhQuoSukNc2NNsZuNRhWRsqFKsrQ00PJb4%3D"},
      // Spaces, CR, LF and UTF-8 stay in both key and string to sign.
      {[] { return std::int64_t{-5}; }, " 密钥 \r\n", "-5000",
       "X1ej1Ug0bUTufQSxUirHn%2BBL%2B8VZWLKYeAhp9qXxE7M%3D"},
  };
  for (const SignatureCase& c : cases) {
    Signature signature = getSignature(c.Secret, c.Clock);
    EXPECT_EQ(signature.Timestamp, c.Timestamp);
    EXPECT_EQ(signature.Sign, c.Sign);
  }
}

int clockReads = 0;

TEST(GetSignature, ReadsTheClockOnceAndSignsWhatItReturns) {
  clockReads = 0;
  // A clock that moves on every read: a second read would show.
  Signature signature =
      getSignature("s", [] { return std::int64_t{1700000000} + clockReads++; });
  EXPECT_EQ(clockReads, 1);
  EXPECT_EQ(signature.Timestamp, "1700000000000");
  EXPECT_EQ(signature.Sign,
            getSignature("s", [] { return std::int64_t{1700000000}; }).Sign);
}

TEST(GetSignature, PresentDayClockGivesThirteenDigitsEndingInZeros) {
  Signature signature = getSignature("x", unixTimeSeconds);
  EXPECT_EQ(signature.Timestamp.size(), 13u);
  EXPECT_TRUE(signature.Timestamp.ends_with("000"));
  EXPECT_TRUE(signature.Sign.ends_with("%3D"));
}

}  // namespace
}  // namespace robopost
