// SPDX-License-Identifier: Apache-2.0
// HMAC-SHA256 through the system's CNG (BCrypt), Base64 through
// CryptBinaryToStringA, the server's key from Schannel's context.
//
// Neither can fail for valid arguments: the SHA-256 provider is part of
// every supported Windows, and both calls fail otherwise only when memory
// runs out. In that case the program ends (std::abort), as it would for a
// failed allocation anywhere else; a wrong signature is never produced.
#include <curl/curl.h>
// (first: it includes winsock2.h before windows.h, as Winsock needs)
#include <windows.h>
// (first: the other Windows headers need it)
#include <bcrypt.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "crypto.h"

namespace robopost {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

struct AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE algorithm) const {
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};
using Algorithm = std::unique_ptr<void, AlgorithmCloser>;

struct HashDestroyer {
  void operator()(BCRYPT_HASH_HANDLE hash) const { ::BCryptDestroyHash(hash); }
};
using Hash = std::unique_ptr<void, HashDestroyer>;

[[noreturn]] void systemCryptoFailed() { std::abort(); }

// BCrypt takes ULONG lengths; longer data goes in pieces.
constexpr std::size_t kMaxPiece = 1 << 30;

// The memory of a hash object, ours rather than the provider's so that
// what it held (an HMAC's keyed states) is wiped when it goes. Destroy the
// hash before it.
class HashMemory {
 public:
  explicit HashMemory(BCRYPT_ALG_HANDLE algorithm) {
    DWORD size = 0;
    ULONG written = 0;
    if (!succeeded(::BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH,
                                       reinterpret_cast<PUCHAR>(&size),
                                       sizeof size, &written, 0))) {
      systemCryptoFailed();
    }
    bytes_.resize(size);
  }
  HashMemory(const HashMemory&) = delete;
  HashMemory& operator=(const HashMemory&) = delete;
  ~HashMemory() { ::SecureZeroMemory(bytes_.data(), bytes_.size()); }
  std::span<UCHAR> bytes() { return bytes_; }

 private:
  std::vector<UCHAR> bytes_;
};

// A new hash object of `algorithm` in `memory`, keyed for HMAC when `key`
// is given.
Hash createHash(BCRYPT_ALG_HANDLE algorithm, HashMemory& memory,
                std::span<const UCHAR> key) {
  BCRYPT_HASH_HANDLE raw = nullptr;
  if (!succeeded(::BCryptCreateHash(algorithm, &raw, memory.bytes().data(),
                                    static_cast<ULONG>(memory.bytes().size()),
                                    const_cast<PUCHAR>(key.data()),
                                    static_cast<ULONG>(key.size()), 0))) {
    systemCryptoFailed();
  }
  return Hash(raw);
}

Algorithm openSha256(ULONG flags) {
  BCRYPT_ALG_HANDLE raw = nullptr;
  if (!succeeded(::BCryptOpenAlgorithmProvider(&raw, BCRYPT_SHA256_ALGORITHM,
                                               nullptr, flags))) {
    systemCryptoFailed();
  }
  return Algorithm(raw);
}

// Feeds `data` in pieces that a ULONG can count, then takes the digest.
Sha256Mac finish(const Hash& hash, std::string_view data) {
  while (!data.empty()) {
    std::size_t piece = std::min(data.size(), kMaxPiece);
    if (!succeeded(::BCryptHashData(
            hash.get(),
            reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
            static_cast<ULONG>(piece), 0))) {
      systemCryptoFailed();
    }
    data.remove_prefix(piece);
  }
  Sha256Mac digest{};
  if (!succeeded(::BCryptFinishHash(hash.get(), digest.data(),
                                    static_cast<ULONG>(digest.size()), 0))) {
    systemCryptoFailed();
  }
  return digest;
}

}  // namespace

// BCrypt and CryptoAPI need no set-up.
void initCryptoLibrary() {}

Sha256Mac hmacSha256(std::string_view key, std::string_view message) {
  // HMAC replaces a key longer than the 64-byte block by its SHA-256 and
  // pads a shorter one with zeros. Doing both here gives the provider
  // exactly one block of key: no zero-length secret, which not every
  // version accepts, and no length a ULONG cannot count.
  // Every block made from the key, and the hash objects that held it, are
  // wiped before this returns.
  std::array<UCHAR, 64> block{};
  if (key.size() > block.size()) {
    Algorithm plain = openSha256(0);
    HashMemory memory(plain.get());
    Sha256Mac hashed = finish(createHash(plain.get(), memory, {}), key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
    ::SecureZeroMemory(hashed.data(), hashed.size());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  Algorithm algorithm = openSha256(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  HashMemory memory(algorithm.get());
  Sha256Mac mac = finish(createHash(algorithm.get(), memory, block), message);
  ::SecureZeroMemory(block.data(), block.size());
  return mac;
}

std::string base64Encode(std::string_view bytes) {
  // CryptBinaryToStringA refuses empty input, whose encoding is empty.
  // Pieces of a multiple of three bytes encode without padding, so their
  // encodings join into the encoding of the whole.
  constexpr std::size_t kPiece = 3 << 20;
  std::string encoded;
  encoded.reserve((bytes.size() + 2) / 3 * 4);
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  while (!bytes.empty()) {
    std::size_t piece = std::min(bytes.size(), kPiece);
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    DWORD size = 0;
    if (!::CryptBinaryToStringA(data, static_cast<DWORD>(piece), flags, nullptr,
                                &size)) {
      systemCryptoFailed();
    }
    std::string part(size, '\0');
    if (!::CryptBinaryToStringA(data, static_cast<DWORD>(piece), flags,
                                part.data(), &size)) {
      systemCryptoFailed();
    }
    // `size` is now the length without the terminator. Systems that do not
    // know NOCRLF end lines with CRLF all the same; those bytes are not
    // part of the encoding.
    part.resize(std::min<std::size_t>(size, part.size()));
    std::erase_if(part,
                  [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    encoded += part;
    bytes.remove_prefix(piece);
  }
  return encoded;
}

std::optional<std::string> weakServerKey(const curl_tlssessioninfo& session) {
  if (session.backend != CURLSSLBACKEND_SCHANNEL ||
      session.internals == nullptr) {
    return std::nullopt;
  }
  // Schannel checks the chain and the name, and takes an RSA key of any
  // size (Windows' own floor is 1024 bits).
  PCCERT_CONTEXT presented = nullptr;
  if (::QueryContextAttributesW(static_cast<CtxtHandle*>(session.internals),
                                SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                &presented) != SEC_E_OK ||
      presented == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<const CERT_CONTEXT, decltype(&::CertFreeCertificateContext)>
      certificate(presented, &::CertFreeCertificateContext);
  CERT_PUBLIC_KEY_INFO* key = &certificate->pCertInfo->SubjectPublicKeyInfo;
  if (std::string_view(key->Algorithm.pszObjId) != szOID_RSA_RSA) {
    return std::nullopt;
  }
  DWORD bits =
      ::CertGetPublicKeyLength(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, key);
  if (bits == 0 || bits >= static_cast<DWORD>(kMinimumRsaKeyBits)) {
    return std::nullopt;
  }
  return "the server's RSA key has " + std::to_string(bits) +
         " bits, fewer than " + std::to_string(kMinimumRsaKeyBits);
}

}  // namespace robopost
