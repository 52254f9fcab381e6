// SPDX-License-Identifier: Apache-2.0
#include "signing.h"

#include <string>

#include "ascii.h"
#include "crypto.h"
#include "secret_wipe.h"

namespace robopost {

// Turns a time and the secret into the two query values that authenticate a request. The joined
// text is hashed, and the raw MAC bytes pass through Base64 and then the query escaping below,
// which turns Base64's '+', '/' and '=' into %2B, %2F and %3D.
Signature getSignature(std::string_view secret, std::int64_t seconds) {
  // Unsigned arithmetic wraps where a signed overflow would be undefined; no
  // real clock gets near it.
  auto milliseconds =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) * 1000U);
  std::string timestamp = std::to_string(milliseconds);

  std::string toSign;
  // Reserving the exact total keeps the appends from moving the text to a larger block, which
  // would leave a copy of the secret in the old one, where wipeText cannot reach it.
  toSign.reserve(timestamp.size() + 1 + secret.size());
  toSign.append(timestamp).push_back('\n');
  toSign.append(secret);
  Sha256Mac mac = hmacSha256(secret, toSign);
  wipeText(toSign);

  std::string base64 = base64Encode(
      std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return Signature{escapeQueryValue(base64), std::move(timestamp)};
}

std::string escapeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char c : value) {
    bool unreserved = isLetter(c) || isDigit(c) || c == '-' || c == '_' ||
                      c == '.' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      auto byte = static_cast<unsigned char>(c);
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace robopost
