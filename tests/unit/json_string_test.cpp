// SPDX-License-Identifier: Apache-2.0
#include "json_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "json_reference.h"
#include "json_string_kernel.h"
#include "utf8.h"

namespace robopost {

// Kernels by name in the tests' messages.
void PrintTo(StringKernel kernel, std::ostream* out) {
  *out << stringKernelName(kernel);
}

namespace {

using namespace std::string_literals;
using json_string::kWindow;
using json_string::kWindowOverrun;
using json_string::PlainWindow;
using json_string::WrittenWindows;
using reference::parseJsonString;
using reference::replaceMalformed;

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// `text` as the exact-rules kernel writes it, between quotes, whichever
// kernel is in use.
std::string exactJsonString(std::string_view text) {
  std::string out(jsonStringCapacity(text.size()), '\0');
  char* end = json_string::kExactKernel.Write(text, out.data(), 0);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return '"' + out + '"';
}

// `text` counted, then written with what counting found known plain, as
// the body writes it; the count must be the length written.
std::string countedThenWritten(std::string_view text) {
  JsonStringCount count = countJsonString(text);
  std::string out(jsonStringCapacity(text.size()), '\0');
  char* end = writeJsonString(text, out.data(), count.Clean);
  out.resize(static_cast<std::size_t>(end - out.data()));
  EXPECT_EQ(out.size(), count.Size);
  return '"' + out + '"';
}

std::string kernelName(const ::testing::TestParamInfo<StringKernel>& info) {
  return stringKernelName(info.param);
}

// A test on one kernel, skipped where this processor does not run it; the
// widest kernel is in use again after it.
class EachKernel : public ::testing::TestWithParam<StringKernel> {
 protected:
  void SetUp() override {
    if (!useStringKernel(GetParam())) {
      GTEST_SKIP() << "this processor does not run the "
                   << stringKernelName(GetParam()) << " kernel";
    }
  }
  void TearDown() override { useStringKernel(availableStringKernels().back()); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel,
                         ::testing::Values(StringKernel::Exact,
                                           StringKernel::Ssse3,
                                           StringKernel::Avx2),
                         kernelName);

// The same for what only the vector kernels have: their windows.
class EachVectorKernel : public EachKernel {
 protected:
  const json_string::Kernel& kernel() const {
    return json_string::activeKernel();
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, EachVectorKernel,
                         ::testing::Values(StringKernel::Ssse3,
                                           StringKernel::Avx2),
                         kernelName);

// The kernel a string is escaped with before main, from a static
// initialiser of this unit, whatever order the units' initialisers run in.
const StringKernel kKernelBeforeMain = [] {
  countJsonString(std::string(300, '<'));
  return activeStringKernel();
}();

TEST(StringKernels, TheWidestIsChosenOnFirstUseEvenBeforeMain) {
  EXPECT_EQ(kKernelBeforeMain, availableStringKernels().back());
}

TEST(StringKernels, TheWidestIsInUseAndEachNamed) {
  std::span<const StringKernel> kernels = availableStringKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), StringKernel::Exact);
  EXPECT_EQ(activeStringKernel(), kernels.back());
  EXPECT_STREQ(stringKernelName(StringKernel::Exact), "exact");
  EXPECT_STREQ(stringKernelName(StringKernel::Ssse3), "ssse3");
  EXPECT_STREQ(stringKernelName(StringKernel::Avx2), "avx2");
  // One the processor does not run is refused, the one in use kept.
  for (StringKernel kernel :
       {StringKernel::Exact, StringKernel::Ssse3, StringKernel::Avx2}) {
    if (std::ranges::find(kernels, kernel) != kernels.end()) continue;
    EXPECT_FALSE(useStringKernel(kernel));
    EXPECT_EQ(activeStringKernel(), kernels.back());
  }
}

struct StringCase {
  std::string Input;
  std::string Expected;  // between the quotes
};

class StringRule : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringRule, WritesTheExactBytes) {
  EXPECT_EQ(jsonString(GetParam().Input), "\"" + GetParam().Expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringRule,
    ::testing::Values(
        StringCase{"", ""}, StringCase{"hello", "hello"},
        StringCase{"a<b>&c", "a\\u003cb\\u003e\\u0026c"},
        StringCase{"say \"hi\" \\ now", "say \\\"hi\\\" \\\\ now"},
        StringCase{"\\n", "\\\\n"}, StringCase{"\n\r\t", "\\n\\r\\t"},
        StringCase{"\b\f\x1b\x01\x1f", "\\u0008\\u000c\\u001b\\u0001\\u001f"},
        StringCase{"a\0b"s, "a\\u0000b"}, StringCase{"/'\x7f", "/'\x7f"},
        StringCase{"总结 ok", "总结 ok"},
        StringCase{"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
        StringCase{"\xe2\x80\xa7", "\xe2\x80\xa7"},  // U+2027 is copied
        StringCase{"\xff", "\\ufffd"},
        StringCase{"x\xe4\xb8", "x\\ufffd\\ufffd"},           // cut short
        StringCase{"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate
        StringCase{"\xc0\x80", "\\ufffd\\ufffd"},             // overlong
        StringCase{"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},  // overlong
        StringCase{"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        StringCase{"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        StringCase{"\xef\xbf\xbd", "\xef\xbf\xbd"},
        StringCase{"\xc3\xa9\xc3", "\xc3\xa9\\ufffd"},
        StringCase{"\xe4\xb8<", "\\ufffd\\ufffd\\u003c"},
        // Escapes on both sides of the eight-byte fast path.
        StringCase{"abcdefgh<abcdefgh\"", "abcdefgh\\u003cabcdefgh\\\""},
        StringCase{"1234567\x80", "1234567\\ufffd"}));

TEST(StringRule, AppendsAfterExistingTextAndGrowsAsNeeded) {
  // Six output bytes per input byte, far beyond any reserved room.
  std::string out = "prefix";
  appendJsonString(out, std::string(100000, '<'));
  ASSERT_EQ(out.size(), 6u + 2 + 600000);
  EXPECT_EQ(out.substr(0, 13), "prefix\"\\u003c");
  EXPECT_EQ(out.substr(out.size() - 7), "\\u003c\"");
}

// --- Property: random bytes round-trip through a strict JSON reader. ---

TEST_P(EachKernel, RandomBytesDecodeBackWithReplacements) {
  std::mt19937 random(2024);
  for (int round = 0; round < 5000; ++round) {
    // Short inputs for the exact rules, longer ones for the windows.
    std::string input(random() % (round % 2 == 0 ? 40 : 400), '\0');
    for (char& c : input) {
      // Bias towards UTF-8 lead and continuation bytes.
      unsigned r = random() % 4;
      c = static_cast<char>(r == 0   ? random() % 0x80
                            : r == 1 ? 0x80 + random() % 0x40
                                     : random() % 256);
    }
    std::string json = jsonString(input);
    auto decoded = parseJsonString(json);
    ASSERT_TRUE(decoded.has_value()) << ::testing::PrintToString(input);
    ASSERT_EQ(*decoded, replaceMalformed(input))
        << ::testing::PrintToString(input);
    for (char forbidden : {'<', '>', '&'}) {
      ASSERT_EQ(json.find(forbidden), std::string::npos);
    }
  }
}

TEST_P(EachKernel, LongMixedTextDecodesBack) {
  // Pieces that exercise the sixteen-byte and multi-byte runs and their
  // boundaries.
  const std::vector<std::string> pieces = {"abcdefghijklmnopqrstuvwxyz",
                                           "总结",
                                           "：",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\x94",
                                           "<",
                                           "\"",
                                           "\n",
                                           "\x01",
                                           "\xe4\xb8",
                                           "\xff",
                                           "\xf0\x9f\x98\x80",
                                           " ",
                                           "\xed\xa0\x80",
                                           "\xc3\xa9"};
  std::mt19937 random(99);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    for (int n = random() % 60; n > 0; --n)
      input += pieces[random() % pieces.size()];
    std::string json = jsonString(input);
    auto decoded = parseJsonString(json);
    ASSERT_TRUE(decoded.has_value()) << ::testing::PrintToString(input);
    ASSERT_EQ(*decoded, replaceMalformed(input))
        << ::testing::PrintToString(input);
  }
}

// The fast paths skip plain text many bytes at a time: every escaped byte
// must still be found at every offset inside a long run, and bytes next to
// the escaped ones in value ('=', '?', '#', '%', 0x7F) must not be taken
// for them.
TEST_P(EachKernel, FindsEscapesAtEveryOffsetOfLongRuns) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {"\xff", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"é", "é"},
      {"=?#%'$\x7f ~", "=?#%'$\x7f ~"}};
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      std::string text = std::string(offset, 'a') + raw + std::string(150, 'b');
      ASSERT_EQ(jsonString(text), "\"" + std::string(offset, 'a') + escaped +
                                      std::string(150, 'b') + "\"")
          << "offset " << offset << " of " << escaped;
    }
  }
}

// The pieces the windows must hand to the exact rules or take whole: every
// kind of multi-byte sequence, well formed and not, and every escape.
const std::vector<std::string>& boundaryPieces() {
  static const std::vector<std::string> pieces = {"\xc3\xa9",
                                                  "\xdf\xbf",
                                                  "总",
                                                  "\xef\xbc\x9a",
                                                  "\xe0\xa0\x80",
                                                  "\xed\x9f\xbf",
                                                  "\xee\x80\x80",
                                                  "\xf0\x9f\x98\x80",
                                                  "\xf4\x8f\xbf\xbf",
                                                  "\xf3\xbf\xbf\xbf",
                                                  "\xe2\x80\xa8",
                                                  "\xe2\x80\xa9",
                                                  "\xe2\x80\xa7",
                                                  "\xe2\x80\x94",
                                                  "\"",
                                                  "\\",
                                                  "<",
                                                  ">",
                                                  "&",
                                                  "\t",
                                                  "\n",
                                                  "\r",
                                                  "\x01",
                                                  "\x1f",
                                                  std::string(1, '\0'),
                                                  "\x7f",
                                                  "\xe4\xb8",
                                                  "\xe4",
                                                  "\xc3",
                                                  "\xf0\x9f\x98",
                                                  "\xf0\x9f",
                                                  "\xed\xa0\x80",
                                                  "\xe0\x80\xaf",
                                                  "\xe0\x9f\xbf",
                                                  "\xf0\x8f\xbf\xbf",
                                                  "\xf4\x90\x80\x80",
                                                  "\xc0\xaf",
                                                  "\xc1\xbf",
                                                  "\xf5\x80\x80\x80",
                                                  "\xff",
                                                  "\xfe",
                                                  "\x80",
                                                  "\xbf\xbf",
                                                  "\xe2\x80",
                                                  "\xe2\x80\xe2\x80\xa8"};
  return pieces;
}

// Each piece at every offset across the first windows (64 bytes each, and
// shorter where a sequence is left open), in ASCII, Chinese and mixed text:
// the bytes of every kernel are those of the exact rules, and they decode
// back to the text with U+FFFD for each malformed byte. Counted first (which
// finds the text plain up to the piece, or to its end) and then written,
// the same bytes.
TEST_P(EachKernel, EveryPieceAtEveryBlockBoundary) {
  const std::string fillers[] = {"abcdefgh", "总结报告", "ab总"};
  std::vector<std::string> inputs;
  for (const std::string& filler : fillers) {
    for (const std::string& piece : boundaryPieces()) {
      for (std::size_t offset = 0; offset < 200; ++offset) {
        std::string text;
        while (text.size() < offset) text += filler;
        text.resize(offset);  // may cut the filler's last character
        text += piece;
        while (text.size() < 400) text += filler;
        inputs.push_back(text);
      }
    }
  }
  for (const std::string& input : inputs) {
    std::string json = jsonString(input);
    ASSERT_EQ(json, exactJsonString(input)) << ::testing::PrintToString(input);
    auto decoded = parseJsonString(json);
    ASSERT_TRUE(decoded.has_value()) << ::testing::PrintToString(input);
    ASSERT_EQ(*decoded, replaceMalformed(input));
    ASSERT_EQ(countedThenWritten(input), json)
        << ::testing::PrintToString(input);
  }
}

// Two pieces next to each other at every offset, so that the first can end
// where a window ends and the second begin the next one.
TEST_P(EachKernel, PairsOfPiecesAcrossWindowEnds) {
  const auto& pieces = boundaryPieces();
  std::vector<std::string> inputs;
  for (const std::string& first : pieces) {
    for (const std::string& second : pieces) {
      for (std::size_t offset = 58; offset < 66; ++offset) {
        inputs.push_back(std::string(offset, 'a') + first + second +
                         std::string(150, 'b'));
      }
    }
  }
  for (const std::string& input : inputs) {
    std::string exact = exactJsonString(input);
    ASSERT_EQ(jsonString(input), exact) << ::testing::PrintToString(input);
    ASSERT_EQ(countedThenWritten(input), exact)
        << ::testing::PrintToString(input);
  }
}

// What the windows report: they must take plain text whole (not hand
// everything to the exact rules), find each escape, leave a sequence open
// at the end to the next window, and refuse what is not plain; written,
// they copy their plain bytes, each escape replaced.
TEST_P(EachVectorKernel, WindowsTakePlainTextAndFindEachEscape) {
  std::string text(64 * 3 + kWindowOverrun, 'a');
  text[3] = '"';      // short
  text[10] = '<';     // long
  text[63] = '\x01';  // long
  text.replace(70, 3, "总");
  text.replace(126, 3, "总");  // open at the end of the second window
  text.replace(130, 4, "\xf0\x9f\x98\x80");
  auto scan = [&](const std::string& t, std::size_t size,
                  std::span<PlainWindow> out) {
    return kernel().ScanWindows(
        reinterpret_cast<const unsigned char*>(t.data()), size, out);
  };
  auto write = [&](const std::string& t, std::vector<char>& out,
                   std::size_t clean) {
    return kernel().WriteWindows(
        reinterpret_cast<const unsigned char*>(t.data()), t.size(), out.data(),
        clean);
  };
  std::array<PlainWindow, 8> windows{};
  std::size_t count = scan(text, text.size(), windows);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(windows[0].Length, 64u);
  EXPECT_EQ(windows[0].Escapes, std::uint64_t{1} << 3 | std::uint64_t{1} << 10 |
                                    std::uint64_t{1} << 63);
  EXPECT_EQ(windows[0].EscapeCount, 3u);
  EXPECT_EQ(windows[0].Extra, 1u + 5 + 5);
  EXPECT_EQ(windows[1].Length, 126u - 64);
  EXPECT_EQ(windows[1].Escapes, 0u);
  EXPECT_EQ(windows[2].Length, 64u);

  // Written, the same windows: the escapes replaced, the rest as it is,
  // the sequence left open at the end of the second taken by the third.
  std::string expected = text.substr(0, 192);
  expected.replace(63, 1, "\\u0001");
  expected.replace(10, 1, "\\u003c");
  expected.replace(3, 1, "\\\"");
  std::vector<char> out(expected.size() + kJsonStringOverrun, '?');
  WrittenWindows written = write(text, out, 0);
  EXPECT_EQ(written.Read, 192u);
  ASSERT_EQ(written.End - out.data(),
            static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_EQ(std::string(out.data(), expected.size()), expected);

  // A broken sequence (here the last byte of the open one) is refused.
  std::string broken = text;
  broken[128] = 'a';
  count = scan(broken, broken.size(), windows);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(windows[1].Length, 126u - 64);
  EXPECT_EQ(windows[2].Length, 0u);
  // Written, it ends before the open sequence: its lead is not the
  // writer's until the window after has been taken.
  written = write(broken, out, 0);
  EXPECT_EQ(written.Read, 126u);
  ASSERT_EQ(written.End - out.data(), 126 + 1 + 5 + 5);
  EXPECT_EQ(std::string(out.data(), 126 + 1 + 5 + 5),
            expected.substr(0, 126 + 1 + 5 + 5));

  // Known plain, the same text is written the same, whether the windows
  // are taken as known (up to where the second window's plain bytes end,
  // to the end of the sequence it leaves open, or all of it) or checked;
  // the broken one too, known plain up to its open sequence. Where
  // `clean` ends, checking resumes with the sequence the last known
  // window left open.
  for (std::size_t clean : {126u, 129u, 192u, 256u}) {
    std::fill(out.begin(), out.end(), '?');
    written = write(text, out, clean);
    EXPECT_EQ(written.Read, 192u) << clean;
    ASSERT_EQ(written.End - out.data(),
              static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(std::string(out.data(), expected.size()), expected) << clean;
  }
  written = write(broken, out, 126);
  EXPECT_EQ(written.Read, 126u);
  EXPECT_EQ(written.End - out.data(), 126 + 1 + 5 + 5);
  // Windows inside `clean` are not checked again: the caller's word is
  // taken, the broken byte copied (which shows that they were taken so).
  std::string unchecked = text;
  unchecked[20] = '\xff';
  written = write(unchecked, out, 64);
  EXPECT_EQ(written.Read, 192u);
  EXPECT_EQ(out[20 + 1 + 5], '\xff');
  written = write(unchecked, out, 63);
  EXPECT_EQ(written.Read, 0u);

  // Too short for a window with its overrun: none.
  EXPECT_EQ(scan(text, kWindow + kWindowOverrun - 1, windows), 0u);
}

// A sequence left open at the end of a window known plain, for each length
// and each place a lead can be left open in (the last one, two or three
// bytes): when that window is the last, the plain bytes end before the
// lead; when the next is checked, it takes the sequence's continuation
// bytes as the rest of it. Written the same with `clean` 0.
TEST_P(EachVectorKernel, KnownPlainWindowsLeaveTheirOpenSequenceToTheNext) {
  const std::string sequences[] = {
      "\xc3\xa9",     "\xdf\xbf",         "总",
      "\xef\xbf\xbd", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
  for (const std::string& sequence : sequences) {
    for (std::size_t open = 1; open < sequence.size(); ++open) {
      for (std::size_t window : {0u, 1u}) {
        // Two windows and the overrun; the sequence across the end of the
        // first or of the second, `open` of its bytes before that end.
        std::string text(2 * kWindow + kWindowOverrun, 'a');
        std::size_t lead = (window + 1) * kWindow - open;
        text.replace(lead, sequence.size(), sequence);
        auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t read = window == 0 ? 2 * kWindow : lead;
        SCOPED_TRACE(::testing::PrintToString(sequence) + " open " +
                     std::to_string(open) + " in window " +
                     std::to_string(window));
        for (std::size_t clean :
             {std::size_t{0}, lead + sequence.size(), text.size()}) {
          std::vector<char> out(text.size() + kJsonStringOverrun);
          WrittenWindows written =
              kernel().WriteWindows(bytes, text.size(), out.data(), clean);
          EXPECT_EQ(written.Read, read) << "clean " << clean;
          EXPECT_EQ(std::string(out.data(), written.End), text.substr(0, read))
              << "clean " << clean;
        }
      }
    }
  }
}

// `text` as decodeUtf8 reads it: each well-formed sequence as it is, U+FFFD
// for each byte that begins none.
std::string bySharedDecoder(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = decodeUtf8(text, at).Length;
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

// The escaping table (its classes of lead bytes and their second-byte
// ranges) and the windows' validation against the shared decoder: every
// one- and two-byte input, every three- and four-byte input over the leads
// and second bytes that decide, with telling last bytes, decodes from the
// JSON to what decodeUtf8 makes of it, as the exact rules write it; then
// those whose later bytes are all telling ones, at offsets 0, 30 and 62 of
// 128 bytes (across a vector's end and a window's), go through the kernel
// and must come out as the exact rules wrote them. The bytes before each begin
// with a two-byte character: after a window that said no, the exact rules hand
// back there, so the offsets hold whatever came before.
TEST_P(EachKernel, AgreesWithTheUtf8DecoderOnEverySequenceClass) {
  const unsigned char tails[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xA8, 0xBF, 0xC0, 0xE4, 0xFF};
  auto telling = [&](unsigned char byte) {
    return std::ranges::find(tails, byte) != std::end(tails);
  };
  for (unsigned a = 0; a < 256; ++a) {
    std::vector<std::string> inputs{std::string(1, static_cast<char>(a))};
    for (unsigned b = 0; b < 256; ++b) {
      std::string two{static_cast<char>(a), static_cast<char>(b)};
      inputs.push_back(two);
      if (a < 0xE0) continue;
      for (unsigned char c : tails) {
        inputs.push_back(two + static_cast<char>(c));
        if (a < 0xF0) continue;
        for (unsigned char d : tails) {
          inputs.push_back(two + static_cast<char>(c) + static_cast<char>(d));
        }
      }
    }
    std::string windows;   // each input at offsets 0, 30 and 62
    std::string expected;  // the same with each as the exact rules wrote it
    for (const std::string& input : inputs) {
      std::string json = exactJsonString(input);
      auto decoded = parseJsonString(json);
      ASSERT_TRUE(decoded.has_value()) << ::testing::PrintToString(input);
      ASSERT_EQ(*decoded, bySharedDecoder(input))
          << ::testing::PrintToString(input);
      if (!std::all_of(input.begin() + 1, input.end(), telling)) continue;
      std::string_view escaped =
          std::string_view(json).substr(1, json.size() - 2);
      for (std::size_t offset : {0u, 30u, 62u}) {
        std::string before =
            offset == 0 ? "" : "\xc3\xa9" + std::string(offset - 2, 'a');
        std::string after(2 * kWindow - offset - input.size(), 'b');
        windows += before + input + after;
        expected += before;
        expected += escaped;
        expected += after;
      }
    }
    std::string json = jsonString(windows);
    std::string_view got = std::string_view(json).substr(1);
    auto at = std::ranges::mismatch(got, expected).in1 - got.begin();
    ASSERT_TRUE(got == expected + '"')
        << "lead byte " << a << ": differs at byte " << at;
  }
}

}  // namespace
}  // namespace robopost
