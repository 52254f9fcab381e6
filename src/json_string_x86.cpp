// SPDX-License-Identifier: Apache-2.0
// The x86-64 kernels of the JSON string rule: json_string_windows.inc over
// sixteen bytes with SSSE3, and over thirty-two with AVX2. Each vector type
// and the kernel built on it lie in a target region: their functions may
// use those instructions, and nothing else in the program does. The
// standard headers come before the regions, so that no function they
// define is compiled for instructions the processor may lack.
#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "json_string_kernel.h"
#include "json_string_rule.h"

namespace robopost::json_string {

namespace ssse3 {
namespace {

// SSSE3 for the byte shuffle (the lookups) and alignr (prev), POPCNT for
// counting escapes.
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("ssse3,popcnt"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3,popcnt")
#endif

struct Bytes {
  static constexpr unsigned kLanes = 16;
  __m128i V;

  [[gnu::always_inline]] static Bytes load(const unsigned char* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
  }
  [[gnu::always_inline]] static Bytes zero() { return {_mm_setzero_si128()}; }
  [[gnu::always_inline]] static Bytes splat(std::uint8_t c) {
    return {_mm_set1_epi8(static_cast<char>(c))};
  }
  [[gnu::always_inline]] void store(char* to) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), V);
  }
  [[gnu::always_inline]] Bytes operator|(Bytes o) const {
    return {_mm_or_si128(V, o.V)};
  }
  [[gnu::always_inline]] Bytes operator&(Bytes o) const {
    return {_mm_and_si128(V, o.V)};
  }
  [[gnu::always_inline]] Bytes operator^(Bytes o) const {
    return {_mm_xor_si128(V, o.V)};
  }
  [[gnu::always_inline]] Bytes eq(Bytes o) const {
    return {_mm_cmpeq_epi8(V, o.V)};
  }
  [[gnu::always_inline]] Bytes gt(Bytes o) const {
    return {_mm_cmpgt_epi8(V, o.V)};
  }
  [[gnu::always_inline]] Bytes subSaturated(Bytes o) const {
    return {_mm_subs_epu8(V, o.V)};
  }
  [[gnu::always_inline]] Bytes highNibbles() const {
    return Bytes{_mm_srli_epi16(V, 4)} & splat(0x0F);
  }
  [[gnu::always_inline]] Bytes lowNibbles() const {
    return *this & splat(0x0F);
  }
  [[gnu::always_inline]] Bytes lookup(const NibbleTable& table) const {
    return {_mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())), V)};
  }
  template <int N>
  [[gnu::always_inline]] Bytes prev(Bytes before) const {
    return {_mm_alignr_epi8(V, before.V, 16 - N)};
  }
  [[gnu::always_inline]] std::uint32_t bits() const {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(V));
  }
  [[gnu::always_inline]] bool any() const {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(V, _mm_setzero_si128())) != 0xFFFF;
  }
};

#include "json_string_windows.inc"

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace
}  // namespace ssse3

namespace avx2 {
namespace {

// AVX2, and BMI1 and POPCNT, which every processor with AVX2 has: with
// BMI1's tzcnt, countr_zero of 0 takes no branch.
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2,bmi,popcnt"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,popcnt")
#endif

struct Bytes {
  static constexpr unsigned kLanes = 32;
  __m256i V;

  [[gnu::always_inline]] static Bytes load(const unsigned char* p) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
  }
  [[gnu::always_inline]] static Bytes zero() {
    return {_mm256_setzero_si256()};
  }
  [[gnu::always_inline]] static Bytes splat(std::uint8_t c) {
    return {_mm256_set1_epi8(static_cast<char>(c))};
  }
  [[gnu::always_inline]] void store(char* to) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), V);
  }
  [[gnu::always_inline]] Bytes operator|(Bytes o) const {
    return {_mm256_or_si256(V, o.V)};
  }
  [[gnu::always_inline]] Bytes operator&(Bytes o) const {
    return {_mm256_and_si256(V, o.V)};
  }
  [[gnu::always_inline]] Bytes operator^(Bytes o) const {
    return {_mm256_xor_si256(V, o.V)};
  }
  [[gnu::always_inline]] Bytes eq(Bytes o) const {
    return {_mm256_cmpeq_epi8(V, o.V)};
  }
  [[gnu::always_inline]] Bytes gt(Bytes o) const {
    return {_mm256_cmpgt_epi8(V, o.V)};
  }
  [[gnu::always_inline]] Bytes subSaturated(Bytes o) const {
    return {_mm256_subs_epu8(V, o.V)};
  }
  [[gnu::always_inline]] Bytes highNibbles() const {
    return Bytes{_mm256_srli_epi16(V, 4)} & splat(0x0F);
  }
  [[gnu::always_inline]] Bytes lowNibbles() const {
    return *this & splat(0x0F);
  }
  // The table in both halves: the shuffle looks up within each half.
  [[gnu::always_inline]] Bytes lookup(const NibbleTable& table) const {
    return {_mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data()))),
        V)};
  }
  template <int N>
  [[gnu::always_inline]] Bytes prev(Bytes before) const {
    return {_mm256_alignr_epi8(V, _mm256_permute2x128_si256(before.V, V, 0x21),
                               16 - N)};
  }
  [[gnu::always_inline]] std::uint32_t bits() const {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(V));
  }
  [[gnu::always_inline]] bool any() const { return !_mm256_testz_si256(V, V); }
};

#include "json_string_windows.inc"

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace
}  // namespace avx2

namespace {

bool runsSsse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
}

bool runsAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("popcnt");
}

}  // namespace

const Kernel kSsse3Kernel = {StringKernel::Ssse3, runsSsse3,
                             ssse3::count,        ssse3::write,
                             ssse3::scanWindows,  ssse3::writeWindows};

const Kernel kAvx2Kernel = {StringKernel::Avx2, runsAvx2,
                            avx2::count,        avx2::write,
                            avx2::scanWindows,  avx2::writeWindows};

}  // namespace robopost::json_string

#endif
