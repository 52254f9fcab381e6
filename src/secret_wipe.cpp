// SPDX-License-Identifier: Apache-2.0
#include "secret_wipe.h"

#include <array>

namespace robopost {

void wipeText(std::string& text) {
  // data() up to capacity() is the whole buffer, heap or inline.
  wipeMemory(text.data(), text.capacity());
  text.clear();
}

// Not inlined, so that its array lies below the caller's own frame, where
// the frames of the caller's earlier calls were.
[[gnu::noinline]] void wipeStackBelow() {
  std::array<unsigned char, kWipedStackBytes> below;
  wipeMemory(below.data(), below.size());
}

}  // namespace robopost
