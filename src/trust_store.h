// SPDX-License-Identifier: Apache-2.0
// Which trusted roots a TLS connection is told about: the user's bundle
// and hashed directory (SSL_CERT_FILE, SSL_CERT_DIR) against the system's
// defaults, decided apart from curl so that the rules can be tested.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace robopost {

class Env;

// Where trusted roots come from besides the system's defaults; an empty
// field means the system's default of that kind.
struct TrustStore {
  std::string CaFile;       // a PEM bundle (SSL_CERT_FILE)
  std::string CaDirectory;  // a hashed certificate directory (SSL_CERT_DIR)
};

// What the TLS backend is to be told, for the server and a proxy alike.
struct TrustSettings {
  std::optional<std::string> CaFile;  // the bundle to read (CAINFO)
  // No bundle at all (CAINFO none): reading the whole system bundle costs
  // tens of milliseconds a run, and the system's hashed directory answers
  // the same question looking up only what it needs.
  bool DropDefaultBundle = false;
  std::optional<std::string> CaDirectory;  // the directory to look in (CAPATH)
  // For a backend that refuses CaDirectory (no directory lookups:
  // Schannel): CaDirectory is a directory, so its certificates, after
  // CaFile's, go in as one PEM text instead (trustedCertificates).
  bool PemInstead = false;
};

// The settings for `trust`, given the backend's own default directory
// (`systemDirectory`, empty when it has none). A CaFile given is used; the
// default bundle is dropped only when neither CaFile nor CaDirectory is
// given and `systemDirectory` exists (it holds the same roots); a
// CaDirectory given is used (the default bundle stays beside it), and
// PemInstead is set when it is an existing directory. Asks `env` only
// whether directories exist.
TrustSettings decideTrust(const TrustStore& trust,
                          std::string_view systemDirectory, Env& env);

// Where the distributions keep the system's trusted roots: hashed
// directories (OpenSSL looks up only the certificates it needs there), in
// the order they are tried: Debian, Ubuntu, Alpine, Arch and openSUSE's
// /etc/ssl/certs (on Fedora and RHEL a link to a directory of bundles, with
// no hashed names), Fedora and RHEL's, openSUSE's own, Arch's own.
inline constexpr std::array<std::string_view, 4> kRootDirectories = {
    "/etc/ssl/certs",
    "/etc/pki/ca-trust/extracted/pem/directory-hash",
    "/var/lib/ca-certificates/openssl",
    "/etc/ca-certificates/extracted/cadir",
};
// ...and bundles, read whole, tried in this order: Debian, Ubuntu, Alpine
// and Arch; Fedora and RHEL (two names); openSUSE; Alpine's and the BSDs'.
inline constexpr std::array<std::string_view, 5> kRootBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// True when `path` is a directory of `env` that lists at least one entry
// named as OpenSSL names a hashed certificate (eight lower-case hex digits,
// '.', decimal digits).
bool holdsHashedCertificates(const std::string& path, Env& env);

// What findTrust decided, and when there are no roots at all, the reason an
// exchange that needs TLS fails with (saying where they were looked for).
struct FoundTrust {
  TrustSettings Settings;
  std::optional<std::string> Missing;
};

// The settings for `trust` where the TLS backend has no default roots of
// its own but looks certificates up in a hashed directory and reads a
// bundle (OpenSSL in the fully static program, whose compiled-in places
// are the build host's). The system's directory is the first of
// kRootDirectories that holdsHashedCertificates, the system's bundle the
// first of kRootBundles that is a regular file of `env`; each is asked for
// only when it is needed. Then, as decideTrust: CaFile is the SSL_CERT_FILE
// given, else the system's bundle only when neither variable is given and no
// system directory was found, or SSL_CERT_DIR alone is given (it replaces the
// directory, the bundle stays); CaDirectory is the SSL_CERT_DIR given,
// else the system's directory. DropDefaultBundle and PemInstead stay
// false. With neither variable given and nothing found, Missing is
//   no trusted roots: none of the directories D1, D2, ... holds hashed
//   certificates and none of the bundles B1, B2, ... exists; SSL_CERT_FILE
//   or SSL_CERT_DIR names others
// (the places in the order above, ", " between them).
FoundTrust findTrust(const TrustStore& trust, Env& env);

// The certificates of `trust` as one PEM text: CaFile's contents, then each
// file of CaDirectory named as OpenSSL names a hashed certificate (eight
// lower-case hex digits, '.', decimal digits) in name order, each after an
// LF, all read through `env`. Files that cannot be read are left out, as a
// directory lookup would skip them; so is a directory that cannot be listed.
std::string trustedCertificates(const TrustStore& trust, Env& env);

}  // namespace robopost
