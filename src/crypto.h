// SPDX-License-Identifier: Apache-2.0
// HMAC-SHA256, Base64 and the smallest server key trusted, behind one
// interface with one implementation per platform library
// (crypto_openssl.cpp, crypto_windows.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct curl_tlssessioninfo;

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

// The smallest RSA key a server may prove itself with: OpenSSL's security
// level 2, which Debian's configuration sets and the static program's
// OpenSSL is built with.
inline constexpr int kMinimumRsaKeyBits = 2048;

// Judges the key in the certificate the server presented on the TLS
// connection that `session` (libcurl's CURLINFO_TLS_SSL_PTR) describes,
// before anything is sent on it. Returns why it is refused, "the server's
// RSA key has N bits, fewer than 2048", for an RSA key under
// kMinimumRsaKeyBits; nothing for any other key, a connection without TLS,
// or a library that refuses such keys in its own handshake (OpenSSL, at
// its security level).
std::optional<std::string> weakServerKey(const curl_tlssessioninfo& session);

}  // namespace robopost
