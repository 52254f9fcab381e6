#include "content.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform.h"

namespace robopost {
namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::size_t kProbeSize = std::size_t{64} << 10;
constexpr std::size_t kLargeInput = std::size_t{8} << 20;

// Drops every CR that stands right before an LF in buf[from, to), moving the
// kept bytes down to `from`. A CR at the very end is not decided yet (its LF
// may come with the next block): it is left after the returned end, and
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
  std::string content;
  // One more byte than the file holds lets the end-of-input read land
  // without a reallocation.
  if (sizeHint) {
    try {
      content.reserve(*sizeHint + 1);
      adviseLargeBuffer(content.data(), content.capacity());
    } catch (const std::exception&) {
      // Refused: grow as the input comes (and fail at the read if even
      // that is too much).
    }
  }
  std::size_t kept = 0;  // bytes settled, CRs before LFs already dropped
  bool pendingCr = false;
  std::optional<std::string> error;
  bool atEnd = false;
  while (!atEnd) {
    std::size_t tail = pendingCr ? 1 : 0;
    std::size_t room = content.capacity() - kept - tail;
    if (room < kProbeSize) {
      // Growing copies everything read so far, and a large input pays for
      // it in time and memory: first learn from a small read whether any
      // input is left at all.
      std::array<char, kProbeSize> probe;
      auto got = read(std::span<char>(probe));
      if (!got) {
        error = std::move(got.error());
        break;
      }
      if (*got == 0) break;
      // Each growth copies what was read so far. Growing eightfold copies a
      // seventh of the input instead of all of it; pages of the room never
      // written are never touched, so they cost address space, not memory.
      // Where even the address space is refused, double. The new buffer is
      // advised before the copy touches it.
      // A pipe that has already filled kLargeInput is likely to bring much
      // more: where untouched memory is free, take room for any plausible
      // input at once, so that this is the last copy.
      std::size_t grown = std::max(kBlockSize, content.capacity() * 7);
      if (kept >= kLargeInput) {
        grown = std::max(grown, freeReservationSize());
      }
      std::string bigger;
      try {
        bigger.reserve(kept + tail + grown);
      } catch (const std::bad_alloc&) {
        try {
          bigger.reserve(kept + tail +
                         std::max(kBlockSize, content.capacity()));
        } catch (const std::bad_alloc&) {
          return std::unexpected("read /dev/stdin: out of memory");
        }
      }
      adviseLargeBuffer(bigger.data(), bigger.capacity());
      bigger.resize_and_overwrite(
          kept + tail + *got, [&](char* buf, std::size_t) -> std::size_t {
            std::memcpy(buf, content.data(), kept + tail);
            std::memcpy(buf + kept + tail, probe.data(), *got);
            kept = dropCrBeforeLf(buf, kept, kept + tail + *got, pendingCr);
            return kept + (pendingCr ? 1 : 0);
          });
      content = std::move(bigger);
      continue;
    }
    content.resize_and_overwrite(
        kept + tail + room, [&](char* buf, std::size_t) -> std::size_t {
          auto got = read(std::span<char>(buf + kept + tail, room));
          if (!got) {
            error = std::move(got.error());
            atEnd = true;
            return 0;
          }
          if (*got == 0) {
            atEnd = true;
            return kept + tail;
          }
          kept = dropCrBeforeLf(buf, kept, kept + tail + *got, pendingCr);
          return kept + (pendingCr ? 1 : 0);
        });
  }
  if (error) return std::unexpected(std::move(*error));
  // The input's last byte is the content's last byte: a final LF ends the
  // last line, a final CR is that line's trailing CR.
  content.resize(kept + (pendingCr ? 1 : 0));
  if (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    content.pop_back();
  }
  return content;
}

}  // namespace robopost
