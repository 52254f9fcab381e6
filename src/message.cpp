// SPDX-License-Identifier: Apache-2.0
#include "message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "json_string.h"

namespace robopost {
namespace {

// The smallest chunk escaped straight into the reader's buffer.
constexpr std::size_t kDirectChunk = 4 << 10;

// How much of a text known plain in [0, clean) is known plain from `at` on.
std::size_t plainFrom(std::size_t clean, std::size_t at) {
  return clean > at ? clean - at : 0;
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
      JsonStringCount count = countJsonString(segment.Text);
      size_ += count.Size;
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
    std::size_t direct =
        room > kJsonStringOverrun ? (room - kJsonStringOverrun) / 6 : 0;
    if (direct >= kDirectChunk) {
      std::size_t end =
          jsonStringCut(segment.Text, offset_, std::min(direct, kChunk));
      char* last = writeJsonString(segment.Text.substr(offset_, end - offset_),
                                   buffer.data() + written,
                                   plainFrom(segment.Clean, offset_));
      written = static_cast<std::size_t>(last - buffer.data());
      offset_ = end;
      continue;
    }
    std::size_t end = jsonStringCut(segment.Text, offset_, kChunk);
    // Grown to what the largest chunk staged so far needs, and kept: the
    // fixed parts never need it, a short string needs little, and a long
    // one's chunks all need the same.
    std::size_t need = jsonStringCapacity(end - offset_);
    if (staged_.size() < need) staged_.resize(need);
    char* last =
        writeJsonString(segment.Text.substr(offset_, end - offset_),
                        staged_.data(), plainFrom(segment.Clean, offset_));
    stagedEnd_ = static_cast<std::size_t>(last - staged_.data());
    stagedAt_ = 0;
    offset_ = end;
  }
  return written;
}

}  // namespace robopost
