// SPDX-License-Identifier: Apache-2.0
// libFuzzer entry: any NO_PROXY list and proxy value against a target made
// of fuzzed bytes. Properties:
// - no list, value or target crashes the choice;
// - localhost and every loopback address go direct whatever the list;
// - a list holding the entry "*" sends every target direct;
// - a chosen proxy is "scheme://[user@]host:port" with a known scheme.
// A violated property aborts, which libFuzzer reports as a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error_line.h"
#include "proxy.h"
#include "web_address.h"

namespace {

[[noreturn]] void fail(const char* property, std::string_view input) {
  std::fprintf(stderr, "property broken: %s\ninput: %s\n", property,
               robopost::quoteText(input).c_str());
  std::abort();
}

// The input holds three fields separated by NUL bytes: the NO_PROXY list,
// the proxy value and the target's host; the first byte picks the scheme,
// the CGI flag and which loopback form is tried.
struct Fields {
  unsigned char Choice = 0;
  std::string_view NoProxy, ProxyValue, Host;
};

Fields split(std::string_view input) {
  Fields fields;
  if (input.empty()) return fields;
  fields.Choice = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  std::string_view* parts[] = {&fields.NoProxy, &fields.ProxyValue,
                               &fields.Host};
  for (std::string_view* part : parts) {
    std::size_t cut = input.find('\0');
    *part = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view()
                                          : input.substr(cut + 1);
  }
  return fields;
}

bool wellFormedProxy(const std::string& proxy) {
  for (std::string_view scheme : {"http://", "https://", "socks5h://"}) {
    if (proxy.starts_with(scheme)) {
      std::size_t colon = proxy.rfind(':');
      return colon > scheme.size() && colon + 1 < proxy.size();
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Fields fields = split(input);
  bool https = (fields.Choice & 1) != 0;
  robopost::ProxyEnvironment environment;
  std::string value = fields.ProxyValue.empty()
                          ? std::string("p.test:3128")
                          : std::string(fields.ProxyValue);
  (https ? environment.HttpsProxy : environment.HttpProxy) = value;
  environment.NoProxy = std::string(fields.NoProxy);
  environment.Cgi = (fields.Choice & 2) != 0;
  std::string scheme = https ? "https://" : "http://";

  // The fuzzed host as a target, when it makes one.
  if (auto target =
          robopost::splitAddress(scheme + std::string(fields.Host) + "/")) {
    auto choice = robopost::chooseProxy(environment, *target);
    if (choice && !choice->empty() && !wellFormedProxy(*choice)) {
      fail("a chosen proxy is well formed", input);
    }
    robopost::ProxyEnvironment all = environment;
    all.NoProxy += ",*";
    auto direct = robopost::chooseProxy(all, *target);
    if (!direct || !direct->empty()) fail("NO_PROXY=* goes direct", input);
  }

  // A loopback target, its form picked by the first byte and its numbers
  // by the host field's bytes.
  auto at = [&](std::size_t i) {
    return i < fields.Host.size()
               ? static_cast<unsigned>(
                     static_cast<unsigned char>(fields.Host[i]))
               : 0U;
  };
  std::string loopback;
  switch ((fields.Choice >> 2) % 4) {
    case 0:
      loopback = "127." + std::to_string(at(0)) + "." + std::to_string(at(1)) +
                 "." + std::to_string(at(2));
      break;
    case 1:
      loopback = "[::1]";
      break;
    case 2:
      loopback = (at(0) & 1) != 0 ? "LocalHost." : "localhost";
      break;
    default:
      loopback = "[0:0::0:1]";
      break;
  }
  if (at(3) != 0) loopback += ":" + std::to_string(at(3));
  auto target = robopost::splitAddress(scheme + loopback + "/");
  if (!target) fail("a loopback address splits", loopback);
  auto choice = robopost::chooseProxy(environment, *target);
  if (!choice || !choice->empty()) fail("loopback goes direct", input);
  return 0;
}
