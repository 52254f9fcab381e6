// SPDX-License-Identifier: Apache-2.0
#include "config_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fake_env.h"
#include "platform.h"

namespace robopost {
namespace {

using namespace std::string_literals;

// Feeds YAML texts to decodeConfig and compares the webhook and the secret, or the complete error
// text, with what each row of a table states. The tables go through expectDecodes and expectFails,
// which also save each text as a seed; the delivery options, the huge inputs and the random ones
// call decodeConfig directly. The last tests cover what surrounds the decoding: parseDeliveryLimit
// turns a text into a length, configFilePath settles which path is meant, and getConfig joins
// path, reading and decoding over a FakeEnv.
struct Decoded {
  std::string Webhook;
  std::string Secret;
};

// A row that must decode. A field the document does not set is expected as "", so an absent key, a
// null and an empty string look alike here. A text with zero bytes needs the s suffix on its
// literal, or it would end at the first zero.
struct Case {
  const char* Name;
  std::string Yaml;
  Decoded Want;
};

// A row that must fail. Error is the complete text, line breaks included, not a part to look for.
struct FailingCase {
  const char* Name;
  std::string Yaml;
  std::string Error;
};

// With ROBOPOST_FUZZ_SEEDS set to a directory, every document of the
// tables below is also written there, one file each, as the fuzzer's seeds.
void saveSeed(const std::string& yaml) {
  const char* directory = std::getenv("ROBOPOST_FUZZ_SEEDS");
  // An empty value counts as unset; otherwise the name below would start with "/unit-" and the
  // seeds would go to the root directory.
  if (directory == nullptr || *directory == '\0') return;
  // Named by the hash of the text, so a document that stands in two tables, or is saved again by a
  // later run, overwrites its own file instead of adding one.
  std::string name = std::string(directory) + "/unit-" +
                     std::to_string(std::hash<std::string>{}(yaml));
  // Binary, because text mode on Windows would write "\r\n" for "\n" and the seed would no longer
  // be the document that was decoded. The directory is not created: if it is missing the stream
  // fails quietly and the test goes on.
  std::ofstream(name, std::ios::binary) << yaml;
}

// The fatal assertion inside returns from this helper only: the rows after a failing one are
// skipped, while the calling test carries on with its next statement.
void expectDecodes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Saved before decoding, so that a document that crashes the decoder is already on disk.
    saveSeed(c.Yaml);
    auto config = decodeConfig(c.Yaml);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->Webhook, c.Want.Webhook);
    EXPECT_EQ(config->Secret, c.Want.Secret);
  }
}

void expectFails(const std::vector<FailingCase>& cases) {
  for (const FailingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    saveSeed(c.Yaml);
    auto config = decodeConfig(c.Yaml);
    // The message is built only when the assertion fails, which is when there is a value to read
    // the webhook from.
    ASSERT_FALSE(config.has_value()) << "decoded webhook=" << config->Webhook;
    EXPECT_EQ(config.error(), c.Error);
  }
}

// UTF-16 with a byte-order mark, from ASCII text.
std::string utf16(const std::string& ascii, bool littleEndian) {
  std::string out = littleEndian ? "\xFF\xFE"s : "\xFE\xFF"s;
  // Each character becomes its own byte and a zero high byte: 'a' is 61 00 in little-endian order
  // and 00 61 in big-endian. A byte from 0x80 up would turn into the code point of that number, so
  // the non-ASCII row further down spells out its bytes by hand.
  for (char c : ascii) {
    if (littleEndian) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// The fields are strings, so a value that YAML 1.1 would read as a number, bool or date must come
// out as it was written: 0x1F stays "0x1F" and does not become 31, and 1e3 keeps its exponent.
TEST(DecodeConfig, ScalarsStayText) {
  // In the row with the escapes the expected text is split after \xA9, because the "A" that
  // follows would otherwise be read as one more hex digit. In the multi-line row a single line
  // break folds to a space and a blank line to one break, so "a", "b", blank, "c" gives "a b\nc".
  expectDecodes({
      {"plain",
       "webhook: http://127.0.0.1:9/x?a=1\nsecret: SEC0\n",
       {"http://127.0.0.1:9/x?a=1", "SEC0"}},
      {"crlf line ends", "webhook: a\r\nsecret: b\r\n", {"a", "b"}},
      {"octal and hex", "webhook: 007\nsecret: 0x1F\n", {"007", "0x1F"}},
      {"float and bool", "webhook: 1e3\nsecret: yes\n", {"1e3", "yes"}},
      {"date and true",
       "webhook: 2024-01-31\nsecret: true\n",
       {"2024-01-31", "true"}},
      {"numbers", "webhook: 0x10\nsecret: 12345\n", {"0x10", "12345"}},
      {"more types",
       "webhook: .inf\nsecret: 2024-01-31T10:00:00Z\n",
       {".inf", "2024-01-31T10:00:00Z"}},
      {"merge word as a value", "webhook: <<\n", {"<<", ""}},
      {"trailing spaces and comment", "webhook: a b   # note\n", {"a b", ""}},
      {"single quotes", "webhook: 'it''s'\n", {"it's", ""}},
      {"double-quote escapes",
       "webhook: \"a\\tb\\u00e9\\x41\\0z\"\n",
       {"a\tb\xC3\xA9"
        "A\0z"s,
        ""}},
      {"plain multi-line folds", "webhook: a\n  b\n\n  c\n", {"a b\nc", ""}},
      {"flow mapping", "{webhook: a, secret: b}", {"a", "b"}},
      {"explicit keys", "? webhook\n: a\n", {"a", ""}},
      {"utf-8 text", "webhook: 机器人\n", {"机器人", ""}},
  });
}

// A null is recognised by the text of a plain scalar, and only in the spellings "", "~", "null",
// "Null" and "NULL". Quotes make it a string, so 'null' is a four-letter webhook, and a mixed form
// such as nULL is ordinary text.
TEST(DecodeConfig, NullsEmptyAFieldUnlessQuoted) {
  expectDecodes({
      {"empty value", "webhook:\nsecret: s\n", {"", "s"}},
      {"tilde", "webhook: ~\nsecret: s\n", {"", "s"}},
      {"null spellings", "webhook: null\nsecret: Null\n", {"", ""}},
      {"upper null", "webhook: NULL\n", {"", ""}},
      {"quoted null words", "webhook: 'null'\nsecret: \"~\"\n", {"null", "~"}},
      {"quoted empty", "webhook: ''\nsecret: \"\"\n", {"", ""}},
      {"other cases are text",
       "webhook: nULL\nsecret: NuLL\n",
       {"nULL", "NuLL"}},
      {"explicit null tag", "webhook: !!null ~\n", {"", ""}},
  });
}

// Input without a document and a document whose root is null both succeed with empty fields. Any
// other scalar at the top is a mismatch, as the rows with "hello" and "12345" further down show.
TEST(DecodeConfig, NothingThereGivesEmptyFields) {
  expectDecodes({
      {"empty file", "", {"", ""}},
      {"blank lines and comments", "\n\n# only a comment\n   \n", {"", ""}},
      {"empty document", "---\n", {"", ""}},
      {"empty document with end", "---\n...\n", {"", ""}},
      {"plain null top", "~\n", {"", ""}},
      {"null word top", "null", {"", ""}},
      {"bom only", "\xEF\xBB\xBF", {"", ""}},
  });
}

// Keys are compared byte for byte after quotes, escapes, aliases and !!binary are resolved: \x68
// is "h", and d2ViaG9vaw== decodes to "webhook". A null key is passed over without an error, even
// three times in one mapping.
TEST(DecodeConfig, KeysMatchExactlyAfterUnquoting) {
  expectDecodes({
      {"quoted keys", "'webhook': a\n\"secret\": b\n", {"a", "b"}},
      {"escaped key", "\"web\\x68ook\": a\n", {"a", ""}},
      {"case differs", "Webhook: a\nSECRET: b\n", {"", ""}},
      {"space inside quotes", "'webhook ': a\n", {"", ""}},
      {"null key matches nothing",
       "~: a\nnull: b\n? !!null\n: d\nwebhook: e\n",
       {"e", ""}},
      {"key through an alias", "k: &k webhook\n*k : a\n", {"a", ""}},
      {"binary key", "!!binary d2ViaG9vaw==: a\n", {"a", ""}},
  });
}

// The value of an unknown key is parsed but not decoded, so "!!int hello" passes here and fails
// under webhook. Its anchors still count, which is why *u finds the address inside the junk.
// Collection keys are accepted at this depth too, while in the top mapping each is a mismatch.
TEST(DecodeConfig, UnknownKeysAreSkippedWithTheirValues) {
  expectDecodes({
      {"nested junk",
       "other: {a: [1, {b: c}], d: 2}\nwebhook: a\nlist:\n  - x\n  - {y: z}\n"
       "deep: {a: {b: {c: [[[1]]]}}}\n",
       {"a", ""}},
      {"undecodable values are not decoded",
       "junk: !!int hello\nbad: !!binary '###'\nwebhook: a\n",
       {"a", ""}},
      {"a collection key under an unknown key",
       "junk: {[1]: 2, {a: b}: c}\n",
       {"", ""}},
      {"anchors inside junk can be used",
       "junk: {x: &u http://u}\nwebhook: *u\n",
       {"http://u", ""}},
  });
}

TEST(DecodeConfig, RepeatedKeysLastOneWins) {
  expectDecodes({
      {"later value", "webhook: a\nsecret: s\nwebhook: b\n", {"b", "s"}},
      {"later null empties", "webhook: a\nwebhook:\n", {"", ""}},
      {"three times", "secret: 1\nsecret: 2\nsecret: 3\n", {"", "3"}},
      {"quoted repeat", "webhook: a\n'webhook': b\n", {"b", ""}},
  });
  expectFails({
      {"every occurrence is checked", "secret: x\nsecret: [1]\nsecret: y\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into "
       "string"},
  });
}

// A bare "|" or ">" keeps one final line break, "-" keeps none and "+" keeps them all, so "one"
// followed by two blank lines gives three breaks. The indentation of the first line is taken off
// each line: with two spaces removed, a line indented by four keeps two.
TEST(DecodeConfig, BlockScalarsKeepTheirLineBreakRules) {
  expectDecodes({
      {"literal keeps final break",
       "webhook: |\n  one\n  two\n",
       {"one\ntwo\n", ""}},
      {"literal strip",
       "webhook: |-\n  one\n  two\nsecret: s\n",
       {"one\ntwo", "s"}},
      {"literal keep",
       "webhook: |+\n  one\n\n\nsecret: s\n",
       {"one\n\n\n", "s"}},
      {"folded", "webhook: >\n  a\n  b\n\n  c\n", {"a b\nc\n", ""}},
      {"folded strip", "secret: >-\n  x\n  y\n", {"", "x y"}},
      {"literal keeps inner indentation",
       "webhook: |\n  a\n    b\n",
       {"a\n  b\n", ""}},
  });
}

TEST(DecodeConfig, EncodingsReadAlike) {
  const std::string plain = "webhook: http://a/b\nsecret: s\n";
  // The last row holds the bytes 3A 67, which in little-endian order are the code unit 0x673A and
  // in UTF-8 the three bytes E6 9C BA. Its literal has the s suffix because each ASCII character
  // is followed by a zero byte.
  expectDecodes({
      {"utf-8 with bom", "\xEF\xBB\xBF" + plain, {"http://a/b", "s"}},
      {"utf-16le with bom", utf16(plain, true), {"http://a/b", "s"}},
      {"utf-16be with bom", utf16(plain, false), {"http://a/b", "s"}},
      {"utf-16 non-ascii",
       "\xFF\xFEw\0e\0b\0h\0o\0o\0k\0:\0 \0\x3A\x67\n\0"s,
       {"\xE6\x9C\xBA", ""}},
  });
  // Without its two mark bytes the text is read as UTF-8, where the zero after the first "w" is a
  // control character.
  std::string noMark = utf16(plain, true).substr(2);
  // The line is the one on which the bad byte stands. In the cut sequence E6 announces three bytes
  // and only two are there; in the surrogate row 00 DC is the unit 0xDC00, which may only follow a
  // high surrogate.
  expectFails({
      {"utf-16 without a mark", noMark,
       "yaml: line 1: control characters are not allowed"},
      {"broken utf-8", "webhook: a\nsecret: \xFF\n",
       "yaml: line 2: invalid leading UTF-8 octet"},
      {"cut utf-8", "webhook: \xE6\x9C",
       "yaml: line 1: incomplete UTF-8 octet sequence"},
      {"lone surrogate", "\xFF\xFE\x00\xDC"s,
       "yaml: line 1: unexpected low surrogate area"},
      {"control character", "webhook: a\nsecret: b\nx: \x01\n",
       "yaml: line 3: control characters are not allowed"},
      {"zero byte", "webhook: a\0b"s,
       "yaml: line 1: control characters are not allowed"},
  });
}

// Reading ends with the first document, so neither broken syntax nor a wrong version after it is
// an error. The "%YAML 1.2" row needs the "..." before it, which closes the first document and
// lets the directive belong to the second.
TEST(DecodeConfig, OnlyTheFirstDocumentCounts) {
  expectDecodes({
      {"second document ignored", "webhook: a\n---\nsecret: b\n", {"a", ""}},
      {"explicit end", "---\nwebhook: a\n...\n---\nsecret: b\n", {"a", ""}},
      {"broken second document", "webhook: a\n--- {[: :\n", {"a", ""}},
      {"second document with a bad version",
       "webhook: a\n...\n%YAML 1.2\n---\nsecret: b\n",
       {"a", ""}},
  });
}

TEST(DecodeConfig, AnchorsAliasesAndMerges) {
  // Merged entries take effect at the place of the merge key, so they replace a webhook written
  // above it and yield to a secret written below it. A sequence is applied from last to first: for
  // [*a, *b] the entries of b come first, then a1 replaces b1, while b2 stays because a has no
  // secret.
  expectDecodes({
      {"alias of a scalar",
       "base: &u http://x\nwebhook: *u\nsecret: *u\n",
       {"http://x", "http://x"}},
      {"anchor redefined", "a: &u one\nb: &u two\nwebhook: *u\n", {"two", ""}},
      {"merge one map", "d: &d {webhook: a, secret: s}\n<<: *d\n", {"a", "s"}},
      {"merge inline map", "<<: {webhook: inline}\n", {"inline", ""}},
      {"merged ones override earlier, later override merged",
       "d: &d {webhook: m, secret: m}\nwebhook: before\n<<: *d\n"
       "secret: after\n",
       {"m", "after"}},
      {"sequence: the first one wins",
       "a: &a {webhook: a1}\nb: &b {webhook: b1, secret: b2}\n"
       "<<: [*a, *b]\n",
       {"a1", "b2"}},
      {"nested merges",
       "a: &a {secret: deep}\nb: &b {<<: *a, webhook: w}\n"
       "<<: *b\n",
       {"w", "deep"}},
      {"tagged merge key", "!!merge <<: {webhook: t}\n", {"t", ""}},
      {"a quoted << is a plain key", "'<<': {webhook: a}\n", {"", ""}},
      {"the same map twice", "a: &a {webhook: x}\n<<: [*a, *a]\n", {"x", ""}},
  });
  // An alias may stand for a mapping but not for a sequence: only a sequence written out after
  // "<<:" is accepted, and its items must be mappings themselves. An anchor is known from the
  // start of its node, so a mapping that merges itself is found as containing itself, whereas an
  // alias above its anchor is unknown.
  expectFails({
      {"merge of a scalar", "<<: 5\n",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge of a null", "<<:\nwebhook: a\n",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge of an aliased sequence", "a: &a [{webhook: x}]\n<<: *a\n",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge list with a scalar", "<<: [{webhook: a}, x]\n",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge list with a nested list", "<<: [[{webhook: a}]]\n",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"undefined alias", "webhook: *nope\n",
       "yaml: unknown anchor 'nope' referenced"},
      {"undefined alias under an unknown key", "junk: [*nope]\n",
       "yaml: unknown anchor 'nope' referenced"},
      {"alias before its anchor", "webhook: *a\nx: &a 1\n",
       "yaml: unknown anchor 'a' referenced"},
      {"merge of itself", "&a {<<: *a}\n",
       "yaml: anchor 'a' value contains itself"},
      {"merge list of itself", "&top\nwebhook: a\n<<: [*top]\n",
       "yaml: anchor 'top' value contains itself"},
  });
}

TEST(DecodeConfig, BinaryValuesAreDecoded) {
  // The field receives the decoded bytes, zero bytes included: AP8= gives 00 FF. Line breaks
  // inside a block scalar are skipped, so "c2Vj" and "cmV0" on two lines read as one text.
  expectDecodes({
      {"binary secret", "secret: !!binary c2VjcmV0\n", {"", "secret"}},
      {"padding", "secret: !!binary YWI=\n", {"", "ab"}},
      {"raw bytes", "secret: !!binary AP8=\n", {"", "\0\xFF"s}},
      {"block over lines",
       "secret: !!binary |\n  c2Vj\n  cmV0\n",
       {"", "secret"}},
      {"empty", "secret: !!binary ''\n", {"", ""}},
      {"verbatim tag",
       "secret: !<tag:yaml.org,2002:binary> YWI=\n",
       {"", "ab"}},
  });
  // Only line breaks are skipped: a space inside is refused, and so are a missing "=" and data
  // after the padding. With the tag present "~" is not a null but Base64 text, and that character
  // is not in the alphabet.
  expectFails({
      {"bad character", "secret: !!binary c2VjcmV0!\n",
       "yaml: !!binary value contains invalid base64 data"},
      {"missing padding", "secret: !!binary YWI\n",
       "yaml: !!binary value contains invalid base64 data"},
      {"space inside", "secret: !!binary c2Vj cmV0\n",
       "yaml: !!binary value contains invalid base64 data"},
      {"data after padding", "secret: !!binary YQ==YWJj\n",
       "yaml: !!binary value contains invalid base64 data"},
      {"null is no base64", "secret: !!binary ~\n",
       "yaml: !!binary value contains invalid base64 data"},
  });
}

TEST(DecodeConfig, ExplicitTagsMustFitTheValue) {
  // A tag only checks the text against the type it resolves to; the field still gets the text,
  // "0x1F" and not 31. An int also fits !!float, quotes do not matter once a tag is given, and an
  // unknown tag such as !custom accepts any text. With the lone "!" the word "~" stays text, while
  // without it the field would be emptied.
  expectDecodes({
      {"str tag on a number", "webhook: !!str 12\n", {"12", ""}},
      {"int tag on hex", "webhook: !!int 0x1F\n", {"0x1F", ""}},
      {"float tag on an int", "webhook: !!float 12\n", {"12", ""}},
      {"bool tag", "webhook: !!bool yes\n", {"yes", ""}},
      {"timestamp tag",
       "webhook: !!timestamp 2024-01-31\n",
       {"2024-01-31", ""}},
      {"tag on a quoted value", "webhook: !!int '12'\n", {"12", ""}},
      {"local tag", "webhook: !custom text\n", {"text", ""}},
      {"non-specific tag keeps a null word", "webhook: ! ~\n", {"~", ""}},
  });
  // The message names the type found first and the tag asked for second. A date under !!int is
  // reported as !!str, although an untagged date at the top level is a !!timestamp. For secret the
  // text is replaced by "***", also when the scalar stands under another key and is reached by an
  // alias. In the last row the tag error is returned alone and the mismatch collected before it is
  // dropped.
  expectFails({
      {"int tag on a word", "webhook: !!int hello\n",
       "yaml: cannot decode !!str `hello` as a !!int"},
      {"bool tag on a number", "webhook: !!bool 12\n",
       "yaml: cannot decode !!int `12` as a !!bool"},
      {"the secret's text is never shown", "secret: !!int SEC123\n",
       "yaml: cannot decode !!str `***` as a !!int"},
      {"nor through an alias", "s: &s !!bool SEC123\nsecret: *s\n",
       "yaml: cannot decode !!str `***` as a !!bool"},
      {"int tag on a float", "webhook: !!int 1.5\n",
       "yaml: cannot decode !!float `1.5` as a !!int"},
      {"int tag on a date", "webhook: !!int 2024-01-31\n",
       "yaml: cannot decode !!str `2024-01-31` as a !!int"},
      {"null tag on a word", "webhook: !!null x\n",
       "yaml: cannot decode !!str `x` as a !!null"},
      {"tag checked on a key", "!!int key: a\n",
       "yaml: cannot decode !!str `key` as a !!int"},
      {"a fatal error beats collected mismatches",
       "secret: [a]\nwebhook: !!int x\n",
       "yaml: cannot decode !!str `x` as a !!int"},
  });
}

TEST(DecodeConfig, VersionDirective) {
  expectDecodes({
      {"1.1", "%YAML 1.1\n---\nwebhook: a\n", {"a", ""}},
  });
  expectFails({
      {"1.2", "%YAML 1.2\n---\nwebhook: a\n",
       "yaml: line 1: found incompatible YAML document"},
      {"1.2 after a comment", "# c\n%YAML 1.2\n---\nwebhook: a\n",
       "yaml: line 2: found incompatible YAML document"},
      {"2.0", "%YAML 2.0\n---\nwebhook: a\n",
       "yaml: line 1: found incompatible YAML document"},
  });
}

// A value of the wrong kind does not end the decoding: it adds a line under one common header, and
// the next key is read.
TEST(DecodeConfig, MismatchesAreCollectedInDocumentOrder) {
  expectFails({
      {"flow sequence value", "webhook: [a, b]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "string"},
      {"two mismatches", "webhook:\n  - a\nsecret: {x: y}\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!map into string"},
      {"collection keys", "[a]: b\n{c: d}: e\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!map into string"},
      {"aliased collection at its anchor's line",
       "list: &l\n  - a\nwebhook: *l\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "string"},
      {"inside a merged map", "d: &d\n  webhook: [x]\n<<: *d\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into "
       "string"},
      {"top-level word", "hello\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` "
       "into main.Config"},
      {"top-level number", "\n\n12345\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!int `12345` "
       "into main.Config"},
      {"top-level 10 bytes shown whole", "abcdefghij",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str "
       "`abcdefghij` into main.Config"},
      {"top-level 11 bytes cut", "abcdefghijk",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str "
       "`abcdefg...` into main.Config"},
      {"top-level quoted null", "'null'",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `null` "
       "into main.Config"},
      {"top-level bool and date", "yes",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` "
       "into main.Config"},
      {"top-level timestamp", "2024-01-31",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp "
       "`2024-01-31` into main.Config"},
      {"top-level float", "1e3",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e3` "
       "into main.Config"},
      {"top-level tag as written", "--- !thing value\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !thing `value` "
       "into main.Config"},
      {"top-level binary shows its text", "!!binary aGVsbG8gd29ybGQ=",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!binary "
       "`aGVsbG8...` into main.Config"},
      {"top-level sequence", "- a\n- b\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "main.Config"},
  });
}

TEST(DecodeConfig, SyntaxErrorsNameTheirLine) {
  expectFails({
      {"mapping value in a plain scalar", "webhook: a\nsecret: b: c\n",
       "yaml: line 2: mapping values are not allowed in this context"},
      {"sequence entry in a mapping", "webhook: a\n- b\n",
       "yaml: line 2: did not find expected key"},
      {"reserved indicator", "webhook: a\n@x: b\n",
       "yaml: line 2: found character that cannot start any token"},
      {"unclosed flow", "webhook: [a, b\nsecret: c\n",
       "yaml: line 2: did not find expected ',' or ']'"},
      {"unclosed quote", "webhook: 'abc\n",
       "yaml: line 2: found unexpected end of stream"},
      {"tab indentation", "webhook:\n\t- a\n",
       "yaml: line 2: found character that cannot start any token"},
      {"bad escape", "webhook: \"\\q\"\n",
       "yaml: line 1: found unknown escape character"},
      {"duplicate directive", "%YAML 1.1\n%YAML 1.1\n---\na: b\n",
       "yaml: line 2: found duplicate %YAML directive"},
      {"undefined tag handle", "webhook: !x!y z\n",
       "yaml: line 1: found undefined tag handle"},
  });
}

TEST(DecodeConfig, NestingIsLimited) {
  // Written out here and again in the error texts below, so a change of kMaxYamlDepth has to be
  // made in these places as well.
  const std::size_t limit = 10000;
  // The top mapping is one level, so 9999 more fit.
  std::string deepest = "junk: " + std::string(limit - 1, '[') +
                        std::string(limit - 1, ']') + "\nwebhook: a\n";
  expectDecodes({{"at the limit", deepest, {"a", ""}}});
  // One bracket more than the top-level limit and none of them closed: the depth must be reported
  // before the missing brackets are noticed.
  std::string flow(limit + 1, '[');
  // Compact block sequences nest on one line: "- - - x".
  std::string block;
  // Counts from 0 to the limit inclusive, which makes 10001 sequences, one too many.
  for (std::size_t level = 0; level <= limit; ++level) block += "- ";
  block += "x\n";
  expectFails({
      {"flow beyond the limit", flow,
       "yaml: line 1: exceeded max depth of 10000"},
      {"block beyond the limit", block,
       "yaml: line 1: exceeded max depth of 10000"},
  });
}

TEST(DecodeConfig, AliasAndMergeBombsAreCaught) {
  // Aliases of aliases, never expanded: a value under an unknown key is
  // not decoded, and a collection where text belongs is one mismatch.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Makes 25 more lines, b to z, each a list of ten aliases of the line before. Written out in
  // full, z would hold 5 times 10 to the 25th strings, so the test could not finish if aliases
  // were expanded.
  for (char level = 'b'; level <= 'z'; ++level) {
    std::string previous(1, static_cast<char>(level - 1));
    laughs += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) laughs += "*" + previous + ",";
    laughs += "*" + previous + "]\n";
  }
  // Merges of merges: each level would double the work.
  std::string merges = "m0: &m0 {webhook: x, secret: y}\n";
  // The line for level 1 is "m1: &m1 {<<: [*m0, *m0]}". Followed to the bottom, m40 would visit m0
  // two to the 40th times, about a million million.
  for (int level = 1; level <= 40; ++level) {
    std::string previous = "*m" + std::to_string(level - 1);
    merges += "m" + std::to_string(level) + ": &m" + std::to_string(level) +
              " {<<: [" + previous + ", " + previous + "]}\n";
  }
  expectDecodes({{"alias bomb under a key", laughs, {"", ""}}});
  expectFails({
      {"alias bomb as the value", laughs + "webhook: *z\n",
       "yaml: unmarshal errors:\n  line 26: cannot unmarshal !!seq into "
       "string"},
      {"merge bomb", merges + "<<: *m40\n",
       "yaml: document contains excessive aliasing"},
  });
}

TEST(DecodeConfig, LargeInputsDecode) {
  // 100 MB: the keys after a long comment and in a long value.
  const std::size_t size = 100u << 20;
  // These texts go to decodeConfig directly; passed through expectDecodes they would also be
  // written out as seeds of 100 MB each.
  std::string comment = "# " + std::string(size, 'x') + "\nwebhook: a\n";
  std::string value = "webhook: " + std::string(size, 'v') + "\nsecret: s\n";
  auto config = decodeConfig(comment);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->Webhook, "a");
  config = decodeConfig(value);
  ASSERT_TRUE(config.has_value()) << config.error();
  // Only the length is compared, since a failed comparison of the strings would print all of the
  // value.
  EXPECT_EQ(config->Webhook.size(), size);
  EXPECT_EQ(config->Secret, "s");
  // Many small nodes under an unknown key.
  std::string many = "junk:\n";
  while (many.size() < (1u << 20)) many += "  - {a: 1, b: [x, y]}\n";
  // Placed last, so that it is reached only after the more than 47,000 items of 22 bytes above it.
  many += "secret: s\n";
  config = decodeConfig(many);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->Secret, "s");
}

TEST(DecodeConfig, RandomBytesNeverCrash) {
  // Mutations of a valid file and plain noise: any outcome is fine as long
  // as an error is a "yaml: " text.
  std::mt19937 random(20240131);
  const std::string seed =
      "%YAML 1.1\n---\nd: &d {webhook: 'a', secret: \"b\\x41\"}\n<<: [*d]\n"
      "list: [1, {k: !!binary YWI=}, |-\n  text\n]\nwebhook: >\n  folded\n";
  // The generator starts from a constant and the standard fixes the output of std::mt19937, so
  // each run tries the same 20000 inputs and a failing round can be repeated.
  for (int round = 0; round < 20000; ++round) {
    std::string input = seed;
    if (round % 2 == 0) {
      // One to eight bytes are overwritten and the length stays the same. A position can be drawn
      // twice, or receive the byte it already had, so some rounds change less.
      int edits = 1 + static_cast<int>(random() % 8);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        std::size_t at = random() % input.size();
        input[at] = static_cast<char>(random() % 256);
      }
    } else {
      // The length is 0 to 199, so empty input occurs as well. What the resize keeps or adds does
      // not matter, as the loop below replaces every byte.
      input.resize(random() % 200);
      for (char& c : input) c = static_cast<char>(random() % 256);
    }
    auto config = decodeConfig(input);
    if (!config) {
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix.
      ASSERT_EQ(config.error().rfind("yaml: ", 0), 0u) << config.error();
    }
  }
}

// The options as decoded: check_reply, and timeout's text and length in
// nanoseconds ("" and 0 when off).
struct Options {
  bool CheckReply;
  std::string TimeoutText;
  std::int64_t TimeoutNanoseconds;
};

TEST(DecodeConfig, OptionsTakePlainValues) {
  struct OptionCase {
    const char* Name;
    std::string Yaml;
    Options Want;
  };
  // The limit keeps its text beside the length: 007.50 is 7.5 seconds and is still stored as
  // "007.50". An empty or null value turns an option off, quoted or not. A repeated key is judged
  // by its last value, so "maybe" and "soon" leave no error behind.
  const OptionCase cases[] = {
      {"absent", "webhook: a\n", {false, "", 0}},
      {"on", "check_reply: true\ntimeout: 60\n", {true, "60", 60'000'000'000}},
      {"off", "check_reply: false\n", {false, "", 0}},
      {"empty values", "check_reply:\ntimeout:\n", {false, "", 0}},
      {"null values", "check_reply: ~\ntimeout: null\n", {false, "", 0}},
      {"quoted empty values",
       "check_reply: ''\ntimeout: \"\"\n",
       {false, "", 0}},
      {"the last repeated key wins, a bad one before it forgotten",
       "check_reply: maybe\ncheck_reply: true\ntimeout: soon\ntimeout: 2\n",
       {true, "2", 2'000'000'000}},
      {"a later empty value turns it off",
       "check_reply: true\ncheck_reply:\n",
       {false, "", 0}},
      {"the text as written",
       "timeout: 007.50 # a comment\n",
       {false, "007.50", 7'500'000'000}},
      {"through an alias and a merge",
       "base: &b {check_reply: true, timeout: 0.25}\n<<: *b\n",
       {true, "0.25", 250'000'000}},
      {"a flow mapping",
       "{check_reply: true, timeout: 1}",
       {true, "1", 1'000'000'000}},
      {"a quoted key", "'check_reply': true\n", {true, "", 0}},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    saveSeed(c.Yaml);
    auto config = decodeConfig(c.Yaml);
    ASSERT_TRUE(config.has_value()) << config.error();
    const DeliveryOptions& got = config->Options;
    EXPECT_EQ(got.CheckReply, c.Want.CheckReply);
    EXPECT_EQ(got.Timeout ? got.Timeout->Text : "", c.Want.TimeoutText);
    EXPECT_EQ(got.Timeout ? got.Timeout->Length.count() : 0,
              c.Want.TimeoutNanoseconds);
  }
}

TEST(DecodeConfig, EachBadOptionValueIsItsOwnError) {
  const std::string checkReply = "check_reply takes true or false, not ";
  const std::string timeout =
      "timeout takes seconds from 0.001 to 86400 (digits with an optional "
      "fraction), not ";
  // Only a plain, untagged true or false is taken: yes and on are bools in YAML 1.1 and are still
  // refused, and the message says when quotes or a tag were the reason. Likewise 1:30 is not read
  // as 90 seconds. Each error is a "yaml: line N:" line of its own, in document order, after the
  // block of mismatches if there is one. Long values are cut as above, 12345678901234 to
  // "1234567...".
  expectFails({
      {"maybe", "check_reply: maybe\n",
       "yaml: line 1: " + checkReply + "`maybe`"},
      {"yes", "webhook: a\ncheck_reply: yes\n",
       "yaml: line 2: " + checkReply + "`yes`"},
      {"on", "check_reply: on\n", "yaml: line 1: " + checkReply + "`on`"},
      {"1", "check_reply: 1\n", "yaml: line 1: " + checkReply + "`1`"},
      {"True", "check_reply: True\n", "yaml: line 1: " + checkReply + "`True`"},
      {"quoted true", "check_reply: \"true\"\n",
       "yaml: line 1: " + checkReply + "`true` in quotes"},
      {"tagged true", "check_reply: !!bool true\n",
       "yaml: line 1: " + checkReply + "`true` tagged !!bool"},
      {"a sequence", "check_reply: [true]\n",
       "yaml: line 1: " + checkReply + "a sequence"},
      {"zero", "timeout: 0\n", "yaml: line 1: " + timeout + "`0`"},
      {"negative", "timeout: -3\n", "yaml: line 1: " + timeout + "`-3`"},
      {"a word", "timeout: soon\n", "yaml: line 1: " + timeout + "`soon`"},
      {"an exponent", "timeout: 1e3\n", "yaml: line 1: " + timeout + "`1e3`"},
      {"too long", "timeout: 90000\n", "yaml: line 1: " + timeout + "`90000`"},
      {"a list", "timeout: [1]\n", "yaml: line 1: " + timeout + "a sequence"},
      {"a mapping on its line", "timeout:\n  s: 1\n",
       "yaml: line 2: " + timeout + "a mapping"},
      {"sexagesimal", "timeout: 1:30\n", "yaml: line 1: " + timeout + "`1:30`"},
      {"quoted", "timeout: '60'\n",
       "yaml: line 1: " + timeout + "`60` in quotes"},
      {"a long value is cut", "timeout: 12345678901234\n",
       "yaml: line 1: " + timeout + "`1234567...`"},
      {"both, in document order", "timeout: soon\ncheck_reply: maybe\n",
       "yaml: line 1: " + timeout + "`soon`\nyaml: line 2: " + checkReply +
           "`maybe`"},
      {"after the mismatches", "webhook: [a]\ntimeout: 0\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "string\nyaml: line 2: " +
           timeout + "`0`"},
  });
}

TEST(ParseDeliveryLimit, DigitsWithAnOptionalFractionInRange) {
  struct LimitCase {
    std::string_view Text;
    std::int64_t Nanoseconds;  // -1: refused
  };
  // Digits after the ninth decimal are dropped, not rounded: 2.1234567899 gives 2123456789
  // nanoseconds. The upper bound still counts them, so 86400.0000000000001 is refused although its
  // first nine decimals are zeros, while 86400 followed by zeros alone passes. At the lower end
  // 0.000999999999999 stays below 0.001. A point needs digits on both sides, and signs, spaces,
  // exponents and separators are refused.
  const LimitCase cases[] = {
      {"1", 1'000'000'000},
      {"0.001", 1'000'000},
      {"0.0010", 1'000'000},
      {"0.0015", 1'500'000},
      {"86400", 86'400'000'000'000},
      {"86400.000000000000", 86'400'000'000'000},
      {"000086400", 86'400'000'000'000},
      {"2.123456789", 2'123'456'789},
      {"2.1234567899", 2'123'456'789},
      {"0.000999999999999", -1},
      {"0.0009", -1},
      {"0", -1},
      {"0.000", -1},
      {"86400.000000001", -1},
      {"86400.0000000000001", -1},
      {"86401", -1},
      {"100000", -1},
      {"", -1},
      {".5", -1},
      {"5.", -1},
      {"1.2.3", -1},
      {"+1", -1},
      {"-1", -1},
      {" 1", -1},
      {"1 ", -1},
      {"1e3", -1},
      {"1_000", -1},
      {"0x10", -1},
      {"1,5", -1},
      {"\xD9\xA1", -1},  // ARABIC-INDIC DIGIT ONE
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text));
    auto limit = parseDeliveryLimit(c.Text);
    // No accepted text can give -1, since the smallest limit is 1,000,000 nanoseconds.
    EXPECT_EQ(limit ? limit->Length.count() : -1, c.Nanoseconds);
    if (limit) {
      EXPECT_EQ(limit->Text, c.Text);
    }
  }
}

TEST(ConfigFilePath, OnlyTheExactDefaultNameIsBesideTheExecutable) {
  // Hides the Case of the decoding tables inside this test. The style is part of the row, so the
  // rules for both kinds of path are tested on whichever system runs them.
  struct Case {
    std::string_view Setting;
    std::string_view Executable;
    PathStyle Style;
    std::string_view Want;
  };
  // When the default name is used, the executable's directory is cleaned: "/opt//robot/./bin"
  // becomes "/opt/robot/bin", and in Windows style "/" becomes a backslash while the double one
  // before a server name stays. A trailing space or a capital letter already makes the setting an
  // ordinary path.
  const Case cases[] = {
      {"config.yaml", "/opt/robot/bin/robopost", PathStyle::Posix,
       "/opt/robot/bin/config.yaml"},
      {"config.yaml", "/robopost", PathStyle::Posix, "/config.yaml"},
      {"config.yaml", "/opt//robot/./bin/robopost", PathStyle::Posix,
       "/opt/robot/bin/config.yaml"},
      {"config.yaml", "C:\\Tools\\robopost.exe", PathStyle::Windows,
       "C:\\Tools\\config.yaml"},
      {"config.yaml", "C:/Tools/robopost.exe", PathStyle::Windows,
       "C:\\Tools\\config.yaml"},
      {"config.yaml", "\\\\server\\share\\robopost.exe", PathStyle::Windows,
       "\\\\server\\share\\config.yaml"},
      // Anything else is a path as given, for the working directory to
      // resolve: no cleaning, no case folding, not even "./config.yaml".
      {"./config.yaml", "/opt/robot/robopost", PathStyle::Posix,
       "./config.yaml"},
      {"Config.yaml", "/opt/robot/robopost", PathStyle::Posix, "Config.yaml"},
      {"config.yaml ", "/opt/robot/robopost", PathStyle::Posix, "config.yaml "},
      {"conf//a/../robot.yaml", "C:\\robopost.exe", PathStyle::Windows,
       "conf//a/../robot.yaml"},
      {"", "/opt/robot/robopost", PathStyle::Posix, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Setting) + " | " + std::string(c.Executable));
    EXPECT_EQ(configFilePath(c.Setting, c.Executable, c.Style), c.Want);
  }
}

TEST(GetConfig, WhereItReadsAndHowItFails) {
  // The file has to be stored under the very path that getConfig will work out, so the key comes
  // from the same function, with the fake's executable and the style of the running system. What
  // that function returns is checked by the test above.
  const std::string beside =
      configFilePath("config.yaml", FakeEnv().Executable,
                     windowsPaths() ? PathStyle::Windows : PathStyle::Posix);
  struct Case {
    const char* Name;
    std::string Setting;
    // True when the message content has already been read from standard input.
    bool StdinTaken;
    bool NoExecutable;  // the system cannot tell the executable's path
    std::expected<std::string, std::string> Want;  // the webhook, or the error
  };
  // A plain string becomes the expected webhook, a std::unexpected the expected error. The row for
  // a given path also sets NoExecutable, so it would fail if getConfig asked for the executable's
  // path without needing it.
  const Case cases[] = {
      {"the default is beside the executable", "config.yaml", false, false,
       "beside"},
      {"a path given is read as given, the executable never asked for",
       "conf/robot.yaml", false, true, "given"},
      {"the executable's path cannot be had", "config.yaml", false, true,
       std::unexpected("readlink /proc/self/exe: no such file or directory")},
      {"no such file", "/etc/robopost/missing.yaml", false, false,
       std::unexpected(
           "open /etc/robopost/missing.yaml: no such file or directory")},
      {"a directory", "/etc/robopost", false, false,
       std::unexpected("read /etc/robopost: is a directory")},
      {"standard input, still unread", "/dev/stdin", false, false, "piped"},
      {"standard input, read as the content", "/dev/stdin", true, false,
       std::unexpected("read /dev/stdin: standard input was already read as "
                       "the message content")},
      {"a decoding error as it is", "bad.yaml", false, false,
       std::unexpected("yaml: unmarshal errors:\n  line 1: cannot unmarshal "
                       "!!seq into string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new environment for each row, so that what one row asked for does not show up in the next.
    // Every file is there each time; the setting alone decides which one is read.
    FakeEnv env;
    env.Files[beside] = "webhook: beside\n";
    env.Files["conf/robot.yaml"] = "webhook: given\n";
    env.Files["/dev/stdin"] = "webhook: piped\n";
    env.Files["bad.yaml"] = "webhook: [1]\n";
    env.Directories["/etc/robopost"] = {"robot.yaml"};
    if (c.NoExecutable) {
      env.NoExecutable = "readlink /proc/self/exe: no such file or directory";
    }
    auto config = getConfig(c.Setting, c.StdinTaken, env);
    // Fatal, because the lines below read the value or the error of both sides, and reading the
    // one that is not held is undefined.
    ASSERT_EQ(config.has_value(), c.Want.has_value())
        << (config ? config->Webhook : config.error());
    if (config) {
      EXPECT_EQ(config->Webhook, *c.Want);
    } else {
      EXPECT_EQ(config.error(), c.Want.error());
    }
    // Standard input taken is never read again.
    if (c.StdinTaken) {
      EXPECT_TRUE(env.Asked.empty());
    }
  }
}

}  // namespace
}  // namespace robopost
