// SPDX-License-Identifier: Apache-2.0
#include "env.h"

namespace robopost {
namespace {

// Answers the questions of Env from the real system: clock, environment and file calls go straight
// to free functions, and connect() builds a new HttpClient on each call. The class keeps no data
// of its own, so the one instance behind systemEnv() can serve every caller.
class SystemEnv final : public Env {
 public:
  std::int64_t unixTimeSeconds() override {
    // The qualifier is needed: inside the class the bare name finds this member first, which would
    // call itself without end.
    return robopost::unixTimeSeconds();
  }
  std::chrono::steady_clock::time_point monotonicTime() override {
    return std::chrono::steady_clock::now();
  }
  std::optional<std::string> variable(const std::string& name) override {
    return getEnvironment(name);
  }
  std::expected<std::string, std::string> executablePath() override {
    return robopost::executablePath();
  }
  std::expected<std::string, FileError> readWholeFile(
      const std::string& path) override {
    return robopost::readWholeFile(path);
  }
  bool isDirectory(const std::string& path) override {
    return robopost::isDirectory(path);
  }
  bool isRegularFile(const std::string& path) override {
    return robopost::isRegularFile(path);
  }
  bool namesStandardInput(const std::string& path) override {
    return robopost::namesStandardInput(path);
  }
  std::expected<std::vector<std::string>, std::string> listDirectory(
      const std::string& path) override {
    return robopost::listDirectory(path);
  }
  std::expected<std::unique_ptr<HttpConnection>, std::string> connect(
      const TrustStore& trust) override {
    auto client = HttpClient::create(trust, *this);
    if (!client) return std::unexpected(std::move(client.error()));
    return std::make_unique<HttpClient>(std::move(*client));
  }
};

}  // namespace

Env& systemEnv() {
  // Built on the first call; later calls return the same object.
  static SystemEnv env;
  return env;
}

}  // namespace robopost
