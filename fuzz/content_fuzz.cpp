// SPDX-License-Identifier: Apache-2.0
// libFuzzer entry: piped input handed over in pieces of fuzzed sizes.
// Properties:
// - the content is the input's lines joined with one LF, as a plain
//   split and join makes them: one CR before each LF dropped, the last
//   line's one trailing CR dropped, the LF after the last line dropped;
// - neither the piece sizes nor the size hint change it;
// - a read error gives its text and nothing else.
// Inputs stay far below the 8 MiB from which a large reservation is made.
// A violated property aborts, which libFuzzer reports as a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content.h"

namespace {

[[noreturn]] void fail(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

std::string reference(std::string_view input) {
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t lf = input.find('\n');
    if (lf == std::string_view::npos) {
      if (!input.empty()) lines.push_back(input);
      break;
    }
    lines.push_back(input.substr(0, lf));
    input.remove_prefix(lf + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (i > 0) out.push_back('\n');
    out.append(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  // Three bytes of settings, then the input.
  std::uint32_t state = data[0] | (data[1] << 8) | 1U;
  const std::uint8_t mode = data[2];
  std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  std::optional<std::size_t> hint;
  switch (mode % 4) {
    case 1:
      hint = input.size();
      break;
    case 2:
      hint = input.size() / 2;
      break;
    case 3:
      hint = input.size() + 100;
      break;
    default:
      break;
  }
  const bool failing = (mode & 4) != 0;
  const std::size_t failAt = failing ? input.size() * (mode >> 3) / 32 : 0;

  std::size_t offset = 0;
  auto reader =
      [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    if (failing && offset >= failAt) return std::unexpected("boom: read");
    // A small generator picks the piece size: mostly short, sometimes
    // the whole buffer.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t piece =
        (state & 7) == 0 ? buffer.size() : 1 + (state >> 8) % 97;
    piece = std::min({piece, buffer.size(), input.size() - offset});
    if (failing)
      piece = std::min(piece, std::max<std::size_t>(failAt - offset, 1));
    std::memcpy(buffer.data(), input.data() + offset, piece);
    offset += piece;
    return piece;
  };
  auto content = robopost::gatherContent(reader, hint);
  if (failing) {
    // failAt is at most the input's size, so the error comes before the
    // end of input is seen.
    if (content || content.error() != "boom: read") {
      fail("a read error gives its text");
    }
    return 0;
  }
  if (!content) fail("input without a read error is gathered");
  if (*content != reference(input)) fail("content equals split and join");
  return 0;
}
