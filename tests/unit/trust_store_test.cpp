// SPDX-License-Identifier: Apache-2.0
#include "trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "env.h"
#include "fake_env.h"

namespace robopost {
namespace {

namespace fs = std::filesystem;

fs::path fromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fresh directory for one test, unique to this process.
class Scratch {
 public:
  Scratch()
      : path_(fs::temp_directory_path() /
              ("robopost-trust-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name, const std::string& contents) {
    std::ofstream(path_ / fromUtf8(name), std::ios::binary) << contents;
    return utf8(path_ / fromUtf8(name));
  }
  std::string directory(const std::string& name) {
    fs::create_directories(path_ / fromUtf8(name));
    return utf8(path_ / fromUtf8(name));
  }
  std::string missing() const { return utf8(path_ / "missing"); }

 private:
  fs::path path_;
};

TEST(DecideTrust, EachSource) {
  Scratch scratch;
  const std::string bundle = scratch.file("roots.pem", "PEM");
  const std::string directory = scratch.directory("certs");
  const std::string missing = scratch.missing();
  struct Case {
    const char* Name;
    TrustStore Trust;
    std::string SystemDirectory;
    TrustSettings Want;
  };
  const Case cases[] = {
      {"system defaults, no directory", {}, "", {}},
      {"system defaults, a directory missing", {}, missing, {}},
      {"system defaults, a directory there: the bundle is dropped",
       {},
       directory,
       {std::nullopt, true, std::nullopt, false}},
      {"a bundle given is read, directory or not",
       {bundle, ""},
       directory,
       {bundle, false, std::nullopt, false}},
      {"a directory given is looked in, the system bundle kept beside it",
       {"", directory},
       directory,
       {std::nullopt, false, directory, true}},
      {"a directory given that is not there is still named",
       {"", missing},
       directory,
       {std::nullopt, false, missing, false}},
      {"a file is no directory",
       {"", bundle},
       "",
       {std::nullopt, false, bundle, false}},
      {"both given", {bundle, directory}, "", {bundle, false, directory, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TrustSettings got = decideTrust(c.Trust, c.SystemDirectory, systemEnv());
    EXPECT_EQ(got.CaFile, c.Want.CaFile);
    EXPECT_EQ(got.DropDefaultBundle, c.Want.DropDefaultBundle);
    EXPECT_EQ(got.CaDirectory, c.Want.CaDirectory);
    EXPECT_EQ(got.PemInstead, c.Want.PemInstead);
  }
}

// A file system that holds the hashed directories and files named, and
// records every question asked of it.
FakeEnv systemOf(const std::set<std::string>& hashed,
                 const std::set<std::string>& files) {
  FakeEnv env;
  for (const std::string& directory : hashed) {
    env.Directories[directory] = {"README", "9d66eef0.0"};
  }
  for (const std::string& file : files) env.Files[file] = "PEM";
  return env;
}

TEST(FindTrust, TheDistributionsLayouts) {
  const std::string debianDir = "/etc/ssl/certs";
  const std::string debianBundle = "/etc/ssl/certs/ca-certificates.crt";
  const std::string fedoraDir =
      "/etc/pki/ca-trust/extracted/pem/directory-hash";
  const std::string fedoraBundle = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string suseDir = "/var/lib/ca-certificates/openssl";
  const std::string archDir = "/etc/ca-certificates/extracted/cadir";
  const std::string alpinePem = "/etc/ssl/cert.pem";
  struct Case {
    const char* Name;
    TrustStore Trust;
    std::set<std::string> Hashed;
    std::set<std::string> Files;
    std::optional<std::string> WantFile;
    std::optional<std::string> WantDirectory;
    std::vector<std::string> WantAsked;  // in order; empty: not checked
  };
  const Case cases[] = {
      {"Debian: the directory, its bundle never looked at",
       {},
       {debianDir},
       {debianBundle},
       std::nullopt,
       debianDir,
       {debianDir}},
      {"Fedora: /etc/ssl/certs holds bundles only, the hashed directory is "
       "the next",
       {},
       {fedoraDir},
       {fedoraBundle},
       std::nullopt,
       fedoraDir,
       {debianDir, fedoraDir}},
      {"openSUSE", {}, {suseDir}, {}, std::nullopt, suseDir, {}},
      {"Arch", {}, {archDir}, {debianBundle}, std::nullopt, archDir, {}},
      {"no hashed directory: the first bundle there",
       {},
       {},
       {debianBundle, alpinePem},
       debianBundle,
       std::nullopt,
       {debianDir, fedoraDir, suseDir, archDir, debianBundle}},
      {"no hashed directory: the last bundle tried",
       {},
       {},
       {alpinePem},
       alpinePem,
       std::nullopt,
       {}},
      {"the file given replaces the bundle, the system directory stays",
       {"/my/roots.pem", ""},
       {debianDir},
       {debianBundle},
       "/my/roots.pem",
       debianDir,
       {debianDir}},
      {"the directory given replaces the directory, the bundle stays",
       {"", "/my/certs"},
       {debianDir},
       {debianBundle},
       debianBundle,
       "/my/certs",
       {debianBundle}},
      {"both given: nothing of the system's asked for",
       {"/my/roots.pem", "/my/certs"},
       {debianDir},
       {debianBundle},
       "/my/roots.pem",
       "/my/certs",
       {}},
      {"a file given, nothing on the system",
       {"/my/roots.pem", ""},
       {},
       {},
       "/my/roots.pem",
       std::nullopt,
       {}},
      {"a directory given, nothing on the system",
       {"", "/my/certs"},
       {},
       {},
       std::nullopt,
       "/my/certs",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeEnv system = systemOf(c.Hashed, c.Files);
    FoundTrust got = findTrust(c.Trust, system);
    EXPECT_EQ(got.Settings.CaFile, c.WantFile);
    EXPECT_EQ(got.Settings.CaDirectory, c.WantDirectory);
    EXPECT_FALSE(got.Settings.DropDefaultBundle);
    EXPECT_FALSE(got.Settings.PemInstead);
    EXPECT_EQ(got.Missing, std::nullopt);
    if (!c.WantAsked.empty()) {
      EXPECT_EQ(system.Asked, c.WantAsked);
    }
    if (!c.Trust.CaFile.empty() && !c.Trust.CaDirectory.empty()) {
      EXPECT_TRUE(system.Asked.empty());
    }
  }
}

TEST(FindTrust, NoRootsAnywhereSaysWhereItLooked) {
  // Directories of bundles and hashed names that are not directories count
  // for nothing.
  FakeEnv system = systemOf({"/etc/ssl/certs/ca-certificates.crt"},
                            {"/etc/ssl/certs", "/etc/pki/tls/certs"});
  system.Directories["/etc/pki/ca-trust/extracted/pem/directory-hash"] = {
      "README", "ca-bundle.crt", "9d66eef0.pem"};
  FoundTrust got = findTrust({}, system);
  EXPECT_EQ(got.Settings.CaFile, std::nullopt);
  EXPECT_EQ(got.Settings.CaDirectory, std::nullopt);
  EXPECT_EQ(got.Missing,
            "no trusted roots: none of the directories /etc/ssl/certs, "
            "/etc/pki/ca-trust/extracted/pem/directory-hash, "
            "/var/lib/ca-certificates/openssl, "
            "/etc/ca-certificates/extracted/cadir holds hashed certificates "
            "and none of the bundles /etc/ssl/certs/ca-certificates.crt, "
            "/etc/pki/tls/certs/ca-bundle.crt, "
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, "
            "/etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem exists; SSL_CERT_FILE "
            "or SSL_CERT_DIR names others");
  EXPECT_EQ(system.Asked.size(), kRootDirectories.size() + kRootBundles.size());
}

TEST(HoldsHashedCertificates, OnTheRealFileSystem) {
  Scratch scratch;
  const std::string hashed = scratch.directory("hashed");
  scratch.file("hashed/README", "x");
  scratch.file("hashed/9d66eef0.0", "PEM");
  // Fedora's /etc/pki/tls/certs: bundles, no hashed names.
  const std::string bundles = scratch.directory("bundles");
  const std::string bundle = scratch.file("bundles/ca-bundle.crt", "PEM");
  scratch.file("bundles/9d66eef0.pem", "PEM");
  const std::string empty = scratch.directory("empty");
  Env& env = systemEnv();
  EXPECT_TRUE(holdsHashedCertificates(hashed, env));
  EXPECT_FALSE(holdsHashedCertificates(bundles, env));
  EXPECT_FALSE(holdsHashedCertificates(empty, env));
  EXPECT_FALSE(holdsHashedCertificates(bundle, env));
  EXPECT_FALSE(holdsHashedCertificates(scratch.missing(), env));
  EXPECT_TRUE(env.isRegularFile(bundle));
  EXPECT_FALSE(env.isRegularFile(bundles));
  EXPECT_FALSE(env.isRegularFile(scratch.missing()));
}

TEST(TrustedCertificates, TheBundleThenHashedNamesInOrder) {
  Scratch scratch;
  const std::string directory = scratch.directory("certs");
  const std::string bundle = scratch.file("roots.pem", "BUNDLE");
  for (auto [name, contents] :
       {std::pair{"certs/0a1b2c3d.1", "second"},
        std::pair{"certs/0a1b2c3d.0", "first"},
        std::pair{"certs/ffffffff.10", "last"},
        // Not the names of hashed certificates (upper-case hex apart
        // from any name above, for file systems that ignore case).
        std::pair{"certs/README", "x"}, std::pair{"certs/ABCDEF01.0", "x"},
        std::pair{"certs/0a1b2c3d.", "x"}, std::pair{"certs/0a1b2c3.0", "x"},
        std::pair{"certs/0a1b2c3d.r0", "x"},
        std::pair{"certs/0a1b2c3dd.0", "x"}}) {
    scratch.file(name, contents);
  }
  // An entry that cannot be read is skipped.
  scratch.directory("certs/12345678.0");
  Env& env = systemEnv();
  EXPECT_EQ(trustedCertificates({bundle, directory}, env),
            "BUNDLE\nfirst\nsecond\nlast");
  EXPECT_EQ(trustedCertificates({"", directory + "/"}, env),
            "\nfirst\nsecond\nlast");
  // What cannot be had is left out.
  EXPECT_EQ(trustedCertificates({scratch.missing(), directory}, env),
            "\nfirst\nsecond\nlast");
  EXPECT_EQ(trustedCertificates({bundle, scratch.missing()}, env), "BUNDLE");
}

}  // namespace
}  // namespace robopost
