// SPDX-License-Identifier: Apache-2.0
// The run's two output streams as the steps see them: every write is made,
// in order, and the first one that failed is kept, so that a delivery once
// started goes on to its end and the failure can be told once, afterwards.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace robopost {

// Writes `text` and, when `lineEnd`, one LF after it, to one stream.
// Succeeds once every byte is written; fails with the text that names the
// stream and the reason, e.g. "write /dev/stdout: REASON".
using StreamWriter = std::function<std::expected<void, std::string>(
    std::string_view text, bool lineEnd)>;

class Output {
 public:
  Output(StreamWriter out, StreamWriter err);

  // `line` and one LF on standard output / standard error.
  void outLine(std::string_view line);
  void errLine(std::string_view line);
  // `text` as it is on standard error.
  void errText(std::string_view text);

  // The text of the first write that failed; nullopt while none has.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void write(const StreamWriter& writer, std::string_view text, bool lineEnd);

  StreamWriter out_;
  StreamWriter err_;
  std::optional<std::string> failure_;
};

}  // namespace robopost
