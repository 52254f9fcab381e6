// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <utility>

namespace robopost {

// Both writers must hold a callable: write() calls them unchecked, and an empty std::function
// throws std::bad_function_call.
Output::Output(StreamWriter out, StreamWriter err)
    : out_(std::move(out)), err_(std::move(err)) {}

void Output::outLine(std::string_view line) { write(out_, line, true); }

void Output::errLine(std::string_view line) { write(err_, line, true); }

void Output::errText(std::string_view text) { write(err_, text, false); }

void Output::write(const StreamWriter& writer, std::string_view text,
                   bool lineEnd) {
  auto written = writer(text, lineEnd);
  // Both streams share this one slot: if out_ fails and then err_ does, the text from out_ stays
  // and the later one is dropped.
  if (!written && !failure_) failure_ = std::move(written.error());
}

}  // namespace robopost
