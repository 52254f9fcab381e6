// SPDX-License-Identifier: Apache-2.0
// The six flags, their parsing and the usage listing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace robopost {

// The values of the six flags after parsing; defaults where not given.
struct Flags {
  std::string Type = "text";
  std::string Conf = "config.yaml";
  std::string Content;
  std::string Title;
  std::string Url;
  std::string Pic;
};

// "-h", "-help" (any dash count, with or without a value) was given.
struct HelpRequest {};

// The command line is malformed; `Message` is the exact error text.
struct ParseFailure {
  std::string Message;
};

using ParseOutcome = std::variant<Flags, HelpRequest, ParseFailure>;

// Parses the arguments that follow the program name. Parsing stops at the
// first argument that is not a flag, at "-" and at "--" (which is dropped);
// the last value of a repeated flag counts. Never reads anything else.
ParseOutcome parseCommandLine(std::span<const std::string> arguments);

// "Usage of NAME:" with its line feed.
std::string usageHeader(std::string_view programName);

// The twelve-line flag listing (269 bytes), sorted by flag name, each line
// ending in a line feed.
std::string_view usageListing();

}  // namespace robopost
