// SPDX-License-Identifier: Apache-2.0
// The JSON string rule (json_string.h) as data, for every kernel: the class
// of each byte, what each escaped byte becomes, the exact rules that apply
// them a byte or a sequence at a time, and the lookup tables the vector
// kernels apply them with. Each table is checked at compile time against
// the byte classes, or against decodeUtf8 (utf8.h) for what is well-formed
// UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "utf8.h"

namespace robopost::json_string {

// --- The bytes ---

// What a byte asks of the writer.
enum ByteClass : unsigned char {
  kPlain,          // copied as it is
  kEscape,         // a control character or one of " \\ < > &
  kTwoByteLead,    // C2..DF
  kThreeByteLead,  // E1, E3..EC, EE, EF: any continuation may follow
  kLeadE0,         // second byte A0..BF (no overlong form)
  kLeadE2,         // may start U+2028 or U+2029
  kLeadED,         // second byte 80..9F (no surrogates)
  kLeadF0,         // second byte 90..BF (no overlong form)
  kFourByteLead,   // F1..F3
  kLeadF4,         // second byte 80..8F (nothing above U+10FFFF)
  kInvalid,        // 80..C1, F5..FF: never starts a sequence
};

inline constexpr std::array<ByteClass, 256> kClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    ByteClass k = kInvalid;
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      k = kEscape;
    } else if (c < 0x80) {
      k = kPlain;
    } else if (c >= 0xC2 && c <= 0xDF) {
      k = kTwoByteLead;
    } else if (c == 0xE0) {
      k = kLeadE0;
    } else if (c == 0xE2) {
      k = kLeadE2;
    } else if (c == 0xED) {
      k = kLeadED;
    } else if (c >= 0xE1 && c <= 0xEF) {
      k = kThreeByteLead;
    } else if (c == 0xF0) {
      k = kLeadF0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      k = kFourByteLead;
    } else if (c == 0xF4) {
      k = kLeadF4;
    }
    classes[c] = k;
  }
  return classes;
}();

constexpr bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

constexpr bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// The length of the well-formed sequence of class `k` at p[0..n), or 0.
constexpr std::size_t sequenceLength(ByteClass k, const unsigned char* p,
                                     std::size_t n) {
  switch (k) {
    case kTwoByteLead:
      return n >= 2 && continuation(p[1]) ? 2 : 0;
    case kThreeByteLead:
    case kLeadE2:
      return n >= 3 && continuation(p[1]) && continuation(p[2]) ? 3 : 0;
    case kLeadE0:
      return n >= 3 && inRange(p[1], 0xA0, 0xBF) && continuation(p[2]) ? 3 : 0;
    case kLeadED:
      return n >= 3 && inRange(p[1], 0x80, 0x9F) && continuation(p[2]) ? 3 : 0;
    case kLeadF0:
    case kFourByteLead:
    case kLeadF4: {
      unsigned char low = k == kLeadF0 ? 0x90 : 0x80;
      unsigned char high = k == kLeadF4 ? 0x8F : 0xBF;
      return n >= 4 && inRange(p[1], low, high) && continuation(p[2]) &&
                     continuation(p[3])
                 ? 4
                 : 0;
    }
    default:
      return 0;
  }
}

// The first bytes of the sequences of two, three and four bytes (C0 and
// C1 begin none, but lie where two-byte leads do).
inline constexpr unsigned char kTwoByteLeadsFrom = 0xC0;
inline constexpr unsigned char kThreeByteLeadsFrom = 0xE0;
inline constexpr unsigned char kFourByteLeadsFrom = 0xF0;

// Above these exactly at a lead, in the last three bytes of 64, whose
// sequence does not end by the 64th byte (the difference, if any, is at
// most 0x40).
inline constexpr std::array<std::uint8_t, 64> kOpenAbove = [] {
  std::array<std::uint8_t, 64> above{};
  above.fill(0xFF);
  above[61] = kFourByteLeadsFrom - 1;
  above[62] = kThreeByteLeadsFrom - 1;
  above[63] = kTwoByteLeadsFrom - 1;
  return above;
}();

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
inline constexpr unsigned char kSeparatorLead = 0xE2;
inline constexpr unsigned char kSeparatorSecond = 0x80;
inline constexpr unsigned char kSeparatorLast = 0xA8;  // or 0xA9

// --- What an escaped byte becomes ---

// Bytes[0, Length). Eight bytes in all, so that one load fetches both and
// one store writes the bytes.
struct Escape {
  char Bytes[7];
  unsigned char Length;
};

// The escaped form of one code unit below 0x10000 as \uXXXX (lower-case).
constexpr Escape unicodeEscape(unsigned code) {
  constexpr char kHex[] = "0123456789abcdef";
  return {{'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
           kHex[(code >> 4) & 0xF], kHex[code & 0xF]},
          6};
}

// What each byte of class kEscape becomes: " \ LF CR tab in two bytes (the
// short escapes), the other controls and < > & as \u00xx (the long ones).
// Any byte may be looked up; only those entries are written.
inline constexpr std::array<Escape, 256> kEscapes = [] {
  std::array<Escape, 256> escapes{};
  for (unsigned c = 0; c < 256; ++c) escapes[c] = unicodeEscape(c);
  escapes['"'] = {{'\\', '"'}, 2};
  escapes['\\'] = {{'\\', '\\'}, 2};
  escapes['\n'] = {{'\\', 'n'}, 2};
  escapes['\r'] = {{'\\', 'r'}, 2};
  escapes['\t'] = {{'\\', 't'}, 2};
  return escapes;
}();

inline constexpr Escape kReplacement = unicodeEscape(0xFFFD);

// --- The exact rules ---

// Sixteen bytes at a time; GCC lowers this to SSE2 on x86-64.
using Block = signed char __attribute__((vector_size(16)));
inline constexpr std::size_t kBlock = sizeof(Block);

// True when none of the sixteen bytes needs a look: all are 0x20..0x7F and
// none is one of the five escaped characters. As signed bytes, everything
// from 0x80 up is negative, so one comparison finds it with the controls.
inline bool plainBlock(const unsigned char* p) {
  Block v;
  std::memcpy(&v, p, sizeof v);
  Block look = (v < 0x20) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') |
               (v == '&');
  std::uint64_t halves[2];
  std::memcpy(halves, &look, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// Writes into a buffer with room for the escaped text and the overrun.
struct BufferSink {
  char* At;
  void put(const char* bytes, std::size_t count) {
    std::memcpy(At, bytes, count);
    At += count;
  }
};

// Counts what it is given.
struct CountSink {
  std::uint64_t Count = 0;
  void put(const char*, std::size_t count) { Count += count; }
};

// The exact rules from p[i] until i reaches `limit` (or more, to finish a
// run or a sequence): `runStart` is where the bytes not yet handed to the
// sink begin. Returns the new i, where a sequence or a malformed byte
// begins.
template <typename Sink>
std::size_t exactRules(const unsigned char* p, std::size_t size, std::size_t i,
                       std::size_t limit, std::size_t& runStart, Sink& sink) {
  auto replace = [&](std::size_t consumed, const Escape& escape) {
    sink.put(reinterpret_cast<const char*>(p) + runStart, i - runStart);
    sink.put(escape.Bytes, escape.Length);
    i += consumed;
    runStart = i;
  };
  while (i < limit) {
    unsigned char c = p[i];
    ByteClass k = kClasses[c];
    if (k == kPlain) {
      while (i + kBlock <= size && plainBlock(p + i)) i += kBlock;
      while (i < size && kClasses[p[i]] == kPlain) ++i;
      continue;
    }
    if (k == kThreeByteLead) {
      // Most CJK text is a run of three-byte sequences.
      std::size_t start = i;
      while (i + 2 < size && kClasses[p[i]] == kThreeByteLead &&
             continuation(p[i + 1]) && continuation(p[i + 2])) {
        i += 3;
      }
      if (i != start) continue;
    }
    if (k == kEscape) {
      replace(1, kEscapes[c]);
      continue;
    }
    std::size_t length = sequenceLength(k, p + i, size - i);
    if (length == 0) {
      replace(1, kReplacement);
    } else if (k == kLeadE2 && p[i + 1] == kSeparatorSecond &&
               (p[i + 2] == kSeparatorLast || p[i + 2] == kSeparatorLast + 1)) {
      replace(3, unicodeEscape(p[i + 2] == kSeparatorLast ? 0x2028 : 0x2029));
    } else {
      i += length;
    }
  }
  return i;
}

// The exact rules over all of text[0, size).
template <typename Sink>
void exactRulesWhole(const unsigned char* p, std::size_t size, Sink& sink) {
  std::size_t runStart = 0;
  exactRules(p, size, 0, size, runStart, sink);
  sink.put(reinterpret_cast<const char*>(p) + runStart, size - runStart);
}

// --- The vector kernels' lookup tables ---

// A table of sixteen bytes, looked up by a nibble of each byte.
using NibbleTable = std::array<std::uint8_t, 16>;

// The escaped bytes by two lookups: the entry of a byte's low nibble and
// that of its high nibble share a bit exactly when the byte is escaped,
// one of bits 0-2 for a short escape, of bits 3-6 for a long one. Bytes
// from 0x80 up look up nothing in kEscapeByLow (0).
inline constexpr std::uint8_t kShortLFCRTab = 1, kShortQuote = 2,
                              kShortBackslash = 4, kLong0x = 8, kLong1x = 16,
                              kLongAmpersand = 32, kLongAngle = 64;
// The entries above this are long escapes.
inline constexpr std::uint8_t kShortEscapesUpTo = 7;
inline constexpr NibbleTable kEscapeByLow = {
    kLong0x | kLong1x,                                 // _0
    kLong0x | kLong1x,                                 // _1
    kLong0x | kLong1x | kShortQuote,                   // _2  "
    kLong0x | kLong1x,                                 // _3
    kLong0x | kLong1x,                                 // _4
    kLong0x | kLong1x,                                 // _5
    kLong0x | kLong1x | kLongAmpersand,                // _6  &
    kLong0x | kLong1x,                                 // _7
    kLong0x | kLong1x,                                 // _8
    kLong1x | kShortLFCRTab,                           // _9  tab
    kLong1x | kShortLFCRTab,                           // _A  LF
    kLong0x | kLong1x,                                 // _B
    kLong0x | kLong1x | kShortBackslash | kLongAngle,  // _C  \ <
    kLong1x | kShortLFCRTab,                           // _D  CR
    kLong0x | kLong1x | kLongAngle,                    // _E  >
    kLong0x | kLong1x,                                 // _F
};
inline constexpr NibbleTable kEscapeByHigh = {
    kShortLFCRTab | kLong0x,       // 0_  controls
    kLong1x,                       // 1_  controls
    kShortQuote | kLongAmpersand,  // 2_  " &
    kLongAngle,                    // 3_  < >
    0,                             // 4_
    kShortBackslash,               // 5_  \ .
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,  // 6_..F_
};

// What the two lookups say of byte c: 0, or the bit they share.
constexpr std::uint8_t escapeLookup(unsigned c) {
  std::uint8_t low = c < 0x80 ? kEscapeByLow[c & 0x0F] : 0;
  return low & kEscapeByHigh[c >> 4];
}

static_assert(
    [] {
      for (unsigned c = 0; c < 256; ++c) {
        std::uint8_t shared = escapeLookup(c);
        if ((shared != 0) != (kClasses[c] == kEscape)) return false;
        // What the kernels count for an escape is what it adds.
        if (shared != 0 &&
            kEscapes[c].Length != (shared > kShortEscapesUpTo ? 6 : 2)) {
          return false;
        }
      }
      return true;
    }(),
    "the escape lookups find exactly the escaped bytes and their lengths");

// UTF-8 validation by three lookups (Keiser and Lemire's method, as
// simdjson and simdutf apply it): for each byte and the byte before it, the
// entries of the earlier byte's high nibble, its low nibble and the later
// byte's high nibble share a bit exactly where the pair is one that no
// well-formed text holds, or where two continuation bytes follow each other
// (kTwoConts), which is right only as a sequence's third or fourth byte.
// Below, a pattern such as 1110____ 100_____ shows the bits of the earlier
// byte, then of the later one.
inline constexpr std::uint8_t kTooShort = 1 << 0;      // 11______ 0_______ or
                                                       // 11______ 11______
inline constexpr std::uint8_t kTooLong = 1 << 1;       // 0_______ 10______
inline constexpr std::uint8_t kOverlong3 = 1 << 2;     // 11100000 100_____
inline constexpr std::uint8_t kTooLarge = 1 << 3;      // 11110100 1001____,
                                                       // 11110100 101_____,
                                                       // 11110101.. 1001____,
                                                       // 11110101.. 101_____
inline constexpr std::uint8_t kSurrogate = 1 << 4;     // 11101101 101_____
inline constexpr std::uint8_t kOverlong2 = 1 << 5;     // 1100000_ 10______
inline constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // 11110101.. 1000____
inline constexpr std::uint8_t kOverlong4 = 1 << 6;     // 11110000 1000____
inline constexpr std::uint8_t kTwoConts = 1 << 7;      // 10______ 10______
// What the earlier byte's low nibble cannot rule out.
inline constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
inline constexpr NibbleTable kUtf8ByFirstHigh = {
    // 0_______ ASCII
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTooLong,
    // 10______ a continuation
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    // 1100____ a two-byte lead (C0 and C1 overlong)
    kTooShort | kOverlong2,
    // 1101____ a two-byte lead
    kTooShort,
    // 1110____ a three-byte lead
    kTooShort | kOverlong3 | kSurrogate,
    // 1111____ a four-byte lead, or above
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
inline constexpr NibbleTable kUtf8ByFirstLow = {
    // ____0000: C0, E0, F0
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    // ____0001: C1
    kCarry | kOverlong2,
    // ____001_
    kCarry, kCarry,
    // ____0100: F4
    kCarry | kTooLarge,
    // ____0101, ____011_: F5..F7
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    // ____1___: F8..FF
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    // ____1101: ED
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000};
inline constexpr NibbleTable kUtf8BySecondHigh = {
    // 0_______ ASCII
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooShort,
    // 1000____
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    // 1001____
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    // 101_____
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    // 11______ a lead
    kTooShort, kTooShort, kTooShort, kTooShort};

// What the three lookups say of byte `first` followed by byte `second`.
constexpr std::uint8_t utf8Lookup(unsigned first, unsigned second) {
  return kUtf8ByFirstHigh[first >> 4] & kUtf8ByFirstLow[first & 0x0F] &
         kUtf8BySecondHigh[second >> 4];
}

// Whether decodeUtf8 takes `first` followed by `second` as the start of a
// sequence, the bytes after them continuation bytes.
constexpr bool decoderTakes(unsigned first, unsigned second) {
  const char bytes[] = {static_cast<char>(first), static_cast<char>(second),
                        '\x80', '\x80'};
  return decodeUtf8(std::string_view(bytes, 4), 0).Length != 0;
}

static_assert(
    [] {
      for (unsigned first = 0; first < 256; ++first) {
        // The later byte's high nibble is all the lookups see of it, and
        // every range decodeUtf8 decides by ends at a multiple of 16.
        for (unsigned second = 0; second < 256; second += 0x0F) {
          std::uint8_t found = utf8Lookup(first, second);
          bool pairs = continuation(static_cast<unsigned char>(first)) &&
                       continuation(static_cast<unsigned char>(second));
          if (((found & kTwoConts) != 0) != pairs) return false;
          bool wrong = (found & ~kTwoConts) != 0;
          bool expected = first < 0x80
                              ? continuation(static_cast<unsigned char>(second))
                          : continuation(static_cast<unsigned char>(first))
                              ? false
                              : !decoderTakes(first, second);
          if (wrong != expected) return false;
        }
      }
      return true;
    }(),
    "the UTF-8 lookups refuse exactly the pairs decodeUtf8 refuses");

// The length of the sequence decodeUtf8 finds at lead `lead`, with the
// second byte of its range that it takes, or 0.
constexpr std::size_t decodedLength(unsigned lead) {
  for (unsigned second : {0x80u, 0x90u, 0xA0u}) {
    const char bytes[] = {static_cast<char>(lead), static_cast<char>(second),
                          '\x80', '\x80'};
    std::size_t length = decodeUtf8(std::string_view(bytes, 4), 0).Length;
    if (length != 0) return length;
  }
  return 0;
}

static_assert(
    [] {
      for (unsigned lead = 0x80; lead < 256; ++lead) {
        std::size_t length = decodedLength(lead);
        if (length == 0) continue;
        std::size_t expected = lead >= kFourByteLeadsFrom    ? 4
                               : lead >= kThreeByteLeadsFrom ? 3
                               : lead >= kTwoByteLeadsFrom   ? 2
                                                             : 0;
        if (length != expected) return false;
      }
      return decodeUtf8("\xE2\x80\xA8", 0).CodePoint == 0x2028 &&
             decodeUtf8("\xE2\x80\xA9", 0).CodePoint == 0x2029 &&
             kSeparatorLead == 0xE2 && kSeparatorSecond == 0x80 &&
             kSeparatorLast == 0xA8;
    }(),
    "the lead ranges and the separators are decodeUtf8's");

// The exact rules' classes against decodeUtf8 for the leads [from, to):
// second bytes at both ends of every range a lead allows and inside each,
// and telling third and fourth bytes, the sequence whole or cut short,
// sequenceLength finds what decodeUtf8 finds. (The unit tests try every
// second byte.)
constexpr bool classesAgreeWithDecoder(unsigned from, unsigned to) {
  const unsigned seconds[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90,
                              0x91, 0x9F, 0xA0, 0xA1, 0xBF, 0xC0, 0xFF};
  const unsigned tails[] = {0x7F, 0x80, 0xBF, 0xC0};
  for (unsigned a = from; a < to; ++a) {
    for (unsigned b : seconds) {
      // The third byte matters from three-byte leads on, the fourth from
      // four-byte ones.
      for (unsigned c : tails) {
        for (unsigned d : tails) {
          const unsigned char bytes[] = {
              static_cast<unsigned char>(a), static_cast<unsigned char>(b),
              static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
          const char chars[] = {static_cast<char>(a), static_cast<char>(b),
                                static_cast<char>(c), static_cast<char>(d)};
          for (std::size_t n = 1; n <= 4; ++n) {
            if (sequenceLength(kClasses[a], bytes, n) !=
                decodeUtf8(std::string_view(chars, n), 0).Length) {
              return false;
            }
          }
          if (a < 0xF0) break;
        }
        if (a < 0xE0) break;
      }
    }
  }
  return true;
}

// In parts, each within what a compiler evaluates at once.
static_assert(classesAgreeWithDecoder(0x80, 0xE0) &&
                  classesAgreeWithDecoder(0xE0, 0xF0),
              "the exact rules' classes agree with decodeUtf8");
static_assert(classesAgreeWithDecoder(0xF0, 0xF4),
              "the exact rules' classes agree with decodeUtf8");
static_assert(classesAgreeWithDecoder(0xF4, 0xF8),
              "the exact rules' classes agree with decodeUtf8");
static_assert(classesAgreeWithDecoder(0xF8, 0x100),
              "the exact rules' classes agree with decodeUtf8");

}  // namespace robopost::json_string
