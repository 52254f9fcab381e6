#include "message.h"

#include <algorithm>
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

// What a byte asks of the writer.
enum ByteClass : unsigned char {
  kPlain,          // copied as it is
  kEscape,         // a control character or one of " \\ < > &
  kTwoByteLead,    // C2..DF
  kThreeByteLead,  // E1, E3..EC, EE, EF: any continuation may follow
  kLeadE0,         // second byte A0..BF (no overlong form)
  kLeadE2,         // may start U+2028 or U+2029
  kLeadED,         // second byte 80..9F (no surrogates)
  kLeadF0,         // second byte 90..BF (no overlong form)
  kFourByteLead,   // F1..F3
  kLeadF4,         // second byte 80..8F (nothing above U+10FFFF)
  kInvalid,        // 80..C1, F5..FF: never starts a sequence
};

constexpr std::array<ByteClass, 256> kClasses = [] {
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
}();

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

template <typename Sink>
void unicodeEscape(Sink& sink, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  char escape[6] = {'\\',
                    'u',
                    kHex[(code >> 12) & 0xF],
                    kHex[(code >> 8) & 0xF],
                    kHex[(code >> 4) & 0xF],
                    kHex[code & 0xF]};
  sink.put(escape, sizeof escape);
}

template <typename Sink>
void shortOrUnicodeEscape(Sink& sink, unsigned char c) {
  switch (c) {
    case '"':
      sink.put("\\\"", 2);
      break;
    case '\\':
      sink.put("\\\\", 2);
      break;
    case '\n':
      sink.put("\\n", 2);
      break;
    case '\r':
      sink.put("\\r", 2);
      break;
    case '\t':
      sink.put("\\t", 2);
      break;
    default:
      unicodeEscape(sink, c);
  }
}

// The string rule, once for every use: `sink.put(bytes, count)` receives
// the escaped form of `text`, without the surrounding quotes. Runs of bytes
// that stay as they are reach the sink whole.
template <typename Sink>
void escapeJson(std::string_view text, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t runStart = 0;  // bytes [runStart, i) are copied unchanged
  std::size_t i = 0;
  auto replace = [&](std::size_t consumed, auto&& writeEscape) {
    sink.put(text.data() + runStart, i - runStart);
    writeEscape();
    i += consumed;
    runStart = i;
  };
  while (i < size) {
    unsigned char c = p[i];
    ByteClass k = kClasses[c];
    if (k == kPlain) {
      while (i + kBlock <= size && plainBlock(p + i)) i += kBlock;
      while (i < size && kClasses[p[i]] == kPlain) ++i;
      continue;
    }
    if (k == kThreeByteLead) {
      // Most CJK text is a run of three-byte sequences.
      std::size_t start = i;
      while (i + 2 < size && kClasses[p[i]] == kThreeByteLead &&
             continuation(p[i + 1]) && continuation(p[i + 2])) {
        i += 3;
      }
      if (i != start) continue;
    }
    if (k == kEscape) {
      replace(1, [&] { shortOrUnicodeEscape(sink, c); });
      continue;
    }
    std::size_t length = sequenceLength(k, p + i, size - i);
    if (length == 0) {
      replace(1, [&] { unicodeEscape(sink, 0xFFFD); });
    } else if (k == kLeadE2 && p[i + 1] == 0x80 &&
               (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      unsigned code = p[i + 2] == 0xA8 ? 0x2028 : 0x2029;
      replace(3, [&] { unicodeEscape(sink, code); });
    } else {
      i += length;
    }
  }
  sink.put(text.data() + runStart, size - runStart);
}

struct AppendSink {
  std::string& Out;
  void put(const char* bytes, std::size_t count) { Out.append(bytes, count); }
};

struct CountSink {
  std::uint64_t Count = 0;
  void put(const char*, std::size_t count) { Count += count; }
};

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
  out.push_back('"');
  AppendSink sink{out};
  escapeJson(text, sink);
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

namespace {

// Where the chunk of `text` that starts at `at` ends: escaped a chunk at a
// time, the text is cut where no UTF-8 sequence can straddle the cut.
std::size_t cutPoint(std::string_view text, std::size_t at) {
  constexpr std::size_t kChunk = 48 << 10;
  std::size_t end = at + kChunk;
  if (end >= text.size()) return text.size();
  // A cut before a byte that continues no sequence changes nothing: no
  // well-formed sequence can run across it. Four continuation bytes in a
  // row belong to no sequence that crosses the cut either.
  for (std::size_t back = 0; back < 4; ++back) {
    if (!continuation(static_cast<unsigned char>(text[end - back]))) {
      return end - back;
    }
  }
  return end;
}

}  // namespace

BodyStream::BodyStream(const Message& m)
    : segments_{{{"{\"msgtype\":\"", false},
                 {m.MsgType, true},
                 {"\",\"text\":{\"content\":\"", false},
                 {m.Text.Content, true},
                 {"\"},\"link\":{\"title\":\"", false},
                 {m.Link.Title, true},
                 {"\",\"text\":\"", false},
                 {m.Link.Text, true},
                 {"\",\"messageUrl\":\"", false},
                 {m.Link.MessageURL, true},
                 {"\",\"picUrl\":\"", false},
                 {m.Link.PicURL, true},
                 {"\"},\"markdown\":{\"title\":\"", false},
                 {m.MarkDown.Title, true},
                 {"\",\"text\":\"", false},
                 {m.MarkDown.Text, true},
                 {"\"}}", false}}} {
  for (const Segment& segment : segments_) {
    if (segment.Escaped) {
      std::uint64_t count = 0;
      for (std::size_t at = 0; at < segment.Text.size();) {
        std::size_t end = cutPoint(segment.Text, at);
        CountSink chunk;
        escapeJson(segment.Text.substr(at, end - at), chunk);
        count += chunk.Count;
        at = end;
      }
      size_ += count;
    } else {
      size_ += segment.Text.size();
    }
  }
}

void BodyStream::rewind() {
  segment_ = 0;
  offset_ = 0;
  staged_.clear();
  stagedAt_ = 0;
}

std::size_t BodyStream::read(std::span<char> buffer) {
  std::size_t written = 0;
  while (written < buffer.size()) {
    if (stagedAt_ < staged_.size()) {
      std::size_t take =
          std::min(buffer.size() - written, staged_.size() - stagedAt_);
      std::memcpy(buffer.data() + written, staged_.data() + stagedAt_, take);
      written += take;
      stagedAt_ += take;
      continue;
    }
    if (segment_ == segments_.size()) break;
    const Segment& segment = segments_[segment_];
    if (offset_ == segment.Text.size()) {
      ++segment_;
      offset_ = 0;
      continue;
    }
    if (!segment.Escaped) {
      std::size_t take =
          std::min(buffer.size() - written, segment.Text.size() - offset_);
      std::memcpy(buffer.data() + written, segment.Text.data() + offset_, take);
      written += take;
      offset_ += take;
      continue;
    }
    std::size_t end = cutPoint(segment.Text, offset_);
    staged_.clear();
    stagedAt_ = 0;
    AppendSink sink{staged_};
    escapeJson(segment.Text.substr(offset_, end - offset_), sink);
    offset_ = end;
  }
  return written;
}

}  // namespace robopost
