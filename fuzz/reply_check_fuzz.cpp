// SPDX-License-Identifier: Apache-2.0
// libFuzzer entry: any reply body, with a status taken from the first two
// bytes, through the reply check. Properties:
// - no body crashes it, exhausts the stack or leaks;
// - its verdict is the one a whole-document parse gives: the parser's tree
//   of the same body (independent of the check's event handler) is an
//   object whose last top-level "errcode" is a number other than 0, and
//   then the line names it, as a JSON number; otherwise the status alone
//   decides (a zero float is allowed either way: a tiny number such as
//   1e-400 reads as 0 in a double and is not zero);
// - the line starts with "the service refused the message: HTTP STATUS".
// A violated property aborts, which libFuzzer reports as a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "reply_check.h"

namespace {

[[noreturn]] void fail(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// True for a JSON number's text: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?
bool isJsonNumber(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  std::size_t whole = at;
  std::size_t count = digits();
  if (count == 0 || (count > 1 && text[whole] == '0')) return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (digits() == 0) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

enum class Errcode { None, Zero, ZeroFloat, Refusing };

// What the parser's own tree says of the top-level errcode.
Errcode treeErrcode(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return Errcode::None;
  nlohmann::json document =
      nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return Errcode::None;
  auto found = document.find("errcode");
  if (found == document.end() || !found->is_number()) return Errcode::None;
  if (found->is_number_float()) {
    return found->get<double>() == 0 ? Errcode::ZeroFloat : Errcode::Refusing;
  }
  return *found == 0 ? Errcode::Zero : Errcode::Refusing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::optional<std::string> line = robopost::replyRefusal(status, body);

  const std::string start =
      "the service refused the message: HTTP " + std::to_string(status);
  if (line && !line->starts_with(start)) fail("the line's start");
  std::string rest = line ? line->substr(start.size()) : "";
  constexpr std::string_view kNamed = ", errcode ";
  bool named = line && !rest.empty();
  if (named && (!rest.starts_with(kNamed) ||
                !isJsonNumber(std::string_view(rest).substr(kNamed.size())))) {
    fail("the errcode's text");
  }

  switch (treeErrcode(body)) {
    case Errcode::Refusing:
      if (!named) fail("a refusing errcode is named");
      break;
    case Errcode::ZeroFloat:
      if (!named && (line.has_value() != (status >= 400))) {
        fail("the status decides without an errcode");
      }
      break;
    case Errcode::None:
    case Errcode::Zero:
      if (named) fail("only a refusing errcode is named");
      if (line.has_value() != (status >= 400)) {
        fail("the status decides without an errcode");
      }
      break;
  }
  return 0;
}
