// SPDX-License-Identifier: Apache-2.0
#include "content.h"

#include <cstring>

#include "growing_buffer.h"

namespace robopost {
namespace {

// Drops every CR that stands right before an LF in buf[from, to), moving the
// kept bytes down to `from`. A CR at the very end is not decided yet (its LF
// may come with the next read): it is left after the returned end, and
// `pendingCr` tells so.
std::size_t dropCrBeforeLf(char* buf, std::size_t from, std::size_t to,
                           bool& pendingCr) {
  std::size_t write = from;
  std::size_t read = from;
  pendingCr = false;
  for (;;) {
    auto* cr = static_cast<char*>(std::memchr(buf + read, '\r', to - read));
    std::size_t stop = cr ? static_cast<std::size_t>(cr - buf) : to;
    if (write != read) std::memmove(buf + write, buf + read, stop - read);
    write += stop - read;
    if (stop == to) return write;
    if (stop + 1 == to) {
      buf[write] = '\r';
      pendingCr = true;
      return write;
    }
    if (buf[stop + 1] != '\n') buf[write++] = '\r';
    read = stop + 1;
  }
}

}  // namespace

std::expected<std::string, std::string> gatherContent(
    const ByteReader& read, std::optional<std::size_t> sizeHint) {
  GrowingBuffer buffer(sizeHint);
  std::size_t kept = 0;  // bytes settled, CRs before LFs already dropped
  bool pendingCr = false;
  for (;;) {
    auto got = buffer.append(read);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    kept = dropCrBeforeLf(buffer.data(), kept, buffer.size(), pendingCr);
    buffer.truncate(kept + (pendingCr ? 1 : 0));
  }
  std::string content = std::move(buffer).take();
  // The input's last byte is the content's last byte: a final LF ends the
  // last line, a final CR is that line's trailing CR.
  if (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    content.pop_back();
  }
  return content;
}

}  // namespace robopost
