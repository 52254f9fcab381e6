// SPDX-License-Identifier: Apache-2.0
// Writes SIZE bytes of the realistic mix (mixed_corpus.h) to standard output.
// usage: mixed_corpus SIZE_BYTES [SEED]
#include "mixed_corpus.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: mixed_corpus SIZE_BYTES [SEED]\n", stderr);
    return 2;
  }
  std::size_t size = std::strtoull(argv[1], nullptr, 10);
  std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 42;
  std::string text = robopost::bench::mixedCorpus(size, seed);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0
                                                                         : 1;
}
