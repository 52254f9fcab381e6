// SPDX-License-Identifier: Apache-2.0
// The delivery against a fake HTTP exchange: what goes out, in which order,
// how each reply is answered, and every line the run prints.
#include "webhook_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_env.h"
#include "signing.h"

namespace robopost {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kConfigPath = "/etc/robopost/robot.yaml";
constexpr const char* kSecret = "SECtest-secret";

// A request as the exchange saw it, its body read out.
struct Sent {
  bool Post;
  std::string Url;
  std::vector<std::string> Headers;
  std::string Proxy;
  std::optional<std::string> Body;
};

// The world of one delivery: a configuration at kConfigPath with `webhook`
// and the test's secret, the clock at kNow, and a server that answers each
// request with the next scripted outcome (the last one again when the
// script runs out) and records what it was asked.
class FakeServer : public FakeEnv {
 public:
  using Outcome = std::expected<HttpReply, HttpFailure>;
  explicit FakeServer(std::vector<Outcome> script)
      : script_(std::move(script)) {
    Now = kNow;
  }

  void configure(const std::string& webhook) {
    Files[kConfigPath] = "webhook: \"" + webhook + "\"\nsecret: \"" +
                         std::string(kSecret) + "\"\n" + options;
  }

  std::expected<std::unique_ptr<HttpConnection>, std::string> connect(
      const TrustStore& trust) override {
    trusts.push_back(trust);
    if (refuse) return std::unexpected(*refuse);
    return std::make_unique<Connection>(*this);
  }

  std::vector<Sent> sent;
  std::vector<TrustStore> trusts;
  std::optional<std::string> refuse;  // the connector's failure, if set
  std::string options;                // more lines of the configuration
  // How long each request takes on the monotonic clock (none once they run
  // out), and the time limit each was handed.
  std::vector<std::chrono::nanoseconds> takes;
  std::vector<std::optional<std::chrono::milliseconds>> limits;

 private:
  class Connection final : public HttpConnection {
   public:
    explicit Connection(FakeServer& server) : server_(server) {}
    std::expected<HttpReply, HttpFailure> exchange(
        const HttpRequest& request) override {
      return server_.answer(request);
    }

   private:
    FakeServer& server_;
  };

  Outcome answer(const HttpRequest& request) {
    Sent record{request.Post, request.Url, request.Headers, request.Proxy,
                std::nullopt};
    if (request.Body != nullptr) {
      request.Body->Rewind();
      std::string body(request.Body->Size, '\0');
      std::size_t got = request.Body->Read(std::span<char>(body));
      body.resize(got);
      record.Body = body;
    }
    sent.push_back(std::move(record));
    limits.push_back(request.TimeLimit);
    if (sent.size() <= takes.size()) Monotonic += takes[sent.size() - 1];
    std::size_t index = std::min(sent.size(), script_.size()) - 1;
    return script_[index];
  }

  std::vector<Outcome> script_;
};

HttpReply reply(long status, std::string body,
                std::optional<std::string> location = std::nullopt) {
  HttpReply r;
  r.Status = status;
  r.Body = std::move(body);
  r.Location = std::move(location);
  return r;
}

std::unexpected<HttpFailure> failure(HttpFailure::Stage stage,
                                     std::string reason) {
  return std::unexpected(HttpFailure{stage, std::move(reason)});
}

// A failure of curl's own clock.
std::unexpected<HttpFailure> timedOut(HttpFailure::Stage stage,
                                      std::string reason) {
  return std::unexpected(HttpFailure{stage, std::move(reason), true});
}

// What the run printed, stream by stream, lines as written.
struct Printed {
  std::vector<std::string> Out;
  std::vector<std::string> Err;
};

StreamWriter recordingWriter(std::vector<std::string>& lines) {
  return [&lines](std::string_view text,
                  bool lineEnd) -> std::expected<void, std::string> {
    lines.push_back(std::string(text) + (lineEnd ? "\n" : ""));
    return {};
  };
}

class Delivery : public ::testing::Test {
 protected:
  // The webhook as the program signs it at kNow.
  static std::string signedAt(const std::string& webhook) {
    Signature signature = getSignature(kSecret, kNow);
    return webhook + "&timestamp=" + signature.Timestamp +
           "&sign=" + signature.Sign;
  }

  DeliveryOutcome send(FakeServer& server, const std::string& webhook,
                       std::map<std::string, std::string> environment = {},
                       std::string content = "hello") {
    server.configure(webhook);
    server.Variables = std::move(environment);
    Output output(recordingWriter(printed.Out), recordingWriter(printed.Err));
    DeliveryOutcome outcome =
        sendMessage(makeMessage("text", "", "", "", std::move(content)),
                    DeliveryContext{kConfigPath}, server, output);
    writeFailure = output.failure();
    return outcome;
  }

  Printed printed;
  std::optional<std::string> writeFailure;
};

const std::string kBody =
    *encodeMessage(makeMessage("text", "", "", "", "hello"));

std::vector<std::string> postHeaders(const std::string& host,
                                     const std::string& referer = "") {
  std::vector<std::string> headers = {
      "Host: " + host, "User-Agent: robopost/" ROBOPOST_VERSION,
      "Content-Length: " + std::to_string(kBody.size()),
      "Content-Type: application/json"};
  if (!referer.empty()) headers.push_back("Referer: " + referer);
  headers.insert(headers.end(),
                 {"Accept-Encoding: gzip", "Accept:", "Expect:"});
  return headers;
}

TEST_F(Delivery, PostsOnceAndPrintsTheEchoAndTheReply) {
  FakeServer server({reply(200, "{\"errcode\":0}")});
  const std::string webhook =
      "http://robot:pw@example.test:8080/robot/send?access_token=t";
  ASSERT_EQ(send(server, webhook), DeliveryOutcome::Delivered);

  const std::string shown =
      signedAt("http://robot:***@example.test:8080/robot/send?access_token=t");
  EXPECT_EQ(printed.Out, (std::vector<std::string>{"传参: " + shown + "\n",
                                                   "{\"errcode\":0}\n"}));
  EXPECT_TRUE(printed.Err.empty());
  EXPECT_EQ(writeFailure, std::nullopt);

  ASSERT_EQ(server.sent.size(), 1u);
  const Sent& request = server.sent[0];
  EXPECT_TRUE(request.Post);
  // The password is used, only never shown.
  EXPECT_EQ(request.Url, signedAt(webhook));
  EXPECT_EQ(request.Headers, postHeaders("example.test:8080"));
  EXPECT_EQ(request.Body, kBody);
  EXPECT_EQ(request.Proxy, "");
}

TEST_F(Delivery, TheEnvironmentChoosesTrustAndProxy) {
  FakeServer server({reply(200, "ok")});
  ASSERT_EQ(send(server, "http://example.test/r?a",
                 {{"SSL_CERT_FILE", "/roots.pem"},
                  {"SSL_CERT_DIR", "/roots"},
                  {"HTTP_PROXY", "proxy.test:3128"}}),
            DeliveryOutcome::Delivered);
  ASSERT_EQ(server.trusts.size(), 1u);
  EXPECT_EQ(server.trusts[0].CaFile, "/roots.pem");
  EXPECT_EQ(server.trusts[0].CaDirectory, "/roots");
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server.sent[0].Proxy, "http://proxy.test:3128");

  // In a CGI environment HTTP_PROXY may be forged: nothing is sent.
  FakeServer cgi({reply(200, "ok")});
  printed = {};
  EXPECT_EQ(
      send(cgi, "http://example.test/r?a",
           {{"HTTP_PROXY", "proxy.test:3128"}, {"REQUEST_METHOD", "GET"}}),
      DeliveryOutcome::Failed);
  EXPECT_TRUE(cgi.sent.empty());
  ASSERT_EQ(printed.Out.size(), 2u);
  EXPECT_TRUE(printed.Out[1].starts_with(
      "Post \"" + signedAt("http://example.test/r?a") + "\": "))
      << printed.Out[1];
}

TEST_F(Delivery, ReadsTheClockOnceAndSignsWhatItReturns) {
  // A clock that moves on every read: a second read would show.
  struct MovingClock : FakeServer {
    using FakeServer::FakeServer;
    int Reads = 0;
    std::int64_t unixTimeSeconds() override { return kNow + Reads++; }
  };
  MovingClock server({reply(200, "ok")});
  const std::string webhook = "http://example.test/r?a";
  ASSERT_EQ(send(server, webhook), DeliveryOutcome::Delivered);
  EXPECT_EQ(server.Reads, 1);
  EXPECT_EQ(printed.Out.front(), "传参: " + signedAt(webhook) + "\n");
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server.sent[0].Url, signedAt(webhook));
}

TEST_F(Delivery, HostHeaderOnlyForAnAsciiHost) {
  FakeServer server({reply(200, "ok")});
  ASSERT_EQ(send(server, "http://例子.test/r?a"), DeliveryOutcome::Delivered);
  ASSERT_EQ(server.sent.size(), 1u);
  std::vector<std::string> headers = postHeaders("");
  headers.erase(headers.begin());
  EXPECT_EQ(server.sent[0].Headers, headers);
}

TEST_F(Delivery, EachRedirectKind) {
  struct Case {
    long Status;
    bool FollowUpPosts;
  };
  for (Case c : {Case{301, false}, Case{302, false}, Case{303, false},
                 Case{307, true}, Case{308, true}}) {
    SCOPED_TRACE(c.Status);
    FakeServer server({reply(c.Status, "moved", "../final/place?x=1"),
                       reply(200, "arrived")});
    printed = {};
    const std::string webhook = "http://example.test/robot/send?access_token=t";
    ASSERT_EQ(send(server, webhook), DeliveryOutcome::Delivered);
    EXPECT_EQ(printed.Out.back(), "arrived\n");
    ASSERT_EQ(server.sent.size(), 2u);
    const Sent& follow = server.sent[1];
    EXPECT_EQ(follow.Url, "http://example.test/final/place?x=1");
    EXPECT_EQ(follow.Post, c.FollowUpPosts);
    if (c.FollowUpPosts) {
      EXPECT_EQ(follow.Body, kBody);
      EXPECT_EQ(follow.Headers, postHeaders("example.test", signedAt(webhook)));
    } else {
      EXPECT_EQ(follow.Body, std::nullopt);
      EXPECT_EQ(
          follow.Headers,
          (std::vector<std::string>{
              "Host: example.test", "User-Agent: robopost/" ROBOPOST_VERSION,
              "Content-Type: application/json", "Referer: " + signedAt(webhook),
              "Accept-Encoding: gzip", "Accept:", "Expect:"}));
    }
  }
}

TEST_F(Delivery, AGetStaysAGetAfterA307) {
  FakeServer server(
      {reply(302, "", "/b"), reply(307, "", "/c"), reply(200, "end")});
  ASSERT_EQ(send(server, "http://example.test/a?q"),
            DeliveryOutcome::Delivered);
  ASSERT_EQ(server.sent.size(), 3u);
  EXPECT_TRUE(server.sent[0].Post);
  EXPECT_FALSE(server.sent[1].Post);
  EXPECT_FALSE(server.sent[2].Post);
}

TEST_F(Delivery, RepliesThatEndTheChain) {
  // Not a redirect, or a redirect with nowhere to go: printed as the reply.
  for (HttpReply last :
       {reply(200, "ok", "/elsewhere"), reply(404, "gone"),
        reply(304, "same", "/x"), reply(302, "no way on"),
        reply(302, "body-of-the-302", ""), reply(301, "blank", "  \t "),
        reply(307, "blank", " ")}) {
    SCOPED_TRACE(last.Status);
    FakeServer server({last});
    printed = {};
    ASSERT_EQ(send(server, "http://example.test/a?q"),
              DeliveryOutcome::Delivered);
    EXPECT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(printed.Out.back(), last.Body + "\n");
  }
}

TEST_F(Delivery, StopsAtTheRequestLimit) {
  // Nine redirects still end in the tenth request's reply ...
  std::vector<FakeServer::Outcome> script;
  for (int i = 1; i < kMaxRequests; ++i) {
    script.push_back(reply(302, "", "/loop/" + std::to_string(i)));
  }
  script.push_back(reply(200, "made it"));
  FakeServer nine(script);
  ASSERT_EQ(send(nine, "http://example.test/loop/0?t"),
            DeliveryOutcome::Delivered);
  EXPECT_EQ(nine.sent.size(), static_cast<std::size_t>(kMaxRequests));
  EXPECT_EQ(printed.Out.back(), "made it\n");

  // ... a tenth is not followed, and the line names where it pointed.
  script.back() = reply(302, "", "/loop/10");
  FakeServer ten(script);
  printed = {};
  ASSERT_EQ(send(ten, "http://u:pw@example.test/loop/0?t"),
            DeliveryOutcome::Failed);
  EXPECT_EQ(ten.sent.size(), static_cast<std::size_t>(kMaxRequests));
  EXPECT_EQ(printed.Out.back(),
            "Post \"http://u:***@example.test/loop/10\": stopped after 10 "
            "redirects\n");
}

TEST_F(Delivery, RefererRule) {
  struct Case {
    std::string From;
    std::string Location;
    std::string Referer;  // empty: none
  };
  const Case cases[] = {
      // The whole current address, its query kept, user part and fragment
      // dropped.
      {"http://u:pw@a.test/one?x=1#frag", "/two", "http://a.test/one?x=1"},
      {"http://a.test/one?x=1", "https://b.test/two", "http://a.test/one?x=1"},
      {"https://a.test/one?x=1", "https://b.test/two",
       "https://a.test/one?x=1"},
      // Leaving https for plain http tells nothing.
      {"https://u@a.test/one?x=1", "http://b.test/two", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.From + " -> " + c.Location);
    Hop hop;
    hop.Address = *splitAddress(c.From);
    hop.AddressText = c.From;
    auto next = nextHop(hop, reply(307, "", c.Location), 1);
    ASSERT_TRUE(next.has_value()) << next.error();
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->Referer, c.Referer);
    EXPECT_TRUE((*next)->Post);
  }

  // And it is sent as the follow-up's header.
  FakeServer server({reply(308, "", "http://b.test/two"), reply(200, "ok")});
  ASSERT_EQ(send(server, "https://a.test/one?x=1"), DeliveryOutcome::Delivered);
  ASSERT_EQ(server.sent.size(), 2u);
  EXPECT_EQ(server.sent[1].Headers, postHeaders("b.test"));
}

TEST_F(Delivery, FailureLines) {
  const std::string webhook = "http://u:pw@example.test/r?a";
  const std::string post =
      "Post \"" + signedAt("http://u:***@example.test/r?a") + "\": ";
  struct Case {
    const char* Name;
    std::vector<FakeServer::Outcome> Script;
    std::string Line;
  };
  const Case cases[] = {
      // Nothing, or only part of the header block, came back.
      {"send",
       {failure(HttpFailure::Stage::Send, "Failed to connect to example.test")},
       post + "Failed to connect to example.test"},
      // The headers came, the body broke off: the reason alone.
      {"read",
       {failure(HttpFailure::Stage::Read,
                "transfer closed with 93 bytes remaining to read")},
       "transfer closed with 93 bytes remaining to read"},
      {"unparsable location",
       {reply(302, "", "http://a b/")},
       post + "failed to parse Location header \"http://a b/\": invalid "
              "character \" \" in host name"},
      {"redirect to another scheme",
       {reply(302, "", "ftp://example.test/x")},
       "Post \"ftp://example.test/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeServer server(c.Script);
    printed = {};
    EXPECT_EQ(send(server, webhook), DeliveryOutcome::Failed);
    ASSERT_EQ(printed.Out.size(), 2u);
    EXPECT_EQ(printed.Out[1], c.Line + "\n");
    EXPECT_TRUE(printed.Err.empty());
  }

  FakeServer refusing({reply(200, "ok")});
  refusing.refuse = "cannot create a curl handle";
  printed = {};
  EXPECT_EQ(send(refusing, webhook), DeliveryOutcome::Failed);
  EXPECT_TRUE(refusing.sent.empty());
  ASSERT_EQ(printed.Out.size(), 2u);
  EXPECT_EQ(printed.Out[1], post + "cannot create a curl handle\n");
}

TEST_F(Delivery, AnAddressThatDoesNotSplitIsNeverSent) {
  FakeServer server({reply(200, "ok")});
  EXPECT_EQ(send(server, "http://u:pw@example.test/%zz"),
            DeliveryOutcome::Failed);
  EXPECT_TRUE(server.trusts.empty());
  const std::string shown = signedAt("http://u:***@example.test/%zz");
  EXPECT_EQ(printed.Out,
            (std::vector<std::string>{
                "传参: " + shown + "\n",
                "parse \"" + shown + "\": invalid URL escape \"%zz\"\n"}));
}

TEST_F(Delivery, AConfigurationThatCannotBeReadStopsBeforeAnyOutput) {
  FakeServer server({reply(200, "ok")});
  server.configure("http://example.test/r?a");
  Output output(recordingWriter(printed.Out), recordingWriter(printed.Err));
  EXPECT_EQ(sendMessage(makeMessage("text", "", "", "", "x"),
                        DeliveryContext{"/nonexistent/robopost/robot.yaml"},
                        server, output),
            DeliveryOutcome::ConfigurationStopped);
  EXPECT_TRUE(printed.Out.empty());
  ASSERT_EQ(printed.Err.size(), 1u);
  EXPECT_TRUE(
      printed.Err[0].starts_with("open /nonexistent/robopost/robot.yaml: "))
      << printed.Err[0];
  EXPECT_TRUE(server.trusts.empty());
}

TEST_F(Delivery, AFailedWriteDoesNotStopTheDelivery) {
  FakeServer server({reply(200, "ok")});
  server.configure("http://example.test/r?a");
  int writes = 0;
  Output output(
      [&writes](std::string_view, bool) -> std::expected<void, std::string> {
        if (++writes == 1) return {};
        return std::unexpected("write /dev/stdout: No space left on device");
      },
      recordingWriter(printed.Err));
  // The echo goes out, the reply cannot: the request was made all the same.
  EXPECT_EQ(sendMessage(makeMessage("text", "", "", "", "x"),
                        DeliveryContext{kConfigPath}, server, output),
            DeliveryOutcome::Delivered);
  EXPECT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(output.failure(), "write /dev/stdout: No space left on device");
}

// The check judges the final reply only, after it has been printed as
// without it, and only when asked.
TEST_F(Delivery, CheckReplyJudgesTheFinalReplyAfterPrintingIt) {
  const std::string refusing =
      R"({"errcode":310000,"errmsg":"sign not match"})";
  auto script = [&] {
    return std::vector<FakeServer::Outcome>{
        reply(307, R"({"errcode":1})", "/final"), reply(200, refusing)};
  };
  FakeServer without(script());
  ASSERT_EQ(send(without, "http://example.test/r?a"),
            DeliveryOutcome::Delivered);
  Printed unchecked = printed;
  EXPECT_EQ(unchecked.Out.back(), refusing + "\n");
  EXPECT_TRUE(unchecked.Err.empty());

  printed = {};
  FakeServer with(script());
  with.options = "check_reply: true\n";
  ASSERT_EQ(send(with, "http://example.test/r?a"), DeliveryOutcome::Refused);
  EXPECT_EQ(printed.Out, unchecked.Out);
  EXPECT_EQ(printed.Err,
            (std::vector<std::string>{"the service refused the message: HTTP "
                                      "200, errcode 310000\n"}));
  EXPECT_EQ(with.sent.size(), 2u);

  // A failed delivery is a failure, with nothing to judge.
  printed = {};
  FakeServer broken(
      {failure(HttpFailure::Stage::Read, "transfer closed early")});
  broken.options = "check_reply: true\n";
  ASSERT_EQ(send(broken, "http://example.test/r?a"), DeliveryOutcome::Failed);
  EXPECT_EQ(printed.Out.back(), "transfer closed early\n");
  EXPECT_TRUE(printed.Err.empty());
}

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Each request is handed what is left of the whole limit, rounded up to
// whole milliseconds, and none starts with less than 1 ms left.
TEST_F(Delivery, TheTimeoutIsSharedByEveryRequest) {
  auto hop = [](const char* to) { return reply(307, "", to); };
  struct Case {
    const char* Name;
    const char* Timeout;  // nullptr: no key
    std::vector<std::chrono::nanoseconds> Takes;
    std::vector<std::optional<milliseconds>> Limits;
    bool RunsOut;  // the request to /b never starts
  };
  const std::optional<milliseconds> none;
  const Case cases[] = {
      {"no limit", nullptr, {milliseconds(90'000)}, {none, none, none}, false},
      {"what is left",
       "2",
       {milliseconds(500), milliseconds(1000)},
       {milliseconds(2000), milliseconds(1500), milliseconds(500)},
       false},
      {"rounded up, never to 0",
       "0.0015",
       {microseconds(400), microseconds(50)},
       {milliseconds(2), milliseconds(2), milliseconds(2)},
       false},
      {"1 ms left starts a request",
       "2",
       {milliseconds(1999)},
       {milliseconds(2000), milliseconds(1), milliseconds(1)},
       false},
      {"less than 1 ms left does not",
       "2",
       {microseconds(1'999'001)},
       {milliseconds(2000)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printed = {};
    FakeServer server({hop("/b"), hop("/c"), reply(200, "ok")});
    if (c.Timeout) server.options = "timeout: " + std::string(c.Timeout) + "\n";
    server.takes = c.Takes;
    DeliveryOutcome outcome = send(server, "http://example.test/a?x");
    EXPECT_EQ(server.limits, c.Limits);
    ASSERT_EQ(printed.Out.size(), 2u);
    if (c.RunsOut) {
      EXPECT_EQ(outcome, DeliveryOutcome::Failed);
      EXPECT_EQ(printed.Out[1],
                "Post \"http://example.test/b\": timeout of 2 s reached\n");
    } else {
      EXPECT_EQ(outcome, DeliveryOutcome::Delivered);
      EXPECT_EQ(printed.Out[1], "ok\n");
    }
  }
}

// Running out of the limit is told in the form of its stage, with the
// limit as the configuration wrote it; curl's other clocks keep their own
// words.
TEST_F(Delivery, ATimeoutIsToldInItsStagesForm) {
  using Stage = HttpFailure::Stage;
  struct Case {
    const char* Name;
    std::string Options;
    milliseconds Takes;
    FakeServer::Outcome Outcome;
    std::string Line;  // after the echo line
  };
  const std::string address = signedAt("http://example.test/a?x");
  const Case cases[] = {
      {"before the headers", "timeout: 02.50\n", milliseconds(2500),
       timedOut(Stage::Send, "Operation timed out after 2500 milliseconds"),
       "Post \"" + address + "\": timeout of 02.50 s reached"},
      {"while the body is read", "timeout: 02.50\n", milliseconds(2500),
       timedOut(Stage::Read, "Operation timed out after 2500 milliseconds"),
       "timeout of 02.50 s reached"},
      {"the connect limit, well within it", "timeout: 60\n",
       milliseconds(30'000),
       timedOut(Stage::Send, "Connection timed out after 30000 milliseconds"),
       "Post \"" + address +
           "\": Connection timed out after 30000 milliseconds"},
      {"the connect limit, without one", "", milliseconds(30'000),
       timedOut(Stage::Send, "Connection timed out after 30000 milliseconds"),
       "Post \"" + address +
           "\": Connection timed out after 30000 milliseconds"},
      {"another failure at the limit", "timeout: 1\n", milliseconds(1000),
       failure(Stage::Read, "transfer closed with 5 bytes remaining to read"),
       "transfer closed with 5 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printed = {};
    FakeServer server({c.Outcome});
    server.options = c.Options;
    server.takes = {c.Takes};
    ASSERT_EQ(send(server, "http://example.test/a?x"), DeliveryOutcome::Failed);
    EXPECT_EQ(printed.Out, (std::vector<std::string>{"传参: " + address + "\n",
                                                     c.Line + "\n"}));
    EXPECT_TRUE(printed.Err.empty());
  }
}

}  // namespace
}  // namespace robopost
