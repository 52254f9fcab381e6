#include "message.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace robopost {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t hasZeroByte(std::uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}

constexpr std::uint64_t hasByte(std::uint64_t v, unsigned char c) {
  return hasZeroByte(v ^ (kOnes * c));
}

// True when none of the eight bytes needs a look: all are 0x20..0x7F and none
// is one of the five escaped characters.
bool plainWord(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if (v & kHighs) return false;
  // With the high bits clear, this finds bytes below 0x20.
  std::uint64_t control = (v - kOnes * 0x20) & ~v & kHighs;
  return (control | hasByte(v, '"') | hasByte(v, '\\') | hasByte(v, '<') |
          hasByte(v, '>') | hasByte(v, '&')) == 0;
}

bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p[0..n), n >= 1, whose
// first byte is 0x80 or more; 0 when it is malformed.
std::size_t wellFormedLength(const unsigned char* p, std::size_t n) {
  unsigned char lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) {
    return n >= 2 && continuation(p[1]) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (n < 3) return 0;
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && continuation(p[2]) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (n < 4) return 0;
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && continuation(p[2]) &&
                   continuation(p[3])
               ? 4
               : 0;
  }
  return 0;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  char escape[6] = {'\\',
                    'u',
                    kHex[(code >> 12) & 0xF],
                    kHex[(code >> 8) & 0xF],
                    kHex[(code >> 4) & 0xF],
                    kHex[code & 0xF]};
  out.append(escape, sizeof escape);
}

void appendMember(std::string& out, std::string_view keyAndPunctuation,
                  const std::string& value) {
  out.append(keyAndPunctuation);
  appendJsonString(out, value);
}

}  // namespace

bool isValidMessageType(std::string_view type) {
  return type == "text" || type == "link" || type == "markdown";
}

Message makeMessage(std::string_view type, std::string title, std::string url,
                    std::string pic, std::string content) {
  Message message;
  message.MsgType = std::string(type);
  if (type == "text") {
    message.Text.Content = std::move(content);
  } else if (type == "link") {
    message.Link.Title = std::move(title);
    message.Link.Text = std::move(content);
    message.Link.MessageURL = std::move(url);
    message.Link.PicURL = std::move(pic);
  } else if (type == "markdown") {
    message.MarkDown.Title = std::move(title);
    message.MarkDown.Text = std::move(content);
  }
  return message;
}

void appendJsonString(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.push_back('"');
  std::size_t runStart = 0;  // bytes [runStart, i) are copied unchanged
  std::size_t i = 0;
  while (i < size) {
    while (i + 8 <= size && plainWord(text.data() + i)) i += 8;
    if (i >= size) break;
    unsigned char c = bytes[i];
    if (plainByte(c)) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    if (c >= 0x80) {
      length = wellFormedLength(bytes + i, size - i);
      bool separator = length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
                       (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9);
      if (length != 0 && !separator) {
        i += length;
        continue;
      }
    }
    out.append(text.data() + runStart, i - runStart);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x80) {
          appendUnicodeEscape(out, c);
        } else if (length == 3) {
          appendUnicodeEscape(out, bytes[i + 2] == 0xA8 ? 0x2028 : 0x2029);
        } else {
          appendUnicodeEscape(out, 0xFFFD);
          length = 1;
        }
    }
    i += length == 0 ? 1 : length;
    runStart = i;
  }
  out.append(text.data() + runStart, size - runStart);
  out.push_back('"');
}

std::expected<std::string, std::string> encodeMessage(const Message& message) {
  const Message& m = message;
  std::size_t strings = m.MsgType.size() + m.Text.Content.size() +
                        m.Link.Title.size() + m.Link.Text.size() +
                        m.Link.MessageURL.size() + m.Link.PicURL.size() +
                        m.MarkDown.Title.size() + m.MarkDown.Text.size();
  std::string body;
  try {
    // Room for text that needs few escapes; pages never written are never
    // touched, so the slack costs address space only.
    body.reserve(strings + strings / 8 + 160);
    appendMember(body, "{\"msgtype\":", m.MsgType);
    appendMember(body, ",\"text\":{\"content\":", m.Text.Content);
    appendMember(body, "},\"link\":{\"title\":", m.Link.Title);
    appendMember(body, ",\"text\":", m.Link.Text);
    appendMember(body, ",\"messageUrl\":", m.Link.MessageURL);
    appendMember(body, ",\"picUrl\":", m.Link.PicURL);
    appendMember(body, "},\"markdown\":{\"title\":", m.MarkDown.Title);
    appendMember(body, ",\"text\":", m.MarkDown.Text);
    body.append("}}");
  } catch (const std::bad_alloc&) {
    return std::unexpected("json: out of memory");
  }
  return body;
}

}  // namespace robopost
