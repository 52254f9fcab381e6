// SPDX-License-Identifier: Apache-2.0
// Gathering speed from memory, separating the algorithm from pipe costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "content.h"

namespace {

// Builds an input of at least 64 MiB in memory and times gatherContent over it, through a reader
// that copies at most 65536 bytes per call. The two registered cases both use 80-byte lines and
// differ in the line ending, so their rates compare LF with CRLF handling.
void gather(benchmark::State& state, const std::string& line) {
  std::string input;
  while (input.size() < (64u << 20)) input += line;
  for (auto _ : state) {
    std::size_t offset = 0;
    auto got = robopost::gatherContent(
        [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
          // The third bound falls to 0 once offset reaches the input's size, and that 0 tells
          // gatherContent the input has ended.
          std::size_t n = std::min<std::size_t>(
              {buffer.size(), 65536, input.size() - offset});
          std::memcpy(buffer.data(), input.data() + offset, n);
          offset += n;
          return n;
        });
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}

void BM_LfLines(benchmark::State& state) {
  gather(state, std::string(79, 'x') + "\n");
}
void BM_CrLfLines(benchmark::State& state) {
  gather(state, std::string(78, 'x') + "\r\n");
}

}  // namespace

BENCHMARK(BM_LfLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrLfLines)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
