// SPDX-License-Identifier: Apache-2.0
// Finding, reading and decoding the configuration file.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "path.h"

namespace robopost {

class Env;

// Names the configuration file; written once from -conf, right after the
// command line is parsed, and read only by main, which passes it down.
// "config.yaml" exactly means the file beside the executable; any other
// value is a path as given.
extern std::string configPath;

// The limit of a whole delivery, as the `timeout` key gives it.
struct DeliveryLimit {
  std::string Text;  // as the configuration wrote it, e.g. "60" or "0.5"
  std::chrono::nanoseconds Length{};  // from 1 ms to 86400 s
};

// How a delivery goes beyond sending: off (false, nullopt) unless the
// configuration sets them.
struct DeliveryOptions {
  bool CheckReply = false;  // `check_reply: true`
  std::optional<DeliveryLimit> Timeout;
};

// The decoded configuration; either text may be empty.
struct Config {
  std::string Webhook;
  std::string Secret;
  DeliveryOptions Options;
};

// The `timeout` value `text`: digits, optionally a point and more digits
// (no sign, exponent, separator or blank), from 0.001 to 86400 seconds;
// fractions finer than a nanosecond are dropped once the range is checked.
// nullopt for anything else.
std::optional<DeliveryLimit> parseDeliveryLimit(std::string_view text);

// The file a configuration path setting names: for exactly "config.yaml"
// the file of that name in the directory of `executable` (joined and
// cleaned in `style`), otherwise `setting` unchanged, to be resolved
// against the working directory. Pure text; cannot fail.
std::string configFilePath(std::string_view setting,
                           std::string_view executable, PathStyle style);

// For the default `setting`, asks `env` for the executable's path (its
// error text fails the call); then reads through `env` the file
// configFilePath names (any other `setting` as given, the executable's
// path never asked for). When
// `stdinTaken` (standard input was read as the message content) and that
// file is standard input (namesStandardInput), nothing is read: it fails
// with "read PATH: standard input was already read as the message content".
// The file's text, which holds the secret, is wiped once it is decoded.
// Returns the decoded record, or the exact text of the fatal stop without a
// line end: "open PATH: REASON" or "read PATH: REASON" with PATH as composed
// (REASON "out of memory" when the file does not fit in memory), or an error
// of decodeConfig.
std::expected<Config, std::string> getConfig(std::string_view setting,
                                             bool stdinTaken, Env& env);

// Decodes the first YAML document of `bytes` into a fresh Config: its top
// level a mapping (or null, or no document: both fields empty); the keys
// "webhook", "secret", "check_reply" and "timeout" matched exactly after
// unquoting, the last of repeated keys deciding; every other key skipped
// with its value; merge keys applied in place. For "webhook" and "secret"
// any scalar value is taken as its text, a null one as empty. The options
// take a plain (unquoted, untagged) scalar: "check_reply" the words true
// or false, "timeout" what parseDeliveryLimit reads; a null or empty value
// leaves an option off. Type mismatches (a collection where text belongs,
// a non-null scalar or a sequence at the top) are all collected and fail
// the call together as "yaml: unmarshal errors:" followed by one "\n  line
// N: cannot unmarshal TAG[ `VALUE`] into TYPE" per mismatch in document
// order; an option's value that is not allowed fails it with one line
// after them (one line per option, in document order), e.g.
//   yaml: line N: check_reply takes true or false, not `VALUE`
//   yaml: line N: timeout takes seconds from 0.001 to 86400 (digits with
//   an optional fraction), not `VALUE`
// (on one line), where VALUE is cut as in the mismatches and a quoted,
// tagged or collection value reads "`VALUE` in quotes", "`VALUE` tagged
// TAG", "a sequence" or "a mapping". Any other failure is one "yaml: ..."
// text; see parseFirstDocument, readScalar and forEachEntry.
std::expected<Config, std::string> decodeConfig(std::string_view bytes);

}  // namespace robopost
