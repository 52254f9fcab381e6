// SPDX-License-Identifier: Apache-2.0
// The kernels of the JSON string rule (json_string.h): each applies the
// rule's tables (json_string_rule.h) to a whole text and writes the same
// bytes. The exact-rules kernel takes a byte or a sequence at a time. A
// vector kernel classifies the text 64 bytes at a time (a window): where a
// window holds well-formed UTF-8 and no separator it finds the window's
// escapes and copies the rest, and where it holds anything else the exact
// rules take that window. The vector kernels are one algorithm
// (json_string_windows.inc) over each processor's vector of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "json_string.h"

namespace robopost::json_string {

// The bytes one window holds.
inline constexpr unsigned kWindow = 64;

// A window is classified only when this many bytes beyond it are readable
// too, so that copies of its plain bytes may run over in whole vectors.
inline constexpr unsigned kWindowOverrun = 64;

// What a window of text says. A window w of a run starts at byte 64 * w of
// it, and its plain bytes run from where the window before ended (the
// run's first byte for the first) to byte 64 * w + Length: a sequence left
// open at one window's end is taken by the next.
struct PlainWindow {
  // Bit k set: byte k of the window is an ASCII byte the rule escapes.
  std::uint64_t Escapes;
  // The number of bits set in Escapes.
  unsigned EscapeCount;
  // The bytes the escapes add: 1 for each short escape, 5 for each long
  // one (kEscapes).
  unsigned Extra;
  // The plain bytes are well-formed UTF-8 ending where a sequence ends, hold
  // no U+2028 or U+2029, and every byte outside Escapes is copied as it is.
  // From 61 to 64; 0 when something in the window (or in the sequence the
  // window before left open) needs the exact rules: then the window has no
  // plain bytes, and Escapes, EscapeCount and Extra are 0.
  unsigned Length;
};

// What writing windows did: it took text[0, Read) (the plain bytes of the
// windows it wrote) and wrote their escaped form to [to, End).
struct WrittenWindows {
  std::size_t Read;
  char* End;
};

// One kernel: which, whether this processor runs it, and what it does.
struct Kernel {
  StringKernel Id;
  bool (*Runs)();
  // countJsonString and writeJsonString, on this kernel.
  JsonStringCount (*Count)(std::string_view text);
  char* (*Write)(std::string_view text, char* to, std::size_t clean);
  // The windows alone, for tests (the exact-rules kernel has none: 0
  // windows, nothing read). ScanWindows classifies consecutive windows of
  // text[0, size), which must start where a UTF-8 sequence starts, into
  // `out`; it stops when `out` is full, after a window whose Length is 0,
  // or when fewer than kWindow + kWindowOverrun bytes are left from the
  // next window on, and returns the number of windows written.
  // WriteWindows writes the plain bytes of the same windows to `to`, each
  // byte outside Escapes as it is and each escape as kEscapes has it; it
  // stops before a window whose Length is 0 or where ScanWindows stops.
  // The window it stopped before starts at Read rounded up to a multiple
  // of kWindow. text[0, clean) is known plain (writeJsonString): the
  // windows wholly inside it are not checked again, only searched for
  // escapes. WriteWindows may write up to kJsonStringOverrun bytes past
  // End.
  std::size_t (*ScanWindows)(const unsigned char* text, std::size_t size,
                             std::span<PlainWindow> out);
  WrittenWindows (*WriteWindows)(const unsigned char* text, std::size_t size,
                                 char* to, std::size_t clean);
};

extern const Kernel kExactKernel;
// x86-64 only (json_string_x86.cpp).
extern const Kernel kSsse3Kernel;
extern const Kernel kAvx2Kernel;

// The kernel in use (json_string.h's activeStringKernel).
const Kernel& activeKernel();

}  // namespace robopost::json_string
