#include "message.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>

namespace robopost {
namespace {

// Sixteen bytes at a time; GCC lowers this to SSE2 on x86-64.
using Block = signed char __attribute__((vector_size(16)));
constexpr std::size_t kBlock = sizeof(Block);

// True when none of the sixteen bytes needs a look: all are 0x20..0x7F and
// none is one of the five escaped characters. As signed bytes, everything
// from 0x80 up is negative, so one comparison finds it with the controls.
bool plainBlock(const unsigned char* p) {
  Block v;
  std::memcpy(&v, p, sizeof v);
  Block look = (v < 0x20) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') |
               (v == '&');
  std::uint64_t halves[2];
  std::memcpy(halves, &look, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// What a byte asks of the writer, by value.
enum ByteClass : unsigned char {
  kPlain,          // copied as it is
  kEscape,         // a control character or one of " \\ < > &
  kTwoByteLead,    // C2..DF
  kThreeByteLead,  // E1..EC, EE, EF: any continuation may follow
  kLeadE0,         // second byte A0..BF
  kLeadE2,         // may start U+2028 or U+2029
  kLeadED,         // second byte 80..9F (no surrogates)
  kLeadF0,         // second byte 90..BF
  kFourByteLead,   // F1..F3
  kLeadF4,         // second byte 80..8F
  kInvalid,        // 80..C1, F5..FF: never starts a sequence
};

constexpr std::array<ByteClass, 256> makeClasses() {
  std::array<ByteClass, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    ByteClass k = kInvalid;
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      k = kEscape;
    } else if (c < 0x80) {
      k = kPlain;
    } else if (c >= 0xC2 && c <= 0xDF) {
      k = kTwoByteLead;
    } else if (c == 0xE0) {
      k = kLeadE0;
    } else if (c == 0xE2) {
      k = kLeadE2;
    } else if (c == 0xED) {
      k = kLeadED;
    } else if (c >= 0xE1 && c <= 0xEF) {
      k = kThreeByteLead;
    } else if (c == 0xF0) {
      k = kLeadF0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      k = kFourByteLead;
    } else if (c == 0xF4) {
      k = kLeadF4;
    }
    classes[c] = k;
  }
  return classes;
}

constexpr std::array<ByteClass, 256> kClasses = makeClasses();

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// The length of the well-formed sequence of class `k` at p[0..n), or 0.
std::size_t sequenceLength(ByteClass k, const unsigned char* p, std::size_t n) {
  switch (k) {
    case kTwoByteLead:
      return n >= 2 && continuation(p[1]) ? 2 : 0;
    case kThreeByteLead:
    case kLeadE2:
      return n >= 3 && continuation(p[1]) && continuation(p[2]) ? 3 : 0;
    case kLeadE0:
      return n >= 3 && inRange(p[1], 0xA0, 0xBF) && continuation(p[2]) ? 3 : 0;
    case kLeadED:
      return n >= 3 && inRange(p[1], 0x80, 0x9F) && continuation(p[2]) ? 3 : 0;
    case kLeadF0:
    case kFourByteLead:
    case kLeadF4: {
      unsigned char low = k == kLeadF0 ? 0x90 : 0x80;
      unsigned char high = k == kLeadF4 ? 0x8F : 0xBF;
      return n >= 4 && inRange(p[1], low, high) && continuation(p[2]) &&
                     continuation(p[3])
                 ? 4
                 : 0;
    }
    default:
      return 0;
  }
}

// Writes the six characters of \uXXXX at w.
char* writeUnicodeEscape(char* w, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHex[(code >> 12) & 0xF];
  w[3] = kHex[(code >> 8) & 0xF];
  w[4] = kHex[(code >> 4) & 0xF];
  w[5] = kHex[code & 0xF];
  return w + 6;
}

char* writeEscape(char* w, unsigned char c) {
  char letter = c == '"'    ? '"'
                : c == '\\' ? '\\'
                : c == '\n' ? 'n'
                : c == '\r' ? 'r'
                : c == '\t' ? 't'
                            : 0;
  if (letter == 0) return writeUnicodeEscape(w, c);
  w[0] = '\\';
  w[1] = letter;
  return w + 2;
}

// Every step of the writer emits at most this many bytes.
constexpr std::size_t kMaxStep = 8;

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
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < size) {
    // Write into the room already reserved; grow only when it runs out, so
    // a body reserved to fit is never reallocated.
    if (out.capacity() - out.size() < 4 * kMaxStep) {
      out.reserve(out.capacity() * 2 + 4 * kMaxStep);
    }
    out.resize_and_overwrite(out.capacity(), [&](char* buf, std::size_t n) {
      char* w = buf + out.size();
      char* const limit = buf + n - kMaxStep;
      while (i < size && w <= limit) {
        unsigned char c = p[i];
        ByteClass k = kClasses[c];
        if (k == kPlain) {
          while (i + kBlock <= size && w + kBlock <= limit + kMaxStep &&
                 plainBlock(p + i)) {
            std::memcpy(w, p + i, kBlock);
            w += kBlock;
            i += kBlock;
          }
          while (i < size && w <= limit && kClasses[p[i]] == kPlain) {
            *w++ = static_cast<char>(p[i++]);
          }
          continue;
        }
        // Most CJK text is a run of three-byte sequences: copy it in one go.
        if (k == kThreeByteLead) {
          std::size_t start = i;
          while (i + 2 < size && kClasses[p[i]] == kThreeByteLead &&
                 continuation(p[i + 1]) && continuation(p[i + 2]) &&
                 w + (i - start) <= limit) {
            i += 3;
          }
          std::memcpy(w, p + start, i - start);
          w += i - start;
          if (i != start) continue;
        }
        if (k == kEscape) {
          w = writeEscape(w, c);
          ++i;
        } else if (std::size_t length = sequenceLength(k, p + i, size - i);
                   length == 0) {
          w = writeUnicodeEscape(w, 0xFFFD);
          ++i;
        } else if (k == kLeadE2 && p[i + 1] == 0x80 &&
                   (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
          w = writeUnicodeEscape(w, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
          i += 3;
        } else {
          std::memcpy(w, p + i, length);
          w += length;
          i += length;
        }
      }
      return static_cast<std::size_t>(w - buf);
    });
  }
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
