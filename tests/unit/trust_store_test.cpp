#include "trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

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
    TrustSettings got = decideTrust(c.Trust, c.SystemDirectory);
    EXPECT_EQ(got.CaFile, c.Want.CaFile);
    EXPECT_EQ(got.DropDefaultBundle, c.Want.DropDefaultBundle);
    EXPECT_EQ(got.CaDirectory, c.Want.CaDirectory);
    EXPECT_EQ(got.PemInstead, c.Want.PemInstead);
  }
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
  EXPECT_EQ(trustedCertificates({bundle, directory}),
            "BUNDLE\nfirst\nsecond\nlast");
  EXPECT_EQ(trustedCertificates({"", directory + "/"}),
            "\nfirst\nsecond\nlast");
  // What cannot be had is left out.
  EXPECT_EQ(trustedCertificates({scratch.missing(), directory}),
            "\nfirst\nsecond\nlast");
  EXPECT_EQ(trustedCertificates({bundle, scratch.missing()}), "BUNDLE");
}

}  // namespace
}  // namespace robopost
