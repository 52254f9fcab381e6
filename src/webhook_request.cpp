#include "webhook_request.h"

#include <string>
#include <utility>

#include "config_file.h"
#include "http_client.h"
#include "platform.h"
#include "proxy.h"
#include "signing.h"
#include "web_address.h"

namespace robopost {
namespace {

constexpr int kMaxRequests = 10;
constexpr std::string_view kEchoLabel = "传参: ";

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string nonEmptyVariable(const char* name) {
  return getEnvironment(name).value_or(std::string());
}

DeliveryOutcome fail(std::string_view line) {
  writeLine(Stream::Out, line);
  return DeliveryOutcome::Failed;
}

DeliveryOutcome postFailure(std::string_view address, std::string_view reason) {
  return fail(requestError("Post", redactPassword(address), reason));
}

// Posts `body` to `address` (whose text is `addressText`), following
// redirects by our own rules, and prints the final reply or the failure.
DeliveryOutcome deliver(AddressParts address, std::string addressText,
                        RequestBody& body) {
  ProxyEnvironment proxies = readProxyEnvironment(getEnvironment);
  auto client = HttpClient::create(TrustStore{
      nonEmptyVariable("SSL_CERT_FILE"), nonEmptyVariable("SSL_CERT_DIR")});
  if (!client) return postFailure(addressText, client.error());

  const std::string contentLength =
      "Content-Length: " + std::to_string(body.Size);
  const std::string userAgent = "User-Agent: robopost/" ROBOPOST_VERSION;
  bool post = true;
  std::string referer;
  for (int requestNumber = 1;; ++requestNumber) {
    if (auto problem = requestProblem(address)) {
      return postFailure(addressText, *problem);
    }
    auto proxy = chooseProxy(proxies, address);
    if (!proxy) return postFailure(addressText, proxy.error());

    HttpRequest request;
    request.Post = post;
    request.Body = post ? &body : nullptr;
    request.Proxy = std::move(*proxy);
    request.Url = address.Scheme + "://";
    if (address.UserInfo) request.Url.append(*address.UserInfo).append("@");
    request.Url.append(hostHeader(address)).append(requestTarget(address));
    // Every header is ours, in a fixed order; curl's own Accept and Expect
    // are dropped (100-continue would stall a large body for a second).
    if (isAscii(address.Host)) {
      request.Headers.push_back("Host: " + hostHeader(address));
    }
    request.Headers.push_back(userAgent);
    if (post) request.Headers.push_back(contentLength);
    request.Headers.push_back("Content-Type: application/json");
    if (!referer.empty()) request.Headers.push_back("Referer: " + referer);
    request.Headers.push_back("Accept-Encoding: gzip");
    request.Headers.push_back("Accept:");
    request.Headers.push_back("Expect:");

    auto reply = client->exchange(request);
    if (!reply) {
      if (reply.error().Failed == HttpFailure::Stage::Read) {
        return fail(reply.error().Reason);
      }
      return postFailure(addressText, reply.error().Reason);
    }
    if (!isRedirect(reply->Status) || !reply->Location) {
      writeLine(Stream::Out, reply->Body);
      return DeliveryOutcome::Delivered;
    }

    auto location = splitAddress(*reply->Location);
    if (!location) {
      return postFailure(addressText, "failed to parse Location header " +
                                          quoteText(*reply->Location) + ": " +
                                          location.error());
    }
    AddressParts next = resolveReference(address, *location);
    std::string nextText = joinAddress(next);
    if (requestNumber == kMaxRequests) {
      return postFailure(nextText, "stopped after 10 redirects");
    }
    // No Referer when leaving https for plain http, and never credentials.
    referer = address.Scheme == "https" && next.Scheme == "http"
                  ? std::string()
                  : joinAddress(address, false);
    if (reply->Status == 301 || reply->Status == 302 || reply->Status == 303) {
      post = false;
    }
    address = std::move(next);
    addressText = std::move(nextText);
  }
}

}  // namespace

DeliveryOutcome sendMessage(Message message) {
  auto config = getConfig();
  if (!config) {
    writeLine(Stream::Err, config.error());
    return DeliveryOutcome::ConfigurationStopped;
  }

  // The body is written while it is sent, never held whole beside the
  // message: a large content costs its own size once.
  BodyStream stream(message);
  RequestBody body{
      stream.size(),
      [&stream](std::span<char> buffer) { return stream.read(buffer); },
      [&stream] { stream.rewind(); }};

  Signature signature = getSignature(config->Secret, unixTimeSeconds);
  std::string signedAddress = std::move(config->Webhook);
  signedAddress.append("&timestamp=")
      .append(signature.Timestamp)
      .append("&sign=")
      .append(signature.Sign);

  auto address = splitAddress(signedAddress);
  std::string shown = redactPassword(signedAddress);
  std::string echo(kEchoLabel);
  echo.append(shown);
  writeLine(Stream::Out, echo);
  if (!address) return fail(requestError("parse", shown, address.error()));
  return deliver(std::move(*address), std::move(signedAddress), body);
}

}  // namespace robopost
