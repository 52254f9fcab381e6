// SPDX-License-Identifier: Apache-2.0
// The Windows platform layer where it meets what only Windows has: standard
// handles that are pipes in PIPE_NOWAIT mode, as a parent may leave them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform.h"

namespace robopost {
namespace {

// An anonymous pipe whose one end is in PIPE_NOWAIT mode and stands in for
// a standard handle while the test runs.
class NoWaitPipe {
 public:
  NoWaitPipe(DWORD standard, bool readEnd) : standard_(standard) {
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 64 << 10));
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    EXPECT_TRUE(::SetNamedPipeHandleState(readEnd ? read_ : write_, &mode,
                                          nullptr, nullptr));
    saved_ = ::GetStdHandle(standard);
    ::SetStdHandle(standard, readEnd ? read_ : write_);
  }
  ~NoWaitPipe() {
    ::SetStdHandle(standard_, saved_);
    closeWrite();
    ::CloseHandle(read_);
  }
  HANDLE read() const { return read_; }
  HANDLE write() const { return write_; }
  void closeWrite() {
    if (write_ != nullptr) ::CloseHandle(write_);
    write_ = nullptr;
  }

 private:
  DWORD standard_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  HANDLE saved_ = nullptr;
};

// Reads the pipe to its end, starting only after a while.
std::string readSlowly(HANDLE pipe) {
  ::Sleep(200);
  std::string all;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    all.append(buffer, got);
  }
  return all;
}

TEST(NoWaitPipes, OutputToAFullPipeIsWrittenWhole) {
  NoWaitPipe pipe(STD_OUTPUT_HANDLE, false);
  std::string text(1 << 20, 'o');
  std::string read;
  std::thread reader([&] { read = readSlowly(pipe.read()); });
  auto written = writeText(Stream::Out, text);
  pipe.closeWrite();
  reader.join();
  EXPECT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(read, text);
}

TEST(NoWaitPipes, InputFromASlowWriterIsReadWhole) {
  NoWaitPipe pipe(STD_INPUT_HANDLE, true);
  std::thread writer([&] {
    for (const char* line : {"first\n", "second\n"}) {
      ::Sleep(200);
      DWORD written = 0;
      ::WriteFile(pipe.write(), line, static_cast<DWORD>(std::strlen(line)),
                  &written, nullptr);
    }
    pipe.closeWrite();
  });
  std::string read;
  char buffer[64];
  for (;;) {
    auto got = readStdin(buffer);
    ASSERT_TRUE(got.has_value()) << got.error();
    if (*got == 0) break;
    read.append(buffer, *got);
  }
  writer.join();
  EXPECT_EQ(read, "first\nsecond\n");
}

}  // namespace
}  // namespace robopost
