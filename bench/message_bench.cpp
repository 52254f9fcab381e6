// Throughput of the JSON string rule on large texts.
#include <benchmark/benchmark.h>

#include <string>

#include "message.h"

namespace {

std::string repeatTo(const std::string& unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

void encode(benchmark::State& state, const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  for (auto _ : state) {
    out.clear();
    robopost::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_AsciiText(benchmark::State& state) {
  static const std::string text = repeatTo(
      "The nightly build finished in 12 minutes; all 1280 tests passed.\n",
      16 << 20);
  encode(state, text);
}

void BM_MixedChineseAscii(benchmark::State& state) {
  static const std::string text = repeatTo(
      "构建完成：全部测试通过 build 42 ok, 耗时 12 分钟。\n", 16 << 20);
  encode(state, text);
}

void BM_MarkdownWithEscapes(benchmark::State& state) {
  static const std::string text = repeatTo(
      "- **status**: <b>passed</b> & \"green\"\t(see C:\\logs)\n", 16 << 20);
  encode(state, text);
}

}  // namespace

BENCHMARK(BM_AsciiText);
BENCHMARK(BM_MixedChineseAscii);
BENCHMARK(BM_MarkdownWithEscapes);
BENCHMARK_MAIN();
