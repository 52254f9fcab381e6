#include "json_scan.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ROBOPOST_SCAN_X86 1
#endif

namespace robopost {
namespace {

// Per-byte classes of one window, one bit per byte (bit k: byte k), as the
// SSE2 path finds them (no byte shuffle there to validate UTF-8 with).
struct Masks {
  std::uint64_t High;  // 80..FF
  std::uint64_t Cont;  // 80..BF
  // May also have ASCII bytes set (a signed comparison, cheaper without its
  // upper bound): only its High bits count.
  std::uint64_t Ge3;  // E0..FF: needs a second continuation byte
  // C0, C1, E0, E2, ED, F0..FF: leads whose next byte matters, or bytes
  // never in well-formed text. Only when some are set, the rest is looked
  // at: OddMasks.
  std::uint64_t Odd;
};

// The classes that only Masks::Odd asks for: of the byte itself, and of the
// one or two after it (which may lie in the next window).
struct OddMasks {
  std::uint64_t Ge4;  // F0..FF (as Ge3, only its High bits count)
  std::uint64_t Bad;  // C0, C1, F5..FF (as Ge3)
  std::uint64_t E0, E2, ED, F0, F4;
  std::uint64_t NextCont;     // the next byte is 80..BF
  std::uint64_t NextBelowA0;  // 80..9F
  std::uint64_t NextBelow90;  // 80..8F
  std::uint64_t NextIs80;     // 80
  std::uint64_t AfterA8A9;    // the byte after the next is A8 or A9
};

// The window from its classes: `plain` as the window is when its text is
// plain (its escapes, and its Length by openLength), or no plain bytes at
// all. `o` is filled only when m.Odd is not 0. `claims` holds the
// continuation bytes that the sequence left open by the window before
// claims in this one, and becomes this window's.
inline PlainWindow combine(const PlainWindow& plain, const Masks& m,
                           const OddMasks& o, std::uint64_t& claims) {
  if ((m.High | claims) == 0) return plain;
  // Every lead claims its continuation bytes; the text is well formed (in
  // structure) exactly where the claimed bytes are the continuation bytes.
  std::uint64_t lead = m.High & ~m.Cont;
  std::uint64_t ge3 = m.Ge3 & m.High;
  std::uint64_t ge4 = o.Ge4 & m.High;
  std::uint64_t claimed = claims | lead << 1 | ge3 << 2 | ge4 << 3;
  claims = lead >> 63 | ge3 >> 62 | ge4 >> 61;
  std::uint64_t faults = claimed ^ m.Cont;
  if (m.Odd != 0) {
    // No overlong E0/F0 form, no surrogate after ED, nothing past U+10FFFF
    // after F4; U+2028 and U+2029 are escaped.
    faults |= (o.Bad & m.High) | (o.E0 & o.NextBelowA0) |
              (o.ED & o.NextCont & ~o.NextBelowA0) | (o.F0 & o.NextBelow90) |
              (o.F4 & o.NextCont & ~o.NextBelow90) |
              (o.E2 & o.NextIs80 & o.AfterA8A9);
  }
  if (faults != 0) return {0, 0, 0, 0};
  return plain;
}

// One escape of a window: the next one in `bits`, written at its place
// with the 64 bytes of the window after it, which the next escape (or the
// next window) overwrites where they are not its. With no escape left
// (countr_zero is 64) it is a step past the window's content: what it
// writes the next window writes again, and the `to` it moves is not used
// (to = next follows). The table entry is one load: its last byte is the
// length.
#define ROBOPOST_ESCAPE_STEP(copy)                          \
  {                                                         \
    auto e = static_cast<unsigned>(std::countr_zero(bits)); \
    bits &= bits - 1;                                       \
    std::uint64_t entry;                                    \
    std::memcpy(&entry, &escapes[p[e]], sizeof entry);      \
    std::memcpy(to + e, &entry, sizeof entry);              \
    to += (entry >> 56) - 1;                                \
    copy(to + e + 1, p + (e & (kScanWindow - 1)) + 1);      \
  }

// One window of writeWindows, with `w` the classification (with Extra) of
// the window at p = text + at and `copy(to, from)` a copy of 64 bytes:
// its 64 bytes, then its escapes. How many escape steps go without a
// branch depends on `density`, the escapes per window of the windows
// before (sixteen times their mean, decaying): one where escapes are rare,
// so that plain text pays for no empty steps, and kDenseSteps where they
// are common, since a loop whose count changes from window to window is
// mispredicted at every window. Extra, not the steps, says where the
// window's bytes end. After a window that leaves a sequence open at its
// end, the output ends before that sequence until the next window takes
// it.
#define ROBOPOST_WRITE_WINDOW(copy)                     \
  char* next = to + kScanWindow + w.Extra;              \
  copy(to, p);                                          \
  std::uint64_t bits = w.Escapes;                       \
  ROBOPOST_ESCAPE_STEP(copy)                            \
  if (density > kDense) {                               \
    for (unsigned step = 1; step < kDenseSteps; ++step) \
      ROBOPOST_ESCAPE_STEP(copy)                        \
  }                                                     \
  while (bits != 0) ROBOPOST_ESCAPE_STEP(copy)          \
  density = density - density / 16 + w.EscapeCount;     \
  to = next;                                            \
  read = at + w.Length;                                 \
  end = to - (kScanWindow - w.Length);

// The body of writeWindows. The windows wholly inside text[0, clean) are
// classified by `cleanWindow` (escapes and the sequence open at the end
// only: that text is known to be plain); then `restart` sets up the state
// that `window`, the full classification, carries from window to window,
// for the window at `at`, and `window` takes the rest.
#define ROBOPOST_WRITE(cleanWindow, restart, window, copy)                     \
  std::size_t read = 0;                                                        \
  char* end = to;                                                              \
  std::size_t at = 0;                                                          \
  unsigned density = 0;                                                        \
  for (; at + kScanWindow <= clean && size - at >= kScanWindow + kScanOverrun; \
       at += kScanWindow) {                                                    \
    const unsigned char* p = text + at;                                        \
    PlainWindow w = cleanWindow;                                               \
    ROBOPOST_WRITE_WINDOW(copy)                                                \
  }                                                                            \
  restart;                                                                     \
  for (; size - at >= kScanWindow + kScanOverrun; at += kScanWindow) {         \
    const unsigned char* p = text + at;                                        \
    PlainWindow w = window;                                                    \
    if (w.Length == 0) break;                                                  \
    ROBOPOST_WRITE_WINDOW(copy)                                                \
  }                                                                            \
  return {read, end};

#ifdef ROBOPOST_SCAN_X86

// Escapes per window (times 16, as `density` counts them) above which
// windows take kDenseSteps escape steps without a branch.
constexpr unsigned kDense = 16 * 3 / 2;
constexpr unsigned kDenseSteps = 4;
// An entry read as one little-endian word has its length on top.
static_assert(sizeof(Escape) == 8 &&
              std::endian::native == std::endian::little);
// A window without escapes takes up to kDenseSteps empty steps, each moving
// `to` by up to 5 and then copying 64 bytes to 65 past it: at most
// 5 * kDenseSteps + 129 bytes from the window's start, whose content ends
// at 61 or more.
static_assert(kWriteOverrun >= 5 * kDenseSteps + 129 - 61);

// The classes of a window, sixteen or thirty-two bytes at a time. Written
// once for both widths, whose intrinsics differ only in name (V the vector
// type, P the prefix, W the width in bits). No lambdas: they would not take
// the AVX2 target of their function. Vectors are loaded again rather than
// kept in arrays, since mingw-w64 cannot align the stack for 32-byte spills.
// Signed comparisons stand for unsigned ones: 0x80..0xFF are -128..-1.
#define ROBOPOST_ONE(P, c) P##_set1_epi8(static_cast<char>(c))
#define ROBOPOST_IS(P, v, c) P##_cmpeq_epi8(v, ROBOPOST_ONE(P, c))
#define ROBOPOST_BITS(P, v, k)                           \
  (static_cast<std::uint64_t>(                           \
       static_cast<std::uint32_t>(P##_movemask_epi8(v))) \
   << ((k) * sizeof(v)))
// The escaped bytes of v by comparisons (SSE2): `esc` all ones where the
// rule escapes the byte, `added` 1 there and 129 for a long escape.
#define ROBOPOST_ESCAPES_BY_COMPARING(V, P, W, v, esc, added)                \
  V control = P##_cmpeq_epi8(P##_min_epu8(v, ROBOPOST_ONE(P, 0x1F)), v);     \
  V angleOrAmp =                                                             \
      P##_or_si##W(ROBOPOST_IS(P, P##_or_si##W(v, ROBOPOST_ONE(P, 2)), '>'), \
                   ROBOPOST_IS(P, v, '&'));                                  \
  V shortControl = P##_or_si##W(                                             \
      P##_or_si##W(ROBOPOST_IS(P, v, '\n'), ROBOPOST_IS(P, v, '\t')),        \
      ROBOPOST_IS(P, v, '\r'));                                              \
  V longEsc =                                                                \
      P##_or_si##W(P##_andnot_si##W(shortControl, control), angleOrAmp);     \
  V esc = P##_or_si##W(                                                      \
      P##_or_si##W(control, angleOrAmp),                                     \
      P##_or_si##W(ROBOPOST_IS(P, v, '"'), ROBOPOST_IS(P, v, '\\')));        \
  V added = P##_or_si##W(P##_and_si##W(esc, ROBOPOST_ONE(P, 1)),             \
                         P##_and_si##W(longEsc, ROBOPOST_ONE(P, 129)));

// The same by two table lookups (AVX2 has the byte shuffle): the high
// nibble's entry and the low nibble's share one bit exactly for the bytes
// escaped, bits 0-2 for the short escapes and 3-6 for the long ones. High
// bytes look up nothing (the shuffle gives 0 for them). `longEsc` is all
// ones at the long escapes: the shared bits are never above 0x7F, so a
// signed comparison serves.
#define ROBOPOST_ESCAPES_BY_LOOKUP(V, P, W, v, esc, longEsc)              \
  V byLow = P##_shuffle_epi8(                                             \
      P##_setr_epi8(ROBOPOST_LOW_NIBBLES ROBOPOST_LOW_NIBBLES_AGAIN), v); \
  V byHigh = P##_shuffle_epi8(                                            \
      P##_setr_epi8(ROBOPOST_HIGH_NIBBLES ROBOPOST_HIGH_NIBBLES_AGAIN),   \
      P##_and_si##W(P##_srli_epi16(v, 4), ROBOPOST_ONE(P, 0x0F)));        \
  V shared = P##_and_si##W(byLow, byHigh);                                \
  V esc = P##_xor_si##W(P##_cmpeq_epi8(shared, P##_setzero_si##W()),      \
                        P##_cmpeq_epi8(shared, shared));                  \
  V longEsc = P##_cmpgt_epi8(shared, ROBOPOST_ONE(P, 7));

// Bits: 1 LF/CR/tab, 2 '"', 4 '\\' (the short escapes); 8 the other 0x0X
// controls, 16 the 0x1X ones, 32 '&', 64 '<' '>' (the long ones).
#define ROBOPOST_LOW_NIBBLES                                       \
  24, 24, 24 | 2, 24, 24, 24, 24 | 32, 24, 24, 16 | 1, 16 | 1, 24, \
      24 | 4 | 64, 16 | 1, 24 | 64, 24,
#define ROBOPOST_LOW_NIBBLES_AGAIN                                 \
  24, 24, 24 | 2, 24, 24, 24, 24 | 32, 24, 24, 16 | 1, 16 | 1, 24, \
      24 | 4 | 64, 16 | 1, 24 | 64, 24
#define ROBOPOST_HIGH_NIBBLES \
  1 | 8, 16, 2 | 32, 64, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
#define ROBOPOST_HIGH_NIBBLES_AGAIN \
  1 | 8, 16, 2 | 32, 64, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0

// The classification of the window at p: `plain` is what it is when its
// text is plain, checked here.
#define ROBOPOST_CLASSIFY(V, P, W, plain)                                     \
  constexpr unsigned kVectors = kScanWindow / sizeof(V);                      \
  Masks m{};                                                                  \
  for (unsigned k = 0; k < kVectors; ++k) {                                   \
    V v = P##_loadu_si##W(reinterpret_cast<const V*>(p + k * sizeof(V)));     \
    m.High |= ROBOPOST_BITS(P, v, k);                                         \
  }                                                                           \
  OddMasks o{};                                                               \
  if (m.High != 0) {                                                          \
    for (unsigned k = 0; k < kVectors; ++k) {                                 \
      V v = P##_loadu_si##W(reinterpret_cast<const V*>(p + k * sizeof(V)));   \
      m.Cont |= ROBOPOST_BITS(P, P##_cmpgt_epi8(ROBOPOST_ONE(P, -64), v), k); \
      m.Ge3 |= ROBOPOST_BITS(P, P##_cmpgt_epi8(v, ROBOPOST_ONE(P, -33)), k);  \
      V odd = P##_or_si##W(                                                   \
          P##_or_si##W(                                                       \
              ROBOPOST_IS(P, P##_and_si##W(v, ROBOPOST_ONE(P, 0xFE)), 0xC0),  \
              P##_cmpgt_epi8(v, ROBOPOST_ONE(P, -17))),                       \
          P##_or_si##W(                                                       \
              ROBOPOST_IS(P, P##_and_si##W(v, ROBOPOST_ONE(P, 0xFD)), 0xE0),  \
              ROBOPOST_IS(P, v, 0xED)));                                      \
      m.Odd |= ROBOPOST_BITS(P, odd, k);                                      \
    }                                                                         \
    m.Odd &= m.High;                                                          \
  }                                                                           \
  if (m.Odd != 0) {                                                           \
    for (unsigned k = 0; k < kVectors; ++k) {                                 \
      const unsigned char* at = p + k * sizeof(V);                            \
      V v = P##_loadu_si##W(reinterpret_cast<const V*>(at));                  \
      V next = P##_loadu_si##W(reinterpret_cast<const V*>(at + 1));           \
      V after = P##_loadu_si##W(reinterpret_cast<const V*>(at + 2));          \
      o.Ge4 |= ROBOPOST_BITS(P, P##_cmpgt_epi8(v, ROBOPOST_ONE(P, -17)), k);  \
      o.Bad |= ROBOPOST_BITS(                                                 \
          P,                                                                  \
          P##_or_si##W(                                                       \
              ROBOPOST_IS(P, P##_and_si##W(v, ROBOPOST_ONE(P, 0xFE)), 0xC0),  \
              P##_cmpgt_epi8(v, ROBOPOST_ONE(P, -12))),                       \
          k);                                                                 \
      o.E0 |= ROBOPOST_BITS(P, ROBOPOST_IS(P, v, 0xE0), k);                   \
      o.E2 |= ROBOPOST_BITS(P, ROBOPOST_IS(P, v, 0xE2), k);                   \
      o.ED |= ROBOPOST_BITS(P, ROBOPOST_IS(P, v, 0xED), k);                   \
      o.F0 |= ROBOPOST_BITS(P, ROBOPOST_IS(P, v, 0xF0), k);                   \
      o.F4 |= ROBOPOST_BITS(P, ROBOPOST_IS(P, v, 0xF4), k);                   \
      o.NextCont |=                                                           \
          ROBOPOST_BITS(P, P##_cmpgt_epi8(ROBOPOST_ONE(P, -64), next), k);    \
      o.NextBelowA0 |=                                                        \
          ROBOPOST_BITS(P, P##_cmpgt_epi8(ROBOPOST_ONE(P, -96), next), k);    \
      o.NextBelow90 |=                                                        \
          ROBOPOST_BITS(P, P##_cmpgt_epi8(ROBOPOST_ONE(P, -112), next), k);   \
      o.NextIs80 |= ROBOPOST_BITS(P, ROBOPOST_IS(P, next, 0x80), k);          \
      o.AfterA8A9 |= ROBOPOST_BITS(                                           \
          P,                                                                  \
          ROBOPOST_IS(P, P##_and_si##W(after, ROBOPOST_ONE(P, 0xFE)), 0xA8),  \
          k);                                                                 \
    }                                                                         \
  }                                                                           \
  return combine(plain, m, o, claims);

// The body of scanWindows, with `window` the classification of the window
// at p = text + at: windows one after the other while they fit with the
// overrun, the batch is not full and the last one was plain. Each starts
// 64 bytes after the one before, whatever that one's Length: the next
// address never waits for a classification.
#define ROBOPOST_BATCH(window)                                        \
  std::size_t count = 0;                                              \
  for (std::size_t at = 0;                                            \
       count < out.size() && size - at >= kScanWindow + kScanOverrun; \
       at += kScanWindow) {                                           \
    const unsigned char* p = text + at;                               \
    PlainWindow w = window;                                           \
    out[count++] = w;                                                 \
    if (w.Length == 0) break;                                         \
  }                                                                   \
  return count;

[[gnu::always_inline]] inline std::uint64_t sumSse2(__m128i sums) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::uint64_t>(
             _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// Where the plain bytes of the window at p end, in text whose sequences are
// well formed: before a lead in the last three bytes whose sequence the
// window cannot hold, else at 64. For both widths: the AVX2 code loads the
// last 16 bytes again too, which costs it less than taking them out of its
// vector.
[[gnu::always_inline]] inline unsigned openLength(const unsigned char* p) {
  __m128i last =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kScanWindow - 16));
  // Above 0 exactly at such a lead.
  const __m128i openAbove =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                    static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                    static_cast<char>(0xC0 - 1));
  auto open = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpgt_epi8(_mm_subs_epu8(last, openAbove), _mm_setzero_si128())));
  return kScanWindow - 16 +
         static_cast<unsigned>(std::countr_zero(open | 1u << 16));
}

// The escapes of the window at p by comparisons; Length is 64.
[[gnu::always_inline]] inline PlainWindow escapesSse2(const unsigned char* p) {
  std::uint64_t escapeBits = 0;
  __m128i sums = _mm_setzero_si128();
  for (unsigned k = 0; k < kScanWindow / sizeof sums; ++k) {
    __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * sizeof v));
    ROBOPOST_ESCAPES_BY_COMPARING(__m128i, _mm, 128, v, esc, added);
    escapeBits |= ROBOPOST_BITS(_mm, esc, k);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(added, _mm_setzero_si128()));
  }
  std::uint64_t sum = sumSse2(sums);
  auto count = static_cast<unsigned>(sum % 128);
  return {escapeBits, count, count + 4 * static_cast<unsigned>(sum / 128),
          kScanWindow};
}

// A window of text known to be plain: its escapes and its open end only.
[[gnu::always_inline]] inline PlainWindow cleanWindowSse2(
    const unsigned char* p) {
  PlainWindow w = escapesSse2(p);
  w.Length = openLength(p);
  return w;
}

// A window of any text: as if it were plain, then checked.
[[gnu::always_inline]] inline PlainWindow windowSse2(const unsigned char* p,
                                                     std::uint64_t& claims) {
  ROBOPOST_CLASSIFY(__m128i, _mm, 128, (cleanWindowSse2(p)));
}

std::size_t scanSse2(const unsigned char* text, std::size_t size,
                     std::span<PlainWindow> out) {
  std::uint64_t claims = 0;
  ROBOPOST_BATCH((windowSse2(p, claims)))
}

[[gnu::always_inline]] inline void copySse2(char* to,
                                            const unsigned char* from) {
  std::memcpy(to, from, kScanWindow);
}

// The continuation bytes at p that a sequence left open in the three bytes
// before p claims: combine's claims after the window that ends at p.
inline std::uint64_t claimsAfter(const unsigned char* p) {
  std::uint64_t last = p[-1], middle = p[-2], first = p[-3];
  return std::uint64_t{last >= 0xC0} | std::uint64_t{middle >= 0xE0} |
         std::uint64_t{last >= 0xE0} << 1 | std::uint64_t{first >= 0xF0} |
         std::uint64_t{middle >= 0xF0} << 1 | std::uint64_t{last >= 0xF0} << 2;
}

WrittenWindows writeSse2(const unsigned char* text, std::size_t size, char* to,
                         const EscapeTable& escapes, std::size_t clean) {
  std::uint64_t claims = 0;
  ROBOPOST_WRITE((cleanWindowSse2(p)),
                 (claims = at != 0 ? claimsAfter(text + at) : 0),
                 (windowSse2(p, claims)), copySse2)
}

// Everything up to the pop may use AVX2 and BMI1, which every processor
// with AVX2 has: with BMI1's tzcnt, countr_zero of 0 takes no branch
// (clang spells it differently).
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2,bmi"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi")
#endif

// The bytes one, two and three places before each byte of `cur`, the
// earlier ones from `prev` (the 32 bytes before it).
template <int N>
[[gnu::always_inline]] inline __m256i before(__m256i cur, __m256i prev) {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21),
                            16 - N);
}

// UTF-8 validation by three nibble lookups (Keiser and Lemire's method):
// not zero where a byte, seen with the three before it, is not well formed.
// A sequence cut by the end of `cur` shows only in the next 32 bytes.
[[gnu::always_inline]] inline __m256i faultsAvx2(__m256i cur, __m256i prev) {
  // What two consecutive bytes can get wrong, one bit each.
  constexpr char kTooShort = 1 << 0;  // a lead, then no continuation
  constexpr char kTooLong = 1 << 1;   // ASCII, then a continuation
  constexpr char kOverlong3 = 1 << 2;
  constexpr char kTooLarge = 1 << 3;
  constexpr char kSurrogate = 1 << 4;
  constexpr char kOverlong2 = 1 << 5;
  constexpr char kTooLarge1000 = 1 << 6;
  constexpr char kOverlong4 = 1 << 6;
  constexpr char kTwoConts = static_cast<char>(1 << 7);
  constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i prev1 = before<1>(cur, prev);
  __m256i byHigh1 = _mm256_shuffle_epi8(
      _mm256_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                       kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
                       kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                       kTooShort | kOverlong3 | kSurrogate,
                       kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
                       kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                       kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
                       kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                       kTooShort | kOverlong3 | kSurrogate,
                       kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  __m256i byLow1 = _mm256_shuffle_epi8(
      _mm256_setr_epi8(
          kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2,
          kCarry, kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge,
          kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge,
          kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2,
          kCarry, kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge,
          kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
      _mm256_and_si256(prev1, nibble));
  constexpr char kCont1000 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 |
                             kTooLarge1000 | kOverlong4;
  constexpr char kCont1001 =
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr char kCont101 =
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  __m256i byHigh2 = _mm256_shuffle_epi8(
      _mm256_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                       kTooShort, kTooShort, kTooShort, kCont1000, kCont1001,
                       kCont101, kCont101, kTooShort, kTooShort, kTooShort,
                       kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                       kTooShort, kTooShort, kTooShort, kTooShort, kCont1000,
                       kCont1001, kCont101, kCont101, kTooShort, kTooShort,
                       kTooShort, kTooShort),
      _mm256_and_si256(_mm256_srli_epi16(cur, 4), nibble));
  __m256i special =
      _mm256_and_si256(_mm256_and_si256(byHigh1, byLow1), byHigh2);
  // The third and fourth bytes of a sequence must be continuations: there
  // two continuations in a row (kTwoConts) are right, elsewhere wrong.
  __m256i prev2 = before<2>(cur, prev);
  __m256i prev3 = before<3>(cur, prev);
  __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(0xE0 - 0x80));
  __m256i fourth =
      _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                  _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must, special);
}

// Not zero at the last byte of each U+2028 and U+2029 (E2 80 A8, E2 80 A9)
// that ends in `cur`, whose first bytes may lie in `prev`.
[[gnu::always_inline]] inline __m256i separatorsAvx2(__m256i cur,
                                                     __m256i prev) {
  return _mm256_and_si256(
      _mm256_and_si256(
          _mm256_cmpeq_epi8(before<2>(cur, prev),
                            _mm256_set1_epi8(static_cast<char>(0xE2))),
          _mm256_cmpeq_epi8(before<1>(cur, prev),
                            _mm256_set1_epi8(static_cast<char>(0x80)))),
      _mm256_cmpeq_epi8(
          _mm256_and_si256(cur, _mm256_set1_epi8(static_cast<char>(0xFE))),
          _mm256_set1_epi8(static_cast<char>(0xA8))));
}

// The escapes of the window v0 v1 by lookup, as above; Length is 64.
// Extra comes from counting bits, not from summing bytes.
[[gnu::always_inline]] inline PlainWindow escapesAvx2(__m256i v0, __m256i v1) {
  std::uint64_t escapeBits = 0;
  std::uint64_t longBits = 0;
  {
    ROBOPOST_ESCAPES_BY_LOOKUP(__m256i, _mm256, 256, v0, esc, longEsc)
    escapeBits |= ROBOPOST_BITS(_mm256, esc, 0);
    longBits |= ROBOPOST_BITS(_mm256, longEsc, 0);
  }
  {
    ROBOPOST_ESCAPES_BY_LOOKUP(__m256i, _mm256, 256, v1, esc, longEsc)
    escapeBits |= ROBOPOST_BITS(_mm256, esc, 1);
    longBits |= ROBOPOST_BITS(_mm256, longEsc, 1);
  }
  auto escapes = static_cast<unsigned>(std::popcount(escapeBits));
  unsigned extra = escapes + 4 * static_cast<unsigned>(std::popcount(longBits));
  return {escapeBits, escapes, extra, kScanWindow};
}

// One AVX2 window: escapes by escapesAvx2, validation by faultsAvx2
// (which carries the 32 bytes before each vector, `prev`, instead of
// claims; `prevOpen` says whether the window before left a sequence open).
// U+2028 and U+2029 are looked for only where an E2 byte is near: in the
// window, or in the sequence the window before left open (an E2 in its
// last two bytes).
[[gnu::always_inline]] inline PlainWindow windowAvx2(const unsigned char* p,
                                                     __m256i& prev,
                                                     bool& prevOpen) {
  __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  PlainWindow w = escapesAvx2(v0, v1);
  bool ascii = _mm256_movemask_epi8(_mm256_or_si256(v0, v1)) == 0;
  if (!ascii || prevOpen) {
    __m256i faults = _mm256_or_si256(faultsAvx2(v0, prev), faultsAvx2(v1, v0));
    const __m256i e2 = _mm256_set1_epi8(static_cast<char>(0xE2));
    __m256i near = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v0, e2), _mm256_cmpeq_epi8(v1, e2)),
        _mm256_cmpeq_epi8(prev, e2));
    if (!_mm256_testz_si256(near, near)) {
      faults = _mm256_or_si256(faults, _mm256_or_si256(separatorsAvx2(v0, prev),
                                                       separatorsAvx2(v1, v0)));
    }
    if (!_mm256_testz_si256(faults, faults)) return {0, 0, 0, 0};
    w.Length = openLength(p);
  }
  prevOpen = w.Length != kScanWindow;
  prev = v1;
  return w;
}

// A window of text known to be plain: its escapes and its open end only.
[[gnu::always_inline]] inline PlainWindow cleanWindowAvx2(
    const unsigned char* p) {
  __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  PlainWindow w = escapesAvx2(v0, v1);
  w.Length = openLength(p);
  return w;
}

std::size_t scanAvx2(const unsigned char* text, std::size_t size,
                     std::span<PlainWindow> out) {
  __m256i prev = _mm256_setzero_si256();
  bool prevOpen = false;
  ROBOPOST_BATCH((windowAvx2(p, prev, prevOpen)))
}

// As copySse2 (whose memcpy GCC writes 16 bytes at a time even here).
[[gnu::always_inline]] inline void copyAvx2(char* to,
                                            const unsigned char* from) {
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(to),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(to + 32),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32)));
}

// The state windowAvx2 carries into the window at `at`, after clean
// windows whose plain bytes end at `read`: the 32 bytes before it, and
// whether the last one left a sequence open.
[[gnu::always_inline]] inline void restartAvx2(const unsigned char* text,
                                               std::size_t at, std::size_t read,
                                               __m256i& prev, bool& prevOpen) {
  if (at == 0) return;
  prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at - 32));
  prevOpen = read != at;
}

WrittenWindows writeAvx2(const unsigned char* text, std::size_t size, char* to,
                         const EscapeTable& escapes, std::size_t clean) {
  __m256i prev = _mm256_setzero_si256();
  bool prevOpen = false;
  ROBOPOST_WRITE((cleanWindowAvx2(p)),
                 restartAvx2(text, at, read, prev, prevOpen),
                 (windowAvx2(p, prev, prevOpen)), copyAvx2)
}

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#undef ROBOPOST_CLASSIFY
#undef ROBOPOST_ESCAPES_BY_COMPARING
#undef ROBOPOST_ESCAPES_BY_LOOKUP
#undef ROBOPOST_LOW_NIBBLES
#undef ROBOPOST_LOW_NIBBLES_AGAIN
#undef ROBOPOST_HIGH_NIBBLES
#undef ROBOPOST_HIGH_NIBBLES_AGAIN
#undef ROBOPOST_BATCH
#undef ROBOPOST_WRITE
#undef ROBOPOST_WRITE_WINDOW
#undef ROBOPOST_ESCAPE_STEP
#undef ROBOPOST_BITS
#undef ROBOPOST_IS
#undef ROBOPOST_ONE

constexpr std::array<ScanPath, 3> kPaths = {ScanPath::Scalar, ScanPath::Sse2,
                                            ScanPath::Avx2};

std::span<const ScanPath> detectPaths() {
  __builtin_cpu_init();
  // SSE2 is part of every x86-64 processor.
  bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return std::span(kPaths).first(avx2 ? 3 : 2);
}

#else

constexpr std::array<ScanPath, 1> kPaths = {ScanPath::Scalar};

std::span<const ScanPath> detectPaths() { return kPaths; }

#endif

using ScanFunction = std::size_t (*)(const unsigned char*, std::size_t,
                                     std::span<PlainWindow>);
using WriteFunction = WrittenWindows (*)(const unsigned char*, std::size_t,
                                         char*, const EscapeTable&,
                                         std::size_t);

ScanFunction scanFor(ScanPath path) {
#ifdef ROBOPOST_SCAN_X86
  if (path == ScanPath::Avx2) return scanAvx2;
  if (path == ScanPath::Sse2) return scanSse2;
#endif
  (void)path;
  return nullptr;
}

WriteFunction writeFor(ScanPath path) {
#ifdef ROBOPOST_SCAN_X86
  if (path == ScanPath::Avx2) return writeAvx2;
  if (path == ScanPath::Sse2) return writeSse2;
#endif
  (void)path;
  return nullptr;
}

const std::span<const ScanPath> gAvailable = detectPaths();
ScanPath gPath = gAvailable.back();
ScanFunction gScan = scanFor(gPath);
WriteFunction gWrite = writeFor(gPath);

}  // namespace

std::size_t scanWindows(const unsigned char* text, std::size_t size,
                        std::span<PlainWindow> out) {
  return gScan(text, size, out);
}

WrittenWindows writeWindows(const unsigned char* text, std::size_t size,
                            char* to, const EscapeTable& escapes,
                            std::size_t clean) {
  return gWrite(text, size, to, escapes, clean);
}

ScanPath scanPath() { return gPath; }

std::span<const ScanPath> availableScanPaths() { return gAvailable; }

bool useScanPath(ScanPath path) {
  for (ScanPath available : gAvailable) {
    if (available == path) {
      gPath = path;
      gScan = scanFor(path);
      gWrite = writeFor(path);
      return true;
    }
  }
  return false;
}

const char* scanPathName(ScanPath path) {
  switch (path) {
    case ScanPath::Sse2:
      return "sse2";
    case ScanPath::Avx2:
      return "avx2";
    default:
      return "scalar";
  }
}

}  // namespace robopost
