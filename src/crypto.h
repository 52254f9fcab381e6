// HMAC-SHA256 and Base64, behind one interface with one implementation per
// platform library (crypto_openssl.cpp, crypto_windows.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace robopost {

using Sha256Mac = std::array<std::uint8_t, 32>;

// Prepares the platform's crypto library for the run; called once, first
// thing, before libcurl is initialised. With OpenSSL: told to free nothing
// at exit, which the operating system does anyway and faster; its
// configuration file and error strings are still loaded when libcurl
// initialises it. Cannot fail: a library that could not start shows later
// in the delivery's own error.
void initCryptoLibrary();

// HMAC (RFC 2104) over SHA-256 of `message` keyed by `key`; any key length,
// the empty key included. Leaves nothing made from the key behind: its
// padded blocks and the hash states that held them are wiped before it
// returns. Returns no error: where the system's provider
// fails (on Windows, only when memory runs out) the program ends with
// std::abort rather than sign with a wrong value.
Sha256Mac hmacSha256(std::string_view key, std::string_view message);

// Standard Base64 (RFC 4648 section 4) with '=' padding, no line breaks;
// ends the program like hmacSha256 where the system's encoder fails.
std::string base64Encode(std::string_view bytes);

}  // namespace robopost
