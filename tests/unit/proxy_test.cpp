// SPDX-License-Identifier: Apache-2.0
#include "proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "fake_env.h"

namespace robopost {
namespace {

// Passes the variables through the real reader, so the tables below check reading and choosing
// together.
ProxyEnvironment environmentOf(std::map<std::string, std::string> variables) {
  FakeEnv env;
  env.Variables = std::move(variables);
  return readProxyEnvironment(env);
}

// The two spellings are looked up for each variable on its own. "up" wins over "low", but the
// empty HTTPS_PROXY gives way to "slow".
TEST(ReadProxyEnvironment, UpperCaseFirstUnlessEmpty) {
  auto both = environmentOf({{"HTTP_PROXY", "up"},
                             {"http_proxy", "low"},
                             {"HTTPS_PROXY", ""},
                             {"https_proxy", "slow"},
                             {"no_proxy", "n"}});
  EXPECT_EQ(both.HttpProxy, "up");
  EXPECT_EQ(both.HttpsProxy, "slow");
  EXPECT_EQ(both.NoProxy, "n");
  EXPECT_FALSE(both.Cgi);
  // REQUEST_METHOD being set is what marks a CGI environment, with no proxy variable needed.
  EXPECT_TRUE(environmentOf({{"REQUEST_METHOD", "GET"}}).Cgi);
}

// Expected folds the three outcomes into one string. "!" cannot be mistaken for a proxy, because
// those results start with a scheme.
struct ChoiceCase {
  std::map<std::string, std::string> Variables;
  std::string Target;
  std::string Expected;  // the proxy for curl, "" direct, "!" refused
};

TEST(ChooseProxy, Table) {
  const std::map<std::string, std::string> both = {
      {"HTTP_PROXY", "http://p.test:3128"}, {"HTTPS_PROXY", "https://s.test"}};
  // Copies both on each call, so one row's NO_PROXY does not leak into the next.
  auto with = [&both](std::string noProxy) {
    auto variables = both;
    variables["NO_PROXY"] = std::move(noProxy);
    return variables;
  };
  const ChoiceCase cases[] = {
      {{}, "http://robot.test/x", ""},
      {both, "http://robot.test/x", "http://p.test:3128"},
      {both, "https://robot.test/x", "https://s.test:443"},
      {{{"HTTPS_PROXY", "http://p.test:1"}}, "http://robot.test/x", ""},
      // Values without a usable scheme get "http://" in front.
      {{{"HTTP_PROXY", "p.test:3128"}}, "http://r.test/", "http://p.test:3128"},
      {{{"HTTP_PROXY", "10.1.2.3:8"}}, "http://r.test/", "http://10.1.2.3:8"},
      // "http://ftp://p.test:21" names the host "ftp", as the rule says.
      {{{"HTTP_PROXY", "ftp://p.test:21"}}, "http://r.test/", "http://ftp:80"},
      {{{"HTTP_PROXY", "p.test"}}, "http://r.test/", "http://p.test:80"},
      {{{"HTTP_PROXY", "socks5://u:pw@p.test"}},
       "http://r.test/",
       "socks5h://u:pw@p.test:1080"},
      {{{"HTTP_PROXY", "HTTP://P.test:9"}},
       "http://r.test/",
       "http://P.test:9"},
      // A value that does not parse even then is ignored.
      {{{"HTTP_PROXY", "p.test:99999x"}}, "http://r.test/", ""},
      {{{"HTTP_PROXY", "http://p\x01"}}, "http://r.test/", ""},
      // localhost and loopback are always direct.
      {both, "http://localhost:8/x", ""},
      {both, "http://LocalHost./x", ""},
      {both, "http://127.0.0.1:8/x", ""},
      {both, "http://127.200.3.4/x", ""},
      {both, "http://[::1]:8/x", ""},
      {both, "http://localhost.test/x", "http://p.test:3128"},
      // NO_PROXY: "*", names with their subdomains, dotted domains,
      // ports, addresses and ranges.
      {with("*"), "https://robot.test/", ""},
      {with("robot.test"), "https://robot.test/", ""},
      {with("robot.test"), "https://a.robot.test/", ""},
      {with("robot.test"), "https://arobot.test/", "https://s.test:443"},
      {with(".robot.test"), "https://a.robot.test/", ""},
      {with(".robot.test"), "https://robot.test/", "https://s.test:443"},
      {with("*.robot.test"), "https://robot.test/", "https://s.test:443"},
      {with("*.robot.test"), "https://b.a.robot.test/", ""},
      {with(" other.test , ROBOT.test "), "https://robot.test/", ""},
      {with("robot.test:8443"), "https://robot.test:8443/", ""},
      {with("robot.test:8443"), "https://robot.test/", "https://s.test:443"},
      {with("robot.test:443"), "https://robot.test/", ""},
      {with("10.0.0.0/8"), "http://10.9.8.7/", ""},
      {with("10.0.0.0/8"), "http://11.0.0.1/", "http://p.test:3128"},
      {with("10.0.0.0/8"), "http://ten.test/", "http://p.test:3128"},
      {with("192.168.1.5"), "http://192.168.1.5:81/", ""},
      {with("192.168.1.5"), "http://192.168.1.6/", "http://p.test:3128"},
      {with("fd00::/8"), "http://[fd12::1]/", ""},
      {with("fd00::/8"), "http://[fe80::1]/", "http://p.test:3128"},
      {with("[2001:db8::1]:80"), "http://[2001:db8::1]/", ""},
      {with("2001:db8::1"), "http://[2001:db8:0::1]:9/", ""},
      {with(",,"), "http://robot.test/", "http://p.test:3128"},
      // A CGI program must not take HTTP_PROXY from its client.
      {{{"HTTP_PROXY", "http://p.test:3128"}, {"REQUEST_METHOD", "POST"}},
       "http://robot.test/",
       "!"},
      {{{"HTTP_PROXY", "http://p.test:3128"}, {"REQUEST_METHOD", "POST"}},
       "http://localhost/",
       ""},
      {{{"HTTP_PROXY", "http://p.test:3128"},
        {"NO_PROXY", "robot.test"},
        {"REQUEST_METHOD", "POST"}},
       "http://robot.test/",
       ""},
      {{{"HTTPS_PROXY", "http://p.test:3128"}, {"REQUEST_METHOD", "POST"}},
       "https://robot.test/",
       "http://p.test:3128"},
  };
  for (const ChoiceCase& c : cases) {
    auto target = splitAddress(c.Target);
    // Ends the test at a bad row, because target is dereferenced below.
    ASSERT_TRUE(target.has_value()) << c.Target;
    auto choice = chooseProxy(environmentOf(c.Variables), *target);
    // A refusal carries an error instead of a value. Its wording has a test of its own, so the
    // mark is enough here.
    std::string got = choice ? *choice : "!";
    // Built only for the failure message, to show which variables the row had set.
    std::string variables;
    for (const auto& [name, value] : c.Variables) {
      variables += name + "=" + value + " ";
    }
    EXPECT_EQ(got, c.Expected) << c.Target << " with " << variables;
  }
}

// A range written as IPv6 counts its prefix over all 128 bits, so a range
// of IPv4-mapped addresses holds the IPv4 hosts as well as their mapped
// form; one written as IPv4 counts within the 32 bits of IPv4.
TEST(ChooseProxy, RangesByTheFormTheyAreWrittenIn) {
  const std::string proxy = "http://p.test:3128";
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"::ffff:10.1.0.0/112", "http://[::ffff:10.1.2.3]/", true},
      {"::ffff:10.1.0.0/112", "http://10.1.2.3/", true},
      {"::FFFF:a01:0/112", "http://10.1.255.255/", true},
      {"::ffff:10.1.0.0/112", "http://10.2.0.1/", false},
      {"::ffff:10.1.0.0/128", "http://10.1.0.0/", true},
      {"::ffff:10.1.0.0/128", "http://10.1.0.1/", false},
      {"::ffff:10.1.0.0/129", "http://10.1.0.0/", false},
      {"::ffff:0.0.0.0/96", "http://192.0.2.1/", true},
      {"::ffff:0.0.0.0/96", "http://[2001:db8::1]/", false},
      {"10.0.0.0/8", "http://[::ffff:10.9.8.7]/", true},
      {"10.0.0.0/8", "http://[::a09:807]/", false},
      {"10.0.0.0/32", "http://10.0.0.0/", true},
      {"10.0.0.0/33", "http://10.0.0.0/", false},
      {"::/0", "http://10.0.0.1/", true},
  };
  // The targets are all plain http, so HTTP_PROXY is the one variable that can supply a proxy.
  for (const auto& [noProxy, target, direct] : cases) {
    auto parts = splitAddress(target);
    ASSERT_TRUE(parts.has_value()) << target;
    auto choice = chooseProxy(
        environmentOf({{"HTTP_PROXY", proxy}, {"NO_PROXY", noProxy}}), *parts);
    // Without REQUEST_METHOD there is no ground for a refusal. The check must come before the
    // dereference below.
    ASSERT_TRUE(choice.has_value());
    // The empty string stands for a direct connection, which is how a NO_PROXY match shows.
    EXPECT_EQ(*choice, direct ? "" : proxy) << noProxy << " " << target;
  }
}

// An empty REQUEST_METHOD still counts as set, unlike an empty proxy variable, which is passed
// over. The message names both variables, so a user can tell which setting to change.
TEST(ChooseProxy, RefusalNamesTheReason) {
  auto target = *splitAddress("http://robot.test/");
  auto choice = chooseProxy(
      environmentOf({{"HTTP_PROXY", "p.test:1"}, {"REQUEST_METHOD", ""}}),
      target);
  ASSERT_FALSE(choice.has_value());
  EXPECT_EQ(choice.error(),
            "refusing to use HTTP_PROXY in a CGI environment (REQUEST_METHOD "
            "is set)");
}

}  // namespace
}  // namespace robopost
