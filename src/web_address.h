// SPDX-License-Identifier: Apache-2.0
// Web addresses as the user wrote them: the checks made before anything is
// sent, the request target and Host taken verbatim, and resolving a
// redirect's Location. Their errors quote the text by error_line.h.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace robopost {

// The parts of an absolute address or a relative reference, each as written
// (no escape decoded or added), except Scheme, which is lower-cased.
struct AddressParts {
  std::string Scheme;  // empty for a relative reference
  bool HasAuthority = false;
  std::optional<std::string> UserInfo;  // what stands before the last '@'
  std::string Host;                     // an IPv6 literal keeps its brackets
  std::string Port;                     // digits; empty when none is given
  std::string Path;
  std::optional<std::string> Query;     // after the first '?'
  std::optional<std::string> Fragment;  // after the first '#'
};

// Splits `text` by the generic syntax (scheme, "//" authority, path, query,
// fragment). Fails with the reason of a "parse" error on a control character
// (below 0x20, or 0x7F), a '%' not followed by two hex digits outside the
// query, a relative reference whose first segment holds a colon, a host
// character no host may hold (a colon outside brackets among them), an
// unclosed '[' or a port that is not digits. joinAddress of the parts gives
// a text that splits into the same parts, the fragment aside.
std::expected<AddressParts, std::string> splitAddress(std::string_view text);

// Why `address` cannot be requested over HTTP, or nullopt when it can:
// `unsupported protocol scheme "X"` for a missing scheme or one other than
// http and https; "http: no Host in request URL" for an empty host.
std::optional<std::string> requestProblem(const AddressParts& address);

// The request target: the path ("/" when empty) and "?query" exactly as
// written. Only a space and bytes from 0x80 up, which cannot travel raw in
// a request line, become %XX.
std::string requestTarget(const AddressParts& address);

// The Host header: the host as written, with ":port" when one is given.
std::string hostHeader(const AddressParts& address);

// The address again as text, the fragment left out; with `withUserInfo`
// false the user part is dropped too (for a Referer).
std::string joinAddress(const AddressParts& address, bool withUserInfo = true);

// Resolves `reference` (a redirect's Location) against `base` by RFC 3986
// section 5.2, removing dot segments of the merged path.
AddressParts resolveReference(const AddressParts& base,
                              const AddressParts& reference);

}  // namespace robopost
