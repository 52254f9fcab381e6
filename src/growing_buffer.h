// SPDX-License-Identifier: Apache-2.0
// A buffer for input of unknown length: reads land straight in its spare
// room, and it grows so that the copies of growing stay few and cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace robopost {

// Fills the buffer with the next bytes of input: the count read, 0 at end
// of input, or the error's text.
using ByteReader =
    std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

// What a GrowingBuffer asks of the system: systemGrowthPolicy() in a run, a
// test's own to watch or limit it.
class GrowthPolicy {
 public:
  virtual ~GrowthPolicy() = default;
  // How many bytes may be reserved up front at no cost until they are
  // written (freeReservationSize).
  virtual std::size_t freeReservation() = 0;
  // Told of each new buffer before anything is written to it
  // (adviseLargeBuffer).
  virtual void advise(void* data, std::size_t size) = 0;
  // Allocations larger than this are refused as the system refuses one it
  // cannot grant: SIZE_MAX but in tests of running out of memory.
  virtual std::size_t allocationLimit() = 0;
  // Given each buffer that growth leaves behind, its whole capacity, before
  // it is freed; does nothing unless the input may hold a secret
  // (wipingGrowthPolicy).
  virtual void release(void* data, std::size_t size) {
    (void)data;
    (void)size;
  }
};

// The system's answers (platform.h). Lives as long as the program.
GrowthPolicy& systemGrowthPolicy();

// The system's answers, and each buffer growth leaves behind wiped
// (wipeMemory): for input that may hold a secret. Lives as long as the
// program.
GrowthPolicy& wipingGrowthPolicy();

class GrowingBuffer {
 public:
  // Read size of the probe: below this much spare room, a read goes aside
  // first, and the buffer grows only when it was not the end of input.
  static constexpr std::size_t kProbeSize = std::size_t{64} << 10;
  // The least a growth adds.
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;
  // Once this much has arrived, growth takes the free reservation at once.
  static constexpr std::size_t kLargeInput = std::size_t{8} << 20;

  // Empty. With `sizeHint`, room for that many bytes and one more (the
  // end-of-input read then lands without growing) is reserved and advised;
  // reads land straight in that room, however small, until it is full. A
  // reservation refused is dropped, never fatal.
  // `policy` must outlive the buffer.
  explicit GrowingBuffer(std::optional<std::size_t> sizeHint = {},
                         GrowthPolicy& policy = systemGrowthPolicy());

  // Appends the next bytes of `read` after size(). With at least kProbeSize
  // bytes of spare room, or any room left of the size hint's reservation,
  // the read fills that room; otherwise up to
  // kProbeSize bytes are read aside and, unless that was the end, the
  // buffer grows to size() + max(kBlockSize, 7 x capacity()) (at least the
  // free reservation once kLargeInput bytes are held; size() +
  // max(kBlockSize, capacity()) where that is refused), the new buffer
  // advised before the bytes are copied in and the old one given to the
  // policy's release() before it is freed. Returns the count appended, 0
  // at end of input, the reader's error text, or "out of memory" when even
  // the smaller growth is refused; the bytes held stay as they were.
  std::expected<std::size_t, std::string> append(const ByteReader& read);

  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }

  // Keeps the first `size` bytes; `size` must not exceed size().
  void truncate(std::size_t size) { bytes_.resize(size); }

  // The bytes held, handed over whole.
  std::string take() && { return std::move(bytes_); }

 private:
  void reserve(std::string& bytes, std::size_t capacity) const;

  std::string bytes_;
  GrowthPolicy* policy_;
  // bytes_ is still the buffer reserved for the size hint.
  bool hinted_ = false;
};

}  // namespace robopost
