// SPDX-License-Identifier: Apache-2.0
#include "path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace robopost {
namespace {

// One row of a table for a function that turns one path into another. The path style is not part
// of the row, because a whole table shares one style.
struct PathCase {
  std::string In;
  std::string Want;
};

// Takes a plain function pointer, so cleanPath and directoryOf can share this loop. EXPECT_EQ lets
// the loop go on after a mismatch, and the input is printed because the two results alone would
// not tell which row failed.
void expectEach(const std::vector<PathCase>& cases, PathStyle style,
                std::string (*operation)(std::string_view, PathStyle)) {
  for (const PathCase& c : cases) {
    EXPECT_EQ(operation(c.In, style), c.Want) << "input: " << c.In;
  }
}

// A ".." removes the name before it. At the root it is dropped, so "/a/../.." ends as "/", but a
// relative path has to keep it, so "a/../.." ends as "..". Only the exact names "." and ".." are
// special: "..." and "..b" stay, and so do a backslash and "C:", which are ordinary characters in
// this style.
TEST(CleanPath, Posix) {
  expectEach(
      {
          {"", "."},
          {".", "."},
          {"/", "/"},
          {"//", "/"},
          {"/a/b", "/a/b"},
          {"a//b///c", "a/b/c"},
          {"/a/./b/.", "/a/b"},
          {"/a/b/", "/a/b"},
          {"/a/b/../c", "/a/c"},
          {"/../a", "/a"},
          {"/a/../..", "/"},
          {"a/..", "."},
          {"a/../..", ".."},
          {"../../a", "../../a"},
          {"../a/../b", "../b"},
          {"./a", "a"},
          {"a\\b", "a\\b"},
          {"C:/x", "C:/x"},
          {"/a/...", "/a/..."},
          {"/a/..b/.c", "/a/..b/.c"},
      },
      PathStyle::Posix, cleanPath);
}

// Both slashes separate here and come out as backslashes. A ".." cannot climb above a volume root,
// be it "C:\" or a server and share. "C:" without a separator is relative to that drive's current
// directory, so it has no root to stop at: in "C:a\..\.." the first ".." removes "a" and the
// second stays, which gives "C:..".
TEST(CleanPath, Windows) {
  expectEach(
      {
          {"", "."},
          {"a/b\\c", "a\\b\\c"},
          {"C:\\a\\..\\b", "C:\\b"},
          {"C:/a//b/", "C:\\a\\b"},
          {"\\\\server\\share\\x", "\\\\server\\share\\x"},
          // A volume root keeps its separator.
          {"C:\\", "C:\\"},
          {"C:\\..", "C:\\"},
          {"C:/", "C:\\"},
          {"C:", "C:."},
          {"c:\\a\\..\\..\\b", "c:\\b"},
          {"C:a\\..\\..", "C:.."},
          {"C:\\a\\\\b\\.\\", "C:\\a\\b"},
          {"\\a/b", "\\a\\b"},
          {"\\\\server\\share", "\\\\server\\share"},
          {"\\\\server\\share\\", "\\\\server\\share\\"},
          {"//server/share/a/../b", "\\\\server\\share\\b"},
          {"\\\\server\\share\\..", "\\\\server\\share\\"},
          {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
          {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
          {"\\\\?\\UNC\\srv\\sh\\a\\..", "\\\\?\\UNC\\srv\\sh\\"},
          // Not a share: the server or the share name is missing.
          {"\\\\server", "\\server"},
          {"\\\\\\x", "\\x"},
          {"1:\\a", "1:\\a"},
      },
      PathStyle::Windows, cleanPath);
}

// What follows the last separator is dropped and the rest is cleaned. "/a/b/" therefore gives
// "/a/b" and not "/a", since nothing follows its last slash. A bare name gives "." and not an
// empty string.
TEST(DirectoryOf, Posix) {
  expectEach(
      {
          {"/usr/local/bin/robopost", "/usr/local/bin"},
          {"/robopost", "/"},
          {"robopost", "."},
          {"bin/robopost", "bin"},
          {"/a//b/./c/../robopost", "/a/b"},
          {"/a/b/", "/a/b"},
          {"/opt/x\\y/robopost", "/opt/x\\y"},
      },
      PathStyle::Posix, directoryOf);
}

// A file directly in a volume root gives the root with its separator. Without it,
// "C:\robopost.exe" would turn into "C:", which means the drive's current directory.
TEST(DirectoryOf, Windows) {
  expectEach(
      {
          {"C:\\Tools\\robopost.exe", "C:\\Tools"},
          {"C:/Tools/sub/../robopost.exe", "C:\\Tools"},
          {"C:\\robopost.exe", "C:\\"},
          {"C:robopost.exe", "C:."},
          {"\\\\srv\\share\\bin\\robopost.exe", "\\\\srv\\share\\bin"},
          {"\\\\srv\\share\\robopost.exe", "\\\\srv\\share\\"},
          {"//srv/share/robopost.exe", "\\\\srv\\share\\"},
          {"\\\\?\\C:\\long\\robopost.exe", "\\\\?\\C:\\long"},
          {"\\\\?\\UNC\\srv\\share\\robopost.exe", "\\\\?\\UNC\\srv\\share\\"},
          {"robopost.exe", "."},
          {"D:\\a\\\\b\\robopost.exe", "D:\\a\\b"},
      },
      PathStyle::Windows, directoryOf);
}

// The joined path is cleaned too: "/a/b/" with "../config.yaml" gives "/a/config.yaml". An empty
// directory counts as the current one, so the name stays relative and does not become
// "/config.yaml".
TEST(JoinPath, OneSeparatorBetween) {
  struct JoinCase {
    std::string Directory;
    std::string Name;
    // Kept in each row because this table mixes both styles.
    PathStyle Style;
    std::string Want;
  };
  const std::vector<JoinCase> cases = {
      {"/usr/bin", "config.yaml", PathStyle::Posix, "/usr/bin/config.yaml"},
      {"/", "config.yaml", PathStyle::Posix, "/config.yaml"},
      {".", "config.yaml", PathStyle::Posix, "config.yaml"},
      {"", "config.yaml", PathStyle::Posix, "config.yaml"},
      {"/a/b/", "../config.yaml", PathStyle::Posix, "/a/config.yaml"},
      {"C:\\Tools", "config.yaml", PathStyle::Windows,
       "C:\\Tools\\config.yaml"},
      {"C:\\", "config.yaml", PathStyle::Windows, "C:\\config.yaml"},
      {"C:/Tools/", "config.yaml", PathStyle::Windows,
       "C:\\Tools\\config.yaml"},
      {"\\\\srv\\share\\", "config.yaml", PathStyle::Windows,
       "\\\\srv\\share\\config.yaml"},
      {"\\\\srv\\share", "config.yaml", PathStyle::Windows,
       "\\\\srv\\share\\config.yaml"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(joinPath(c.Directory, c.Name, c.Style), c.Want)
        << c.Directory << " + " << c.Name;
  }
}

}  // namespace
}  // namespace robopost
