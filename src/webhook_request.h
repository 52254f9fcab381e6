// SPDX-License-Identifier: Apache-2.0
// Delivering one message: configuration, body, signature, the POST, its
// redirects and the printed outcome.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "env.h"
#include "http_client.h"
#include "message.h"
#include "output.h"
#include "proxy.h"
#include "signing.h"
#include "web_address.h"

namespace robopost {

enum class DeliveryOutcome {
  Delivered,             // a reply arrived and was printed
  Failed,                // the delivery failed; its error was printed
  Refused,               // a reply was printed, and check_reply refused it
  ConfigurationStopped,  // the configuration could not be used; told on stderr
};

// What the run tells a delivery besides its message.
struct DeliveryContext {
  std::string ConfigPath;   // the -conf setting, as getConfig takes it
  bool StdinTaken = false;  // standard input was read as the content
};

// The most requests one delivery makes, the first included.
constexpr int kMaxRequests = 10;

// One request of a delivery: what changes from one redirect to the next.
struct Hop {
  AddressParts Address;
  std::string AddressText;  // as error lines show it, before redaction
  bool Post = true;         // else a GET without a body
  std::string Referer;      // empty for none
};

// The request for `hop` through `proxy` (empty to go direct), its URL the
// address with any user part and its request target as written. Headers in
// this order: Host (the host as written, only when it is ASCII), User-Agent
// "robopost/VERSION", Content-Length (POST only), Content-Type
// "application/json", Referer (when the hop has one), Accept-Encoding
// "gzip"; curl's own Accept and Expect removed. `body` is attached to a
// POST and must outlive the exchange.
HttpRequest buildRequest(const Hop& hop, RequestBody& body, std::string proxy);

// What follows `reply`, the answer to request number `requestNumber` (from
// 1) made for `hop`. nullopt: it is the final reply (not a 301, 302, 303,
// 307 or 308, or one without a Location or with one that is empty or only
// spaces and tabs). Otherwise the next hop: the
// Location resolved against the hop's address; a GET for 301/302/303, the
// same method for 307/308; a Referer of the current address without its
// user part, none when leaving https for http. Fails with the whole error
// line: `Post "ADDRESS": failed to parse Location header "LOCATION":
// REASON` (the current address), or `Post "NEXT": stopped after 10
// redirects` when `requestNumber` is kMaxRequests; addresses redacted.
std::expected<std::optional<Hop>, std::string> nextHop(const Hop& hop,
                                                       const HttpReply& reply,
                                                       int requestNumber);

// Reads the configuration named by `context.ConfigPath` (its failure is
// told on standard error: ConfigurationStopped), signs the webhook with the
// seconds of `env`'s clock, read once (and wipes the secret, every copy and
// the stack below, before anything is sent), prints the echo line "传参: " and
// the signed address (password redacted), then posts the body and follows
// redirects by nextHop through the proxy each address calls for, over one
// connection of `env` trusting SSL_CERT_FILE and SSL_CERT_DIR. Prints on
// standard output the final reply's body and one LF (Delivered; with the
// configuration's check_reply on and replyRefusal's line for the reply, that
// line on standard error after it: Refused), or one failure line (Failed):
// `parse "ADDRESS": REASON` for a signed address that does not split, `Post
// "ADDRESS": REASON` when a request cannot be made or sent or its headers did
// not arrive, the reason alone when the body of a reply broke off. With the
// configuration's timeout of N seconds, the requests together, from the
// first one's start, take at most that (each is handed what is left; none
// starts with less than 1 ms left), and running out fails the delivery
// with `Post "ADDRESS": timeout of N s reached` (ADDRESS the request's
// under way) until the answer's header block has arrived, the reason
// `timeout of N s reached` alone while its body is read, N as the
// configuration wrote it. Writes go through `output`, which keeps any that
// failed; the delivery goes on regardless.
DeliveryOutcome sendMessage(const Message& message,
                            const DeliveryContext& context, Env& env,
                            Output& output);

}  // namespace robopost
