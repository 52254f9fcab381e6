#include "message.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "json_scan.h"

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

// The escaped form of one code unit below 0x10000 as \uXXXX (lower-case).
constexpr Escape unicodeEscape(unsigned code) {
  constexpr char kHex[] = "0123456789abcdef";
  return {{'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
           kHex[(code >> 4) & 0xF], kHex[code & 0xF]},
          6};
}

// What each ASCII byte the rule escapes becomes: " \ LF CR tab in two
// bytes, the other controls and < > & as \u00xx. (The other entries are
// never written.)
constexpr EscapeTable kAsciiEscapes = [] {
  EscapeTable escapes{};
  for (unsigned c = 0; c < 256; ++c) escapes[c] = unicodeEscape(c);
  escapes['"'] = {{'\\', '"'}, 2};
  escapes['\\'] = {{'\\', '\\'}, 2};
  escapes['\n'] = {{'\\', 'n'}, 2};
  escapes['\r'] = {{'\\', 'r'}, 2};
  escapes['\t'] = {{'\\', 't'}, 2};
  return escapes;
}();

constexpr Escape kReplacement = unicodeEscape(0xFFFD);

// The exact rules from p[i] until i reaches `limit` (or more, to finish a
// run or a sequence): `runStart` is where the bytes not yet handed to the
// sink begin. Returns the new i.
template <typename Sink>
std::size_t exactRules(const unsigned char* p, std::size_t size, std::size_t i,
                       std::size_t limit, std::size_t& runStart, Sink& sink) {
  auto replace = [&](std::size_t consumed, const Escape& escape) {
    sink.put(reinterpret_cast<const char*>(p) + runStart, i - runStart);
    sink.put(escape.Bytes, escape.Length);
    i += consumed;
    runStart = i;
  };
  while (i < limit) {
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
      replace(1, kAsciiEscapes[c]);
      continue;
    }
    std::size_t length = sequenceLength(k, p + i, size - i);
    if (length == 0) {
      replace(1, kReplacement);
    } else if (k == kLeadE2 && p[i + 1] == 0x80 &&
               (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      replace(3, unicodeEscape(p[i + 2] == 0xA8 ? 0x2028 : 0x2029));
    } else {
      i += length;
    }
  }
  return i;
}

// How far past the escaped text a BufferSink may write.
constexpr std::size_t kOverrun = kWriteOverrun;

// How much of a text known plain in [0, clean) is known plain from `at` on.
std::size_t plainFrom(std::size_t clean, std::size_t at) {
  return clean > at ? clean - at : 0;
}

// The string rule, once for every use: `sink.put(bytes, count)` receives
// the escaped form of `text`, without the surrounding quotes. The windows
// of json_scan.h find where nothing is to be decided: a sink that writes
// has them written straight to `sink.At` (free to write past it as
// kOverrun allows); a sink that only counts (kCountOnly) gets their totals
// as `sink.add(count)`. The exact rules take over wherever a window says
// no.
template <typename Sink>
void escapeJson(std::string_view text, Sink& out) {
  // A copy whose address never escapes stays in registers: the bytes
  // written through char pointers could alias the caller's.
  Sink sink = out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t runStart = 0;  // bytes [runStart, i) are copied unchanged
  std::size_t i = 0;
  if (scanPath() != ScanPath::Scalar) {
    for (;;) {
      // Where the window that said no starts, if one did.
      std::size_t faulty = 0;
      if constexpr (Sink::kCountOnly) {
        constexpr std::size_t kBatch = 16;
        std::array<PlainWindow, kBatch> windows;
        std::size_t count = scanWindows(p + i, size - i, windows);
        if (count == 0) break;
        std::size_t end = i;  // where the plain bytes of the batch end
        std::size_t w = 0;
        for (; w < count && windows[w].Length != 0; ++w) {
          end = i + w * kScanWindow + windows[w].Length;
          sink.add(windows[w].Extra);
        }
        sink.add(end - runStart);
        // The text is known plain up to the first window that said no.
        if (!sink.Faulted) sink.Clean = end;
        sink.Faulted = sink.Faulted || w != count;
        faulty = i + w * kScanWindow;
        i = end;
        runStart = i;
        if (w == count) continue;
      } else {
        WrittenWindows written = writeWindows(
            p + i, size - i, sink.At, kAsciiEscapes, plainFrom(sink.Clean, i));
        sink.At = written.End;
        faulty =
            i + (written.Read + kScanWindow - 1) / kScanWindow * kScanWindow;
        i += written.Read;
        runStart = i;
        if (size - faulty < kScanWindow + kScanOverrun) break;
      }
      // The exact rules for the window that said no, then windows again.
      i = exactRules(p, size, i, faulty + kScanWindow, runStart, sink);
      sink.put(text.data() + runStart, i - runStart);
      runStart = i;
    }
  }
  exactRules(p, size, i, size, runStart, sink);
  sink.put(text.data() + runStart, size - runStart);
  out = sink;
}

// Writes into a buffer with room for the escaped text plus kOverrun bytes.
struct BufferSink {
  static constexpr bool kCountOnly = false;
  char* At;
  // The text is known plain (as writeWindows means it) up to here.
  std::size_t Clean = 0;
  void put(const char* bytes, std::size_t count) {
    std::memcpy(At, bytes, count);
    At += count;
  }
};

struct CountSink {
  static constexpr bool kCountOnly = true;
  std::uint64_t Count = 0;
  // Where the windows found the text plain from its start, up to the first
  // window that said no (then Faulted).
  std::size_t Clean = 0;
  bool Faulted = false;
  void put(const char*, std::size_t count) { Count += count; }
  void add(std::uint64_t count) { Count += count; }
};

// The smallest chunk escaped straight into the reader's buffer.
constexpr std::size_t kDirectChunk = 4 << 10;

// The most bytes the rule writes for `size` bytes of text, plus the slack
// BufferSink needs.
constexpr std::size_t escapedCapacity(std::size_t size) {
  return 6 * size + kOverrun;
}

// Where the chunk of `text` that starts at `at` ends: escaped a chunk at a
// time, the text is cut where no UTF-8 sequence can straddle the cut.
std::size_t escapeChunkEnd(std::string_view text, std::size_t at,
                           std::size_t length = BodyStream::kChunk) {
  std::size_t end = at + length;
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
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = escapeChunkEnd(text, at);
    std::size_t old = out.size();
    out.resize_and_overwrite(old + escapedCapacity(end - at),
                             [&](char* data, std::size_t) {
                               BufferSink sink{data + old};
                               escapeJson(text.substr(at, end - at), sink);
                               return static_cast<std::size_t>(sink.At - data);
                             });
    at = end;
  }
  out.push_back('"');
}

std::expected<std::string, std::string> encodeMessage(const Message& message) {
  BodyStream stream(message);
  std::string body;
  try {
    body.resize(stream.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected("json: out of memory");
  } catch (const std::length_error&) {
    return std::unexpected("json: out of memory");
  }
  stream.read(body);
  return body;
}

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
  for (Segment& segment : segments_) {
    if (segment.Escaped) {
      // Counted whole: a cut between chunks changes no byte, and counting
      // needs no room to write in.
      CountSink count;
      escapeJson(segment.Text, count);
      size_ += count.Count;
      segment.Clean = count.Clean;
    } else {
      size_ += segment.Text.size();
    }
  }
}

void BodyStream::rewind() {
  segment_ = 0;
  offset_ = 0;
  stagedEnd_ = 0;
  stagedAt_ = 0;
}

std::size_t BodyStream::read(std::span<char> buffer) {
  std::size_t written = 0;
  while (written < buffer.size()) {
    if (stagedAt_ < stagedEnd_) {
      std::size_t take =
          std::min(buffer.size() - written, stagedEnd_ - stagedAt_);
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
    // Straight into the buffer when it has room for the most a chunk worth
    // having can become; otherwise through the staging buffer.
    std::size_t room = buffer.size() - written;
    std::size_t direct = room > kOverrun ? (room - kOverrun) / 6 : 0;
    if (direct >= kDirectChunk) {
      std::size_t end =
          escapeChunkEnd(segment.Text, offset_, std::min(direct, kChunk));
      BufferSink sink{buffer.data() + written,
                      plainFrom(segment.Clean, offset_)};
      escapeJson(segment.Text.substr(offset_, end - offset_), sink);
      written = static_cast<std::size_t>(sink.At - buffer.data());
      offset_ = end;
      continue;
    }
    std::size_t end = escapeChunkEnd(segment.Text, offset_);
    // Grown to what the largest chunk staged so far needs, and kept: the
    // fixed parts never need it, a short string needs little, and a long
    // one's chunks all need the same.
    std::size_t need = escapedCapacity(end - offset_);
    if (staged_.size() < need) staged_.resize(need);
    BufferSink sink{staged_.data(), plainFrom(segment.Clean, offset_)};
    escapeJson(segment.Text.substr(offset_, end - offset_), sink);
    stagedEnd_ = static_cast<std::size_t>(sink.At - staged_.data());
    stagedAt_ = 0;
    offset_ = end;
  }
  return written;
}

}  // namespace robopost
