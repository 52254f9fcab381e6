// SPDX-License-Identifier: Apache-2.0
// libFuzzer entry: any bytes as a webhook address. Properties:
// - what splits gives a request target and a Host header free of CR, LF,
//   NUL, space and bytes from 0x80 up (a non-ASCII host is left to curl,
//   which sends its IDNA form);
// - joining the parts gives a text that splits into the same parts;
// - redacting an address with a password leaves "***" in its place and
//   every other part as it was;
// - quoteText's output holds only printable text and decodes back to the
//   input;
// - a redirect resolved against the address never crashes.
// A violated property aborts, which libFuzzer reports as a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ascii.h"
#include "error_line.h"
#include "printable.h"
#include "utf8.h"
#include "web_address.h"

namespace {

using robopost::AddressParts;

[[noreturn]] void fail(const char* property, std::string_view input) {
  std::fprintf(stderr, "property broken: %s\ninput: %s\n", property,
               robopost::quoteText(input).c_str());
  std::abort();
}

bool wireSafe(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\r' || byte == '\n' || byte == 0 || byte == ' ' ||
        byte >= 0x80) {
      return false;
    }
  }
  return true;
}

bool sameParts(const AddressParts& a, const AddressParts& b) {
  return a.Scheme == b.Scheme && a.HasAuthority == b.HasAuthority &&
         a.UserInfo == b.UserInfo && a.Host == b.Host && a.Port == b.Port &&
         a.Path == b.Path && a.Query == b.Query;
}

// Reads quoteText's output back: the quotes, the backslash escapes and the
// raw printable text between them; nullopt for anything quoteText must not
// write.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return std::nullopt;
  }
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string out;
  auto hex = [&](std::size_t at,
                 std::size_t digits) -> std::optional<char32_t> {
    if (at + digits > inner.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char c = inner[at + i];
      // Lower-case hex only.
      if (!robopost::isHexDigit(c) || (c >= 'A' && c <= 'F')) {
        return std::nullopt;
      }
      value = value * 16 + static_cast<char32_t>(robopost::hexValue(c));
    }
    return value;
  };
  for (std::size_t i = 0; i < inner.size();) {
    auto byte = static_cast<unsigned char>(inner[i]);
    if (byte == '"') return std::nullopt;
    if (byte != '\\') {
      robopost::Utf8Sequence sequence = robopost::decodeUtf8(inner, i);
      // Raw text is printable, well-formed UTF-8.
      if (sequence.Length == 0 || !robopost::isPrintable(sequence.CodePoint)) {
        return std::nullopt;
      }
      out.append(inner.substr(i, sequence.Length));
      i += sequence.Length;
      continue;
    }
    if (i + 1 >= inner.size()) return std::nullopt;
    char kind = inner[i + 1];
    i += 2;
    switch (kind) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'x': {
        auto value = hex(i, 2);
        if (!value) return std::nullopt;
        out.push_back(static_cast<char>(*value));
        i += 2;
        continue;
      }
      case 'u':
      case 'U': {
        std::size_t digits = kind == 'u' ? 4 : 8;
        auto value = hex(i, digits);
        if (!value || *value > 0x10FFFF ||
            (*value >= 0xD800 && *value <= 0xDFFF) ||
            (kind == 'U') != (*value > 0xFFFF) ||
            robopost::isPrintable(*value)) {
          return std::nullopt;
        }
        robopost::appendUtf8(out, *value);
        i += digits;
        continue;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (unquote(robopost::quoteText(text)) != std::string(text)) {
    fail("quoteText decodes back to its input", text);
  }
  std::string redacted = robopost::redactPassword(text);

  auto parts = robopost::splitAddress(text);
  if (!parts) return 0;
  if (!robopost::requestProblem(*parts)) {
    if (!wireSafe(robopost::requestTarget(*parts))) {
      fail("the request target is safe on the wire", text);
    }
    // A host with bytes from 0x80 up gets no Host header of the program's:
    // curl writes its IDNA form (webhook_request.cpp).
    bool asciiHost = std::all_of(parts->Host.begin(), parts->Host.end(),
                                 [](char c) { return (c & 0x80) == 0; });
    if (asciiHost && !wireSafe(robopost::hostHeader(*parts))) {
      fail("the Host header is safe on the wire", text);
    }
  }
  auto again = robopost::splitAddress(robopost::joinAddress(*parts));
  if (!again || !sameParts(*again, *parts)) fail("join undoes split", text);

  if (parts->UserInfo) {
    std::string_view user = *parts->UserInfo;
    if (std::size_t colon = user.find(':'); colon != std::string_view::npos) {
      auto shown = robopost::splitAddress(redacted);
      AddressParts expected = *parts;
      expected.UserInfo = std::string(user.substr(0, colon)) + ":***";
      if (!shown || !sameParts(*shown, expected) ||
          shown->Fragment != parts->Fragment) {
        fail("redaction replaces the password and only it", text);
      }
    }
  }
  if (redacted.size() != text.size() && !parts->UserInfo) {
    fail("redaction leaves an address without user part alone", text);
  }

  // The address as a redirect's Location against a fixed base, and the
  // base against it.
  static const AddressParts kBase =
      *robopost::splitAddress("http://u:p@a.test:81/b/c/d?q=1");
  AddressParts resolved = robopost::resolveReference(kBase, *parts);
  (void)robopost::joinAddress(resolved, false);
  if (parts->HasAuthority) {
    (void)robopost::resolveReference(*parts, kBase);
  }
  return 0;
}
