#include "config_file.h"

#include <yaml.h>

#include <memory>

#include "platform.h"

namespace robopost {

std::string configPath = "config.yaml";

namespace {

struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const { yaml_parser_delete(parser); }
};
struct DocumentDeleter {
  void operator()(yaml_document_t* document) const {
    yaml_document_delete(document);
  }
};

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Interim reader of a flat mapping; the full YAML rules come with the
// configuration work.
std::expected<Config, std::string> decodeConfig(std::string_view bytes) {
  yaml_parser_t parserStorage;
  if (!yaml_parser_initialize(&parserStorage)) {
    return std::unexpected("yaml: unknown problem parsing YAML content");
  }
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(&parserStorage);
  yaml_parser_set_input_string(
      parser.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
      bytes.size());
  yaml_document_t documentStorage;
  if (!yaml_parser_load(parser.get(), &documentStorage)) {
    std::string problem = parser->problem
                              ? parser->problem
                              : "unknown problem parsing YAML content";
    return std::unexpected("yaml: line " +
                           std::to_string(parser->problem_mark.line + 1) +
                           ": " + problem);
  }
  std::unique_ptr<yaml_document_t, DocumentDeleter> document(&documentStorage);
  Config config;
  yaml_node_t* root = yaml_document_get_root_node(document.get());
  if (root == nullptr || root->type != YAML_MAPPING_NODE) return config;
  for (yaml_node_pair_t* pair = root->data.mapping.pairs.start;
       pair < root->data.mapping.pairs.top; ++pair) {
    yaml_node_t* key = yaml_document_get_node(document.get(), pair->key);
    yaml_node_t* value = yaml_document_get_node(document.get(), pair->value);
    if (key->type != YAML_SCALAR_NODE || value->type != YAML_SCALAR_NODE) {
      continue;
    }
    std::string name(reinterpret_cast<char*>(key->data.scalar.value),
                     key->data.scalar.length);
    std::string text(reinterpret_cast<char*>(value->data.scalar.value),
                     value->data.scalar.length);
    if (name == "webhook") config.Webhook = text;
    if (name == "secret") config.Secret = text;
  }
  return config;
}

std::expected<Config, std::string> getConfig() {
  auto executable = executablePath();
  if (!executable) return std::unexpected(executable.error());
  std::string path = configPath == "config.yaml"
                         ? directoryOf(*executable) + "/config.yaml"
                         : configPath;
  auto bytes = readWholeFile(path);
  if (!bytes) {
    const char* step =
        bytes.error().Failed == FileError::Step::Open ? "open " : "read ";
    return std::unexpected(step + path + ": " + bytes.error().Reason);
  }
  return decodeConfig(*bytes);
}

}  // namespace robopost
