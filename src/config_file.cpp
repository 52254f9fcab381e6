// SPDX-License-Identifier: Apache-2.0
#include "config_file.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "env.h"
#include "platform.h"
#include "secret_wipe.h"
#include "yaml_document.h"

namespace robopost {

std::string configPath = "config.yaml";

namespace {

constexpr std::string_view kDefaultName = "config.yaml";

// The collected type mismatches, each already in its report form.
using Mismatches = std::vector<std::string>;

// A scalar's text as error lines show it, in backticks. Long values are
// cut to 7 bytes, whatever characters they split.
std::string shownValue(std::string_view text) {
  std::string shown = "`";
  shown += text.size() > 10 ? std::string(text.substr(0, 7)) + "..." : text;
  shown += "`";
  return shown;
}

void addMismatch(Mismatches& mismatches, const Node& node, std::string_view tag,
                 std::string_view target) {
  std::string line = "line " + std::to_string(node.Line) +
                     ": cannot unmarshal " + shortTag(tag);
  if (node.Kind == NodeKind::Scalar) line += " " + shownValue(node.Value);
  line += " into ";
  line += target;
  mismatches.push_back(std::move(line));
}

std::string_view collectionTag(const Node& node) {
  return node.Kind == NodeKind::Mapping ? kMapTag : kSeqTag;
}

// Decodes the node at `index` where text belongs. A collection is recorded
// as a mismatch and gives nullopt; a null scalar gives "". `secret` keeps
// the value out of any error text.
std::expected<std::optional<std::string>, std::string> decodeText(
    const Document& document, std::size_t index, Mismatches& mismatches,
    bool secret = false) {
  const Node* node = &document.Nodes[index];
  if (node->Kind == NodeKind::Alias) node = &document.Nodes[node->Target];
  if (node->Kind != NodeKind::Scalar) {
    addMismatch(mismatches, *node, collectionTag(*node), "string");
    return std::nullopt;
  }
  auto reading = readScalar(*node, secret);
  if (!reading) return std::unexpected(std::move(reading.error()));
  if (reading->Null) return std::string();
  return std::move(reading->Text);
}

// The options' keys, what each takes (for its error line), and how a
// plain value is read into the Config: false when it is not allowed.
struct Option {
  std::string_view Key;
  std::string_view Takes;
  bool (*Read)(std::string_view text, Config& config);
};

bool readCheckReply(std::string_view text, Config& config) {
  if (text != "true" && text != "false") return false;
  config.Options.CheckReply = text == "true";
  return true;
}

bool readTimeout(std::string_view text, Config& config) {
  config.Options.Timeout = parseDeliveryLimit(text);
  return config.Options.Timeout.has_value();
}

constexpr Option kOptions[] = {
    {"check_reply", "true or false", readCheckReply},
    {"timeout",
     "seconds from 0.001 to 86400 (digits with an optional fraction)",
     readTimeout},
};

// Reads the value node of `option` into `config`, or gives its error line.
// Only a plain scalar can be allowed; a null or empty one leaves the option
// off.
std::expected<void, std::string> readOption(const Option& option,
                                            const Document& document,
                                            std::size_t index, Config& config) {
  const Node* node = &document.Nodes[index];
  if (node->Kind == NodeKind::Alias) node = &document.Nodes[node->Target];
  std::string found;
  if (node->Kind == NodeKind::Sequence) {
    found = "a sequence";
  } else if (node->Kind == NodeKind::Mapping) {
    found = "a mapping";
  } else if (!node->Tag.empty()) {
    found = shownValue(node->Value) + " tagged " + shortTag(node->Tag);
  } else if (!node->Implicit) {
    if (node->Value.empty()) return {};
    found = shownValue(node->Value) + " in quotes";
  } else if (resolvePlainTag(node->Value, false) == kNullTag) {
    return {};
  } else if (option.Read(node->Value, config)) {
    return {};
  } else {
    found = shownValue(node->Value);
  }
  return std::unexpected("yaml: line " + std::to_string(node->Line) + ": " +
                         std::string(option.Key) + " takes " +
                         std::string(option.Takes) + ", not " + found);
}

}  // namespace

std::optional<DeliveryLimit> parseDeliveryLimit(std::string_view text) {
  constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
  constexpr std::int64_t kShortest = 1'000'000;  // 1 ms
  constexpr std::int64_t kLongest = 86'400 * kNanosecondsPerSecond;
  std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? "" : text.substr(point + 1);
  auto digitsOnly = [](std::string_view part) {
    return !part.empty() &&
           part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digitsOnly(whole) ||
      (point != std::string_view::npos && !digitsOnly(fraction))) {
    return std::nullopt;
  }
  // Leading zeros aside, more than five digits are past the longest.
  std::string_view significant =
      whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (significant.size() > 5) return std::nullopt;
  std::int64_t nanoseconds = 0;
  for (char digit : significant) nanoseconds = nanoseconds * 10 + (digit - '0');
  nanoseconds *= kNanosecondsPerSecond;
  std::int64_t scale = kNanosecondsPerSecond;
  for (std::size_t i = 0; i < fraction.size() && i < 9; ++i) {
    scale /= 10;
    nanoseconds += (fraction[i] - '0') * scale;
  }
  // Digits beyond the ninth make the value a little more than counted:
  // that matters at the upper end only.
  bool more = fraction.size() > 9 && fraction.substr(9).find_first_not_of(
                                         '0') != std::string_view::npos;
  if (nanoseconds < kShortest || nanoseconds > kLongest ||
      (nanoseconds == kLongest && more)) {
    return std::nullopt;
  }
  return DeliveryLimit{std::string(text),
                       std::chrono::nanoseconds(nanoseconds)};
}

std::expected<Config, std::string> decodeConfig(std::string_view bytes) {
  auto parsed = parseFirstDocument(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Document& document = *parsed;
  Config config;
  if (document.Nodes.empty()) return config;

  Mismatches mismatches;
  // The value node of each option, the last of repeated keys deciding; read
  // once the walk is done.
  std::optional<std::size_t> optionValues[std::size(kOptions)];
  const Node& root = document.Nodes.front();
  if (root.Kind == NodeKind::Scalar) {
    auto reading = readScalar(root);
    if (!reading) return std::unexpected(std::move(reading.error()));
    if (reading->Null) return config;
    addMismatch(mismatches, root, root.Tag.empty() ? reading->Tag : root.Tag,
                "main.Config");
  } else if (root.Kind == NodeKind::Sequence) {
    addMismatch(mismatches, root, kSeqTag, "main.Config");
  } else if (root.Kind == NodeKind::Mapping) {
    auto walked = forEachEntry(
        document, 0,
        [&](MappingEntry entry) -> std::expected<void, std::string> {
          auto key = decodeText(document, entry.Key, mismatches);
          if (!key) return std::unexpected(std::move(key.error()));
          if (!*key) return {};
          for (std::size_t i = 0; i < std::size(kOptions); ++i) {
            if (**key == kOptions[i].Key) optionValues[i] = entry.Value;
          }
          std::string* field = nullptr;
          if (**key == "webhook") field = &config.Webhook;
          if (**key == "secret") field = &config.Secret;
          if (field == nullptr) return {};
          auto value = decodeText(document, entry.Value, mismatches,
                                  field == &config.Secret);
          if (!value) return std::unexpected(std::move(value.error()));
          if (*value) *field = std::move(**value);
          return {};
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  std::string report;
  if (!mismatches.empty()) {
    report = "yaml: unmarshal errors:";
    for (const std::string& mismatch : mismatches) {
      report += "\n  ";
      report += mismatch;
    }
  }
  // In document order, as the mismatches (nodes are stored so).
  std::size_t order[std::size(kOptions)];
  for (std::size_t i = 0; i < std::size(kOptions); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&](std::size_t i) { return optionValues[i]; });
  for (std::size_t i : order) {
    if (!optionValues[i]) continue;
    auto read = readOption(kOptions[i], document, *optionValues[i], config);
    if (read) continue;
    if (!report.empty()) report += "\n";
    report += read.error();
  }
  if (report.empty()) return config;
  return std::unexpected(std::move(report));
}

std::string configFilePath(std::string_view setting,
                           std::string_view executable, PathStyle style) {
  if (setting != kDefaultName) return std::string(setting);
  return joinPath(directoryOf(executable, style), kDefaultName, style);
}

std::expected<Config, std::string> getConfig(std::string_view setting,
                                             bool stdinTaken, Env& env) {
  // The program's own path only for the default: a path given works where
  // the system cannot tell it (no /proc in a bare chroot).
  std::string path(setting);
  if (setting == kDefaultName) {
    auto executable = env.executablePath();
    if (!executable) return std::unexpected(std::move(executable.error()));
    const PathStyle style =
        windowsPaths() ? PathStyle::Windows : PathStyle::Posix;
    path = configFilePath(setting, *executable, style);
  }
  // What is left of a pipe after the content would read as an empty
  // configuration, and the delivery fail later for a reason far from here.
  if (stdinTaken && env.namesStandardInput(path)) {
    return std::unexpected("read " + path +
                           ": standard input was already read as the "
                           "message content");
  }
  auto bytes = env.readWholeFile(path);
  if (!bytes) {
    const char* step =
        bytes.error().Failed == FileError::Step::Open ? "open " : "read ";
    return std::unexpected(step + path + ": " + bytes.error().Reason);
  }
  // The file's text holds the secret; the decoded record is its only copy.
  auto config = decodeConfig(*bytes);
  wipeText(*bytes);
  return config;
}

}  // namespace robopost
