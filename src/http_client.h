// SPDX-License-Identifier: Apache-2.0
// One HTTP exchange at a time over libcurl, each on a connection of its own
// and each exactly one request: whatever the transport does, curl never
// sends a request again. Knows nothing of redirects: a 3xx reply is a reply
// like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust_store.h"

namespace robopost {

// A request body handed over in pieces, never copied whole: its exact
// length, a reader that fills a buffer and returns the count (short only at
// the end), and a way back to its first byte.
struct RequestBody {
  std::uint64_t Size = 0;
  std::function<std::size_t(std::span<char>)> Read;
  std::function<void()> Rewind;
};

// Whether a reply with this status and Location leads on to another
// request rather than being the answer.
using LeadsOn = bool (*)(long status,
                         const std::optional<std::string>& location);

struct HttpRequest {
  bool Post = true;  // else GET, without a body
  std::string Url;   // absolute; its path and query go out as written
  RequestBody* Body = nullptr;       // POST only; must outlive exchange()
  std::vector<std::string> Headers;  // "Name: value", sent in this order
  std::string Proxy;                 // "scheme://host:port", empty for none
  // A reply it accepts has its body discarded as it arrives, never
  // decoded, and a body still being sent is abandoned (over HTTP/2 its
  // stream is reset). Null: every reply is the answer.
  LeadsOn Followed = nullptr;
  // The most the whole exchange may take, from the connect to the reply's
  // last byte, at least 1 ms; nullopt for no limit beyond the connect and
  // handshake limits, which stay within it.
  std::optional<std::chrono::milliseconds> TimeLimit;
};

struct HttpReply {
  long Status = 0;
  // The first Location field of the header block, trimmed; never one sent
  // in a trailer.
  std::optional<std::string> Location;
  // As it came, or decoded when its Content-Encoding is "gzip" alone
  // (letter case and surrounding blanks aside); any other encoding, or
  // several, leaves it as sent. Empty for a reply the request's Followed
  // accepts.
  std::string Body;
};

struct HttpFailure {
  // Send: nothing or only part of a reply's header block arrived.
  // Read: the reply's header block arrived, its body did not, or a gzip
  // body did not decode whole (GzipDecoder's texts: cut off, a checksum or
  // length that does not match, bytes after its end, damaged data), or a
  // body ended only by the close of an https connection closed without the
  // server's TLS close_notify ("the server closed the connection without
  // TLS close_notify: the reply may be cut short").
  enum class Stage { Send, Read } Failed;
  std::string Reason;  // curl's detailed text, or our own for our limits
  // curl's own clock ran out: the request's TimeLimit, or the connect
  // limit. Such a failure is at Read only once the header block of the
  // answer has arrived.
  bool TimedOut = false;
};

// The exchanges of one delivery, made in turn.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;

  // Sends `request` and reads its reply whole.
  virtual std::expected<HttpReply, HttpFailure> exchange(
      const HttpRequest& request) = 0;
};

class Env;

// Owns one curl easy handle and the state its callbacks fill.
class HttpClient final : public HttpConnection {
 public:
  // Sets up a handle for http and https only: TLS 1.2 or later with the
  // peer's certificate and name verified and its key no weaker than
  // weakServerKey allows (else a Send failure with weakServerKey's reason,
  // nothing sent), HTTP/2 offered on TLS, 30 s to connect (name lookup
  // included: one that takes longer is abandoned, not waited for), 10 s for
  // the TLS handshake, TCP keep-alive every 30 s, no overall limit but the
  // request's TimeLimit, no decoding by curl (a gzip reply is decoded here
  // as it arrives, see HttpReply::Body), no proxy but the one each request
  // names, no redirect followed, trusted roots by decideTrust (or, where the
  // TLS backend has no default roots, by findTrust at the first exchange
  // that needs TLS: a server or proxy reached over https), the file system
  // asked through `env`, which must outlive the client. Fails with the
  // reason when curl refuses any of it.
  static std::expected<HttpClient, std::string> create(const TrustStore& trust,
                                                       Env& env);

  // Sends `request` and reads its reply whole. Where curl would send the
  // request again (the server refused the HTTP/2 stream, or asked for
  // HTTP/1.1), fails at the send stage instead with "the server refused the
  // request before processing it (HTTP/2 REFUSED_STREAM); not sent again",
  // "the server asks for HTTP/1.1 (HTTP_1_1_REQUIRED); not sent again", or
  // for any other cause "the connection broke before the reply; not sent
  // again".
  std::expected<HttpReply, HttpFailure> exchange(
      const HttpRequest& request) override;

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient() override;

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace robopost
