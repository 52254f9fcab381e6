// SPDX-License-Identifier: Apache-2.0
#include "trust_store.h"

#include <algorithm>
#include <span>
#include <vector>

#include "ascii.h"
#include "env.h"

namespace robopost {
namespace {

// Chooses the certificate bundle and directory for a TLS backend, with the user's places taking
// precedence over the system's. One path probes known system places through Env, another weighs
// the user's places against a directory the backend already has, and a third flattens the user's
// places into one PEM text. The probing and the flattening share one test of hashed file names, so
// both pass over other files in a directory.
bool isHashedCertificateName(std::string_view name) {
  std::size_t dot = name.find('.');
  // A name without a dot gives npos and fails here too. The second test turns away "12345678.",
  // whose empty suffix would satisfy all_of.
  if (dot != 8 || dot + 1 == name.size()) return false;
  return std::all_of(
             name.begin(), name.begin() + 8,
             [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }) &&
         std::all_of(name.begin() + 9, name.end(), isDigit);
}

template <typename IsThere>
std::optional<std::string> firstOf(std::span<const std::string_view> places,
                                   IsThere isThere) {
  for (std::string_view place : places) {
    if (isThere(std::string(place))) return std::string(place);
  }
  return std::nullopt;
}

std::string listed(std::span<const std::string_view> places) {
  std::string text;
  for (std::string_view place : places) {
    if (!text.empty()) text += ", ";
    text += place;
  }
  return text;
}

}  // namespace

bool holdsHashedCertificates(const std::string& path, Env& env) {
  auto entries = env.listDirectory(path);
  // A directory that could not be listed counts as holding no certificates.
  return entries &&
         std::any_of(entries->begin(), entries->end(), isHashedCertificateName);
}

FoundTrust findTrust(const TrustStore& trust, Env& env) {
  FoundTrust found;
  TrustSettings& settings = found.Settings;
  if (!trust.CaDirectory.empty()) {
    settings.CaDirectory = trust.CaDirectory;
  } else {
    settings.CaDirectory =
        firstOf(kRootDirectories, [&env](const std::string& path) {
          return holdsHashedCertificates(path, env);
        });
  }
  if (!trust.CaFile.empty()) {
    // settings.CaDirectory alone cannot decide this: it is also set when the directory is the
    // user's, and then the system bundle is still wanted.
    settings.CaFile = trust.CaFile;
  } else if (!trust.CaDirectory.empty() || !settings.CaDirectory) {
    // The bundle holds the system directory's roots: read whole only where
    // that directory is missing or the user's replaces it.
    settings.CaFile = firstOf(kRootBundles, [&env](const std::string& path) {
      return env.isRegularFile(path);
    });
  }
  // Places the user gave are taken without a look at the disk, so either one keeps Missing unset
  // even if it does not exist.
  if (!settings.CaFile && !settings.CaDirectory) {
    found.Missing = "no trusted roots: none of the directories " +
                    listed(kRootDirectories) +
                    " holds hashed certificates and none of the bundles " +
                    listed(kRootBundles) +
                    " exists; SSL_CERT_FILE or SSL_CERT_DIR names others";
  }
  return found;
}

TrustSettings decideTrust(const TrustStore& trust,
                          std::string_view systemDirectory, Env& env) {
  TrustSettings settings;
  std::string directory = trust.CaDirectory.empty()
                              ? std::string(systemDirectory)
                              : trust.CaDirectory;
  // This speaks of the user's directory when one is given and of the system's otherwise; each use
  // below first settles which of the two it is.
  bool haveDirectory = !directory.empty() && env.isDirectory(directory);
  if (!trust.CaFile.empty()) {
    settings.CaFile = trust.CaFile;
  } else if (haveDirectory && trust.CaDirectory.empty()) {
    // The system's directory holds the system bundle's roots; a directory
    // of the user's replaces only the system's directory.
    settings.DropDefaultBundle = true;
  }
  if (!trust.CaDirectory.empty()) {
    settings.CaDirectory = trust.CaDirectory;
    settings.PemInstead = haveDirectory;
  }
  return settings;
}

std::string trustedCertificates(const TrustStore& trust, Env& env) {
  std::string pem;
  if (!trust.CaFile.empty()) {
    if (auto contents = env.readWholeFile(trust.CaFile)) {
      pem = std::move(*contents);
    }
  }
  auto entries = env.listDirectory(trust.CaDirectory);
  if (!entries) return pem;
  std::vector<std::string> names;
  for (std::string& name : *entries) {
    if (isHashedCertificateName(name)) names.push_back(std::move(name));
  }
  // Sorting makes the text independent of the order in which the directory was listed.
  std::sort(names.begin(), names.end());
  std::string prefix = trust.CaDirectory;
  if (!prefix.ends_with('/') && !prefix.ends_with('\\')) prefix += '/';
  for (const std::string& name : names) {
    if (auto contents = env.readWholeFile(prefix + name)) {
      // The line feed keeps a BEGIN line off the end of the previous file when that one lacks a
      // final newline.
      pem += '\n';
      pem += *contents;
    }
  }
  return pem;
}

}  // namespace robopost
