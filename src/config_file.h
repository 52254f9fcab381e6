// Finding, reading and decoding the configuration file.
#pragma once

#include <expected>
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

// The decoded configuration; either field may be empty.
struct Config {
  std::string Webhook;
  std::string Secret;
};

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
// Returns the decoded record, or the exact text of the fatal stop without a
// line end: "open PATH: REASON" or "read PATH: REASON" with PATH as composed
// (REASON "out of memory" when the file does not fit in memory), or an error
// of decodeConfig.
std::expected<Config, std::string> getConfig(std::string_view setting,
                                             bool stdinTaken, Env& env);

// Decodes the first YAML document of `bytes` into a fresh Config: its top
// level a mapping (or null, or no document: both fields empty); the keys
// "webhook" and "secret" matched exactly after unquoting, the last of
// repeated keys deciding; any scalar value taken as its text, a null one
// as empty; every other key skipped with its value; merge keys applied in
// place. Type mismatches (a collection where text belongs, a non-null
// scalar or a sequence at the top) are all collected and fail the call
// together as "yaml: unmarshal errors:" followed by one "\n  line N: cannot
// unmarshal TAG[ `VALUE`] into TYPE" per mismatch in document order. Any
// other failure is one "yaml: ..." text; see parseFirstDocument,
// readScalar and forEachEntry.
std::expected<Config, std::string> decodeConfig(std::string_view bytes);

}  // namespace robopost
