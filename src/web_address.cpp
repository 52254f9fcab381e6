// SPDX-License-Identifier: Apache-2.0
#include "web_address.h"

#include <cstdint>

#include "ascii.h"
#include "error_line.h"

namespace robopost {
namespace {

// Splits a web address into parts, checks them, and builds from them the request target, the Host
// value, the printed address and the target of a relative reference. Splitting cuts from the
// outside in: fragment, scheme, query, authority, then path. Parts keep their escapes undecoded,
// so they can be joined again without changing meaning, and an optional query or fragment
// distinguishes an empty one from none. Splitting accepts relative references, so whether an
// address can be requested is a separate check.
constexpr char kHex[] = "0123456789ABCDEF";

std::string quoteChar(char c) {
  std::string quoted = "\"";
  if (c == '"' || c == '\\') quoted.push_back('\\');
  quoted.push_back(c);
  return quoted + "\"";
}

// A '%' must start an escape of two hex digits.
std::optional<std::string> badEscape(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // The bound comes first, so a cut-off escape such as "%4" is refused without reading past the
    // end; substr then shows just what is there.
    if (i + 2 >= part.size() || !isHexDigit(part[i + 1]) ||
        !isHexDigit(part[i + 2])) {
      std::string_view shown = part.substr(i, 3);
      return "invalid URL escape " + quoteText(shown);
    }
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return std::nullopt;
}

// Characters no host name may hold (the rest, sub-delimiters included, are
// left for the name lookup to judge).
bool badHostChar(char c) {
  return c == ' ' || c == '\\' || c == '^' || c == '`' || c == '{' ||
         c == '|' || c == '}' || c == '"' || c == '<' || c == '>';
}

// Fills UserInfo, Host and Port, returning the problem if there is one. Parts may be half filled
// by then, so the caller must discard them on failure.
std::optional<std::string> splitAuthority(std::string_view authority,
                                          AddressParts& parts) {
  // The last '@' divides, so "a@b@h" has the user info "a@b" and the host "h".
  std::size_t at = authority.rfind('@');
  std::string_view hostPort = authority;
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (auto problem = badEscape(user)) return problem;
    parts.UserInfo = std::string(user);
    hostPort = authority.substr(at + 1);
  }
  std::string_view host = hostPort;
  std::string_view portPart;
  // The colons inside brackets belong to the host: "[::1]:8080" gives the host "[::1]", brackets
  // kept, and the port "8080".
  if (!hostPort.empty() && hostPort[0] == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    host = hostPort.substr(0, close + 1);
    portPart = hostPort.substr(close + 1);
    if (!portPart.empty() && portPart[0] != ':') {
      return "invalid port " + quoteText(portPart) + " after host";
    }
  } else if (std::size_t colon = hostPort.rfind(':');
             colon != std::string_view::npos) {
    // portPart keeps its colon for the error text, and the digits are taken from behind it.
    host = hostPort.substr(0, colon);
    portPart = hostPort.substr(colon);
  }
  if (!portPart.empty()) {
    for (char c : portPart.substr(1)) {
      if (!isDigit(c)) {
        return "invalid port " + quoteText(portPart) + " after host";
      }
    }
    // "h:" leaves Port empty, the same as no port, so the colon is gone when the address is joined
    // again.
    parts.Port = std::string(portPart.substr(1));
  }
  // Outside brackets a colon can only have been the port's: a second one
  // would make a host that no longer splits the same way once joined.
  const bool bracketed = host.starts_with('[');
  for (char c : host) {
    if (badHostChar(c) || (c == ':' && !bracketed)) {
      return "invalid character " + quoteChar(c) + " in host name";
    }
  }
  if (auto problem = badEscape(host)) return problem;
  parts.Host = std::string(host);
  return std::nullopt;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      // Drops "/." but leaves the next slash to start the following segment.
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // Keeps the slash after the dots and takes the last segment back off the output: for
      // "/a/b/../c" the output shrinks from "/a/b" to "/a" and ends as "/a/c". At the root there
      // is nothing to take off, so extra ".." segments vanish.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // A leading slash moves along with its segment, so the search starts behind it. That also
      // makes next at least 1, without which the loop would not end.
      std::size_t next = path.find('/', path[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = path.size();
      out.append(path.substr(0, next));
      path.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::expected<AddressParts, std::string> splitAddress(std::string_view text) {
  // Checking the whole text first means no part can carry a CR or LF into a request built from it.
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return std::unexpected("net/url: invalid control character in URL");
    }
  }
  AddressParts parts;
  std::string_view rest = text;
  // The fragment goes first because it may itself hold ':', '/' or '?', which would mislead the
  // searches below.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (auto problem = badEscape(fragment)) return std::unexpected(*problem);
    parts.Fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }

  // A scheme is a letter followed by letters, digits, '+', '-' or '.', up to
  // the first ':'; anything else before that colon makes a relative reference.
  if (!rest.empty() && rest[0] == ':') {
    return std::unexpected("missing protocol scheme");
  }
  if (!rest.empty() && isLetter(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() &&
           (isLetter(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
            rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // In "a/b:c" the run stops at the slash, so no scheme is taken and rest stays whole.
    if (i < rest.size() && rest[i] == ':') {
      parts.Scheme = std::string(rest.substr(0, i));
      // Lower case lets requestProblem compare exactly, so "HTTPS" is accepted.
      for (char& c : parts.Scheme) c = toLower(c);
      rest.remove_prefix(i + 1);
    }
  }

  if (std::size_t question = rest.find('?');
      question != std::string_view::npos) {
    parts.Query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    parts.HasAuthority = true;
    if (auto problem = splitAuthority(authority, parts)) {
      return std::unexpected(*problem);
    }
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash);
  } else if (parts.Scheme.empty()) {
    // "1a:b" is refused, since its start cannot be a scheme, while "a/b:c" passes.
    std::string_view firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
  }
  if (auto problem = badEscape(rest)) return std::unexpected(*problem);
  parts.Path = std::string(rest);
  return parts;
}

std::optional<std::string> requestProblem(const AddressParts& address) {
  if (address.Scheme != "http" && address.Scheme != "https") {
    return "unsupported protocol scheme \"" + address.Scheme + "\"";
  }
  if (address.Host.empty()) return "http: no Host in request URL";
  return std::nullopt;
}

// An existing '%' is copied as it is, so escapes are not doubled; a raw C3 A9 becomes "%C3%A9".
// User info and fragment stay out of the target.
std::string requestTarget(const AddressParts& address) {
  std::string target;
  auto append = [&target](std::string_view part) {
    for (char c : part) {
      auto byte = static_cast<unsigned char>(c);
      if (byte == ' ' || byte >= 0x80) {
        target.push_back('%');
        target.push_back(kHex[byte >> 4]);
        target.push_back(kHex[byte & 0x0F]);
      } else {
        target.push_back(c);
      }
    }
  };
  if (address.Path.empty() || address.Path[0] != '/') target.push_back('/');
  append(address.Path);
  if (address.Query) {
    target.push_back('?');
    append(*address.Query);
  }
  return target;
}

std::string hostHeader(const AddressParts& address) {
  return address.Port.empty() ? address.Host
                              : address.Host + ":" + address.Port;
}

// The fragment is left out whatever the flag; withUserInfo set to false also keeps any user name
// and password out of the text.
std::string joinAddress(const AddressParts& address, bool withUserInfo) {
  std::string text;
  if (!address.Scheme.empty()) text.append(address.Scheme).push_back(':');
  if (address.HasAuthority) {
    text.append("//");
    if (withUserInfo && address.UserInfo) {
      text.append(*address.UserInfo).push_back('@');
    }
    text.append(hostHeader(address));
  }
  text.append(address.Path);
  if (address.Query) text.append("?").append(*address.Query);
  return text;
}

// Follows RFC 3986 section 5.2.2: the first component the reference has, in the order scheme,
// authority, path, query, decides how much is taken from base. The fragment comes from the
// reference alone.
AddressParts resolveReference(const AddressParts& base,
                              const AddressParts& reference) {
  AddressParts target;
  if (!reference.Scheme.empty()) {
    target = reference;
    target.Path = removeDotSegments(reference.Path);
    return target;
  }
  target.Scheme = base.Scheme;
  target.Fragment = reference.Fragment;
  if (reference.HasAuthority) {
    target.HasAuthority = true;
    target.UserInfo = reference.UserInfo;
    target.Host = reference.Host;
    target.Port = reference.Port;
    target.Path = removeDotSegments(reference.Path);
    target.Query = reference.Query;
    return target;
  }
  target.HasAuthority = base.HasAuthority;
  target.UserInfo = base.UserInfo;
  target.Host = base.Host;
  target.Port = base.Port;
  if (reference.Path.empty()) {
    target.Path = base.Path;
    // An empty reference keeps the base's query, but a bare "?" counts as a query and replaces it
    // with an empty one.
    target.Query = reference.Query ? reference.Query : base.Query;
    return target;
  }
  target.Query = reference.Query;
  if (reference.Path[0] == '/') {
    target.Path = removeDotSegments(reference.Path);
    return target;
  }
  std::string merged;
  if (base.HasAuthority && base.Path.empty()) {
    merged = "/" + reference.Path;
  } else {
    std::size_t last = base.Path.rfind('/');
    // The base's last segment gives way: "../c" against "/a/b" merges to "/a/../c" and ends as
    // "/c".
    merged = (last == std::string::npos ? std::string()
                                        : base.Path.substr(0, last + 1)) +
             reference.Path;
  }
  target.Path = removeDotSegments(merged);
  return target;
}

}  // namespace robopost
