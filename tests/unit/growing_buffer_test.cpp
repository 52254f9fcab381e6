// SPDX-License-Identifier: Apache-2.0
#include "growing_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace robopost {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Serves `input` in pieces of at most `piece` bytes, then end of input;
// counts the calls.
struct Source {
  std::string Input;
  std::size_t Piece = SIZE_MAX;
  std::size_t Offset = 0;
  int Reads = 0;

  ByteReader reader() {
    return [this](std::span<char> buffer)
               -> std::expected<std::size_t, std::string> {
      ++Reads;
      std::size_t n = std::min({Piece, buffer.size(), Input.size() - Offset});
      std::memcpy(buffer.data(), Input.data() + Offset, n);
      Offset += n;
      return n;
    };
  }
};

// Appends until end of input or failure; the capacities seen after each
// append that grew the buffer.
struct Filled {
  std::expected<void, std::string> Outcome;
  std::vector<std::size_t> Capacities;
};

Filled fill(GrowingBuffer& buffer, const ByteReader& read) {
  Filled filled;
  std::size_t capacity = buffer.capacity();
  for (;;) {
    auto got = buffer.append(read);
    if (buffer.capacity() != capacity) {
      capacity = buffer.capacity();
      filled.Capacities.push_back(capacity);
    }
    if (!got) {
      filled.Outcome = std::unexpected(got.error());
      return filled;
    }
    if (*got == 0) return filled;
  }
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  std::mt19937 random(size);
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// A policy with the free reservation and allocation limit given, recording
// the advice it is given.
struct Recorded : GrowthPolicy {
  explicit Recorded(std::size_t reservation = 0, std::size_t limit = SIZE_MAX)
      : Reservation(reservation), Limit(limit) {}
  std::size_t freeReservation() override { return Reservation; }
  void advise(void* data, std::size_t size) override {
    advice.emplace_back(data, size);
  }
  std::size_t allocationLimit() override { return Limit; }

  std::size_t Reservation;
  std::size_t Limit;
  std::vector<std::pair<void*, std::size_t>> advice;
};

TEST(GrowingBuffer, KeepsEveryByteInOrder) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, GrowingBuffer::kProbeSize - 1,
        GrowingBuffer::kProbeSize, 3 * kMiB + 17}) {
    for (std::size_t piece :
         {std::size_t{1} << 12, std::size_t{65537}, SIZE_MAX}) {
      if (size > kMiB && piece < 65536) continue;  // slow, and no different
      SCOPED_TRACE(std::to_string(size) + " in pieces of " +
                   std::to_string(piece));
      Source source{pattern(size), piece};
      Recorded policy;
      GrowingBuffer buffer({}, policy);
      ASSERT_TRUE(fill(buffer, source.reader()).Outcome.has_value());
      EXPECT_EQ(buffer.size(), size);
      EXPECT_TRUE(std::move(buffer).take() == source.Input);
    }
  }
}

TEST(GrowingBuffer, ASizeHintReservesOnceAndTheEndCostsNothing) {
  // Hints below the probe's size too: a small file's bytes must not be read
  // aside and make the buffer grow to a block.
  for (std::size_t size : {std::size_t{0}, std::size_t{79},
                           GrowingBuffer::kProbeSize - 1, 5 * kMiB}) {
    SCOPED_TRACE(size);
    Source source{pattern(size), 65536};
    Recorded policy;
    GrowingBuffer buffer(source.Input.size(), policy);
    const std::size_t reserved = buffer.capacity();
    EXPECT_GE(reserved, source.Input.size() + 1);
    ASSERT_EQ(policy.advice.size(), 1u);
    EXPECT_EQ(policy.advice[0].first, buffer.data());
    Filled filled = fill(buffer, source.reader());
    ASSERT_TRUE(filled.Outcome.has_value());
    EXPECT_TRUE(filled.Capacities.empty());
    EXPECT_EQ(buffer.capacity(), reserved);
    EXPECT_EQ(policy.advice.size(), 1u);
    EXPECT_TRUE(std::move(buffer).take() == source.Input);
  }
}

TEST(GrowingBuffer, AHintThatCannotBeHadIsDropped) {
  for (std::size_t hint : {SIZE_MAX, SIZE_MAX - 1, std::size_t{100} * kMiB}) {
    SCOPED_TRACE(hint);
    Recorded policy(0, 10 * kMiB);
    GrowingBuffer buffer(hint, policy);
    EXPECT_LT(buffer.capacity(), GrowingBuffer::kProbeSize);
    Source source{"abc"};
    ASSERT_TRUE(fill(buffer, source.reader()).Outcome.has_value());
    EXPECT_EQ(std::move(buffer).take(), "abc");
  }
}

TEST(GrowingBuffer, EndOfInputInTheProbeDoesNotGrow) {
  // Exactly the reserved room is filled: the read that meets the end goes
  // aside, and the buffer stays as it is.
  const std::size_t size = 2 * kMiB;
  Source source{pattern(size), 65536};
  Recorded policy;
  GrowingBuffer buffer(size - 1, policy);  // room for `size` bytes
  const std::size_t reserved = buffer.capacity();
  ASSERT_EQ(reserved, size);
  Filled filled = fill(buffer, source.reader());
  ASSERT_TRUE(filled.Outcome.has_value());
  EXPECT_TRUE(filled.Capacities.empty());
  EXPECT_EQ(buffer.capacity(), reserved);
}

TEST(GrowingBuffer, GrowsEightfoldAndAdvisesEachNewBuffer) {
  Source source{pattern(20 * kMiB), 65536};
  Recorded policy;
  GrowingBuffer buffer({}, policy);
  Filled filled = fill(buffer, source.reader());
  ASSERT_TRUE(filled.Outcome.has_value());
  // 1 MiB first, then the size plus seven times the capacity.
  ASSERT_GE(filled.Capacities.size(), 2u);
  EXPECT_GE(filled.Capacities[0], GrowingBuffer::kBlockSize);
  for (std::size_t i = 1; i < filled.Capacities.size(); ++i) {
    EXPECT_GE(filled.Capacities[i],
              8 * filled.Capacities[i - 1] - GrowingBuffer::kProbeSize)
        << i;
  }
  EXPECT_EQ(policy.advice.size(), filled.Capacities.size());
  EXPECT_EQ(policy.advice.back().first, buffer.data());
  EXPECT_EQ(policy.advice.back().second, buffer.capacity());
  EXPECT_TRUE(std::move(buffer).take() == source.Input);
}

TEST(GrowingBuffer, EveryBufferLeftBehindIsReleasedWhole) {
  struct Releasing : Recorded {
    void release(void* data, std::size_t size) override {
      released.emplace_back(data, size);
    }
    std::vector<std::pair<void*, std::size_t>> released;
  } policy;
  Source source{pattern(20 * kMiB), 65536};
  // The hinted buffer comes first: it is left behind too.
  GrowingBuffer buffer(std::size_t{1000}, policy);
  std::vector<std::pair<void*, std::size_t>> held = {
      {buffer.data(), buffer.capacity()}};
  Filled filled = fill(buffer, source.reader());
  ASSERT_TRUE(filled.Outcome.has_value());
  held.insert(held.end(), policy.advice.begin() + 1, policy.advice.end());
  held.pop_back();  // the one it ends in stays
  EXPECT_EQ(policy.released, held);
  EXPECT_TRUE(std::move(buffer).take() == source.Input);
}

TEST(GrowingBuffer, TakesTheFreeReservationOnceInputIsLarge) {
  Source source{pattern(9 * kMiB), 65536};
  Recorded policy(64 * kMiB);
  GrowingBuffer buffer({}, policy);
  Filled filled = fill(buffer, source.reader());
  ASSERT_TRUE(filled.Outcome.has_value());
  // 1 MiB, 8 MiB (below kLargeInput: no reservation yet), then at least
  // the 64 MiB that are free.
  ASSERT_EQ(filled.Capacities.size(), 3u);
  EXPECT_LT(filled.Capacities[1], 64 * kMiB);
  EXPECT_GE(filled.Capacities[2], 64 * kMiB);
  EXPECT_TRUE(std::move(buffer).take() == source.Input);
}

TEST(GrowingBuffer, FallsBackToDoublingThenRunsOutOfMemory) {
  // 3 MiB may be had: eightfold growth is refused, doubling is not, until
  // even that is too much.
  Source source{pattern(6 * kMiB), 65536};
  Recorded policy(0, 3 * kMiB);
  GrowingBuffer buffer({}, policy);
  Filled filled = fill(buffer, source.reader());
  ASSERT_FALSE(filled.Outcome.has_value());
  EXPECT_EQ(filled.Outcome.error(), "out of memory");
  ASSERT_EQ(filled.Capacities.size(), 2u);
  EXPECT_GE(filled.Capacities[1], 2 * kMiB);
  EXPECT_LE(filled.Capacities[1], 3 * kMiB);
  // What was held is kept as it was: the buffer was full.
  EXPECT_GT(buffer.size(), buffer.capacity() - GrowingBuffer::kProbeSize);
  std::string held = std::move(buffer).take();
  EXPECT_TRUE(held == source.Input.substr(0, held.size()));
}

TEST(GrowingBuffer, AReadErrorIsPassedOnFromEitherRead) {
  // The first read is a probe (no room yet); after a hint, a direct read.
  for (std::optional<std::size_t> hint :
       {std::optional<std::size_t>(), std::optional<std::size_t>(kMiB)}) {
    Recorded policy;
    GrowingBuffer buffer(hint, policy);
    ByteReader failing =
        [](std::span<char>) -> std::expected<std::size_t, std::string> {
      return std::unexpected("Input/output error");
    };
    auto got = buffer.append(failing);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Input/output error");
    EXPECT_EQ(buffer.size(), 0u);
  }
}

}  // namespace
}  // namespace robopost
