// Which trusted roots a TLS connection is told about: the user's bundle
// and hashed directory (SSL_CERT_FILE, SSL_CERT_DIR) against the system's
// defaults, decided apart from curl so that the rules can be tested.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace robopost {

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
// PemInstead is set when it is an existing directory. Asks the file system
// only whether directories exist.
TrustSettings decideTrust(const TrustStore& trust,
                          std::string_view systemDirectory);

// The certificates of `trust` as one PEM text: CaFile's contents, then each
// file of CaDirectory named as OpenSSL names a hashed certificate (eight
// lower-case hex digits, '.', decimal digits) in name order, each after an
// LF. Files that cannot be read are left out, as a directory lookup would
// skip them; so is a directory that cannot be listed.
std::string trustedCertificates(const TrustStore& trust);

}  // namespace robopost
