// SPDX-License-Identifier: Apache-2.0
#include "yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "ascii.h"

namespace robopost {
namespace {

// Turns YAML bytes into a flat array of nodes and answers questions about it. parseFirstDocument
// drives libyaml's event parser and appends the first document's nodes in text order; each node's
// End is the index one past its subtree, so children are reached by jumping from End to End
// instead of through pointers. On that array readScalar settles what one scalar means, with
// resolvePlainTag judging its text, and forEachEntry walks one mapping and the mappings merged
// into it, following an alias by its Target. Failures raised here come back as text starting with
// "yaml: ".
constexpr std::string_view kUnknownProblem =
    "unknown problem parsing YAML content";

// yaml_parser_delete frees what the parser holds but not the struct itself, so a unique_ptr with
// this deleter can own a parser that lives on the stack.
struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const { yaml_parser_delete(parser); }
};
// As for the parser: it releases the strings inside an event whose struct is on the stack, once
// for each event parsed.
struct EventDeleter {
  void operator()(yaml_event_t* event) const { yaml_event_delete(event); }
};

// Scalars carry a length because their value may contain a NUL byte; this form keeps the bytes
// after it.
std::string text(const yaml_char_t* bytes, std::size_t length) {
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes), length);
}
// For anchors and tags, which libyaml hands over as NUL-terminated strings, or null when there is
// none.
std::string text(const yaml_char_t* bytes) {
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes));
}

// `line` counts from 1, while libyaml's marks count from 0, so callers add 1 to a mark first.
std::string lineError(std::size_t line, std::string_view problem) {
  return "yaml: line " + std::to_string(line) + ": " + std::string(problem);
}

// The line (from 1) of byte `offset`, for problems libyaml places only by
// offset. Line breaks are LF, CR LF and a lone CR; in UTF-16 they are
// counted by code unit.
std::size_t lineAtOffset(std::string_view bytes, std::size_t offset,
                         yaml_encoding_t encoding) {
  // An offset past the end counts the lines of the whole input rather than reading beyond it.
  offset = std::min(offset, bytes.size());
  std::size_t unit = 1;
  std::size_t low = 0;
  if (encoding == YAML_UTF16LE_ENCODING || encoding == YAML_UTF16BE_ENCODING) {
    unit = 2;
    // `low` is where the low byte sits within a UTF-16 unit: first in little endian, second in big
    // endian. 1 - low is then the high byte's place.
    low = encoding == YAML_UTF16LE_ENCODING ? 0 : 1;
  }
  auto codeUnit = [&](std::size_t at) -> unsigned {
    auto lowByte = static_cast<unsigned char>(bytes[at + low]);
    auto highByte =
        unit == 2 ? static_cast<unsigned char>(bytes[at + 1 - low]) : 0u;
    return lowByte | (highByte << 8);
  };
  std::size_t line = 1;
  for (std::size_t at = 0; at + unit <= offset; at += unit) {
    unsigned c = codeUnit(at);
    if (c == '\n') {
      ++line;
    } else if (c == '\r') {
      bool crlf = at + 2 * unit <= bytes.size() && codeUnit(at + unit) == '\n';
      if (!crlf) ++line;
    }
  }
  return line;
}

// Picks the position that fits the kind of error: the reader knows a byte offset, scanner and
// parser leave a mark, and other errors (out of memory, say) are told without a line. The result
// copies the problem text, so it may outlive the parser.
std::string parserError(const yaml_parser_t& parser, std::string_view bytes) {
  std::string_view problem =
      parser.problem != nullptr && parser.problem[0] != '\0'
          ? std::string_view(parser.problem)
          : kUnknownProblem;
  switch (parser.error) {
    case YAML_READER_ERROR:
      return lineError(
          lineAtOffset(bytes, parser.problem_offset, parser.encoding), problem);
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      return lineError(parser.problem_mark.line + 1, problem);
    default:
      return "yaml: " + std::string(problem);
  }
}

// A temporary copy of scalar text, wiped when it goes.
struct WipedCopy {
  std::string Text;
  WipedCopy() = default;
  explicit WipedCopy(std::string_view text) : Text(text) {}
  WipedCopy(const WipedCopy&) = delete;
  WipedCopy& operator=(const WipedCopy&) = delete;
  ~WipedCopy() { wipeText(Text); }
};

// Adds one node, registering its anchor from the moment it starts, so an
// alias inside the node refers to the node itself.
std::size_t addNode(Document& document,
                    std::unordered_map<std::string, std::size_t>& anchors,
                    NodeKind kind, const yaml_event_t& event,
                    const yaml_char_t* anchor, const yaml_char_t* tag) {
  std::size_t index = document.Nodes.size();
  // This reference holds until the next node is added, as the vector may move its elements; hence
  // the index is what callers get and keep.
  Node& node = document.Nodes.emplace_back();
  node.Kind = kind;
  node.Line = event.start_mark.line + 1;
  // Final for a scalar or an alias. For a collection it is a placeholder until its end event
  // arrives in parseFirstDocument.
  node.End = index + 1;
  node.Tag = text(tag);
  // A repeated anchor name replaces the earlier one, so an alias refers to the latest node that
  // bore the name before it.
  if (anchor != nullptr) anchors[text(anchor)] = index;
  return index;
}

}  // namespace

std::expected<Document, std::string> parseFirstDocument(
    std::string_view bytes) {
  yaml_parser_t parserStorage;
  // The parser gets its owner after this succeeds, so a failed start deletes nothing.
  if (!yaml_parser_initialize(&parserStorage)) {
    return std::unexpected("yaml: " + std::string(kUnknownProblem));
  }
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(&parserStorage);
  // libyaml insists on a pointer even for no bytes.
  if (bytes.data() == nullptr) bytes = "";
  // libyaml keeps the pointer and reads in place, so `bytes` must stay valid until the loop is
  // done.
  yaml_parser_set_input_string(
      parser.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
      bytes.size());

  Document document;
  std::unordered_map<std::string, std::size_t> anchors;
  std::vector<std::size_t> open;  // the collections not yet ended
  for (;;) {
    yaml_event_t eventStorage;
    if (!yaml_parser_parse(parser.get(), &eventStorage)) {
      return std::unexpected(parserError(*parser, bytes));
    }
    std::unique_ptr<yaml_event_t, EventDeleter> event(&eventStorage);
    switch (event->type) {
      case YAML_NO_EVENT:
      // Input without any document ends here with no nodes, which is a success; callers must allow
      // for an empty Nodes.
      case YAML_STREAM_END_EVENT:
        return document;
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_DOCUMENT_START_EVENT: {
        const yaml_version_directive_t* version =
            event->data.document_start.version_directive;
        // Without a %YAML directive the document passes; with one it must say 1.1, so %YAML 1.2 is
        // refused.
        if (version != nullptr &&
            (version->major != 1 || version->minor != 1)) {
          return std::unexpected(lineError(event->start_mark.line + 1,
                                           "found incompatible YAML document"));
        }
        break;
      }
      // Parsing stops at the end of the first document; nodes of later ones are not added.
      case YAML_DOCUMENT_END_EVENT:
        return document;
      case YAML_ALIAS_EVENT: {
        std::string name = text(event->data.alias.anchor);
        auto found = anchors.find(name);
        if (found == anchors.end()) {
          return std::unexpected("yaml: unknown anchor '" + name +
                                 "' referenced");
        }
        std::size_t index = addNode(document, anchors, NodeKind::Alias, *event,
                                    nullptr, nullptr);
        // The target may be a collection that is still open, that is, one that contains this
        // alias. Walks that follow Target therefore need their own guard against going round, as
        // forEachEntry has.
        document.Nodes[index].Target = found->second;
        // An alias keeps its anchor's name as its Value, for error messages.
        document.Nodes[index].Value = std::move(name);
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event->data.scalar;
        std::size_t index = addNode(document, anchors, NodeKind::Scalar, *event,
                                    scalar.anchor, scalar.tag);
        Node& node = document.Nodes[index];
        // For an untagged scalar libyaml sets this flag on the plain style and not on a quoted or
        // block one. It is how readScalar tells 12 from "12".
        node.Implicit = scalar.plain_implicit != 0;
        node.Value = text(scalar.value, scalar.length);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Tested before the push, so kMaxYamlDepth collections may be nested and one more fails.
        if (open.size() >= kMaxYamlDepth) {
          return std::unexpected(lineError(
              event->start_mark.line + 1,
              "exceeded max depth of " + std::to_string(kMaxYamlDepth)));
        }
        // The event's data is a union, so anchor and tag must be read from the member that matches
        // the type.
        bool sequence = event->type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* anchor = sequence ? event->data.sequence_start.anchor
                                             : event->data.mapping_start.anchor;
        const yaml_char_t* tag = sequence ? event->data.sequence_start.tag
                                          : event->data.mapping_start.tag;
        open.push_back(
            addNode(document, anchors,
                    sequence ? NodeKind::Sequence : NodeKind::Mapping, *event,
                    anchor, tag));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) {
          // Everything added since the start event is inside the collection. For {a: [1, 2]} the
          // mapping is node 0, the key 1, the sequence 2 and its elements 3 and 4, so both
          // collections end at 5.
          document.Nodes[open.back()].End = document.Nodes.size();
          open.pop_back();
        }
        break;
    }
  }
}

Document::~Document() {
  for (Node& node : Nodes) wipeText(node.Value);
}

// "tag:yaml.org,2002:int" becomes "!!int"; a tag outside that prefix is returned unchanged.
std::string shortTag(std::string_view tag) {
  constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kCorePrefix)) {
    return "!!" + std::string(tag.substr(kCorePrefix.size()));
  }
  return std::string(tag);
}

namespace {

// Reads 1 or 2 digits at `at`, advancing it.
std::optional<int> shortNumber(std::string_view s, std::size_t& at) {
  if (at >= s.size() || !isDigit(s[at])) return std::nullopt;
  int value = s[at++] - '0';
  // A third digit is left unread, and the caller then fails on it where it expects a separator:
  // "2001-123-4" gives month 12 and stops at the 3.
  if (at < s.size() && isDigit(s[at])) value = value * 10 + (s[at++] - '0');
  return value;
}

bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// YYYY-M-D, optionally followed by a time: "T" or "t" then H:M:S, an
// optional fraction and a zone ("Z" or +hh:mm); or one space then H:M:S and
// an optional fraction, without zone. Fields are range-checked.
bool isTimestamp(std::string_view s) {
  // Four year digits and the dash: this makes s[0] to s[4] readable below.
  if (s.size() < 5) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!isDigit(s[i])) return false;
  }
  if (s[4] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 +
             (s[3] - '0');
  std::size_t at = 5;
  auto month = shortNumber(s, at);
  if (!month || at >= s.size() || s[at] != '-') return false;
  ++at;
  auto day = shortNumber(s, at);
  // The month's range must be settled before it indexes kDays.
  if (!day || *month < 1 || *month > 12 || *day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                31, 31, 30, 31, 30, 31};
  // 2024-02-29 passes with 28 + 1 days; 2023-02-29 does not.
  int days = kDays[static_cast<std::size_t>(*month - 1)] +
             (*month == 2 && isLeapYear(year) ? 1 : 0);
  if (*day > days) return false;
  if (at == s.size()) return true;
  char separator = s[at++];
  bool zoned = separator == 'T' || separator == 't';
  if (!zoned && separator != ' ') return false;
  auto hour = shortNumber(s, at);
  if (!hour || at >= s.size() || s[at++] != ':') return false;
  auto minute = shortNumber(s, at);
  if (!minute || at >= s.size() || s[at++] != ':') return false;
  auto second = shortNumber(s, at);
  if (!second || *hour > 23 || *minute > 59 || *second > 59) return false;
  // A point without a digit after it is not consumed, so the checks of the ending below reject the
  // text.
  if (at + 1 < s.size() && (s[at] == '.' || s[at] == ',') &&
      isDigit(s[at + 1])) {
    ++at;
    while (at < s.size() && isDigit(s[at])) ++at;
  }
  // After a space no zone is accepted: "2001-12-14 21:59:43Z" is no timestamp.
  if (!zoned) return at == s.size();
  if (at < s.size() && s[at] == 'Z') return at + 1 == s.size();
  // The length is compared first, which keeps the reads up to at + 5 in range. It also rejects a
  // "T" time that has no zone at all.
  if (s.size() - at != 6 || (s[at] != '+' && s[at] != '-') ||
      !isDigit(s[at + 1]) || !isDigit(s[at + 2]) || s[at + 3] != ':' ||
      !isDigit(s[at + 4]) || !isDigit(s[at + 5])) {
    return false;
  }
  return (s[at + 1] - '0') * 10 + (s[at + 2] - '0') < 24 &&
         (s[at + 4] - '0') * 10 + (s[at + 5] - '0') < 60;
}

// An integer: optional sign, then 0x / 0o / 0b / leading 0 (octal) or
// decimal digits, within the 64-bit range (unsigned when unsigned).
bool isInteger(std::string_view s) {
  std::size_t at = 0;
  bool negative = false;
  bool sign = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    negative = s[at] == '-';
    sign = true;
    ++at;
  }
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal. Otherwise a leading 0 means octal:
  // "010" is 8, and "08" is no integer because 8 is not an octal digit.
  if (s.size() - at >= 2 && s[at] == '0') {
    char prefix = s[at + 1];
    if (prefix == 'x' || prefix == 'X') {
      base = 16;
      at += 2;
    } else if (prefix == 'o' || prefix == 'O') {
      base = 8;
      at += 2;
    } else if (prefix == 'b' || prefix == 'B') {
      base = 2;
      at += 2;
    } else {
      base = 8;
      at += 1;
    }
  }
  // Nothing left to read: empty text, a bare sign or a bare prefix such as "0x".
  if (at >= s.size()) return false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; at < s.size(); ++at) {
    int digit = hexValue(s[at]);
    if (digit < 0 || digit >= base) return false;
    auto b = static_cast<std::uint64_t>(base);
    auto d = static_cast<std::uint64_t>(digit);
    // Asks whether magnitude * b + d would pass the 64-bit maximum without computing it. In
    // decimal, 1844674407370955161 may still take a 5 but not a 6.
    if (magnitude > (UINT64_MAX - d) / b) overflow = true;
    magnitude = magnitude * b + d;
  }
  if (overflow) return false;
  // A sign limits the value to the signed range, down to -2^63 and up to 2^63 - 1; without one it
  // may reach 2^64 - 1. So 18446744073709551615 is an integer, but with a "+" before it
  // resolvePlainTag makes it a float.
  if (negative) return magnitude <= (std::uint64_t{1} << 63);
  if (sign) return magnitude < (std::uint64_t{1} << 63);
  return true;
}

// [-+]? ( \.[0-9]+ | [0-9]+(\.[0-9]*)? ) ([eE][-+]?[0-9]+)? and finite.
bool isDecimalFloat(std::string_view s) {
  std::size_t at = 0;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
  std::size_t digits = 0;
  while (at < s.size() && isDigit(s[at])) ++at, ++digits;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t fraction = 0;
    while (at < s.size() && isDigit(s[at])) ++at, ++fraction;
    // Digits are needed on at least one side of the point: "1." and ".5" pass, "." does not.
    if (digits == 0 && fraction == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    ++at;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    std::size_t exponent = 0;
    while (at < s.size() && isDigit(s[at])) ++at, ++exponent;
    if (exponent == 0) return false;
  }
  if (at != s.size()) return false;
  // A value beyond the double range is no float.
  WipedCopy copy(s);
  // strtod sets errno on failure but does not clear it, so an old ERANGE would be mistaken for its
  // own.
  errno = 0;
  double value = std::strtod(copy.Text.c_str(), nullptr);
  // ERANGE is also reported for values too small, hence the second test: "1e400" becomes infinite
  // and is refused, "1e-400" is still a float.
  return !(errno == ERANGE && std::isinf(value));
}

std::optional<std::string> decodeBase64(std::string_view encoded) {
  WipedCopy cleanCopy;
  std::string& clean = cleanCopy.Text;
  // Reserved in full, so the text does not grow through several buffers; wiping reaches the last
  // one alone.
  clean.reserve(encoded.size());
  for (char c : encoded) {
    // Line breaks are the one kind of filler dropped; a space stays and fails as no base64 digit.
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t at = 0; at < clean.size(); at += 4) {
    bool last = at + 4 == clean.size();
    int padding = 0;
    // '=' counts as padding at the end of the last group. Anywhere else it goes to sextet, which
    // gives -1, and the decoding fails.
    if (last && clean[at + 3] == '=') padding = clean[at + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int i = 0; i < 4; ++i) {
      // Padding adds zero bits so the group is always 24 bits long. "TWE=" gives 19, 22, 4 and 0,
      // together 0x4D6100; the first two bytes, "Ma", are kept and the third is left out.
      int value = i >= 4 - padding
                      ? 0
                      : sextet(clean[at + static_cast<std::size_t>(i)]);
      if (value < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

// Tags whose scalars have their text judged by resolvePlainTag; an empty tag means the node had
// none. Scalars with other tags keep their text unexamined.
bool isResolvable(std::string_view tag) {
  return tag.empty() || tag == kStrTag || tag == kBoolTag || tag == kNullTag ||
         tag == kIntTag || tag == kFloatTag || tag == kTimestampTag;
}

}  // namespace

std::string_view resolvePlainTag(std::string_view s, bool timestamps) {
  static const std::unordered_map<std::string_view, std::string_view> kWords = {
      {"", kNullTag},       {"~", kNullTag},      {"null", kNullTag},
      {"Null", kNullTag},   {"NULL", kNullTag},   {"y", kBoolTag},
      {"Y", kBoolTag},      {"yes", kBoolTag},    {"Yes", kBoolTag},
      {"YES", kBoolTag},    {"true", kBoolTag},   {"True", kBoolTag},
      {"TRUE", kBoolTag},   {"on", kBoolTag},     {"On", kBoolTag},
      {"ON", kBoolTag},     {"n", kBoolTag},      {"N", kBoolTag},
      {"no", kBoolTag},     {"No", kBoolTag},     {"NO", kBoolTag},
      {"false", kBoolTag},  {"False", kBoolTag},  {"FALSE", kBoolTag},
      {"off", kBoolTag},    {"Off", kBoolTag},    {"OFF", kBoolTag},
      {".nan", kFloatTag},  {".NaN", kFloatTag},  {".NAN", kFloatTag},
      {".inf", kFloatTag},  {".Inf", kFloatTag},  {".INF", kFloatTag},
      {"+.inf", kFloatTag}, {"+.Inf", kFloatTag}, {"+.INF", kFloatTag},
      {"-.inf", kFloatTag}, {"-.Inf", kFloatTag}, {"-.INF", kFloatTag},
      {"<<", kMergeTag},
  };
  // The table holds the empty string, so s[0] below has a character to read.
  if (auto found = kWords.find(s); found != kWords.end()) return found->second;
  char first = s[0];
  // This branch tests the text with its underscores: ".5_0" is a string, though "1_0.5" is a
  // float.
  if (first == '.') return isDecimalFloat(s) ? kFloatTag : kStrTag;
  if (!isDigit(first) && first != '+' && first != '-') return kStrTag;
  // Tested on the text as written, before underscores are dropped. With `timestamps` false a date
  // such as 2001-12-14 ends up as a string.
  if (timestamps && isTimestamp(s)) return kTimestampTag;
  WipedCopy plain;
  // Room for the whole text, so no outgrown buffer is left behind unwiped.
  plain.Text.reserve(s.size());
  for (char c : s) {
    if (c != '_') plain.Text.push_back(c);
  }
  // Integers go first, because plain decimal digits also have the form of a float.
  if (isInteger(plain.Text)) return kIntTag;
  if (isDecimalFloat(plain.Text)) return kFloatTag;
  return kStrTag;
}

std::expected<ScalarReading, std::string> readScalar(const Node& scalar,
                                                     bool concealText) {
  ScalarReading reading;
  // An untagged quoted or block scalar is a string whatever it spells. One with an explicit tag
  // goes on, so !!int "12" is an integer.
  if (scalar.Tag.empty() && !scalar.Implicit) {
    reading.Tag = kStrTag;
    reading.Text = scalar.Value;
    return reading;
  }
  if (scalar.Tag == kBinaryTag) {
    auto decoded = decodeBase64(scalar.Value);
    if (!decoded) {
      return std::unexpected(
          "yaml: !!binary value contains invalid base64 data");
    }
    reading.Tag = kBinaryTag;
    reading.Text = std::move(*decoded);
    return reading;
  }
  reading.Text = scalar.Value;
  // With !!str, or a tag not handled here, the text is taken as it is and the tag handed on for
  // the caller to judge.
  if (!isResolvable(scalar.Tag) || scalar.Tag == kStrTag) {
    reading.Tag = scalar.Tag;
    return reading;
  }
  // Dates are recognised when nothing else was asked for or a timestamp was. Under !!float, for
  // one, a date resolves as a string and fails below.
  std::string_view resolved = resolvePlainTag(
      scalar.Value, scalar.Tag.empty() || scalar.Tag == kTimestampTag);
  if (!scalar.Tag.empty() && scalar.Tag != resolved) {
    // The one widening allowed: !!float 3 is accepted as a float, while !!int 3.5 is an error.
    if (scalar.Tag == kFloatTag && resolved == kIntTag) {
      resolved = kFloatTag;
    } else {
      // With `concealText` the message shows *** in place of the value, for scalars that must not
      // appear in output.
      return std::unexpected("yaml: cannot decode " + shortTag(resolved) +
                             " `" + (concealText ? "***" : scalar.Value) +
                             "` as a " + shortTag(scalar.Tag));
    }
  }
  reading.Tag = resolved;
  reading.Null = resolved == kNullTag;
  return reading;
}

namespace {

// A quoted "<<" without the merge tag is an ordinary key.
bool isMergeKey(const Node& key) {
  return key.Kind == NodeKind::Scalar && key.Value == "<<" &&
         (key.Implicit || key.Tag == kMergeTag);
}

std::string wantMap() {
  return "yaml: map merge requires map or sequence of maps as the value";
}

// One mapping being walked, or the sequence of a merge being walked from
// its last element back to its first.
struct Frame {
  // Chooses which fields count: Pending for a list, Cursor and Alias for a mapping.
  bool MergeList = false;
  std::size_t Collection = 0;
  std::size_t Cursor = 0;            // the next child (mapping)
  std::vector<std::size_t> Pending;  // elements still to merge (list)
  std::optional<std::size_t> Alias;  // the alias that led here
};

}  // namespace

// Walks with its own stack rather than by recursion. `mapping` must be the index of a mapping
// node; this is not checked. A merge is entered where its key stands, so merged entries reach
// `visit` before the entries written after it. Keys that occur more than once are all passed on,
// and it is for `visit` to decide which one wins.
std::expected<void, std::string> forEachEntry(
    const Document& document, std::size_t mapping,
    const std::function<std::expected<void, std::string>(MappingEntry)>&
        visit) {
  const auto& nodes = document.Nodes;
  // Merges can repeat a mapping's entries once per reference, and nested
  // merges multiply that; allow generous linear work, no more.
  const std::size_t budget = 1'000'000 + 10 * nodes.size();
  std::size_t work = 0;
  std::unordered_set<std::size_t> activeAliases;
  std::vector<Frame> stack;

  auto pushMapping = [&](std::size_t node, std::optional<std::size_t> alias)
      -> std::expected<void, std::string> {
    if (alias) {
      // Holds the aliases being walked right now, not those ever seen: using *a twice in a row is
      // fine. In &a {<<: *a} the alias leads back into the mapping, is met a second time while
      // still active, and the walk fails instead of looping.
      if (!activeAliases.insert(*alias).second) {
        return std::unexpected("yaml: anchor '" + nodes[*alias].Value +
                               "' value contains itself");
      }
    }
    Frame frame;
    frame.Collection = node;
    // A mapping's first key directly follows the mapping's own node.
    frame.Cursor = node + 1;
    frame.Alias = alias;
    stack.push_back(std::move(frame));
    return {};
  };
  // A merge list element, or a merge value other than a sequence.
  auto pushMerged = [&](std::size_t node) -> std::expected<void, std::string> {
    if (nodes[node].Kind == NodeKind::Mapping) return pushMapping(node, {});
    // One step is enough, as an alias cannot itself bear an anchor. An alias to a sequence is
    // refused here, so a list of merges has to be written in place.
    if (nodes[node].Kind == NodeKind::Alias &&
        nodes[nodes[node].Target].Kind == NodeKind::Mapping) {
      return pushMapping(nodes[node].Target, node);
    }
    return std::unexpected(wantMap());
  };

  if (auto pushed = pushMapping(mapping, {}); !pushed) return pushed;
  while (!stack.empty()) {
    if (++work > budget) {
      return std::unexpected("yaml: document contains excessive aliasing");
    }
    Frame& top = stack.back();
    if (top.MergeList) {
      if (top.Pending.empty()) {
        stack.pop_back();
        continue;
      }
      // Removed from the list before the push: push_back may move the frames, after which `top`
      // must not be used. Taking from the back visits [*a, *b] as b, then a.
      std::size_t element = top.Pending.back();
      top.Pending.pop_back();
      if (auto pushed = pushMerged(element); !pushed) return pushed;
      continue;
    }
    const std::size_t end = nodes[top.Collection].End;
    if (top.Cursor >= end) {
      // The alias may be used again once its mapping is finished.
      if (top.Alias) activeAliases.erase(*top.Alias);
      stack.pop_back();
      continue;
    }
    std::size_t key = top.Cursor;
    // The value starts where the key's subtree ends, which holds for a key that is itself a
    // collection too.
    std::size_t value = nodes[key].End;
    if (value >= end) {  // libyaml always pairs keys with values
      top.Cursor = end;
      continue;
    }
    // Moved past the value before anything is pushed, both because a push can invalidate `top` and
    // because the walk resumes from here afterwards. In {a: [1, 2], b: 3} the cursor goes 1, 5, 7,
    // and 7 is the mapping's End.
    top.Cursor = nodes[value].End;
    if (isMergeKey(nodes[key])) {
      if (nodes[value].Kind != NodeKind::Sequence) {
        if (auto pushed = pushMerged(value); !pushed) return pushed;
        continue;
      }
      Frame list;
      list.MergeList = true;
      list.Collection = value;
      // Stepping by End gathers the direct elements and skips what is nested in them.
      for (std::size_t child = value + 1; child < nodes[value].End;
           child = nodes[child].End) {
        list.Pending.push_back(child);
      }
      // Collecting a list costs its length each time it is reached, so that is charged to the
      // budget as well as the steps that follow.
      work += list.Pending.size();
      stack.push_back(std::move(list));
      continue;
    }
    // An error from `visit` ends the walk and is returned unchanged.
    if (auto visited = visit({key, value}); !visited) return visited;
  }
  return {};
}

}  // namespace robopost
