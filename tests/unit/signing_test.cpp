// SPDX-License-Identifier: Apache-2.0
#include "signing.h"

#include <gtest/gtest.h>

#include <string>

#include "env.h"

namespace robopost {
namespace {

TEST(EscapeQueryValue, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(escapeQueryValue("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(escapeQueryValue("a+b/c=="), "a%2Bb%2Fc%3D%3D");
  EXPECT_EQ(escapeQueryValue("a b&\xff\x01"), "a+b%26%FF%01");
}

struct SignatureCase {
  std::int64_t Seconds;
  std::string Secret;
  std::string Timestamp;
  std::string Sign;
};

// Expected values computed independently (Python's hmac, base64 and
// urllib.parse.quote_plus).
TEST(GetSignature, KnownTimestampAndSecretPairs) {
  const SignatureCase cases[] = {
      {1700000000, "SEC7f3a", "1700000000000",
       "gfl4pHOIYSfgbxpDPJ8OPUXj3kDQl6TISCsNOwM41%2Bk%3D"},
      {1700000000, "", "1700000000000",
       "wQEehkxzIwBWYeCJy%2BICeNfgZqNPmpFiMFDT6Qxm81Y%3D"},
      // Longer than the block: hashed inside HMAC, never cut.
      {1700000000, std::string(100, 'k'), "1700000000000",
       "ltwlfp1MnXhQuoSukNc2NNsZuNRhWRsqFKsrQ00PJb4%3D"},
      // Spaces, CR, LF and UTF-8 stay in both key and string to sign.
      {-5, " 密钥 \r\n", "-5000",
       "X1ej1Ug0bUTufQSxUirHn%2BBL%2B8VZWLKYeAhp9qXxE7M%3D"},
  };
  for (const SignatureCase& c : cases) {
    Signature signature = getSignature(c.Secret, c.Seconds);
    EXPECT_EQ(signature.Timestamp, c.Timestamp);
    EXPECT_EQ(signature.Sign, c.Sign);
  }
}

TEST(GetSignature, PresentDayClockGivesThirteenDigitsEndingInZeros) {
  Signature signature = getSignature("x", systemEnv().unixTimeSeconds());
  EXPECT_EQ(signature.Timestamp.size(), 13u);
  EXPECT_TRUE(signature.Timestamp.ends_with("000"));
  EXPECT_TRUE(signature.Sign.ends_with("%3D"));
}

}  // namespace
}  // namespace robopost
