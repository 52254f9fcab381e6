// SPDX-License-Identifier: Apache-2.0
// What a step reaches outside itself: the clock, the environment, the file
// system and the HTTP connection. Every step that needs any of it takes an
// `Env&`; a run hands in systemEnv(), a test its own Env that answers from
// memory and records what it was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "platform.h"  // FileError
#include "trust_store.h"

namespace robopost {

class Env {
 public:
  virtual ~Env() = default;

  // The wall clock: whole seconds since 1970-01-01 00:00:00 UTC, truncated.
  virtual std::int64_t unixTimeSeconds() = 0;

  // A clock that only moves forward, for measuring how long a step takes:
  // the time since some fixed point of no meaning.
  virtual std::chrono::steady_clock::time_point monotonicTime() = 0;

  // The value of an environment variable, or nullopt when it is unset; a
  // variable set to the empty string yields an empty string.
  virtual std::optional<std::string> variable(const std::string& name) = 0;

  // The file system, each question as platform.h's function of the same
  // name answers it (paths relative to the working directory when
  // relative): the running executable's full path, or why it cannot be
  // had; a whole file, or which step failed and why; whether a path names
  // a directory, a regular file, or the file standard input is; the
  // entries of a directory, or why it cannot be listed.
  virtual std::expected<std::string, std::string> executablePath() = 0;
  virtual std::expected<std::string, FileError> readWholeFile(
      const std::string& path) = 0;
  virtual bool isDirectory(const std::string& path) = 0;
  virtual bool isRegularFile(const std::string& path) = 0;
  virtual bool namesStandardInput(const std::string& path) = 0;
  virtual std::expected<std::vector<std::string>, std::string> listDirectory(
      const std::string& path) = 0;

  // The HTTP connection of one delivery, trusting the roots `trust` names:
  // its exchanges are made in turn; or the reason it cannot be had (the
  // reason of a "Post" line).
  virtual std::expected<std::unique_ptr<HttpConnection>, std::string> connect(
      const TrustStore& trust) = 0;
};

// The real world: platform.h's answers, and an HttpClient for each
// connection. Lives as long as the program.
Env& systemEnv();

}  // namespace robopost
