// Finding, reading and decoding the configuration file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace robopost {

// Names the configuration file; written once from -conf, right after the
// command line is parsed. "config.yaml" exactly means the file beside the
// executable; any other value is a path as given.
extern std::string configPath;

// The decoded configuration; either field may be empty.
struct Config {
  std::string Webhook;
  std::string Secret;
};

// Finds the file named by configPath, reads it whole and decodes it. On
// failure returns the exact text of the fatal stop (without a line end):
// "open PATH: REASON", "read PATH: REASON" or a "yaml: ..." description.
std::expected<Config, std::string> getConfig();

// Decodes the bytes of a configuration file; errors as for getConfig.
std::expected<Config, std::string> decodeConfig(std::string_view bytes);

}  // namespace robopost
