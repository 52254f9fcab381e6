// SPDX-License-Identifier: Apache-2.0
// Wiping what held the signing secret once the signature is made, so that
// no copy of it (or of anything it could be rebuilt from) outlives its use
// in the process's memory: the program's own strings, the blocks its
// containers give back, and the stack its calls left behind.
#pragma once

#include <cstddef>
#include <new>
#include <string>

#include "platform.h"

namespace robopost {

// Overwrites every byte `text` can hold, its whole capacity (the inline
// buffer of a short string included), and leaves it empty.
void wipeText(std::string& text);

// Overwrites kWipedStackBytes of the stack below the caller's frame, where
// the calls it has made (decoding the configuration, signing) left their
// locals. Call it from the frame that called them, after they returned.
inline constexpr std::size_t kWipedStackBytes = 128 << 10;
void wipeStackBelow();

// An allocator whose blocks are wiped before they go back to the heap: a
// container that moves its elements to a larger block (a vector growing)
// leaves nothing of them in the old one, short strings' inline bytes
// included.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    wipeMemory(block, count * sizeof(T));
    ::operator delete(block);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace robopost
