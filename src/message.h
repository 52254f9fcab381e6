// SPDX-License-Identifier: Apache-2.0
// The message record and its exact JSON body.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace robopost {

struct TextMessage {
  std::string Content;
};

struct LinkMessage {
  std::string Title;
  std::string Text;
  std::string MessageURL;
  std::string PicURL;
};

struct MarkDownMessage {
  std::string Title;
  std::string Text;
};

// One message; every string may hold any byte and starts empty.
struct Message {
  std::string MsgType;
  TextMessage Text;
  LinkMessage Link;
  MarkDownMessage MarkDown;
};

// True for exactly "text", "link" and "markdown" (case matters).
bool isValidMessageType(std::string_view type);

// A fresh record of the given (valid) type with only that type's fields set:
// text takes the content; link the title, content, url and pic; markdown the
// title and content. The other arguments are dropped.
Message makeMessage(std::string_view type, std::string title, std::string url,
                    std::string pic, std::string content);

// The whole JSON body in one string: BodyStream's bytes, read to the end.
// Fails only when there is no memory for the body, with the error
// "json: out of memory".
std::expected<std::string, std::string> encodeMessage(const Message& message);

// The JSON body of a message, produced piece by piece so that a large one is
// never held whole. The layout: eleven keys in fixed order, no whitespace,
// no final line feed, every string value by the JSON string rule
// (json_string.h):
//   {"msgtype":MsgType,"text":{"content":Text.Content},"link":{"title":
//   Link.Title,"text":Link.Text,"messageUrl":Link.MessageURL,"picUrl":
//   Link.PicURL},"markdown":{"title":MarkDown.Title,"text":MarkDown.Text}}
// Keeps a reference to the message,
// which must outlive it and stay unchanged.
class BodyStream {
 public:
  // String values are escaped this many bytes at a time, each chunk cut
  // back (by at most three bytes) so that no well-formed sequence straddles
  // a cut; the bytes are the same as for the whole string at once.
  static constexpr std::size_t kChunk = 48 << 10;

  explicit BodyStream(const Message& message);

  // The body's length in bytes, known before anything is read.
  std::uint64_t size() const { return size_; }

  // Fills `buffer` with the next bytes of the body and returns their count;
  // fewer than the buffer holds, or 0, only at the end. The bytes of
  // `buffer` past the count may have been written too.
  std::size_t read(std::span<char> buffer);

  // Starts again from the first byte.
  void rewind();

 private:
  struct Segment {
    std::string_view Text;
    bool Escaped;  // a string value, written by the string rule
    // Counting found Text[0, Clean) plain (well-formed UTF-8, no U+2028 or
    // U+2029, ending where a sequence ends): writing it again, the windows
    // there only look for escapes.
    std::size_t Clean = 0;
  };
  std::array<Segment, 17> segments_;
  std::uint64_t size_ = 0;
  std::size_t segment_ = 0;
  std::size_t offset_ = 0;     // into the current segment's text
  std::string staged_;         // room for one escaped chunk
  std::size_t stagedEnd_ = 0;  // its escaped bytes end here
  std::size_t stagedAt_ = 0;   // handed out up to here
};

}  // namespace robopost
