// SPDX-License-Identifier: Apache-2.0
// The first YAML 1.1 document of a byte string as a tree of nodes, read
// with libyaml: anchors and aliases linked, tags kept as written, plain
// scalars resolved to their YAML 1.1 types, merge keys applied in place.
// Every walk is iterative, so no input can exhaust the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_wipe.h"

namespace robopost {

enum class NodeKind { Scalar, Sequence, Mapping, Alias };

// One node. Nodes are stored in document order (a node before its
// children), so a node's subtree is the index range [its index, End).
struct Node {
  NodeKind Kind = NodeKind::Scalar;
  // A scalar whose type is to be read from its text: plain and untagged,
  // or tagged with the non-specific "!".
  bool Implicit = false;
  std::size_t Line = 0;    // where the node begins, counted from 1
  std::size_t End = 0;     // one past the last node of the subtree
  std::size_t Target = 0;  // for an alias: the index of the anchored node
  std::string Tag;         // full form ("tag:yaml.org,2002:int"); "" if none
  std::string Value;       // a scalar's text; an alias's anchor name
};

// The first document; Nodes is empty when the input holds no document.
// Nodes[0] is the root otherwise. Its text is a configuration's, a secret
// among it: the nodes' texts are wiped when it goes, and so is each block
// the nodes left while they grew.
struct Document {
  std::vector<Node, WipingAllocator<Node>> Nodes;

  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  ~Document();
};

// Collections nested deeper than this end the parse.
inline constexpr std::size_t kMaxYamlDepth = 10000;

// Parses `bytes` (UTF-8, or UTF-8 / UTF-16 with a byte-order mark) up to
// the end of the first document; what follows is not read except as far as
// libyaml reads ahead. On failure returns the whole error text:
// "yaml: [line N: ]PROBLEM" for what libyaml rejects, a %YAML directive
// other than 1.1, or nesting deeper than kMaxYamlDepth;
// "yaml: unknown anchor 'NAME' referenced" for an alias before its anchor.
std::expected<Document, std::string> parseFirstDocument(std::string_view bytes);

// The core tags in full form.
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
inline constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
inline constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

// "!!" + name for a core tag, any other tag unchanged.
std::string shortTag(std::string_view tag);

// The YAML 1.1 type of a plain scalar's text: null ("", "~", "null",
// "Null", "NULL"), bool (y/yes/true/on, n/no/false/off in their three
// cases), int (decimal, 0 octal, 0o, 0x and 0b, signed, "_" ignored, within
// 64 bits), float (decimal with fraction or exponent, .inf, .nan), merge
// ("<<"), timestamp (date, or date and time) when `timestamps` holds, else
// str. Returns the tag in full form.
std::string_view resolvePlainTag(std::string_view text, bool timestamps);

// What a scalar reads as.
struct ScalarReading {
  std::string Tag;  // the resolved tag (full form) or the explicit one
  bool Null = false;
  std::string Text;  // the scalar's text; for "!!binary" the decoded bytes
};

// Reads a scalar node. Untagged quoted scalars are str; implicit ones take
// their type from the text; a core tag must fit the text (an int fits
// float); "!!binary" is Base64-decoded; any other tag is taken as text.
// Fails with "yaml: cannot decode TYPE `TEXT` as a TAG" (with "***" for
// TEXT when `concealText`, for values that must never be shown) or
// "yaml: !!binary value contains invalid base64 data".
std::expected<ScalarReading, std::string> readScalar(const Node& scalar,
                                                     bool concealText = false);

// A key and its value, by node index.
struct MappingEntry {
  std::size_t Key;
  std::size_t Value;
};

// Hands each entry of the mapping at `mapping` to `visit`, in the order in
// which the entries take effect when a later one overrides an earlier one:
// a merge key ("<<" plain, or tagged !!merge) is replaced by the entries of
// its mapping, or of the mappings of its sequence from the last to the
// first, merged recursively. Aliases are followed. Stops at the first error
// of `visit`, which is returned, or fails with "yaml: map merge requires
// map or sequence of maps as the value", "yaml: anchor 'NAME' value
// contains itself", or "yaml: document contains excessive aliasing" when
// merges would do far more work than the document's size warrants.
std::expected<void, std::string> forEachEntry(
    const Document& document, std::size_t mapping,
    const std::function<std::expected<void, std::string>(MappingEntry)>& visit);

}  // namespace robopost
