// SPDX-License-Identifier: Apache-2.0
#include "web_address.h"

#include <gtest/gtest.h>

#include <string>

namespace robopost {
namespace {

struct SplitCase {
  std::string Text;
  std::string Problem;  // "" when the address is fine to request
  std::string Target;
  std::string Host;
};

// What the checks before sending make of an address: the reason of a
// "parse" error, the reason of a "Post" error, or the target and Host that
// go out.
TEST(WebAddress, ChecksAndRequestParts) {
  const SplitCase cases[] = {
      {"http://h:8080/robot/send?access_token=t&timestamp=1&sign=a%2B", "",
       "/robot/send?access_token=t&timestamp=1&sign=a%2B", "h:8080"},
      // No query: the parameters stay glued to the path.
      {"https://h/robot&timestamp=1&sign=x", "", "/robot&timestamp=1&sign=x",
       "h"},
      {"HTTP://H/x", "", "/x", "H"},
      {"http://h?a=1", "", "/?a=1", "h"},
      {"http://[::1]:9/p", "", "/p", "[::1]:9"},
      {"http://u:p@h/p#frag", "", "/p", "h"},
      // Dot segments and escapes go out as written; raw spaces cannot.
      {"http://h/a/../%7e b?q=%zz é", "", "/a/../%7e%20b?q=%zz%20%C3%A9", "h"},
      {"&timestamp=1&sign=x", "unsupported protocol scheme \"\"", "", ""},
      {"ftp://h/x", "unsupported protocol scheme \"ftp\"", "", ""},
      {"localhost:8080/x", "unsupported protocol scheme \"localhost\"", "", ""},
      {"http:///x", "http: no Host in request URL", "", ""},
      {"https:h/x", "http: no Host in request URL", "", ""},
      {"http://", "http: no Host in request URL", "", ""},
  };
  for (const SplitCase& c : cases) {
    auto parts = splitAddress(c.Text);
    ASSERT_TRUE(parts.has_value()) << c.Text << ": " << parts.error();
    auto problem = requestProblem(*parts);
    EXPECT_EQ(problem.value_or(""), c.Problem) << c.Text;
    if (!problem) {
      EXPECT_EQ(requestTarget(*parts), c.Target) << c.Text;
      EXPECT_EQ(hostHeader(*parts), c.Host) << c.Text;
    }
  }
}

TEST(WebAddress, ParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/a\nb", "net/url: invalid control character in URL"},
      {"http://h/\x7f", "net/url: invalid control character in URL"},
      {"\x01http://h/", "net/url: invalid control character in URL"},
      {"http://h/a%zzb", "invalid URL escape \"%zz\""},
      {"http://h/a%4", "invalid URL escape \"%4\""},
      {"http://h/a%", "invalid URL escape \"%\""},
      {"http://h:8x/", "invalid port \":8x\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"127.0.0.1:8080/robot",
       "first path segment in URL cannot contain colon"},
      {"://h/", "missing protocol scheme"},
  };
  for (const auto& [text, reason] : cases) {
    auto parts = splitAddress(text);
    ASSERT_FALSE(parts.has_value()) << text;
    EXPECT_EQ(parts.error(), reason) << text;
  }
  // A malformed escape in the query is the server's business.
  EXPECT_TRUE(splitAddress("http://h/p?q=%zz").has_value());
}

// Joining the parts gives a text that splits into the same parts, so the
// address a "Post" error shows is the one that was requested.
TEST(WebAddress, JoinUndoesSplit) {
  const std::pair<std::string, std::string> refused[] = {
      {"http://a:b:/", "invalid character \":\" in host name"},
      {"http://a:b:80/", "invalid character \":\" in host name"},
      {"http://::1/", "invalid character \":\" in host name"},
      {"http://u:p@a:b:1/", "invalid character \":\" in host name"},
  };
  for (const auto& [text, reason] : refused) {
    auto parts = splitAddress(text);
    ASSERT_FALSE(parts.has_value()) << text;
    EXPECT_EQ(parts.error(), reason) << text;
  }
  const std::string accepted[] = {
      "http://a:/",       "http://a:80/x?y", "http://[::1]:/",
      "http://[::1]:8/p", "http://u:p:q@h/", "http://u@v@h:1/",
      "https:h",          "//h//x",          "x/y?z",
      "http://h?",        "http://",         "HTTP://H:08/%41",
  };
  for (const std::string& text : accepted) {
    auto parts = splitAddress(text);
    ASSERT_TRUE(parts.has_value()) << text << ": " << parts.error();
    auto again = splitAddress(joinAddress(*parts));
    ASSERT_TRUE(again.has_value()) << text << ": " << again.error();
    EXPECT_EQ(again->Scheme, parts->Scheme) << text;
    EXPECT_EQ(again->HasAuthority, parts->HasAuthority) << text;
    EXPECT_EQ(again->UserInfo, parts->UserInfo) << text;
    EXPECT_EQ(again->Host, parts->Host) << text;
    EXPECT_EQ(again->Port, parts->Port) << text;
    EXPECT_EQ(again->Path, parts->Path) << text;
    EXPECT_EQ(again->Query, parts->Query) << text;
  }
}

TEST(WebAddress, ResolvesRedirectReferences) {
  auto base = *splitAddress("http://u:p@a.test:81/b/c/d?q=1");
  const std::pair<std::string, std::string> cases[] = {
      {"https://x.test/y", "https://x.test/y"},
      {"//x.test:9/y?z", "http://x.test:9/y?z"},
      {"/p/./q/../r", "http://u:p@a.test:81/p/r"},
      {"e?f=2", "http://u:p@a.test:81/b/c/e?f=2"},
      {"../../g", "http://u:p@a.test:81/g"},
      {"../../../../g", "http://u:p@a.test:81/g"},
      {"?only", "http://u:p@a.test:81/b/c/d?only"},
      {"", "http://u:p@a.test:81/b/c/d?q=1"},
      {"#frag", "http://u:p@a.test:81/b/c/d?q=1"},
  };
  for (const auto& [reference, expected] : cases) {
    auto parsed = splitAddress(reference);
    ASSERT_TRUE(parsed.has_value()) << reference;
    EXPECT_EQ(joinAddress(resolveReference(base, *parsed)), expected)
        << reference;
  }
  auto noPath = *splitAddress("http://a.test");
  EXPECT_EQ(joinAddress(resolveReference(noPath, *splitAddress("x"))),
            "http://a.test/x");
  // A Referer never carries the user part.
  EXPECT_EQ(joinAddress(base, false), "http://a.test:81/b/c/d?q=1");
}

}  // namespace
}  // namespace robopost
