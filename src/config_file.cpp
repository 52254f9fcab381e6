#include "config_file.h"

#include <optional>
#include <vector>

#include "env.h"
#include "platform.h"
#include "yaml_document.h"

namespace robopost {

std::string configPath = "config.yaml";

namespace {

constexpr std::string_view kDefaultName = "config.yaml";

// The collected type mismatches, each already in its report form.
using Mismatches = std::vector<std::string>;

void addMismatch(Mismatches& mismatches, const Node& node, std::string_view tag,
                 std::string_view target) {
  std::string line = "line " + std::to_string(node.Line) +
                     ": cannot unmarshal " + shortTag(tag);
  if (node.Kind == NodeKind::Scalar) {
    // Long values are cut to 7 bytes, whatever characters they split.
    line += node.Value.size() > 10 ? " `" + node.Value.substr(0, 7) + "...`"
                                   : " `" + node.Value + "`";
  }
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

}  // namespace

std::expected<Config, std::string> decodeConfig(std::string_view bytes) {
  auto parsed = parseFirstDocument(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Document& document = *parsed;
  Config config;
  if (document.Nodes.empty()) return config;

  Mismatches mismatches;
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
  if (mismatches.empty()) return config;
  std::string report = "yaml: unmarshal errors:";
  for (const std::string& mismatch : mismatches) {
    report += "\n  ";
    report += mismatch;
  }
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
  return decodeConfig(*bytes);
}

}  // namespace robopost
