// SPDX-License-Identifier: Apache-2.0
// The reply check's cost, from memory: on a service's usual reply, and on
// 50 MB replies, one long string member (the parser copies each token) and
// the same size as many small members (a list of records).
#include <benchmark/benchmark.h>

#include <string>

#include "reply_check.h"

namespace {

constexpr std::size_t kSize = 50u << 20;

std::string oneLongString() {
  return "{\"errmsg\":\"" + std::string(kSize, 'x') + "\",\"errcode\":310000}";
}

std::string manyMembers() {
  std::string body = "{\"data\":[";
  const std::string record =
      "{\"id\":12345,\"name\":\"总结 ok\",\"score\":-2.5e3,\"ok\":true},";
  while (body.size() < kSize) body += record;
  body += "null],\"errcode\":310000}";
  return body;
}

void check(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto line = robopost::replyRefusal(200, body);
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

void BM_UsualReply(benchmark::State& state) {
  static const std::string body =
      R"({"errcode":310000,"errmsg":"sign not match"})";
  check(state, body);
}
void BM_OneLongString(benchmark::State& state) {
  static const std::string body = oneLongString();
  check(state, body);
}
void BM_ManyMembers(benchmark::State& state) {
  static const std::string body = manyMembers();
  check(state, body);
}

}  // namespace

BENCHMARK(BM_UsualReply);
BENCHMARK(BM_OneLongString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyMembers)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
