#include "message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>

namespace robopost {
namespace {

constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

// The bytes copied as they are: 0x20..0x7F less the five escaped ones.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = plainByte(static_cast<unsigned char>(c));
  }
  return plain;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when a byte of `v` is zero (exact for "any", as used here).
constexpr std::uint64_t zeroByte(std::uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}

// Nonzero when one of the eight bytes is not plain. '<' and '>' differ only
// in bit 0x02, '"' and '&' only in bit 0x04: one test covers each pair.
constexpr std::uint64_t notPlain(std::uint64_t v) {
  std::uint64_t control = (v - kOnes * 0x20) & ~v & kHighs;
  return (v & kHighs) | control | zeroByte(v ^ (kOnes * '\\')) |
         zeroByte((v | (kOnes * 0x02)) ^ (kOnes * '>')) |
         zeroByte((v | (kOnes * 0x04)) ^ (kOnes * '&'));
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

// The string rule, once for every use: `sink.put(bytes, count)` receives
// the escaped form of `text`, without the surrounding quotes.
template <typename Sink>
void escapeJson(std::string_view text, Sink& sink) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t runStart = 0;  // bytes [runStart, i) are copied unchanged
  std::size_t i = 0;
  while (i < size) {
    for (std::uint64_t word; i + 16 <= size; i += 16) {
      std::uint64_t next;
      std::memcpy(&word, bytes + i, 8);
      std::memcpy(&next, bytes + i + 8, 8);
      if (notPlain(word) | notPlain(next)) break;
    }
    while (i < size && kPlain[bytes[i]]) ++i;
    if (i >= size) break;
    unsigned char c = bytes[i];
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
    sink.put(text.data() + runStart, i - runStart);
    switch (c) {
      case '"': sink.put("\\\"", 2); break;
      case '\\': sink.put("\\\\", 2); break;
      case '\n': sink.put("\\n", 2); break;
      case '\r': sink.put("\\r", 2); break;
      case '\t': sink.put("\\t", 2); break;
      default:
        if (c < 0x80) {
          unicodeEscape(sink, c);
        } else if (length == 3) {
          unicodeEscape(sink, bytes[i + 2] == 0xA8 ? 0x2028 : 0x2029);
        } else {
          unicodeEscape(sink, 0xFFFD);
          length = 1;
        }
    }
    i += length == 0 ? 1 : length;
    runStart = i;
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
      std::memcpy(buffer.data() + written, segment.Text.data() + offset_,
                  take);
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
