// SPDX-License-Identifier: Apache-2.0
#include "yaml_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace robopost {
namespace {

// Reports a parse failure without ending the test and returns an empty Document, so a caller that
// indexes Nodes should first check the size with an ASSERT. The streamed error() is evaluated only
// when the expectation fails, which matters because error() may not be called on a result that
// holds a value.
Document parse(std::string_view yaml) {
  auto document = parseFirstDocument(yaml);
  EXPECT_TRUE(document.has_value()) << document.error();
  return document ? std::move(*document) : Document{};
}

TEST(ParseFirstDocument, NodesInDocumentOrderWithSubtreeEnds) {
  Document document = parse(
      "a: &x [1, {b: c}]\n"
      "d: *x\n"
      "e: !!str 'q'\n");
  const auto& n = document.Nodes;
  // Indexes run depth first, keys and values alike: 0 root, 1 a, 2 sequence, 3 the 1, 4 inner
  // mapping, 5 b, 6 c, 7 d, 8 alias, 9 e, 10 q. ASSERT stops the test here if the count is off,
  // since the lines below index up to 10.
  ASSERT_EQ(n.size(), 11u);
  EXPECT_EQ(n[0].Kind, NodeKind::Mapping);
  // End is one past the last node of the subtree, so for the root it equals the node count, and a
  // node's next sibling starts at its End.
  EXPECT_EQ(n[0].End, 11u);
  EXPECT_EQ(n[1].Value, "a");
  EXPECT_EQ(n[2].Kind, NodeKind::Sequence);
  EXPECT_EQ(n[2].End, 7u);  // 1, {b: c}
  EXPECT_EQ(n[4].Kind, NodeKind::Mapping);
  EXPECT_EQ(n[4].End, 7u);
  EXPECT_EQ(n[8].Kind, NodeKind::Alias);
  // An alias stores the index of the anchored node, here the sequence at 2, and keeps the anchor's
  // name as its Value.
  EXPECT_EQ(n[8].Target, 2u);
  EXPECT_EQ(n[8].Value, "x");
  EXPECT_EQ(n[8].Line, 2u);
  EXPECT_EQ(n[10].Tag, kStrTag);
  EXPECT_FALSE(n[10].Implicit);
  EXPECT_TRUE(n[1].Implicit);
  EXPECT_EQ(n[10].Line, 3u);
}

// The alias sits inside the sequence that carries the anchor, so the name must be registered
// before the children are read. Target 0 is thus the alias's own parent, and a document can
// contain itself.
TEST(ParseFirstDocument, AnchorTakesEffectWhenItsNodeStarts) {
  Document document = parse("&me [*me]");
  ASSERT_EQ(document.Nodes.size(), 2u);
  EXPECT_EQ(document.Nodes[1].Kind, NodeKind::Alias);
  EXPECT_EQ(document.Nodes[1].Target, 0u);
}

TEST(ParseFirstDocument, TagsAndImplicitness) {
  Document document = parse(
      "- plain\n- 'quoted'\n- ! bang\n- !local x\n- !!int 1\n"
      "- !<tag:example.com,2000:t> v\n");
  const auto& n = document.Nodes;
  ASSERT_EQ(n.size(), 7u);
  EXPECT_TRUE(n[1].Implicit);
  EXPECT_EQ(n[1].Tag, "");
  // Quoted and plain text both have an empty Tag, so Implicit is what tells them apart.
  EXPECT_FALSE(n[2].Implicit);
  EXPECT_EQ(n[2].Tag, "");
  EXPECT_TRUE(n[3].Implicit);  // "!" asks for the text's own type
  EXPECT_EQ(n[3].Tag, "!");
  EXPECT_EQ(n[4].Tag, "!local");
  EXPECT_EQ(n[5].Tag, kIntTag);
  EXPECT_EQ(n[6].Tag, "tag:example.com,2000:t");
}

TEST(ParseFirstDocument, StopsAtTheFirstDocumentsEnd) {
  EXPECT_TRUE(parse("").Nodes.empty());
  // Unlike "", a default string_view has a null data pointer as well as zero length.
  EXPECT_TRUE(parse(std::string_view()).Nodes.empty());
  EXPECT_TRUE(parse("# nothing\n").Nodes.empty());
  EXPECT_EQ(parse("a\n--- b\n").Nodes.size(), 1u);
  // An undefined alias is an error within the document being read, so success here shows that the
  // second document's aliases are not resolved.
  EXPECT_EQ(parse("a\n--- *undefined\n").Nodes.size(), 1u);
  auto broken = parseFirstDocument("--- a\n--- [b");
  ASSERT_TRUE(broken.has_value()) << broken.error();
  EXPECT_EQ(broken->Nodes[0].Value, "a");
}

TEST(ParseFirstDocument, Errors) {
  struct ErrorCase {
    std::string Yaml;
    std::string Error;
  };
  const std::vector<ErrorCase> cases = {
      {"[*a, &a 1]", "yaml: unknown anchor 'a' referenced"},
      {"%YAML 1.2\n--- a", "yaml: line 1: found incompatible YAML document"},
      {"%YAML 1.3\n--- a", "yaml: line 1: found incompatible YAML document"},
      {"a: 1\n- b", "yaml: line 2: did not find expected key"},
      {"a\r\nb\r\n\x01", "yaml: line 3: control characters are not allowed"},
      {"a\rb\r\x01", "yaml: line 3: control characters are not allowed"},
      {std::string("\xFE\xFF\0a\0\n\0\n\0\x01", 11),
       "yaml: line 3: control characters are not allowed"},
      {std::string(10001, '{'), "yaml: line 1: exceeded max depth of 10000"},
  };
  for (const ErrorCase& c : cases) {
    auto document = parseFirstDocument(c.Yaml);
    // ASSERT rather than EXPECT, because error() on a successful result is undefined.
    ASSERT_FALSE(document.has_value()) << c.Yaml;
    EXPECT_EQ(document.error(), c.Error) << c.Yaml;
  }
}

TEST(ResolvePlainTag, Yaml11Types) {
  struct TagCase {
    std::string Text;
    std::string_view Tag;
  };
  // Words match in lower, capitalised or upper case only, so "nULL" stays a string. Integers reach
  // from the signed 64-bit minimum to the unsigned maximum; one below the minimum becomes a float.
  // "08" is not valid octal and falls through to float, while "1e400" overflows a double and ends
  // as a string. Dates are checked against the calendar, so February 29 passes in 2024 but not in
  // 2023. A time after "T" needs a zone, but one after a space does not.
  const std::vector<TagCase> cases = {
      {"", kNullTag},
      {"~", kNullTag},
      {"null", kNullTag},
      {"Null", kNullTag},
      {"NULL", kNullTag},
      {"nULL", kStrTag},
      {"yes", kBoolTag},
      {"No", kBoolTag},
      {"ON", kBoolTag},
      {"off", kBoolTag},
      {"y", kBoolTag},
      {"true", kBoolTag},
      {"FALSE", kBoolTag},
      {"tRUE", kStrTag},
      {"0", kIntTag},
      {"12345", kIntTag},
      {"-12", kIntTag},
      {"+12", kIntTag},
      {"007", kIntTag},
      {"0o17", kIntTag},
      {"0x1F", kIntTag},
      {"0X1f", kIntTag},
      {"0b101", kIntTag},
      {"-0b1", kIntTag},
      {"1_000", kIntTag},
      {"0x", kStrTag},
      {"0xG", kStrTag},
      {"9223372036854775807", kIntTag},
      {"18446744073709551615", kIntTag},
      {"-9223372036854775808", kIntTag},
      {"-9223372036854775809", kFloatTag},
      {"1e3", kFloatTag},
      {"1.5", kFloatTag},
      {"-.5", kFloatTag},
      {".5", kFloatTag},
      {"1.", kFloatTag},
      {"6.02E+23", kFloatTag},
      {"08", kFloatTag},
      {"1e400", kStrTag},
      {".", kStrTag},
      {"1e", kStrTag},
      {".inf", kFloatTag},
      {"-.Inf", kFloatTag},
      {".NaN", kFloatTag},
      {".nan.", kStrTag},
      {"2024-01-31", kTimestampTag},
      {"2024-1-5", kTimestampTag},
      {"2024-02-29", kTimestampTag},
      {"2023-02-29", kStrTag},
      {"2024-13-01", kStrTag},
      {"2024-01-31T10:20:30Z", kTimestampTag},
      {"2024-01-31t10:20:30.123+08:00", kTimestampTag},
      {"2024-01-31 10:20:30.5", kTimestampTag},
      {"2024-01-31T10:20:30", kStrTag},
      {"2024-01-31 25:00:00", kStrTag},
      {"2024-01-31x", kStrTag},
      {"<<", kMergeTag},
      {"<", kStrTag},
      {"hello", kStrTag},
      {"-", kStrTag},
      {"1:30", kStrTag},
      {"+", kStrTag},
  };
  for (const TagCase& c : cases) {
    EXPECT_EQ(resolvePlainTag(c.Text, true), c.Tag) << c.Text;
  }
  // With false as the second argument, the same text that gave a timestamp above resolves to a
  // string.
  EXPECT_EQ(resolvePlainTag("2024-01-31", false), kStrTag);
}

TEST(ShortTag, CoreTagsShortened) {
  EXPECT_EQ(shortTag(kSeqTag), "!!seq");
  // Shortening goes by prefix, so a name with no constant of its own is shortened too.
  EXPECT_EQ(shortTag("tag:yaml.org,2002:custom"), "!!custom");
  EXPECT_EQ(shortTag("!local"), "!local");
  EXPECT_EQ(shortTag("tag:example.com,2000:x"), "tag:example.com,2000:x");
}

// Records each visited entry of the root mapping as "key=value". A mapping has no text of its own,
// so an entry whose value is a mapping shows as "m=".
std::vector<std::string> keysInOrder(std::string_view yaml) {
  Document document = parse(yaml);
  std::vector<std::string> keys;
  // The return type is spelled out because it cannot be deduced from "return {}".
  auto walked = forEachEntry(
      document, 0, [&](MappingEntry entry) -> std::expected<void, std::string> {
        keys.push_back(document.Nodes[entry.Key].Value + "=" +
                       document.Nodes[entry.Value].Value);
        return {};
      });
  EXPECT_TRUE(walked.has_value()) << walked.error();
  return keys;
}

TEST(ForEachEntry, MergesTakeEffectInPlace) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keysInOrder("a: 1\nb: 2\n"), (Keys{"a=1", "b=2"}));
  // The merged x and y appear where "<<" stands, between a and b, and "<<" itself is not visited.
  EXPECT_EQ(keysInOrder("m: &m {x: 1, y: 2}\na: 0\n<<: *m\nb: 3\n"),
            (Keys{"m=", "a=0", "x=1", "y=2", "b=3"}));
  // A merge list is applied from its last map to its first.
  EXPECT_EQ(keysInOrder("p: &p {x: p}\nq: &q {x: q}\n<<: [*p, *q, {x: r}]\n"),
            (Keys{"p=", "q=", "x=r", "x=q", "x=p"}));
  EXPECT_EQ(keysInOrder("i: &i {x: 1}\no: &o {<<: *i, y: 2}\n<<: *o\n"),
            (Keys{"i=", "o=", "x=1", "y=2"}));
}

TEST(ForEachEntry, StopsAtTheVisitorsError) {
  Document document = parse("a: 1\nb: 2\nc: 3\n");
  int visits = 0;
  auto walked = forEachEntry(
      document, 0, [&](MappingEntry) -> std::expected<void, std::string> {
        if (++visits == 2) return std::unexpected("stop");
        return {};
      });
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), "stop");
  // The count shows that the walk ended at b and never reached c.
  EXPECT_EQ(visits, 2);
}

TEST(ForEachEntry, RepeatedAliasesAreFineCyclesAreNot) {
  Document repeated = parse("m: &m {x: 1}\n<<: [*m, *m, *m]\n");
  int visits = 0;
  auto ok = forEachEntry(repeated, 0,
                         [&](MappingEntry) -> std::expected<void, std::string> {
                           ++visits;
                           return {};
                         });
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // One visit for m itself plus one for x through each of the three aliases.
  EXPECT_EQ(visits, 4);
  // The outer *a is a different alias from the inner one, which is met
  // twice.
  Document cycle = parse("a: &a {<<: {<<: *a}}\n<<: *a\n");
  // The root's "<<" leads to the anchored map, whose own "<<" enters the inline map, whose "<<"
  // leads back to the anchored map. Without a check for an alias already being followed, this walk
  // would not end.
  auto failed = forEachEntry(
      cycle, 0,
      [](MappingEntry) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "yaml: anchor 'a' value contains itself");
}

}  // namespace
}  // namespace robopost
