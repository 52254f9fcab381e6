// SPDX-License-Identifier: Apache-2.0
// The low-level SHA-256 functions are deprecated in OpenSSL 3 in favour of
// EVP, but EVP's first use builds the provider's method store, a sizeable
// share of a short run; the digest itself is the same.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "crypto.h"

namespace robopost {
namespace {

constexpr std::size_t kBlock = 64;

// The context, which held the key's blocks and the message's last bytes,
// is wiped before it goes.
Sha256Mac sha256(std::string_view first, std::string_view second = {}) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, first.data(), first.size());
  SHA256_Update(&context, second.data(), second.size());
  Sha256Mac digest{};
  SHA256_Final(digest.data(), &context);
  OPENSSL_cleanse(&context, sizeof context);
  return digest;
}

std::string_view bytesOf(const Sha256Mac& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

// The first initialisation decides: OpenSSL's own exit handler, which
// frees every table it built, is never registered.
void initCryptoLibrary() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// RFC 2104: H((K ^ opad) || H((K ^ ipad) || message)), a key longer than
// the block hashed first. Every block made from the key is wiped.
Sha256Mac hmacSha256(std::string_view key, std::string_view message) {
  std::array<char, kBlock> block{};
  if (key.size() > kBlock) {
    Sha256Mac hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
    OPENSSL_cleanse(hashed.data(), hashed.size());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<char, kBlock> inner;
  std::array<char, kBlock> outer;
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(block[i] ^ 0x36);
    outer[i] = static_cast<char>(block[i] ^ 0x5c);
  }
  OPENSSL_cleanse(block.data(), block.size());
  Sha256Mac innerDigest =
      sha256(std::string_view(inner.data(), inner.size()), message);
  Sha256Mac mac = sha256(std::string_view(outer.data(), outer.size()),
                         bytesOf(innerDigest));
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(outer.data(), outer.size());
  OPENSSL_cleanse(innerDigest.data(), innerDigest.size());
  return mac;
}

std::string base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock counts in int; whole groups of three keep the chunks
  // joinable without padding in between.
  constexpr std::size_t kChunk = 3 << 20;
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    std::size_t take = std::min(kChunk, bytes.size() - at);
    // The terminating zero it writes lands on the next chunk's first byte
    // or on the string's own terminator.
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + at),
        static_cast<int>(take)));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> weakServerKey(const curl_tlssessioninfo&) {
  // OpenSSL's security level has refused the key in the handshake.
  return std::nullopt;
}

}  // namespace robopost
