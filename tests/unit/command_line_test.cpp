// SPDX-License-Identifier: Apache-2.0
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace robopost {
namespace {

// Runs parseCommandLine over a table of argument lists, then checks usageListing and usageHeader
// against literal text. Each row goes through one parameterised test, which picks the alternative
// of the returned variant to expect: a ParseFailure when Failure is set, else a HelpRequest when
// Help is set, else the flags in Expected. Members a row leaves out are value-initialised, so a
// failing row needs only its arguments and the message.
struct ParseCase {
  std::vector<std::string> Arguments;
  // Exactly one of these describes the outcome.
  std::string Failure;  // non-empty: a ParseFailure with this text
  bool Help = false;
  // Left out, it holds the defaults Flags gives its own members, so a row names only the fields
  // that its arguments change.
  Flags Expected{};
};

// Takes the base by value and sets one field through a member pointer, so that calls nest:
// with(&Flags::Content, "hi", with(&Flags::Type, "link")) has both fields set.
Flags with(std::string Flags::*field, std::string value, Flags base = {}) {
  base.*field = std::move(value);
  return base;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesTheOutcome) {
  const ParseCase& c = GetParam();
  ParseOutcome outcome = parseCommandLine(c.Arguments);
  if (!c.Failure.empty()) {
    auto* failure = std::get_if<ParseFailure>(&outcome);
    // Fatal, because the next line dereferences the pointer; it is null when the outcome holds
    // another alternative.
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Message, c.Failure);
    return;
  }
  if (c.Help) {
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(outcome));
    return;
  }
  auto* flags = std::get_if<Flags>(&outcome);
  ASSERT_NE(flags, nullptr);
  // Compared one by one, so that a failure names the field. A field added to Flags is tested only
  // once it has a line here.
  EXPECT_EQ(flags->Type, c.Expected.Type);
  EXPECT_EQ(flags->Conf, c.Expected.Conf);
  EXPECT_EQ(flags->Content, c.Expected.Content);
  EXPECT_EQ(flags->Title, c.Expected.Title);
  EXPECT_EQ(flags->Url, c.Expected.Url);
  EXPECT_EQ(flags->Pic, c.Expected.Pic);
}

// Shared by two rows that pass the same five flags in different spellings, as "-name value" and as
// "--name=value" or "-name=value"; both must give the same result.
Flags linkFlags() {
  Flags f;
  f.Type = "link";
  f.Title = "T";
  f.Url = "U";
  f.Pic = "P";
  f.Content = "body";
  return f;
}

// The tests are numbered by position, so a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseTable,
    ::testing::Values(
        ParseCase{{}, "", false, Flags{}},
        ParseCase{{"-type", "link", "-title", "T", "-url", "U", "-pic", "P",
                   "-content", "body"},
                  "",
                  false,
                  linkFlags()},
        ParseCase{{"--type=link", "--title=T", "-url=U", "-pic", "P",
                   "-content=body"},
                  "",
                  false,
                  linkFlags()},
        // A value is taken whatever it looks like.
        ParseCase{
            {"-content", "-title"}, "", false, with(&Flags::Content, "-title")},
        ParseCase{{"-content", "-x"}, "", false, with(&Flags::Content, "-x")},
        ParseCase{{"-content="}, "", false, Flags{}},
        ParseCase{{"-content=a=b"}, "", false, with(&Flags::Content, "a=b")},
        ParseCase{{"-content", ""}, "", false, Flags{}},
        ParseCase{{"-content", "a", "-content", "b"},
                  "",
                  false,
                  with(&Flags::Content, "b")},
        ParseCase{{"-conf", "x.yaml"}, "", false, with(&Flags::Conf, "x.yaml")},
        // Parsing stops at a non-flag, "-" and "--"; the rest is ignored.
        ParseCase{{"-type", "link", "-content", "hi", "extra", "-title", "T"},
                  "",
                  false,
                  with(&Flags::Content, "hi", with(&Flags::Type, "link"))},
        ParseCase{{"-content", "a", "-", "-x"},
                  "",
                  false,
                  with(&Flags::Content, "a")},
        ParseCase{{"-content", "a", "--", "-x"},
                  "",
                  false,
                  with(&Flags::Content, "a")},
        ParseCase{{"", "-x"}, "", false, Flags{}},
        ParseCase{{"plain", "-x"}, "", false, Flags{}},
        // Failures.
        ParseCase{{"-title"}, "flag needs an argument: -title"},
        ParseCase{{"--type"}, "flag needs an argument: -type"},
        ParseCase{{"-x"}, "flag provided but not defined: -x"},
        ParseCase{{"--x=1"}, "flag provided but not defined: -x"},
        ParseCase{{"-Type", "text"}, "flag provided but not defined: -Type"},
        ParseCase{{"-content", "a", "-nope"},
                  "flag provided but not defined: -nope"},
        ParseCase{{"---type"}, "bad flag syntax: ---type"},
        ParseCase{{"-=x"}, "bad flag syntax: -=x"},
        ParseCase{{"--=x"}, "bad flag syntax: --=x"},
        // The first failure wins, later arguments are not looked at.
        ParseCase{{"-x", "-title"}, "flag provided but not defined: -x"},
        // Help in every form, value or not, even after other flags.
        ParseCase{{"-h"}, "", true}, ParseCase{{"--help"}, "", true},
        ParseCase{{"-help=1"}, "", true},
        ParseCase{{"-type", "link", "-h", "-x"}, "", true}));

TEST(UsageListing, IsTheTwelveSortedLines) {
  const std::string expected =
      "  -conf string\n"
      "    \t配置文件路径 (default \"config.yaml\")\n"
      "  -content string\n"
      "    \t消息内容\n"
      "  -pic string\n"
      "    \t图片链接\n"
      "  -title string\n"
      "    \t消息标题\n"
      "  -type string\n"
      "    \t消息类型: text, link, markdown (default \"text\")\n"
      "  -url string\n"
      "    \t消息链接\n";
  EXPECT_EQ(usageListing(), expected);
  // Counted in bytes: a Chinese character takes three in UTF-8, so the line under -url is 5 + 12 +
  // 1 = 18.
  EXPECT_EQ(usageListing().size(), 269u);
}

// The name goes in as it was passed; a leading directory such as "./bin/" is not cut off.
TEST(UsageHeader, NamesTheProgramAsInvoked) {
  EXPECT_EQ(usageHeader("prog"), "Usage of prog:\n");
  EXPECT_EQ(usageHeader("./bin/robopost"), "Usage of ./bin/robopost:\n");
}

}  // namespace
}  // namespace robopost
