// SPDX-License-Identifier: Apache-2.0
// The platform layer through its own header, against the real system: the
// same expectations hold for the POSIX and the Windows implementation.
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace robopost {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The platform functions exchange paths as UTF-8 in std::string. Going through u8string gives
// those bytes on both systems, while string() on Windows would convert to the narrow native
// encoding.
std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The inverse of utf8. The char8_t string tells fs::path that the bytes are UTF-8; from a plain
// std::string Windows would read them in its narrow native encoding.
fs::path fromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// A fresh directory for one test, removed with everything in it. Its name
// ends in a random number and it is one this process made itself, so runs
// side by side (the Linux, sanitizer and Windows builds) never share one.
class ScratchDirectory {
 public:
  // Asks GoogleTest for the running test, which is null outside of one, so create this object only
  // inside a test body.
  ScratchDirectory() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = std::string("robopost-") + info->test_suite_name() +
                       "-" + info->name() + "-";
    std::random_device random;
    // create_directory returns false when the directory already exists, and then another number is
    // drawn. Other errors throw, so the loop does not spin on them.
    do {
      path_ = fs::temp_directory_path() / (stem + std::to_string(random()));
    } while (!fs::create_directory(path_));
  }
  // The overload with an error code does not throw on a failed removal. An exception leaving a
  // destructor would end the whole test program.
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps Windows from writing "\n" as "\r\n", which would spoil the byte comparisons. A
// failed ASSERT_TRUE returns from this helper only, so the calling test still runs on.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

TEST(ReadWholeFile, ReturnsEveryByteUnchanged) {
  ScratchDirectory scratch;
  // Line ends, Ctrl+Z and zero bytes are data, not text to translate; the
  // sizes reach past the first read and past a 64 KiB step.
  std::string pattern = "a\r\nb\nc\r\x1a\0d\xff"s;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, pattern.size(),
                           std::size_t{65536}, std::size_t{200001}}) {
    // Names the size in each failure message, since the file name is the same for all of them.
    SCOPED_TRACE(size);
    std::string bytes;
    while (bytes.size() < size) bytes += pattern;
    // The loop adds whole copies of the 11-byte pattern and can overshoot. For size 1 it adds one
    // copy, which is cut back here to "a".
    bytes.resize(size);
    fs::path file = scratch.path() / "config.yaml";
    writeFile(file, bytes);
    auto read = readWholeFile(utf8(file));
    ASSERT_TRUE(read.has_value()) << read.error().Reason;
    EXPECT_EQ(*read, bytes);
  }
}

// The name mixes three-byte characters with a four-byte one. The latter needs a surrogate pair in
// UTF-16, so a conversion that handles single units only would not find the file.
TEST(ReadWholeFile, OpensNamesOutsideAscii) {
  ScratchDirectory scratch;
  fs::path file = scratch.path() / fromUtf8("配置 \xF0\x9F\x98\x80.yaml");
  writeFile(file, "webhook: x\n");
  auto read = readWholeFile(utf8(file));
  ASSERT_TRUE(read.has_value()) << read.error().Reason;
  EXPECT_EQ(*read, "webhook: x\n");
}

TEST(ReadWholeFile, TellsWhichStepFailed) {
  ScratchDirectory scratch;
  struct Case {
    std::string Path;
    FileError::Step Failed;
  };
  const Case cases[] = {
      {utf8(scratch.path() / "missing.yaml"), FileError::Step::Open},
      {utf8(scratch.path() / "no" / "such" / "dir.yaml"),
       FileError::Step::Open},
      {"", FileError::Step::Open},
      {utf8(scratch.path() / "a") + "\0b"s, FileError::Step::Open},
      // A directory opens but cannot be read.
      {utf8(scratch.path()), FileError::Step::Read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto read = readWholeFile(c.Path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Failed, c.Failed);
    EXPECT_FALSE(read.error().Reason.empty());
    // The system's description, on one line.
    EXPECT_EQ(read.error().Reason.find_first_of("\r\n"), std::string::npos);
  }
}

// An empty path is not a case of its own for the caller: the reason reads the same as for a file
// that is not there.
TEST(ReadWholeFile, EmptyPathReadsAsAMissingFile) {
  ScratchDirectory scratch;
  auto empty = readWholeFile("");
  auto missing = readWholeFile(utf8(scratch.path() / "missing"));
  ASSERT_FALSE(empty.has_value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(empty.error().Reason, missing.error().Reason);
}

TEST(ListDirectory, NamesEveryEntryButDots) {
  ScratchDirectory scratch;
  const std::string directory = utf8(scratch.path());
  auto none = listDirectory(directory);
  ASSERT_TRUE(none.has_value()) << none.error();
  // A fresh directory gives an empty list and not an error, which also shows that "." and ".." are
  // left out.
  EXPECT_TRUE(none->empty());
  writeFile(scratch.path() / "a", "");
  writeFile(scratch.path() / fromUtf8("配置.pem"), "");
  fs::create_directories(scratch.path() / "sub");
  auto names = listDirectory(directory);
  ASSERT_TRUE(names.has_value()) << names.error();
  // The system lists entries in no fixed order. Strings compare by unsigned bytes, so the name
  // that starts outside ASCII comes after "sub".
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub", "配置.pem"}));

  auto missing = listDirectory(utf8(scratch.path() / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(missing.error().find_first_of("\r\n"), std::string::npos);
  // A regular file is an error here, not a directory without entries.
  EXPECT_FALSE(listDirectory(utf8(scratch.path() / "a")).has_value());
}

// There is no error result: a missing or empty path simply gives false, the same as a file.
TEST(IsDirectory, OnlyForDirectories) {
  ScratchDirectory scratch;
  writeFile(scratch.path() / "a", "");
  fs::create_directories(scratch.path() / fromUtf8("子目录"));
  EXPECT_TRUE(isDirectory(utf8(scratch.path())));
  EXPECT_TRUE(isDirectory(utf8(scratch.path() / fromUtf8("子目录"))));
  EXPECT_FALSE(isDirectory(utf8(scratch.path() / "a")));
  EXPECT_FALSE(isDirectory(utf8(scratch.path() / "missing")));
  EXPECT_FALSE(isDirectory(""));
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path.has_value()) << path.error();
  fs::path program = fromUtf8(*path);
  EXPECT_TRUE(program.is_absolute()) << *path;
  // stem() drops the ".exe" that Windows adds, so one name serves both systems. Renaming the test
  // program breaks this line.
  EXPECT_EQ(program.stem(), "robopost_unit") << *path;
  EXPECT_TRUE(fs::is_regular_file(program)) << *path;
}

// Needs PATH to be set and not empty where the tests run. An empty name, or one with a zero byte
// inside, cannot belong to a variable and reads as unset.
TEST(GetEnvironment, TellsUnsetFromSet) {
  auto path = getEnvironment("PATH");
  ASSERT_TRUE(path.has_value());
  EXPECT_FALSE(path->empty());
  EXPECT_EQ(getEnvironment("ROBOPOST_TEST_SURELY_UNSET_7F3A"), std::nullopt);
  EXPECT_EQ(getEnvironment(""), std::nullopt);
  EXPECT_EQ(getEnvironment("PA\0TH"s), std::nullopt);
}

// Both readings around the call are cut to whole seconds, so equality has to be allowed. With
// 100.9 before and 101.1 after, the result may be 100 or 101. Setting the clock back during the
// test could make it fail.
TEST(UnixTimeSeconds, FollowsTheWallClock) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::int64_t now = unixTimeSeconds();
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace robopost
