// SPDX-License-Identifier: Apache-2.0
// Conversions between UTF-8 and UTF-16, for system interfaces that speak
// UTF-16 (Windows). Both directions accept any input and never fail:
// what is not well formed becomes U+FFFD, so text handed over by the system
// (which may hold unpaired surrogates) or by the user (which may hold any
// bytes) always converts.
#pragma once

#include <string>
#include <string_view>

namespace robopost {

// UTF-16 to UTF-8. A surrogate pair becomes one four-byte sequence; an
// unpaired surrogate (a high one not followed by a low one, or a low one on
// its own) becomes U+FFFD (EF BF BD). Zero code units are kept.
std::string utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Well-formed sequences (no overlong form, no surrogate,
// nothing above U+10FFFF) are converted; every byte that does not begin a
// well-formed sequence becomes one U+FFFD and decoding goes on at the next
// byte. Zero bytes are kept.
std::u16string utf8ToUtf16(std::string_view text);

}  // namespace robopost
