// SPDX-License-Identifier: Apache-2.0
// Test helper for the Windows program: starts PROGRAM with COMMAND_LINE as
// its exact command line, the standard handles passed on, waits for it and
// exits with its exit status. Under wine the first word of a program's
// command line is otherwise always its full path, so a test could not show
// how the program names itself.
//
//   robopost_launcher PROGRAM COMMAND_LINE
//
// Exits 125 when it cannot start PROGRAM, 126 when it is used wrongly.
#include <windows.h>
// (first: the other Windows headers need it)
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

void inheritable(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
}

}  // namespace

int main() {
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFreer> words(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (words == nullptr || count != 3) {
    std::fputs("usage: robopost_launcher PROGRAM COMMAND_LINE\n", stderr);
    return 126;
  }
  std::wstring program = words.get()[1];
  std::wstring commandLine = words.get()[2];

  inheritable(STD_INPUT_HANDLE);
  inheritable(STD_OUTPUT_HANDLE);
  inheritable(STD_ERROR_HANDLE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                        TRUE, 0, nullptr, nullptr, &startup, &process)) {
    // Said on standard error, so that a test shows why it got nothing.
    std::fprintf(stderr, "robopost_launcher: cannot start the program: %lu\n",
                 ::GetLastError());
    return 125;
  }
  OwnedHandle thread(process.hThread);
  OwnedHandle child(process.hProcess);
  DWORD status = 125;
  if (::WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(child.get(), &status)) {
    std::fprintf(stderr, "robopost_launcher: lost the program: %lu\n",
                 ::GetLastError());
    return 125;
  }
  return static_cast<int>(status);
}
