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

TEST(WebAddress, QuotesForErrorLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x1f\x7f\0", 4), "\"\\x01\\x1f\\x7f\\x00\""},
      {"总结 é", "\"总结 é\""},
      {"a\xe2\x80\xa8z", "\"a\\u2028z\""},
      {"\xc2\xa0\xef\xbb\xbf", "\"\\u00a0\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(quoteText(text), quoted);
  }
}

// Format characters, unassigned code points, private use and separators
// are escaped; letters, marks, numbers, punctuation and symbols of every
// script stay.
TEST(WebAddress, QuotesEveryCharacterThatIsNotGraphic) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u0600\u0605\u06DD\u070F", "\"\\u0600\\u0605\\u06dd\\u070f\""},
      {"\u0890\u08E2", "\"\\u0890\\u08e2\""},
      {"\U000110BD\U00013430\U0001BCA0\U0001D173",
       "\"\\U000110bd\\U00013430\\U0001bca0\\U0001d173\""},
      {"\u200B\u2066\uFFF9", "\"\\u200b\\u2066\\ufff9\""},  // Cf
      {"\u0378\u2065\uFDD0\uFFFF", "\"\\u0378\\u2065\\ufdd0\\uffff\""},
      {"\U000E0000\U000E0002\U000E001F\U0010FFFF",
       "\"\\U000e0000\\U000e0002\\U000e001f\\U0010ffff\""},  // Cn
      {"\uE000\U000F0000\U0010FFFD",
       "\"\\ue000\\U000f0000\\U0010fffd\""},  // Co
      {"\u2028\u2029\u3000\u1680", "\"\\u2028\\u2029\\u3000\\u1680\""},
      {"\xC2\x85", "\"\\u0085\""},  // C1
      // Graphic: a combining mark, a symbol, digits of other scripts, CJK
      // of the newest extension.
      {"e\u0301 \U0001F600 \u0663 \U00031350 \u00B7",
       "\"e\u0301 \U0001F600 \u0663 \U00031350 \u00B7\""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(quoteText(text), quoted) << quoted;
  }
}

TEST(WebAddress, RedactsOnlyThePassword) {
  EXPECT_EQ(redactPassword("https://user:pw@h/x?a=b:c@d"),
            "https://user:***@h/x?a=b:c@d");
  EXPECT_EQ(redactPassword("https://user@h/x"), "https://user@h/x");
  EXPECT_EQ(redactPassword("https://a:b:c@h/x"), "https://a:***@h/x");
  EXPECT_EQ(redactPassword("http://h/x\n:p@"), "http://h/x\n:p@");
  EXPECT_EQ(redactPassword("http://u:pw@h/a\tb%zz"), "http://u:***@h/a\tb%zz");
  EXPECT_EQ(redactPassword("//u:pw@h/"), "//u:***@h/");
  EXPECT_EQ(redactPassword("u:pw@h//x"), "u:pw@h//x");
  EXPECT_EQ(requestError("Post", "https://u:***@h/", "boom"),
            "Post \"https://u:***@h/\": boom");
}

}  // namespace
}  // namespace robopost
