// SPDX-License-Identifier: Apache-2.0
// Choosing the proxy for one request from the environment.
#pragma once

#include <expected>
#include <string>

#include "web_address.h"

namespace robopost {

class Env;

// The proxy variables of one run, read once.
struct ProxyEnvironment {
  std::string HttpProxy;   // HTTP_PROXY, or http_proxy when that is unset/empty
  std::string HttpsProxy;  // HTTPS_PROXY, or https_proxy likewise
  std::string NoProxy;     // NO_PROXY, or no_proxy likewise
  bool Cgi = false;        // REQUEST_METHOD is set: HTTP_PROXY may be forged
};

// The proxy variables of `env`.
ProxyEnvironment readProxyEnvironment(Env& env);

// The proxy for a request to `target` (an http or https address): its
// address for curl, "scheme://[user@]host:port" with the default port made
// explicit and socks5 resolving names at the proxy, or an empty string to go
// direct. Direct: no value for the target's scheme, a value that does not
// parse even with "http://" in front, "localhost" and loopback addresses,
// and hosts matched by NO_PROXY ("*"; a host or domain, optionally
// "*."/"."-prefixed, optionally with ":port"; an IP address; a CIDR range).
// Fails, with the reason, for an http target that would use HTTP_PROXY in a
// CGI environment.
std::expected<std::string, std::string> chooseProxy(
    const ProxyEnvironment& environment, const AddressParts& target);

}  // namespace robopost
