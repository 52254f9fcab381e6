// SPDX-License-Identifier: Apache-2.0
// The JSON string rule: what every byte of a string value becomes in the
// body. '"' and '\\' are backslashed; '<', '>', '&' become \u003c \u003e
// \u0026; LF, CR, tab become \n \r \t; the other bytes below 0x20 become
// \u00xx (lower-case hex); well-formed UTF-8 is copied, except U+2028 and
// U+2029 (\u2028, \u2029); each byte of a malformed sequence becomes
// \ufffd. Everything else is copied.
//
// Several kernels apply it (json_string_kernel.h): the exact rules, a byte
// or a sequence at a time, and vector kernels that take 64 bytes at a time
// where there is nothing to decide. All write the same bytes; the widest
// one this processor runs is chosen on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace robopost {

// Appends `text` to `out` by the rule, between double quotes.
void appendJsonString(std::string& out, std::string_view text);

// What counting a string found: the length of its escaped form, and how
// much of it, from its start, is known plain (well-formed UTF-8 that ends
// where a sequence ends and holds no U+2028 or U+2029), which
// writeJsonString may then search for escapes only. Clean is 0 when
// nothing is known.
struct JsonStringCount {
  std::uint64_t Size = 0;
  std::size_t Clean = 0;
};

// Counts the escaped form of `text` without writing it.
JsonStringCount countJsonString(std::string_view text);

// writeJsonString may write up to this many bytes past the end it returns.
inline constexpr std::size_t kJsonStringOverrun = 96;

// The room writeJsonString needs for `size` bytes of text: six bytes for
// each at most, and the overrun.
constexpr std::size_t jsonStringCapacity(std::size_t size) {
  return 6 * size + kJsonStringOverrun;
}

// Writes the escaped form of `text` (no quotes) to `to`, which has room for
// jsonStringCapacity(text.size()) bytes, and returns where it ends.
// text[0, clean) must be known plain, as countJsonString reports it (or
// `clean` 0): the bytes are the same whatever `clean` is, only faster.
char* writeJsonString(std::string_view text, char* to, std::size_t clean);

// Where to end a piece of `text` that starts at `at` and is about `length`
// bytes long, so that the pieces escaped one at a time give the bytes of
// the whole: at + length cut back by at most three bytes so that no
// well-formed sequence straddles it, or the end of the text.
std::size_t jsonStringCut(std::string_view text, std::size_t at,
                          std::size_t length);

// The kernels. Exact is the exact rules alone and runs everywhere; Ssse3
// (SSSE3 and POPCNT) and Avx2 (AVX2, BMI1 and POPCNT) run on x86-64
// processors that have those instructions.
enum class StringKernel { Exact, Ssse3, Avx2 };

// The kernels this processor runs, narrowest (Exact) first.
std::span<const StringKernel> availableStringKernels();

// The kernel in use: the widest this processor runs, unless a test or a
// benchmark chose another.
StringKernel activeStringKernel();

// Makes `kernel` the one in use (tests and benchmarks only: not
// thread-safe). Returns false, changing nothing, when this processor
// cannot run it.
bool useStringKernel(StringKernel kernel);

// "exact", "ssse3", "avx2".
const char* stringKernelName(StringKernel kernel);

}  // namespace robopost
