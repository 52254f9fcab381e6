// SPDX-License-Identifier: Apache-2.0
#include "growing_buffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform.h"

namespace robopost {

namespace {

class SystemGrowthPolicy : public GrowthPolicy {
 public:
  std::size_t freeReservation() override { return freeReservationSize(); }
  void advise(void* data, std::size_t size) override {
    adviseLargeBuffer(data, size);
  }
  std::size_t allocationLimit() override { return SIZE_MAX; }
};

}  // namespace

GrowthPolicy& systemGrowthPolicy() {
  static SystemGrowthPolicy policy;
  return policy;
}

GrowthPolicy& wipingGrowthPolicy() {
  class Wiping final : public SystemGrowthPolicy {
    void release(void* data, std::size_t size) override {
      wipeMemory(data, size);
    }
  };
  static Wiping policy;
  return policy;
}

GrowingBuffer::GrowingBuffer(std::optional<std::size_t> sizeHint,
                             GrowthPolicy& policy)
    : policy_(&policy) {
  if (!sizeHint) return;
  try {
    if (*sizeHint == SIZE_MAX) throw std::length_error("size hint");
    reserve(bytes_, *sizeHint + 1);
    policy_->advise(bytes_.data(), bytes_.capacity());
    hinted_ = true;
  } catch (const std::exception&) {
    // Refused: grow as the input comes (and fail at a read if even that is
    // too much).
  }
}

void GrowingBuffer::reserve(std::string& bytes, std::size_t capacity) const {
  if (capacity > policy_->allocationLimit()) throw std::bad_alloc();
  bytes.reserve(capacity);
}

std::expected<std::size_t, std::string> GrowingBuffer::append(
    const ByteReader& read) {
  const std::size_t used = bytes_.size();
  const std::size_t room = bytes_.capacity() - used;
  // A small file's reserved room takes its bytes whole: reading them aside
  // instead would grow the buffer to kBlockSize for a few bytes.
  if (room >= kProbeSize || (hinted_ && room > 0)) {
    std::expected<std::size_t, std::string> got = 0;
    bytes_.resize_and_overwrite(used + room,
                                [&](char* buf, std::size_t) -> std::size_t {
                                  got = read(std::span<char>(buf + used, room));
                                  return used + (got ? *got : 0);
                                });
    return got;
  }

  // Growing copies everything held so far, and a large input pays for it
  // in time and memory: first learn from a small read whether any input is
  // left at all.
  std::array<char, kProbeSize> probe;
  auto got = read(std::span<char>(probe));
  if (!got || *got == 0) return got;
  // Growing eightfold copies a seventh of the input instead of all of it;
  // pages of the room never written are never touched, so they cost
  // address space, not memory. Where even the address space is refused,
  // double. A pipe that has already filled kLargeInput is likely to bring
  // much more: where untouched memory is free, take room for any plausible
  // input at once, so that this is the last copy.
  std::size_t grown = std::max(kBlockSize, bytes_.capacity() * 7);
  if (used >= kLargeInput) grown = std::max(grown, policy_->freeReservation());
  std::string bigger;
  try {
    reserve(bigger, used + grown);
  } catch (const std::exception&) {  // bad_alloc, or beyond max_size()
    try {
      reserve(bigger, used + std::max(kBlockSize, bytes_.capacity()));
    } catch (const std::exception&) {
      return std::unexpected("out of memory");
    }
  }
  // Advised before the copy touches it, so the copy lands in large pages.
  policy_->advise(bigger.data(), bigger.capacity());
  bigger.resize_and_overwrite(used + *got,
                              [&](char* buf, std::size_t) -> std::size_t {
                                std::memcpy(buf, bytes_.data(), used);
                                std::memcpy(buf + used, probe.data(), *got);
                                return used + *got;
                              });
  policy_->release(bytes_.data(), bytes_.capacity());
  bytes_ = std::move(bigger);
  hinted_ = false;
  return got;
}

}  // namespace robopost
