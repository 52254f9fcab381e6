// SPDX-License-Identifier: Apache-2.0
// A world held in memory for the steps under test: a fixed clock, the
// variables and files set here, and no network unless a test overrides
// connect(). Every file-system question is recorded in order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "env.h"

namespace robopost {

class FakeEnv : public Env {
 public:
  std::int64_t Now = 1'700'000'000;
  std::map<std::string, std::string> Variables;
  std::string Executable = "/opt/robopost/robopost";
  std::optional<std::string> NoExecutable;   // why the path cannot be had
  std::map<std::string, std::string> Files;  // path: contents
  // path: the names of its entries (files or not)
  std::map<std::string, std::vector<std::string>> Directories;
  std::string StandardInput = "/dev/stdin";  // the file standard input is
  std::vector<std::string> Asked;            // each path asked about

  std::int64_t unixTimeSeconds() override { return Now; }

  // Stands still unless a test moves it.
  std::chrono::steady_clock::time_point Monotonic{};
  std::chrono::steady_clock::time_point monotonicTime() override {
    return Monotonic;
  }

  std::optional<std::string> variable(const std::string& name) override {
    auto found = Variables.find(name);
    if (found == Variables.end()) return std::nullopt;
    return found->second;
  }

  std::expected<std::string, std::string> executablePath() override {
    if (NoExecutable) return std::unexpected(*NoExecutable);
    return Executable;
  }

  std::expected<std::string, FileError> readWholeFile(
      const std::string& path) override {
    Asked.push_back(path);
    if (auto found = Files.find(path); found != Files.end()) {
      return found->second;
    }
    if (Directories.contains(path)) {
      return std::unexpected(
          FileError{FileError::Step::Read, "is a directory"});
    }
    return std::unexpected(
        FileError{FileError::Step::Open, "no such file or directory"});
  }

  bool isDirectory(const std::string& path) override {
    Asked.push_back(path);
    return Directories.contains(path);
  }

  bool isRegularFile(const std::string& path) override {
    Asked.push_back(path);
    return Files.contains(path);
  }

  bool namesStandardInput(const std::string& path) override {
    return path == StandardInput;
  }

  std::expected<std::vector<std::string>, std::string> listDirectory(
      const std::string& path) override {
    Asked.push_back(path);
    auto found = Directories.find(path);
    if (found == Directories.end()) {
      return std::unexpected("no such file or directory");
    }
    return found->second;
  }

  std::expected<std::unique_ptr<HttpConnection>, std::string> connect(
      const TrustStore&) override {
    return std::unexpected("no network in this test");
  }
};

}  // namespace robopost
