// SPDX-License-Identifier: Apache-2.0
// libyaml's memory, wiped when libyaml gives it back. It holds copies of
// the configuration's text, the secret among it, in its read buffers, its
// growing scalars, tokens and events, and frees them without clearing them;
// it has no allocator hook, but it takes and returns every block through
// its own yaml_malloc, yaml_realloc and yaml_free. The two that give
// blocks back are defined here and replace libyaml's: the shared library
// (the system build) calls them through its procedure linkage table, so
// the program's definitions take their place; in the static archive (the
// bundled and static builds) libyaml's own are weakened by the build
// (CMakeLists.txt) and give way to these. A shared libyaml linked so that
// its calls bind to its own definitions (-Bsymbolic) would pass these by:
// tests/e2e/test_secret_in_core.py on the system build would show it.
#include <cstdlib>
#include <cstring>

#include "platform.h"

extern "C" {

void yaml_free(void* block);
void* yaml_realloc(void* block, std::size_t size);

void yaml_free(void* block) {
  if (block == nullptr) return;
  robopost::wipeMemory(block, robopost::heapBlockSize(block));
  std::free(block);
}

// As libyaml's: a null block is a fresh allocation, a zero size one byte.
// Never grown in place: the old block is wiped once its bytes are copied.
void* yaml_realloc(void* block, std::size_t size) {
  if (size == 0) size = 1;
  void* larger = std::malloc(size);
  if (larger == nullptr || block == nullptr) return larger;
  std::size_t held = robopost::heapBlockSize(block);
  std::memcpy(larger, block, held < size ? held : size);
  robopost::wipeMemory(block, held);
  std::free(block);
  return larger;
}

}  // extern "C"
