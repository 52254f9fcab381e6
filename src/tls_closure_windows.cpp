// SPDX-License-Identifier: Apache-2.0
#include "tls_closure.h"

namespace robopost {

// Schannel hands out no context; it fails a connection closed without
// close_notify itself.
bool watchTlsClosure(void*, TlsClosure&) { return false; }

}  // namespace robopost
