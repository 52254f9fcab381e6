#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "crypto.h"

namespace robopost {

Sha256Mac hmacSha256(std::string_view key, std::string_view message) {
  // OpenSSL may read a null key pointer as "keep the previous key"; an empty
  // key must still be a key.
  static const unsigned char kNoKey = 0;
  const auto *keyBytes =
      key.empty() ? &kNoKey
                  : reinterpret_cast<const unsigned char *>(key.data());
  Sha256Mac mac{};
  unsigned int length = 0;
  // The one-shot form takes an int key length; longer keys are hashed by
  // HMAC anyway, so hash them here to stay within range.
  if (key.size() > 64) {
    unsigned char digest[32];
    unsigned int digestLength = 0;
    EVP_Digest(key.data(), key.size(), digest, &digestLength, EVP_sha256(),
               nullptr);
    HMAC(EVP_sha256(), digest, static_cast<int>(digestLength),
         reinterpret_cast<const unsigned char *>(message.data()),
         message.size(), mac.data(), &length);
    return mac;
  }
  HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(message.data()), message.size(),
       mac.data(), &length);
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
        reinterpret_cast<unsigned char *>(out.data() + written),
        reinterpret_cast<const unsigned char *>(bytes.data() + at),
        static_cast<int>(take)));
  }
  out.resize(written);
  return out;
}

} // namespace robopost
