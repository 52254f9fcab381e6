// SPDX-License-Identifier: Apache-2.0
#include "webhook_request.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "ascii.h"
#include "config_file.h"
#include "env.h"
#include "error_line.h"
#include "reply_check.h"
#include "secret_wipe.h"

namespace robopost {
namespace {

constexpr std::string_view kEchoLabel = "传参: ";

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// An empty Location would lead back to the same address: none at all.
bool leadsOn(long status, const std::optional<std::string>& location) {
  return isRedirect(status) && location && !trimSpaces(*location).empty();
}

std::string postFailure(std::string_view address, std::string_view reason) {
  return requestError("Post", redactPassword(address), reason);
}

// The whole delivery's limit as the clock of `env` sees it: when it ends,
// what is left of it for the next request, and how it is told.
class Deadline {
 public:
  Deadline(Env& env, const DeliveryLimit& limit)
      : env_(env),
        end_(env.monotonicTime() + limit.Length),
        reason_("timeout of " + limit.Text + " s reached") {}

  // What is left, rounded up to whole milliseconds (curl's unit, where 0
  // means no limit), or nullopt when less than 1 ms is: no request starts
  // then.
  std::optional<std::chrono::milliseconds> left() const {
    auto left = end_ - env_.monotonicTime();
    if (left < std::chrono::milliseconds(1)) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(left);
  }

  // Whether a failure of curl's clock was this limit's: it has passed.
  // curl starts counting after left() was read, so it ends no earlier
  // than the limit; the slack is for the two clocks' resolution.
  bool passed() const {
    return env_.monotonicTime() + std::chrono::milliseconds(10) >= end_;
  }

  const std::string& reason() const { return reason_; }

 private:
  Env& env_;
  std::chrono::steady_clock::time_point end_;
  std::string reason_;
};

// Posts `body` starting at `hop`, following redirects by nextHop within the
// limit `options` set, and prints the final reply or the failure, and a
// refusal when `options` ask for the check.
DeliveryOutcome deliver(Hop hop, RequestBody& body, Env& env,
                        const DeliveryOptions& options, Output& output) {
  auto fail = [&output](std::string_view line) {
    output.outLine(line);
    return DeliveryOutcome::Failed;
  };
  auto variable = [&env](const char* name) {
    return env.variable(name).value_or(std::string());
  };
  ProxyEnvironment proxies = readProxyEnvironment(env);
  auto connection = env.connect(
      TrustStore{variable("SSL_CERT_FILE"), variable("SSL_CERT_DIR")});
  if (!connection) {
    return fail(postFailure(hop.AddressText, connection.error()));
  }

  std::optional<Deadline> deadline;
  if (options.Timeout) deadline.emplace(env, *options.Timeout);
  for (int requestNumber = 1;; ++requestNumber) {
    if (auto problem = requestProblem(hop.Address)) {
      return fail(postFailure(hop.AddressText, *problem));
    }
    auto proxy = chooseProxy(proxies, hop.Address);
    if (!proxy) return fail(postFailure(hop.AddressText, proxy.error()));

    HttpRequest request = buildRequest(hop, body, std::move(*proxy));
    if (deadline) {
      request.TimeLimit = deadline->left();
      if (!request.TimeLimit) {
        return fail(postFailure(hop.AddressText, deadline->reason()));
      }
    }
    auto reply = (*connection)->exchange(request);
    if (!reply) {
      const HttpFailure& failure = reply.error();
      const std::string& reason =
          failure.TimedOut && deadline && deadline->passed()
              ? deadline->reason()
              : failure.Reason;
      if (failure.Failed == HttpFailure::Stage::Read) return fail(reason);
      return fail(postFailure(hop.AddressText, reason));
    }
    auto next = nextHop(hop, *reply, requestNumber);
    if (!next) return fail(next.error());
    if (!*next) {
      output.outLine(reply->Body);
      if (!options.CheckReply) return DeliveryOutcome::Delivered;
      auto refusal = replyRefusal(reply->Status, reply->Body);
      if (!refusal) return DeliveryOutcome::Delivered;
      output.errLine(*refusal);
      return DeliveryOutcome::Refused;
    }
    hop = std::move(**next);
  }
}

}  // namespace

HttpRequest buildRequest(const Hop& hop, RequestBody& body, std::string proxy) {
  const AddressParts& address = hop.Address;
  HttpRequest request;
  request.Post = hop.Post;
  request.Body = hop.Post ? &body : nullptr;
  request.Proxy = std::move(proxy);
  // The body of a redirect to be followed is never printed.
  request.Followed = &leadsOn;
  request.Url = address.Scheme + "://";
  if (address.UserInfo) request.Url.append(*address.UserInfo).append("@");
  request.Url.append(hostHeader(address)).append(requestTarget(address));
  // Every header is ours, in a fixed order; curl's own Accept and Expect
  // are dropped (100-continue would stall a large body for a second).
  if (isAsciiText(address.Host)) {
    request.Headers.push_back("Host: " + hostHeader(address));
  }
  request.Headers.push_back("User-Agent: robopost/" ROBOPOST_VERSION);
  if (hop.Post) {
    request.Headers.push_back("Content-Length: " + std::to_string(body.Size));
  }
  request.Headers.push_back("Content-Type: application/json");
  if (!hop.Referer.empty())
    request.Headers.push_back("Referer: " + hop.Referer);
  request.Headers.push_back("Accept-Encoding: gzip");
  request.Headers.push_back("Accept:");
  request.Headers.push_back("Expect:");
  return request;
}

std::expected<std::optional<Hop>, std::string> nextHop(const Hop& hop,
                                                       const HttpReply& reply,
                                                       int requestNumber) {
  if (!leadsOn(reply.Status, reply.Location)) return std::nullopt;
  auto location = splitAddress(*reply.Location);
  if (!location) {
    return std::unexpected(
        postFailure(hop.AddressText, "failed to parse Location header " +
                                         quoteText(*reply.Location) + ": " +
                                         location.error()));
  }
  Hop next;
  next.Address = resolveReference(hop.Address, *location);
  next.AddressText = joinAddress(next.Address);
  if (requestNumber >= kMaxRequests) {
    return std::unexpected(postFailure(
        next.AddressText,
        "stopped after " + std::to_string(kMaxRequests) + " redirects"));
  }
  // No Referer when leaving https for plain http, and never credentials.
  if (!(hop.Address.Scheme == "https" && next.Address.Scheme == "http")) {
    next.Referer = joinAddress(hop.Address, false);
  }
  next.Post = hop.Post && reply.Status != 301 && reply.Status != 302 &&
              reply.Status != 303;
  return next;
}

DeliveryOutcome sendMessage(const Message& message,
                            const DeliveryContext& context, Env& env,
                            Output& output) {
  auto config = getConfig(context.ConfigPath, context.StdinTaken, env);
  if (!config) {
    output.errLine(config.error());
    return DeliveryOutcome::ConfigurationStopped;
  }

  // The body is written while it is sent, never held whole beside the
  // message: a large content costs its own size once.
  BodyStream stream(message);
  RequestBody body{
      stream.size(),
      [&stream](std::span<char> buffer) { return stream.read(buffer); },
      [&stream] { stream.rewind(); }};

  Signature signature = getSignature(config->Secret, env.unixTimeSeconds());
  // The secret's work is done: nothing of it stays for the exchange, which
  // may wait long (or dump core).
  wipeText(config->Secret);
  wipeStackBelow();
  std::string signedAddress = std::move(config->Webhook);
  signedAddress.append("&timestamp=")
      .append(signature.Timestamp)
      .append("&sign=")
      .append(signature.Sign);

  auto address = splitAddress(signedAddress);
  std::string shown = redactPassword(signedAddress);
  std::string echo(kEchoLabel);
  echo.append(shown);
  output.outLine(echo);
  if (!address) {
    output.outLine(requestError("parse", shown, address.error()));
    return DeliveryOutcome::Failed;
  }
  Hop first;
  first.Address = std::move(*address);
  first.AddressText = std::move(signedAddress);
  return deliver(std::move(first), body, env, config->Options, output);
}

}  // namespace robopost
