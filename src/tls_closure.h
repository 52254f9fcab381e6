// SPDX-License-Identifier: Apache-2.0
// Whether the server of a TLS connection said it had sent all it meant to
// (its close_notify alert): only that tells a reply ended by the close of
// the connection from one cut short on the way.
#pragma once

namespace robopost {

struct TlsClosure {
  const void* Context = nullptr;  // the TLS context watched
  bool CloseNotify = false;       // its peer's close_notify has arrived
};

// Watches `tlsContext` (the backend's context for one connection, as curl
// hands it over before the connection's TLS starts) for the peer's
// close_notify, noting it in `closure`, which must outlive the context.
// A later context replaces an earlier one: a server's TLS inside a
// proxy's. Resets `closure`. False where the backend has no such context.
bool watchTlsClosure(void* tlsContext, TlsClosure& closure);

}  // namespace robopost
