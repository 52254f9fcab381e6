// SPDX-License-Identifier: Apache-2.0
#include "error_line.h"

#include <cstdint>

#include "ascii.h"
#include "printable.h"
#include "utf8.h"

namespace robopost {
namespace {

// Builds the text of error lines: quoteText escapes input piece by piece, using appendHex for
// bytes and code points that have no short escape, and requestError puts a quoted address between
// an operation and a reason. redactPassword is a separate step that works on raw text, so it has
// to come before quoting.
constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first and zero-padded: 0x1b with two digits gives
// "1b", with four "001b". Higher bits are dropped, so callers choose a width that fits the value.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0x0F]);
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            out.append("\\x");
            appendHex(out, byte, 2);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      ++i;
      continue;
    }
    Utf8Sequence decoded = decodeUtf8(text, i);
    // Length 0 marks a malformed sequence. Only this one byte is escaped and skipped, so the loop
    // moves on and decoding starts afresh at the next byte.
    if (decoded.Length == 0) {
      out.append("\\x");
      appendHex(out, byte, 2);
      ++i;
      continue;
    }
    if (!isPrintable(decoded.CodePoint)) {
      if (decoded.CodePoint < 0x10000) {
        out.append("\\u");
        appendHex(out, decoded.CodePoint, 4);
      } else {
        out.append("\\U");
        appendHex(out, decoded.CodePoint, 8);
      }
    } else {
      out.append(text.substr(i, decoded.Length));
    }
    i += decoded.Length;
  }
  out.push_back('"');
  return out;
}

std::string redactPassword(std::string_view text) {
  // Works on the text itself, so that an address refused for another
  // reason (a control character, a bad escape) is still shown without it.
  std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  // Text that starts with "//" has no scheme to check; otherwise everything before the slashes
  // must be a scheme and its colon, or the text is returned unchanged.
  if (slashes > 0) {
    std::string_view scheme = text.substr(0, slashes);
    if (scheme.size() < 2 || scheme.back() != ':' || !isLetter(scheme[0])) {
      return std::string(text);
    }
    for (char c : scheme.substr(0, scheme.size() - 1)) {
      if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
        return std::string(text);
      }
    }
  }
  std::size_t start = slashes + 2;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  // The last '@' ends the user part, so a password that itself contains '@' is hidden whole.
  std::size_t at = authority.rfind('@');
  std::size_t colon = authority.find(':');
  // A colon after the '@' belongs to the host, as in "bob@host:80", and is no password.
  if (at == std::string_view::npos || colon == std::string_view::npos ||
      colon > at) {
    return std::string(text);
  }
  std::string redacted(text.substr(0, start + colon + 1));
  redacted.append("***").append(text.substr(start + at));
  return redacted;
}

// Only the address is quoted; operation and reason go in as given.
std::string requestError(std::string_view operation, std::string_view address,
                         std::string_view reason) {
  std::string line(operation);
  line.push_back(' ');
  line.append(quoteText(address)).append(": ").append(reason);
  return line;
}

}  // namespace robopost
