// SPDX-License-Identifier: Apache-2.0
// The operating system on 64-bit Windows: Unicode command line, standard
// input by handle, console-aware output, and UTF-8 everywhere above.
#include <windows.h>
// (first: the other Windows headers need it)
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <limits>
#include <memory>

#include "growing_buffer.h"
#include "platform.h"
#include "utf16.h"

namespace robopost {
namespace {

// Largest single ReadFile/WriteFile request; the count is a DWORD.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Closes the handle it owns; move-only.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.handle_) {
    other.handle_ = INVALID_HANDLE_VALUE;
  }
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
  }

 private:
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE handle_;
};

// Frees memory the system allocated with LocalAlloc (FormatMessageW's
// buffer, CommandLineToArgvW's array).
struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalFreer>;

std::u16string toUtf16(const wchar_t* text, std::size_t length) {
  return std::u16string(text, text + length);
}

std::wstring toWide(std::string_view utf8) {
  std::u16string units = utf8ToUtf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string fromWide(const wchar_t* text, std::size_t length) {
  return utf16ToUtf8(toUtf16(text, length));
}

// The system's description of an error code, in English where the system
// has it, else in the user's language; without the trailing line end.
std::string systemErrorText(DWORD code) {
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER |
                      FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS;
  for (DWORD language :
       {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* buffer = nullptr;
    DWORD length =
        ::FormatMessageW(flags, nullptr, code, language,
                         reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    LocalMemory<wchar_t> owner(buffer);
    if (length == 0 || buffer == nullptr) continue;
    while (length > 0 &&
           (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
            buffer[length - 1] == L' ')) {
      --length;
    }
    return fromWide(buffer, length);
  }
  return "winapi error #" + std::to_string(code);
}

// Which of the standard handles (input, output, error) were missing or
// closed when the program started; they are held on NUL since, and count
// as closed.
bool closedAtStart[3] = {false, false, false};

constexpr DWORD kStandardHandles[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                       STD_ERROR_HANDLE};

bool isOpenHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN ||
         ::GetLastError() != ERROR_INVALID_HANDLE;
}

HANDLE streamHandle(Stream stream) {
  return ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE
                                              : STD_ERROR_HANDLE);
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(handle, &mode) != 0;
}

// True for a pipe handle in PIPE_NOWAIT mode, which its creator may have
// set and shares with us: a write to it while it is full takes nothing and
// succeeds, a read while it is empty fails with ERROR_NO_DATA. Neither is
// a failure, and an anonymous pipe cannot be waited on: the caller tries
// again a moment later.
bool isNoWaitPipe(HANDLE handle) {
  DWORD state = 0;
  return ::GetFileType(handle) == FILE_TYPE_PIPE &&
         ::GetNamedPipeHandleStateW(handle, &state, nullptr, nullptr, nullptr,
                                    nullptr, 0) &&
         (state & PIPE_NOWAIT) != 0;
}

constexpr DWORD kNoWaitRetryMs = 1;

// Writes every byte, resuming after partial writes and waiting while a
// PIPE_NOWAIT pipe is full. Returns the system's error code of a failed
// write, or NO_ERROR.
DWORD writeAllBytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      return ::GetLastError();
    }
    if (written == 0) {
      if (!isNoWaitPipe(handle)) return ERROR_WRITE_FAULT;
      ::Sleep(kNoWaitRetryMs);
    }
    bytes.remove_prefix(written);
  }
  return NO_ERROR;
}

// A console shows UTF-16 whatever its code page. Long text goes in pieces
// that the console accepts, never splitting a surrogate pair. Returns the
// system's error code of a failed write, or NO_ERROR.
DWORD writeConsole(HANDLE handle, std::string_view utf8) {
  constexpr std::size_t kPiece = 8192;
  std::wstring text = toWide(utf8);
  std::wstring_view rest(text);
  while (!rest.empty()) {
    std::size_t count = std::min(rest.size(), kPiece);
    if (count < rest.size() && rest[count - 1] >= 0xD800 &&
        rest[count - 1] <= 0xDBFF) {
      --count;
    }
    DWORD written = 0;
    if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(count),
                         &written, nullptr)) {
      return ::GetLastError();
    }
    if (written == 0) return ERROR_WRITE_FAULT;
    rest.remove_prefix(std::min<std::size_t>(written, rest.size()));
  }
  return NO_ERROR;
}

std::expected<void, std::string> writeToStream(Stream stream,
                                               std::string_view text) {
  HANDLE handle = streamHandle(stream);
  DWORD error = ERROR_INVALID_HANDLE;
  if (!closedAtStart[stream == Stream::Out ? 1 : 2] && handle != nullptr &&
      handle != INVALID_HANDLE_VALUE) {
    error = isConsole(handle) ? writeConsole(handle, text)
                              : writeAllBytes(handle, text);
  }
  if (error == NO_ERROR) return {};
  return std::unexpected(std::string(stream == Stream::Out
                                         ? "write /dev/stdout: "
                                         : "write /dev/stderr: ") +
                         systemErrorText(error));
}

}  // namespace

void initPlatform() {
  // A standard handle closed at start is a number the next file or socket
  // may be given, and our output would go there: hold it on NUL, and answer
  // for it as for the closed one. (The handle is never closed: it lives as
  // long as the process.)
  for (int index = 0; index < 3; ++index) {
    if (isOpenHandle(::GetStdHandle(kStandardHandles[index]))) continue;
    HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null != INVALID_HANDLE_VALUE) {
      ::SetStdHandle(kStandardHandles[index], null);
    }
    closedAtStart[index] = true;
  }
  // Our own reads and writes go through handles, untouched by the C
  // runtime; anything else that uses the runtime's streams must not turn
  // LF into CRLF or stop at Ctrl+Z either.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // The system splits its own command line: the first word as written,
  // less surrounding quotes, then the arguments by the usual rules.
  int count = 0;
  LocalMemory<wchar_t*> words(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> arguments;
  if (words == nullptr) {
    // Only when memory runs out; the runtime's narrow split is the best left.
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
  }
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const wchar_t* word = words.get()[i];
    arguments.push_back(fromWide(word, std::wcslen(word)));
  }
  return arguments;
}

bool isInputFromPipe() {
  if (closedAtStart[0]) return true;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return true;
  ::SetLastError(NO_ERROR);
  DWORD type = ::GetFileType(input);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return true;
  return type != FILE_TYPE_CHAR;
}

std::optional<std::size_t> stdinSizeHint() {
  if (closedAtStart[0]) return std::nullopt;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE ||
      ::GetFileType(input) != FILE_TYPE_DISK) {
    return std::nullopt;
  }
  LARGE_INTEGER size{};
  LARGE_INTEGER here{};
  if (!::GetFileSizeEx(input, &size) ||
      !::SetFilePointerEx(input, LARGE_INTEGER{}, &here, FILE_CURRENT) ||
      here.QuadPart < 0 || here.QuadPart > size.QuadPart) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(size.QuadPart - here.QuadPart);
}

std::expected<std::size_t, std::string> readStdin(std::span<char> buffer) {
  if (closedAtStart[0]) {
    return std::unexpected(systemErrorText(ERROR_INVALID_HANDLE));
  }
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD chunk = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(input, buffer.data(), chunk, &got, nullptr)) return got;
    DWORD error = ::GetLastError();
    // The writer closing its end of a pipe is the end of input here.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    if (error != ERROR_NO_DATA || !isNoWaitPipe(input)) {
      return std::unexpected(systemErrorText(error));
    }
    ::Sleep(kNoWaitRetryMs);
  }
}

std::expected<void, std::string> writeLine(Stream stream,
                                           std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return writeToStream(stream, line);
}

std::expected<void, std::string> writeText(Stream stream,
                                           std::string_view text) {
  return writeToStream(stream, text);
}

std::expected<std::string, std::string> executablePath() {
  // Long paths reach 32,767 units; the buffer grows until the name fits.
  constexpr DWORD kLimit = 1 << 16;
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(path.size());
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), size);
    if (length == 0) return std::unexpected(systemErrorText(::GetLastError()));
    if (length < size) return fromWide(path.data(), length);
    if (size >= kLimit) {
      return std::unexpected(systemErrorText(ERROR_INSUFFICIENT_BUFFER));
    }
    path.resize(std::size_t{size} * 2);
  }
}

bool windowsPaths() { return true; }

bool isDirectory(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isRegularFile(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool namesStandardInput(const std::string&) { return false; }

std::expected<std::vector<std::string>, std::string> listDirectory(
    const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return std::unexpected(systemErrorText(ERROR_PATH_NOT_FOUND));
  }
  std::string pattern = path;
  if (!pattern.ends_with('\\') && !pattern.ends_with('/')) pattern += '\\';
  pattern += '*';
  struct FindCloser {
    void operator()(HANDLE search) const { ::FindClose(search); }
  };
  WIN32_FIND_DATAW found{};
  HANDLE first = ::FindFirstFileW(toWide(pattern).c_str(), &found);
  if (first == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    // An empty directory has no entries at all once "." and ".." are gone.
    if (error == ERROR_FILE_NOT_FOUND) return std::vector<std::string>();
    return std::unexpected(systemErrorText(error));
  }
  std::unique_ptr<void, FindCloser> search(first);
  std::vector<std::string> names;
  do {
    std::string name = fromWide(found.cFileName, std::wcslen(found.cFileName));
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(first, &found));
  DWORD error = ::GetLastError();
  if (error != ERROR_NO_MORE_FILES) {
    return std::unexpected(systemErrorText(error));
  }
  return names;
}

// Large pages on Windows need a privilege that users rarely hold; committing
// the memory as it fills is cheap enough.
void adviseLargeBuffer(void*, std::size_t) {}

// The heap commits what it reserves, so a large reservation is charged in
// full: grow as the input comes instead.
std::size_t freeReservationSize() { return 0; }

std::expected<std::string, FileError> readWholeFile(const std::string& path) {
  // A zero byte would cut the name short in the system's hands.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        FileError{FileError::Step::Open, "invalid argument"});
  }
  // The system reads an empty name as the directory's own entry; for the
  // user it is a file that does not exist.
  if (path.empty()) {
    return std::unexpected(FileError{FileError::Step::Open,
                                     systemErrorText(ERROR_FILE_NOT_FOUND)});
  }
  // Backup semantics let a directory open, so that it fails at the read as
  // it does elsewhere, with the system's reason.
  OwnedHandle file(::CreateFileW(
      toWide(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  if (!file.valid()) {
    return std::unexpected(
        FileError{FileError::Step::Open, systemErrorText(::GetLastError())});
  }
  LARGE_INTEGER fileSize{};
  std::optional<std::size_t> size;
  if (::GetFileType(file.get()) == FILE_TYPE_DISK &&
      ::GetFileSizeEx(file.get(), &fileSize) && fileSize.QuadPart >= 0 &&
      static_cast<unsigned long long>(fileSize.QuadPart) <
          std::numeric_limits<std::size_t>::max() / 2) {
    size = static_cast<std::size_t>(fileSize.QuadPart);
  }
  // No limit of our own on the size: an endless file ends when memory does.
  // A configuration holds the secret: nothing of it is left behind.
  GrowingBuffer contents(size, wipingGrowthPolicy());
  const ByteReader read =
      [&file](std::span<char> room) -> std::expected<std::size_t, std::string> {
    DWORD chunk = static_cast<DWORD>(std::min(room.size(), kMaxTransfer));
    DWORD got = 0;
    if (::ReadFile(file.get(), room.data(), chunk, &got, nullptr)) return got;
    DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(systemErrorText(error));
  };
  for (;;) {
    auto got = contents.append(read);
    if (!got) {
      return std::unexpected(FileError{FileError::Step::Read, got.error()});
    }
    if (*got == 0) return std::move(contents).take();
  }
}

void wipeMemory(void* data, std::size_t size) {
  if (size > 0) ::SecureZeroMemory(data, size);
}

std::size_t heapBlockSize(void* block) { return ::_msize(block); }

std::optional<std::string> getEnvironment(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::wstring wideName = toWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(NO_ERROR);
    DWORD size = static_cast<DWORD>(value.size());
    DWORD length =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    if (length == 0) {
      // An empty value and a missing variable both give 0; only the error
      // tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the length leaves out the terminator; when the value does
    // not fit, it is the size needed, terminator included.
    if (length < size) return fromWide(value.data(), length);
    value.resize(length);
  }
}

std::int64_t unixTimeSeconds() {
  // FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
      now.dwLowDateTime);
  std::int64_t since = ticks - kUnixEpochTicks;
  std::int64_t seconds = since / kTicksPerSecond;
  if (since % kTicksPerSecond < 0) --seconds;  // whole seconds, rounded down
  return seconds;
}

}  // namespace robopost
