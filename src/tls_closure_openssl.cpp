// SPDX-License-Identifier: Apache-2.0
#include <openssl/ssl.h>

#include "tls_closure.h"

namespace robopost {
namespace {

// Where a context keeps its TlsClosure.
int closureIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void onTlsInfo(const SSL* ssl, int where, int alert) {
  // Only an alert received: curl sends its own close_notify on closing.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT ||
      (alert & 0xff) != SSL_AD_CLOSE_NOTIFY) {
    return;
  }
  SSL_CTX* context = SSL_get_SSL_CTX(ssl);
  auto* closure =
      static_cast<TlsClosure*>(SSL_CTX_get_ex_data(context, closureIndex()));
  if (closure != nullptr && closure->Context == context) {
    closure->CloseNotify = true;
  }
}

}  // namespace

bool watchTlsClosure(void* tlsContext, TlsClosure& closure) {
  auto* context = static_cast<SSL_CTX*>(tlsContext);
  closure = TlsClosure{context, false};
  if (closureIndex() < 0 ||
      SSL_CTX_set_ex_data(context, closureIndex(), &closure) != 1) {
    return false;
  }
  SSL_CTX_set_info_callback(context, &onTlsInfo);
  return true;
}

}  // namespace robopost
