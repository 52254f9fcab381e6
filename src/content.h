// SPDX-License-Identifier: Apache-2.0
// Gathering piped standard input into the message content.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "growing_buffer.h"  // ByteReader

namespace robopost {

// Reads `read` to its end and returns its lines joined with one LF. A line
// ends at an LF; one CR right before the LF is dropped, and the last line,
// when it has no LF, also loses one trailing CR; every other CR stays. So
// "first\r\nsecond\n\nthird" gives "first\nsecond\n\nthird" and "hello\n"
// gives "hello". Lines have no length limit and any byte, zero included, is
// kept. `sizeHint`, when known, is used only to reserve memory. On a read
// error returns its text and nothing of what was read; when memory runs
// out, "out of memory". The caller names the input in front of either.
std::expected<std::string, std::string> gatherContent(
    const ByteReader& read, std::optional<std::size_t> sizeHint = {});

}  // namespace robopost
