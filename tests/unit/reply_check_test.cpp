// SPDX-License-Identifier: Apache-2.0
#include "reply_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace robopost {
namespace {

using namespace std::string_literals;

// A null pointer and not an empty string, so that expectJudged can tell "no refusal" by comparing
// pointers.
constexpr const char* kOk = nullptr;

// Body is a std::string and not a C string because one of the bodies contains a zero byte.
struct Case {
  const char* Name;
  long Status;
  std::string Body;
  const char* Refusal;  // the line after "...message: ", kOk for none
};

// Compares the full text, prefix included, so a change of wording in the message shows up in each
// refusing row. The trace gives the row's name, as the bodies can be hard to tell apart in a
// failure.
void expectJudged(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::optional<std::string> got = replyRefusal(c.Status, c.Body);
    // Compares addresses, not text: a null Refusal must not reach the string concatenation in the
    // other branch.
    if (c.Refusal == kOk) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, "the service refused the message: "s + c.Refusal);
    }
  }
}

// The number is reported as it was written: 1E+3 does not become 1000, and 18446744073709551616,
// one past the largest 64-bit value, keeps all its digits. Zero is judged by the digits too.
// 1e-400 would round to 0 as a double, yet it refuses, while -0.000e+12 has only zero digits and
// passes. Among duplicates the last one counts whatever its type, so 5 followed by the string "5"
// leaves no number. A zero errcode does not excuse a bad status: with 502 the refusal names the
// status alone.
TEST(ReplyRefusal, TheTopLevelErrcodeDecides) {
  expectJudged({
      {"ok", 200, R"({"errcode":0,"errmsg":"ok"})", kOk},
      {"sign not match", 200, R"({"errcode":310000,"errmsg":"sign not match"})",
       "HTTP 200, errcode 310000"},
      {"negative", 200, R"({"errcode":-1})", "HTTP 200, errcode -1"},
      {"fraction as written", 200, R"({"errcode":2.5})",
       "HTTP 200, errcode 2.5"},
      {"exponent as written", 200, R"({"errcode":1E+3})",
       "HTTP 200, errcode 1E+3"},
      {"beyond 64 bits as written", 200, R"({"errcode":18446744073709551616})",
       "HTTP 200, errcode 18446744073709551616"},
      {"largest unsigned", 200, R"({"errcode":18446744073709551615})",
       "HTTP 200, errcode 18446744073709551615"},
      {"smallest signed", 200, R"({"errcode":-9223372036854775808})",
       "HTTP 200, errcode -9223372036854775808"},
      {"tiny but not zero", 200, R"({"errcode":1e-400})",
       "HTTP 200, errcode 1e-400"},
      {"zero spellings", 200, R"({"errcode":-0,"a":0.0,"errcode":0.0})", kOk},
      {"zero with exponent", 200, R"({"errcode":0e0})", kOk},
      {"negative zero fraction", 200, R"({"errcode":-0.000e+12})", kOk},
      {"the last duplicate counts", 200, R"({"errcode":5,"errcode":0})", kOk},
      {"the last duplicate refuses", 200, R"({"errcode":0,"errcode":7})",
       "HTTP 200, errcode 7"},
      {"a later string cancels", 200, R"({"errcode":5,"errcode":"5"})", kOk},
      {"a later object cancels", 200, R"({"errcode":5,"errcode":{"x":1}})",
       kOk},
      {"a later array cancels", 200, R"({"errcode":5,"errcode":[1]})", kOk},
      {"escaped key", 200, R"({"errc\u006fde":9})", "HTTP 200, errcode 9"},
      {"other names do not count", 200,
       R"({"code":1,"errCode":2,"errcode ":3,"error":4})", kOk},
      {"nested errcode ignored", 200,
       R"({"data":{"errcode":5},"list":[{"errcode":6}],"errcode":0})", kOk},
      {"errcode after nesting", 200, R"({"data":{"errcode":0},"errcode":12})",
       "HTTP 200, errcode 12"},
      {"errcode value nested in a member named errcode", 200,
       R"({"errcode":{"errcode":3}})", kOk},
      {"whitespace around", 200, " \r\n\t{ \"errcode\" : 42 }\n ",
       "HTTP 200, errcode 42"},
      {"byte-order mark", 200, "\xEF\xBB\xBF{\"errcode\":42}",
       "HTTP 200, errcode 42"},
      {"errcode with a refusing status", 404, R"({"errcode":40001})",
       "HTTP 404, errcode 40001"},
      {"zero errcode with a refusing status", 502, R"({"errcode":0})",
       "HTTP 502"},
  });
}

// A body that is not valid JSON as a whole has no errcode, even if one was read before the error:
// {"errcode":1} followed by " x" passes with status 200. The same goes for 1e400, which no double
// can hold, although the tiny 1e-400 above is accepted as a number. The status then decides alone,
// and refusal starts at 400.
TEST(ReplyRefusal, WithoutANumericErrcodeTheStatusDecides) {
  expectJudged({
      {"string errcode", 200, R"({"errcode":"310000"})", kOk},
      {"bool and null", 200, R"({"errcode":true})", kOk},
      {"null", 200, R"({"errcode":null})", kOk},
      {"no errcode", 200, R"({"errmsg":"ok"})", kOk},
      {"empty object", 200, "{}", kOk},
      {"array", 200, R"([{"errcode":1}])", kOk},
      {"number", 200, "310000", kOk},
      {"string", 200, R"("errcode")", kOk},
      {"empty body", 200, "", kOk},
      {"html", 200, "<html><body>ok</body></html>", kOk},
      {"trailing text", 200, R"({"errcode":1} x)", kOk},
      {"two objects", 200, R"({"errcode":1}{"errcode":2})", kOk},
      {"cut off", 200, R"({"errcode":1,"errmsg":"sign)", kOk},
      {"comments are not JSON", 200, "{\"errcode\":1 /* c */}", kOk},
      {"single quotes", 200, "{'errcode':1}", kOk},
      {"leading zero", 200, R"({"errcode":01})", kOk},
      {"plus sign", 200, R"({"errcode":+1})", kOk},
      {"bare point", 200, R"({"errcode":1.})", kOk},
      {"nan word", 200, R"({"errcode":NaN})", kOk},
      {"beyond the double range", 200, R"({"errcode":1e400})", kOk},
      {"invalid UTF-8 in a string", 200, "{\"errcode\":1,\"m\":\"\xFF\"}", kOk},
      {"control character in a string", 200, "{\"errcode\":1,\"m\":\"\x01\"}",
       kOk},
      {"NUL after the object", 200, "{\"errcode\":1}\0"s, kOk},
      {"html 404", 404, "<html><body>Not Found</body></html>", "HTTP 404"},
      {"html 502", 502, "<html>Bad Gateway</html>", "HTTP 502"},
      {"empty 500", 500, "", "HTTP 500"},
      {"string errcode 403", 403, R"({"errcode":"x"})", "HTTP 403"},
      {"399 passes", 399, "", kOk},
      {"400 refuses", 400, "", "HTTP 400"},
      {"a redirect without a location is final", 302, "", kOk},
  });
}

// The parser keeps no stack of its own for nesting, and no tree: neither
// depth nor size can break the check.
TEST(ReplyRefusal, DeepAndLargeBodies) {
  // A million levels would exhaust the call stack of a parser that recurses once per level. The
  // errcode stands after the nesting, so finding 3 proves that the parser came back to the top
  // level.
  const std::size_t depth = 1'000'000;
  std::string deep = "{\"a\":" + std::string(depth, '[') +
                     std::string(depth, ']') + ",\"errcode\":3}";
  EXPECT_EQ(replyRefusal(200, deep),
            "the service refused the message: HTTP 200, errcode 3");
  // Here the errcode comes first and the body breaks afterwards, since an object cannot begin with
  // another brace where a name is due. The 3 already seen must be dropped, and status 200 lets the
  // reply pass.
  std::string unclosed = "{\"errcode\":3,\"a\":" + std::string(depth, '{');
  EXPECT_EQ(replyRefusal(200, unclosed), std::nullopt);

  // One string of 8 MiB, followed by a list with many small objects, so both a long value and a
  // high count are covered.
  std::string large =
      "{\"errmsg\":\"" + std::string(8 << 20, 'x') + "\",\"list\":[";
  // Each of these objects has an errcode of 1 below the top level, and none of them may count.
  for (int i = 0; i < 100'000; ++i) large += "{\"errcode\":1},";
  // The 0 follows the comma left by the loop, since a trailing comma would make the JSON invalid
  // and hide the -7.
  large += "0],\"errcode\":-7}";
  EXPECT_EQ(replyRefusal(200, large),
            "the service refused the message: HTTP 200, errcode -7");
}

}  // namespace
}  // namespace robopost
