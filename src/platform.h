// SPDX-License-Identifier: Apache-2.0
// The only door to the operating system. Everything above this header is
// portable; platform_posix.cpp and platform_windows.cpp implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace robopost {

// Prepares the process once, before anything else runs: streams in binary
// mode, a closed reader of our output must not kill the process (SIGPIPE).
// A standard stream (descriptor 0, 1 or 2; on Windows a standard handle)
// that is closed or missing at start is held open on the null device, so
// that no file or socket opened later takes its number, and is remembered
// as closed: reading it or writing to it fails as it would have. The fully
// static Linux program also takes host names from /etc/hosts and DNS
// alone, whatever nsswitch.conf names besides.
void initPlatform();

// The command-line arguments as UTF-8, the program name first (as written
// in the first word of the command line, less surrounding quotes).
// `argc`/`argv` are what main received; a platform may ignore them and ask
// the system for the Unicode command line instead.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// True when standard input is not a character device: a pipe, a FIFO or a
// redirected regular file. A terminal, a console and the null device are
// character devices. When the kind cannot be queried at all (no standard
// input), answers true, so the read that follows meets end of input or an
// error instead of the run being refused.
bool isInputFromPipe();

// The size of standard input when it is a regular file, else nullopt. A hint
// for reserving memory, never trusted for correctness.
std::optional<std::size_t> stdinSizeHint();

// Reads up to `buffer.size()` bytes of standard input, retrying interrupted
// reads and waiting for input where the stream was left non-blocking (a
// pipe its writer shares with O_NONBLOCK, a PIPE_NOWAIT pipe): "nothing
// yet" is never an error. Returns the count read, 0 at end of input, or the
// system's description of the error alone (the caller names the stream).
std::expected<std::size_t, std::string> readStdin(std::span<char> buffer);

enum class Stream { Out, Err };

// Writes `text` followed by one LF to the stream, unbuffered, as one write
// where the system allows it, so lines of both streams keep their order.
// On a console the text is shown as Unicode whatever the code page. A
// stream that cannot take more for now (left non-blocking by whoever shares
// it, its reader slow) is waited for, never given up on.
// Succeeds once every byte is written; fails (a full disk, a reader that
// went away) with "write /dev/stdout: REASON" or "write /dev/stderr:
// REASON", REASON the system's description.
std::expected<void, std::string> writeLine(Stream stream,
                                           std::string_view text);

// Writes `text` as it is, with no line end added; same rules as writeLine.
std::expected<void, std::string> writeText(Stream stream,
                                           std::string_view text);

// The full path of the running executable as UTF-8, or the system's
// description of why it cannot be had. Linux reports the file itself, every
// link on the way resolved (/proc/self/exe); Windows reports the path the
// program was started by (GetModuleFileNameW), links not resolved.
std::expected<std::string, std::string> executablePath();

// True where both '\\' and '/' separate path elements and '\\' is the
// native separator (Windows); false where only '/' does.
bool windowsPaths();

// The outcome of reading a whole file: the bytes, or which step failed and
// the system's description of why.
struct FileError {
  enum class Step { Open, Read } Failed;
  std::string Reason;
};

// Opens `path` (resolved by the system, relative to the working directory
// when relative), reads it whole and closes it. A directory fails at Read;
// so does a file larger than memory allows (an endless device included),
// with the reason "out of memory".
std::expected<std::string, FileError> readWholeFile(const std::string& path);

// True when `path` names a directory (links followed); false for anything
// else, a path that does not exist or cannot be examined included.
bool isDirectory(const std::string& path);

// True when `path` names a regular file (links followed); false for
// anything else, a path that does not exist or cannot be examined included.
bool isRegularFile(const std::string& path);

// True when `path` names the file that standard input is (links
// followed, the same file by identity, not by name: /dev/stdin, /dev/fd/0,
// or the file that was redirected in); false for anything else, a path that
// does not exist or cannot be examined included, and always false where no
// path names standard input (Windows).
bool namesStandardInput(const std::string& path);

// The names of the entries of the directory `path`, "." and ".." left out,
// in no particular order; or the system's description of why it cannot be
// listed.
std::expected<std::vector<std::string>, std::string> listDirectory(
    const std::string& path);

// Tells the system that the `size` bytes at `data`, not yet written, belong
// to one large buffer about to be filled: where it can, it backs them with
// large pages, which makes filling a buffer of hundreds of MiB several times
// cheaper. Only a hint: what the memory holds does not change, and a
// platform without the notion does nothing.
void adviseLargeBuffer(void* data, std::size_t size);

// How many bytes a buffer of unknown final size may reserve up front at no
// cost until they are written: where the system backs memory only when it is
// touched, a large reservation spares every copy of growing. 0 where a
// reservation is charged at once.
std::size_t freeReservationSize();

// Overwrites the `size` bytes at `data` with zeros, in a way the compiler
// may not leave out even when nothing reads them again (they held a
// secret).
void wipeMemory(void* data, std::size_t size);

// The bytes usable in a block that malloc, realloc or calloc returned (at
// least what was asked for): all of them may hold what was written there.
std::size_t heapBlockSize(void* block);

// The value of an environment variable, or nullopt when it is unset.
// A variable set to the empty string yields an empty string.
std::optional<std::string> getEnvironment(const std::string& name);

// The wall clock: whole seconds since 1970-01-01 00:00:00 UTC, truncated.
std::int64_t unixTimeSeconds();

}  // namespace robopost
