// SPDX-License-Identifier: Apache-2.0
// Throughput of the JSON string rule on large texts, on every kernel this
// processor runs: counting (BodyStream's size, the pass before sending) and
// escaping (BodyStream read to the end in 512 KiB pieces, as curl reads it)
// apart, in bytes of content per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json_string.h"
#include "message.h"
#include "mixed_corpus.h"

namespace {

// Times BodyStream's two passes over texts of about 16 MiB, for each pairing of input and kernel.
// main builds the texts, registers a Count and an Escape run per pairing, and only then lets the
// library run them, so each run selects its own kernel before it makes its message.
std::string repeatTo(const std::string& unit, std::size_t size) {
  std::string text;
  // The loop overshoots by less than one unit, so this covers the final length: size 10 with a
  // 4-byte unit stops at 12, within the 14 reserved. An empty unit would never end the loop.
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

constexpr std::size_t kSize = 16 << 20;

void count(benchmark::State& state, robopost::StringKernel kernel,
           const std::string* text) {
  robopost::useStringKernel(kernel);
  robopost::Message message = robopost::makeMessage("text", "", "", "", *text);
  for (auto _ : state) {
    // The stream is built inside the loop so that whatever its constructor computes is timed along
    // with size().
    robopost::BodyStream stream(message);
    benchmark::DoNotOptimize(stream.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text->size()));
}

void escape(benchmark::State& state, robopost::StringKernel kernel,
            const std::string* text) {
  robopost::useStringKernel(kernel);
  robopost::Message message = robopost::makeMessage("text", "", "", "", *text);
  robopost::BodyStream stream(message);
  std::vector<char> piece(512 << 10);
  for (auto _ : state) {
    // Without the rewind, every round after the first would start at the end of the body and time
    // almost nothing.
    stream.rewind();
    // A read shorter than the piece marks the end. A body that is an exact multiple of 512 KiB
    // takes one further read, which returns 0.
    while (stream.read(piece) == piece.size()) {
    }
    benchmark::DoNotOptimize(piece.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text->size()));
}

}  // namespace

int main(int argc, char** argv) {
  static const std::pair<const char*, std::string> kInputs[] = {
      {"RealisticMix", robopost::bench::mixedCorpus(kSize)},
      {"AsciiText",
       repeatTo("The nightly build finished in 12 minutes; all 1280 tests "
                "passed.\n",
                kSize)},
      {"MixedChineseAscii",
       repeatTo("构建完成：全部测试通过 build 42 ok, 耗时 12 分钟。\n", kSize)},
      {"MarkdownWithEscapes",
       repeatTo("- **status**: <b>passed</b> & \"green\"\t(see C:\\logs)\n",
                kSize)},
  };
  for (const auto& [name, text] : kInputs) {
    for (robopost::StringKernel kernel : robopost::availableStringKernels()) {
      std::string suffix =
          std::string(name) + "/" + robopost::stringKernelName(kernel);
      // The run happens after this loop, so it gets the kernel by value and the text by address,
      // which stays valid because kInputs is static.
      benchmark::RegisterBenchmark(("Count/" + suffix).c_str(), count, kernel,
                                   &text);
      benchmark::RegisterBenchmark(("Escape/" + suffix).c_str(), escape, kernel,
                                   &text);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
