// SPDX-License-Identifier: Apache-2.0
#include "proxy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "env.h"

namespace robopost {
namespace {

// The upper-case name wins only when it holds text: set but empty, it falls through to the
// lower-case one. Unset and empty both come back as an empty string, so callers need a single
// test.
std::string firstSet(Env& env, const char* upper, const char* lower) {
  auto value = env.variable(upper);
  if (value && !value->empty()) return *value;
  return env.variable(lower).value_or(std::string());
}

// An IPv4 or IPv6 address in 16 bytes (IPv4 as ::ffff:a.b.c.d), or nullopt.
using IpAddress = std::array<std::uint8_t, 16>;

std::optional<IpAddress> parseIpv4(std::string_view text) {
  IpAddress ip{};
  ip[10] = ip[11] = 0xFF;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    std::size_t used = static_cast<std::size_t>(end - text.data());
    // No digits, a fourth digit, a value above 255 or a leading zero refuses the whole text: "0"
    // passes, "010" does not, since some readers take that as octal.
    if (error != std::errc() || used == 0 || used > 3 || value > 255 ||
        (used > 1 && text[0] == '0')) {
      return std::nullopt;
    }
    ip[12 + part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(used);
  }
  if (!text.empty()) return std::nullopt;
  return ip;
}

// Groups before "::" collect in head, those after it in tail; the zeros that "::" stands for are
// never stored, only left over when the two are laid into the array.
std::optional<IpAddress> parseIpv6(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::optional<IpAddress> embedded;
  // A leading "::" is taken here because the loop would see an empty group before its first colon
  // and refuse it.
  if (text.starts_with("::")) {
    gap = true;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    std::size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    auto& groups = gap ? tail : head;
    if (group.find('.') != std::string_view::npos &&
        colon == std::string_view::npos) {
      embedded = parseIpv4(group);
      if (!embedded) return std::nullopt;
      groups.push_back(
          static_cast<std::uint16_t>((*embedded)[12] << 8 | (*embedded)[13]));
      groups.push_back(
          static_cast<std::uint16_t>((*embedded)[14] << 8 | (*embedded)[15]));
      text = {};
      break;
    }
    unsigned value = 0;
    auto [end, error] =
        std::from_chars(group.data(), group.data() + group.size(), value, 16);
    // The end check refuses a group that is only partly hexadecimal, such as "12g" or one with a
    // zone suffix like "1%eth0".
    if (group.empty() || group.size() > 4 || error != std::errc() ||
        end != group.data() + group.size()) {
      return std::nullopt;
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) {
      text = {};
    } else if (text.substr(colon).starts_with("::")) {
      // A second "::" would leave the length of each gap undecided.
      if (gap) return std::nullopt;
      gap = true;
      text.remove_prefix(colon + 2);
    } else {
      text.remove_prefix(colon + 1);
      // A single colon must be followed by a group, so "1:2:" fails here, while "1::" has already
      // passed through the branch above.
      if (text.empty()) return std::nullopt;
    }
  }
  std::size_t count = head.size() + tail.size();
  // "::" has to stand for at least one group, hence at most 7 beside it. This bound also keeps the
  // two copies below inside the 16 bytes and off each other.
  if ((gap && count > 7) || (!gap && count != 8)) return std::nullopt;
  IpAddress ip{};
  for (std::size_t i = 0; i < head.size(); ++i) {
    ip[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    ip[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // The tail is aligned to the end of the address: for "fe80::1" it has one group, so at is 16 -
    // 2 = 14 and the 1 lands in byte 15.
    std::size_t at = 16 - 2 * (tail.size() - i);
    ip[at] = static_cast<std::uint8_t>(tail[i] >> 8);
    ip[at + 1] = static_cast<std::uint8_t>(tail[i]);
  }
  return ip;
}

// The colon is tested first because an IPv6 address may also contain dots. Brackets are not
// accepted, so callers strip them.
std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIpv6(text);
  return parseIpv4(text);
}

bool isIpv4(const IpAddress& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10,
                     [](std::uint8_t b) { return b == 0; }) &&
         ip[10] == 0xFF && ip[11] == 0xFF;
}

bool isLoopback(const IpAddress& ip) {
  if (isIpv4(ip)) return ip[12] == 127;
  IpAddress one{};
  one[15] = 1;
  return ip == one;
}

// True when the first `bits` bits of the two addresses agree; `bits` counts
// within the IPv4 part for IPv4 ranges.
bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  // Counting starts at byte 0 of the 16-byte form, so IPv4 callers must include the 96 bits of the
  // mapped prefix. With bits at 0 any two addresses agree.
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    unsigned take = std::min(bits, 8U);
    // For 12 bits, byte 0 gets mask 0xFF and byte 1 gets 0xF0; the cast drops what the shift
    // pushed above the low byte.
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; the port is empty when none is given.
std::pair<std::string_view, std::string_view> splitHostPort(
    std::string_view entry) {
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    // Without a closing bracket the entry stays whole; it then parses as no address and is
    // compared as a name.
    if (close == std::string_view::npos) return {entry, {}};
    std::string_view rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1),
            rest.starts_with(':') ? rest.substr(1) : std::string_view()};
  }
  std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos ||
      entry.find(':') != colon) {  // a bare IPv6 address has no port
    return {entry, {}};
  }
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

// Tries "*", then a range, then an address, then a name. The host must arrive as chooseProxy
// prepares it: lower case, without brackets or trailing dots.
bool matchesEntry(std::string_view entryText, const std::string& host,
                  const std::optional<IpAddress>& hostIp,
                  const std::string& port) {
  // The views taken below point into this string, so it has to outlive them. An empty entry, as
  // between the commas of "a,,b", matches nothing.
  std::string entry = lowerCase(trimSpaces(entryText));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
    std::string_view networkText = std::string_view(entry).substr(0, slash);
    auto network = parseIp(networkText);
    unsigned bits = 0;
    std::string_view bitsText = std::string_view(entry).substr(slash + 1);
    auto [end, error] = std::from_chars(
        bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (!network || !hostIp || error != std::errc() ||
        end != bitsText.data() + bitsText.size()) {
      return false;
    }
    // The range's form decides: "10.0.0.0/8" counts within IPv4, while
    // "::ffff:10.0.0.0/104" is an IPv6 range, which an IPv4 host (held as
    // its mapped IPv6 address) can fall in too.
    if (networkText.find(':') == std::string_view::npos) {
      if (bits > 32 || !isIpv4(*hostIp)) return false;
      // Moves the count past the mapped prefix: /8 becomes 104, which compares the 12 prefix bytes
      // and the first IPv4 byte.
      bits += 96;
    } else if (bits > 128) {
      return false;
    }
    return samePrefix(*network, *hostIp, bits);
  }
  auto [entryHost, entryPort] = splitHostPort(entry);
  // An entry without a port covers every port. Ports are compared as text.
  if (!entryPort.empty() && entryPort != port) return false;
  // Comparing parsed bytes makes different spellings equal, such as "0:0:0:0:0:0:0:1" and "::1".
  if (auto entryIp = parseIp(entryHost)) return hostIp && *entryIp == *hostIp;
  if (hostIp) return false;
  std::string_view name = entryHost;
  // Only the star is removed; the dot that stays leads into the subdomain case below.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) {
    // ".example.com" and "*.example.com": the subdomains only.
    return host.size() > name.size() && host.ends_with(name);
  }
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

// A proxy value as curl should be given it, or nullopt when it is ignored.
std::optional<std::string> proxyAddress(const std::string& value) {
  auto parts = splitAddress(value);
  if (!parts || (parts->Scheme != "http" && parts->Scheme != "https" &&
                 parts->Scheme != "socks5")) {
    // A bare "proxy.local:3128" has no scheme to recognise, so it is read again as an http
    // address.
    parts = splitAddress("http://" + value);
  }
  if (!parts || !parts->HasAuthority || parts->Host.empty()) {
    return std::nullopt;
  }
  std::string port = parts->Port;
  if (port.empty()) {
    port = parts->Scheme == "https"    ? "443"
           : parts->Scheme == "socks5" ? "1080"
                                       : "80";
  }
  // Names are resolved by a socks5 proxy, as they are by an http one.
  std::string address = parts->Scheme == "socks5" ? "socks5h" : parts->Scheme;
  address.append("://");
  if (parts->UserInfo) address.append(*parts->UserInfo).push_back('@');
  address.append(parts->Host).append(":").append(port);
  return address;
}

}  // namespace

ProxyEnvironment readProxyEnvironment(Env& env) {
  ProxyEnvironment environment;
  environment.HttpProxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  environment.HttpsProxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  environment.NoProxy = firstSet(env, "NO_PROXY", "no_proxy");
  // Presence alone counts here, even with an empty value, unlike the variables read through
  // firstSet.
  environment.Cgi = env.variable("REQUEST_METHOD").has_value();
  return environment;
}

// An empty result means a direct connection; the one error is the CGI refusal.
std::expected<std::string, std::string> chooseProxy(
    const ProxyEnvironment& environment, const AddressParts& target) {
  bool https = target.Scheme == "https";
  const std::string& value =
      https ? environment.HttpsProxy : environment.HttpProxy;
  if (value.empty()) return std::string();

  std::string host = lowerCase(target.Host);
  // The brackets of an IPv6 host come off so that parseIp can read it.
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  while (host.ends_with('.')) host.pop_back();
  std::optional<IpAddress> hostIp = parseIp(host);
  if (host == "localhost" || (hostIp && isLoopback(*hostIp))) {
    return std::string();
  }
  // Filling in the default port lets an entry such as "example.com:443" match an https target that
  // names no port.
  std::string port = target.Port.empty() ? (https ? "443" : "80") : target.Port;
  std::string_view list = environment.NoProxy;
  while (true) {
    std::size_t comma = list.find(',');
    if (matchesEntry(list.substr(0, comma), host, hostIp, port)) {
      return std::string();
    }
    // The test follows the match so that the last entry, which has no comma after it, is still
    // checked.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }

  std::optional<std::string> proxy = proxyAddress(value);
  if (!proxy) return std::string();
  // Checked last, so a target that goes direct anyway is not refused. A value from http_proxy is
  // refused too, as HttpProxy does not record which name supplied it.
  if (!https && environment.Cgi) {
    // In a CGI program HTTP_PROXY comes from the client's "Proxy:" header.
    return std::unexpected(
        "refusing to use HTTP_PROXY in a CGI environment (REQUEST_METHOD is "
        "set)");
  }
  return *proxy;
}

}  // namespace robopost
