// SPDX-License-Identifier: Apache-2.0
// Fuzz target for the JSON body. The input: byte 0 picks the message type
// and seeds the piece sizes, bytes 1-3 the lengths of the title, url and
// pic (each below 64), the rest is the content. For each kernel the
// processor runs, the body read in random pieces must be exactly size()
// bytes, the same after a rewind, the same on every kernel and as
// encodeMessage; it must be valid JSON of the fixed layout whose strings
// decode back to the fields with U+FFFD for each malformed byte.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_string.h"
#include "message.h"
#include "utf8.h"

namespace {

using robopost::appendUtf8;
using robopost::BodyStream;
using robopost::Message;

[[noreturn]] void fail(const char* what) {
  __builtin_printf("json_body_fuzz: %s\n", what);
  std::abort();
}

// The length of the shortest-form encoding of a scalar value at s[i], or 0;
// decoded arithmetically, not by a table of ranges.
std::size_t wellFormedAt(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t length = b < 0x80       ? 1
                       : b >> 5 == 6  ? 2
                       : b >> 4 == 14 ? 3
                       : b >> 3 == 30 ? 4
                                      : 0;
  if (length == 0 || i + length > s.size()) return 0;
  unsigned code = length == 1 ? b : b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    code = code << 6 | (c & 0x3F);
  }
  std::string shortest;
  appendUtf8(shortest, code);
  if (shortest.size() != length || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

std::string replaceMalformed(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t length = wellFormedAt(s, i)) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// A strict reader of the body's layout.
struct Reader {
  std::string_view Json;
  std::size_t At = 0;

  void expect(std::string_view literal) {
    if (Json.substr(At, literal.size()) != literal) fail("layout");
    At += literal.size();
  }

  int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    fail("bad hex digit");
  }

  // One JSON string (raw control characters, bad escapes, surrogates and
  // malformed UTF-8 refused); returns its text as UTF-8.
  std::string string() {
    expect("\"");
    std::string out;
    for (;;) {
      if (At >= Json.size()) fail("unterminated string");
      auto c = static_cast<unsigned char>(Json[At]);
      if (c == '"') break;
      if (c < 0x20) fail("raw control character");
      if (c == '<' || c == '>' || c == '&') fail("raw < > &");
      if (c != '\\') {
        std::size_t length = wellFormedAt(Json, At);
        if (length == 0) fail("malformed UTF-8 in the body");
        if (Json.substr(At, length) == "\xe2\x80\xa8" ||
            Json.substr(At, length) == "\xe2\x80\xa9") {
          fail("raw U+2028/U+2029");
        }
        out.append(Json.substr(At, length));
        At += length;
        continue;
      }
      if (At + 1 >= Json.size()) fail("cut escape");
      char e = Json[At + 1];
      constexpr std::string_view kShort = "\"\\/bfnrt";
      constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
      if (auto k = kShort.find(e); k != std::string_view::npos) {
        out.push_back(kMeaning[k]);
        At += 2;
        continue;
      }
      if (e != 'u' || At + 6 > Json.size()) fail("bad escape");
      unsigned code = 0;
      for (std::size_t k = 2; k < 6; ++k) code = code << 4 | hex(Json[At + k]);
      if (code >= 0xD800 && code <= 0xDFFF) fail("surrogate escape");
      appendUtf8(out, code);
      At += 6;
    }
    ++At;
    return out;
  }

  void member(std::string_view keyAndPunctuation, const std::string& field) {
    expect(keyAndPunctuation);
    if (string() != replaceMalformed(field)) fail("does not decode back");
  }
};

void checkLayout(const std::string& body, const Message& m) {
  Reader r{body};
  r.member("{\"msgtype\":", m.MsgType);
  r.member(",\"text\":{\"content\":", m.Text.Content);
  r.member("},\"link\":{\"title\":", m.Link.Title);
  r.member(",\"text\":", m.Link.Text);
  r.member(",\"messageUrl\":", m.Link.MessageURL);
  r.member(",\"picUrl\":", m.Link.PicURL);
  r.member("},\"markdown\":{\"title\":", m.MarkDown.Title);
  r.member(",\"text\":", m.MarkDown.Text);
  r.expect("}}");
  if (r.At != body.size()) fail("bytes after the body");
}

// Reads the whole stream in pieces of random sizes from 1 to 5000 bytes.
std::string readInPieces(BodyStream& stream, std::uint32_t& random) {
  std::string out;
  std::vector<char> buffer(5000);
  for (;;) {
    random = random * 1103515245u + 12345u;
    std::size_t piece = 1 + (random >> 8) % buffer.size();
    std::size_t got = stream.read(std::span(buffer).first(piece));
    if (got > piece) fail("read more than asked");
    out.append(buffer.data(), got);
    if (got < piece) {
      if (stream.read(buffer) != 0) fail("bytes after a short read");
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const char* type = data[0] % 3 == 0   ? "text"
                     : data[0] % 3 == 1 ? "link"
                                        : "markdown";
  std::size_t at = 4;
  auto take = [&](std::size_t want) {
    std::string field(bytes.substr(at, std::min(want, size - at)));
    at += field.size();
    return field;
  };
  std::string title = take(data[1] % 64);
  std::string url = take(data[2] % 64);
  std::string pic = take(data[3] % 64);
  Message message = robopost::makeMessage(type, title, url, pic,
                                          std::string(bytes.substr(at)));

  std::optional<std::string> first;
  for (robopost::StringKernel kernel : robopost::availableStringKernels()) {
    robopost::useStringKernel(kernel);
    BodyStream stream(message);
    std::uint32_t random =
        data[0] * 2654435761u + static_cast<unsigned>(kernel);
    std::string body = readInPieces(stream, random);
    if (body.size() != stream.size()) fail("size() is not the bytes read");
    stream.rewind();
    if (readInPieces(stream, random) != body) fail("differs after rewind");
    auto encoded = robopost::encodeMessage(message);
    if (!encoded || *encoded != body) fail("encodeMessage differs");
    if (!first) {
      checkLayout(body, message);
      first = body;
    } else if (body != *first) {
      fail("the kernels differ");
    }
  }
  robopost::useStringKernel(robopost::availableStringKernels().back());
  return 0;
}
