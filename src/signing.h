// SPDX-License-Identifier: Apache-2.0
// The timestamp and signature that authenticate one webhook request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace robopost {

struct Signature {
  std::string Sign;       // the escaped Base64 HMAC, ready for a query
  std::string Timestamp;  // seconds x 1000 in decimal, e.g. "1700000000000"
};

// Signs "TIMESTAMP\nSECRET" with HMAC-SHA256 keyed by the secret's bytes
// (any length, empty included), TIMESTAMP the milliseconds of `seconds`
// (whole seconds since 1970-01-01 00:00:00 UTC, as the clock gave them).
// Returns no error (where the system's HMAC fails the program ends; see
// hmacSha256); the same timestamp text goes into the string to sign and
// into the result. The string it signed, which holds the secret, is wiped;
// the secret itself is the caller's to wipe.
Signature getSignature(std::string_view secret, std::int64_t seconds);

// Escapes one query value: ASCII letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" with upper-case hex digits.
std::string escapeQueryValue(std::string_view value);

}  // namespace robopost
