// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace robopost {
namespace {

// Records every write; fails those whose number (from 1) is in `failing`.
struct FakeStream {
  FakeStream(std::string name, std::vector<int> failing)
      : Name(std::move(name)), Failing(std::move(failing)) {}

  std::string Name;
  std::vector<int> Failing;
  std::vector<std::string> Written;
  // Counts this stream's writes only. It goes up before the comparison with Failing, so the first
  // write is number 1.
  int Calls = 0;

  // The returned closure holds a pointer to this object, so the stream must stay in place for as
  // long as the writer is used.
  StreamWriter writer() {
    return [this](std::string_view text,
                  bool lineEnd) -> std::expected<void, std::string> {
      ++Calls;
      // The text is recorded before the failure check, so a write that fails still shows up in
      // Written.
      Written.push_back(std::string(text) + (lineEnd ? "\n" : ""));
      for (int n : Failing) {
        if (n == Calls) {
          return std::unexpected("write " + Name + ": call " +
                                 std::to_string(n));
        }
      }
      return {};
    };
  }
};

TEST(Output, EveryWriteIsMadeAndTheFirstFailureKept) {
  // Each stream counts its own calls: "reply" is call 2 on out, "late" is call 2 on err and "more"
  // is call 3 on out.
  FakeStream out("/dev/stdout", {2, 3});
  FakeStream err("/dev/stderr", {2});
  Output output(out.writer(), err.writer());
  output.outLine("echo");
  EXPECT_EQ(output.failure(), std::nullopt);
  output.errText("Usage:");
  output.outLine("reply");  // fails
  output.errLine("late");   // fails too, but is not the first
  output.outLine("more");   // fails; still attempted
  EXPECT_EQ(out.Written,
            (std::vector<std::string>{"echo\n", "reply\n", "more\n"}));
  EXPECT_EQ(err.Written, (std::vector<std::string>{"Usage:", "late\n"}));
  EXPECT_EQ(output.failure(), "write /dev/stdout: call 2");
}

}  // namespace
}  // namespace robopost
