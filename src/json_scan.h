// Finds, 64 bytes at a time, the stretches of text that the JSON string rule
// copies unchanged, with the vector instructions the processor has. The rule
// itself (what each byte becomes) lives in message.cpp; this only tells it
// where it has nothing to decide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace robopost {

// The bytes one window holds.
inline constexpr unsigned kScanWindow = 64;

// What a window of text says. A window w of a batch starts at byte 64 * w of
// it, and its plain bytes run from where the window before ended (the
// batch's first byte for the first) to byte 64 * w + Length: a sequence
// left open at one window's end is taken by the next.
struct PlainWindow {
  // Bit k set: byte k of the window is an ASCII byte the string rule
  // escapes (a control character or one of " \ < > &).
  std::uint64_t Escapes;
  // The number of bits set in Escapes.
  unsigned EscapeCount;
  // The bytes the escapes add: 1 for each of " \ LF CR tab (written as two
  // bytes), 5 for each other one (\u00xx).
  unsigned Extra;
  // The plain bytes are well-formed UTF-8 ending where a sequence ends, hold
  // no U+2028 or U+2029, and every byte outside Escapes is copied as it is.
  // From 61 to 64; 0 when something in the window (or in the sequence the
  // window before left open) needs the exact rules: then the window has no
  // plain bytes, and Escapes, EscapeCount and Extra are 0.
  unsigned Length;
};

// The ways a window can be classified. Scalar means no windows at all: the
// exact rules take every byte.
enum class ScanPath { Scalar, Sse2, Avx2 };

// A window is classified only when this many bytes beyond it are readable
// too, so that copies of its plain bytes may run over in whole vectors.
inline constexpr unsigned kScanOverrun = 64;

// Classifies consecutive windows of text[0, size), which must start where a
// UTF-8 sequence starts, on the active path (not ScanPath::Scalar) into
// `out`. Stops when `out` is full, after a window whose Length is 0, or when
// fewer than kScanWindow + kScanOverrun bytes are left from the next window
// on. Returns the number of windows written (0 only when `out` is empty or
// the text too short).
std::size_t scanWindows(const unsigned char* text, std::size_t size,
                        std::span<PlainWindow> out);

// What one byte becomes in the escaped text: Bytes[0, Length). Eight bytes
// in all, so that one load fetches both and one store writes the bytes.
struct Escape {
  char Bytes[7];
  unsigned char Length;
};

// What each byte becomes, for writeWindows: only the entries of the ASCII
// bytes it escapes are written as replacements, but any byte may be looked
// up.
using EscapeTable = std::array<Escape, 256>;

// What writeWindows did: it took text[0, Read) (the plain bytes of the
// windows it wrote) and wrote their escaped form to [to, End).
struct WrittenWindows {
  std::size_t Read;
  char* End;
};

// writeWindows may write up to this many bytes past the End it returns.
inline constexpr unsigned kWriteOverrun = 96;

// Writes the plain bytes of consecutive windows of text[0, size) (as
// scanWindows finds them, on the active path, not ScanPath::Scalar) to
// `to`: each byte outside Escapes as it is, each escape c as escapes[c].
// Every entry of `escapes` must be as long as PlainWindow::Extra counts
// (2 bytes for " \ LF CR tab, 6 for every other ASCII byte). Stops before a
// window whose Length is 0, or when fewer than kScanWindow + kScanOverrun
// bytes are left from the next window on. The window it stopped before
// starts at Read rounded up to a multiple of kScanWindow.
//
// text[0, clean) must be known plain: well-formed UTF-8 that ends where a
// sequence ends and holds no U+2028 or U+2029, as the plain bytes of
// windows scanWindows found are. Windows wholly inside it are not checked
// again, only searched for escapes. 0 when nothing is known.
WrittenWindows writeWindows(const unsigned char* text, std::size_t size,
                            char* to, const EscapeTable& escapes,
                            std::size_t clean);

// The active path: the widest this processor runs, unless a test or a
// benchmark chose another.
ScanPath scanPath();

// The paths this processor can run, Scalar first.
std::span<const ScanPath> availableScanPaths();

// Makes `path` the active one (tests and benchmarks only: not thread-safe).
// Returns false, changing nothing, when this processor cannot run it.
bool useScanPath(ScanPath path);

// "scalar", "sse2", "avx2".
const char* scanPathName(ScanPath path);

}  // namespace robopost
