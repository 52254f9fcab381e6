// SPDX-License-Identifier: Apache-2.0
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <nss.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "growing_buffer.h"
#include "platform.h"

namespace robopost {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

// Closes the descriptor it owns; move-only.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
  }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Which of descriptors 0, 1 and 2 were closed when the program started;
// they are held on /dev/null since, and count as closed.
bool closedAtStart[3] = {false, false, false};

int streamFd(Stream stream) {
  return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

std::string_view streamName(Stream stream) {
  return stream == Stream::Out ? "/dev/stdout" : "/dev/stderr";
}

// Waits until `fd` takes `events` (POLLIN, POLLOUT): a descriptor left
// non-blocking by whoever shares it (a parent's O_NONBLOCK on a pipe) says
// EAGAIN when it is not ready, which is no failure. Also returns once the
// descriptor is in error or hung up: the call retried then says why. False
// only when the wait itself fails.
bool awaitReady(int fd, short events) {
  pollfd wanted{fd, events, 0};
  for (;;) {
    if (::poll(&wanted, 1, -1) > 0) return true;
    if (errno != EINTR) return false;
  }
}

bool notReady(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Writes every byte of the iovecs to the stream, resuming after partial
// writes and waiting while the stream cannot take more.
std::expected<void, std::string> writeAll(Stream stream, iovec* parts,
                                          int count) {
  auto failed = [stream](int error) {
    return std::unexpected("write " + std::string(streamName(stream)) + ": " +
                           errnoText(error));
  };
  if (closedAtStart[streamFd(stream)]) return failed(EBADF);
  while (count > 0) {
    ssize_t written = ::writev(streamFd(stream), parts, count);
    if (written < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (notReady(error) && awaitReady(streamFd(stream), POLLOUT)) continue;
      return failed(error);
    }
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

void initPlatform() {
#if ROBOPOST_STATIC_LIBC
  // The fully static program has the C library's "files" and "dns" built
  // in; other modules nsswitch.conf may name are shared libraries made for
  // the system's own C library, which it must not load into itself.
  (void)__nss_configure_lookup("hosts", "files dns");
#endif
  // A reader that went away must show as a failed write, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor closed at start would be the next one a file or
  // socket gets (curl's socket pair took 1, and the reply went into it):
  // hold it on /dev/null, and answer for it as for the closed one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDWR);
    if (held < 0) continue;
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
    closedAtStart[fd] = true;
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

bool isInputFromPipe() {
  if (closedAtStart[STDIN_FILENO]) return true;
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) != 0) return true;
  return !S_ISCHR(status.st_mode);
}

std::optional<std::size_t> stdinSizeHint() {
  if (closedAtStart[STDIN_FILENO]) return std::nullopt;
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  off_t here = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (here < 0 || here > status.st_size) return std::nullopt;
  return static_cast<std::size_t>(status.st_size - here);
}

std::expected<std::size_t, std::string> readStdin(std::span<char> buffer) {
#ifdef F_SETPIPE_SZ
  // A pipe holds 64 KiB by default; a larger one halves the cost of a large
  // input, in system calls on both sides. Refusal changes nothing.
  static const bool widened = [] {
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) == 0 && S_ISFIFO(status.st_mode)) {
      ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
    }
    return true;
  }();
  (void)widened;
#endif
  if (closedAtStart[STDIN_FILENO]) return std::unexpected(errnoText(EBADF));
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    int error = errno;
    if (error == EINTR) continue;
    if (notReady(error) && awaitReady(STDIN_FILENO, POLLIN)) continue;
    return std::unexpected(errnoText(error));
  }
}

std::expected<void, std::string> writeLine(Stream stream,
                                           std::string_view text) {
  char lineFeed = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                    {&lineFeed, 1}};
  return writeAll(stream, parts, 2);
}

std::expected<void, std::string> writeText(Stream stream,
                                           std::string_view text) {
  iovec part = {const_cast<char*>(text.data()), text.size()};
  return writeAll(stream, &part, 1);
}

std::expected<std::string, std::string> executablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return std::unexpected(errnoText(errno));
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

bool windowsPaths() { return false; }

std::expected<std::string, FileError> readWholeFile(const std::string& path) {
  // A path holding a zero byte names no file the system can open.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        FileError{FileError::Step::Open, "invalid argument"});
  }
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return std::unexpected(FileError{FileError::Step::Open, errnoText(errno)});
  }
  std::optional<std::size_t> size;
  struct stat status {};
  if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode)) {
    size = static_cast<std::size_t>(status.st_size);
  }
  // No limit of our own on the size: an endless file (/dev/zero) ends when
  // memory does.
  // A configuration holds the secret: nothing of it is left behind.
  GrowingBuffer contents(size, wipingGrowthPolicy());
  const ByteReader read =
      [&file](std::span<char> room) -> std::expected<std::size_t, std::string> {
    for (;;) {
      ssize_t got = ::read(file.get(), room.data(), room.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      int error = errno;
      if (error == EINTR) continue;
      if (notReady(error) && awaitReady(file.get(), POLLIN)) continue;
      return std::unexpected(errnoText(error));
    }
  };
  for (;;) {
    auto got = contents.append(read);
    if (!got) {
      return std::unexpected(FileError{FileError::Step::Read, got.error()});
    }
    if (*got == 0) return std::move(contents).take();
  }
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return path.find('\0') == std::string::npos &&
         ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return path.find('\0') == std::string::npos &&
         ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool namesStandardInput(const std::string& path) {
  struct stat named {};
  struct stat input {};
  return path.find('\0') == std::string::npos &&
         ::stat(path.c_str(), &named) == 0 &&
         ::fstat(STDIN_FILENO, &input) == 0 && named.st_dev == input.st_dev &&
         named.st_ino == input.st_ino;
}

std::expected<std::vector<std::string>, std::string> listDirectory(
    const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(errnoText(EINVAL));
  }
  struct Closer {
    void operator()(DIR* directory) const { ::closedir(directory); }
  };
  std::unique_ptr<DIR, Closer> directory(::opendir(path.c_str()));
  if (!directory) return std::unexpected(errnoText(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected(errnoText(errno));
  return names;
}

void adviseLargeBuffer(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only whole, aligned large pages inside the buffer can be advised.
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  auto start = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t begin = (start + kLargePage - 1) & ~(kLargePage - 1);
  std::uintptr_t end = (start + size) & ~(kLargePage - 1);
  if (end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

std::size_t freeReservationSize() {
  // An eighth of the memory stays well inside what the kernel's overcommit
  // heuristic grants a single mapping.
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::size_t>(pages) / 8 *
         static_cast<std::size_t>(pageSize);
}

void wipeMemory(void* data, std::size_t size) {
  if (size > 0) ::explicit_bzero(data, size);
}

std::size_t heapBlockSize(void* block) { return ::malloc_usable_size(block); }

std::optional<std::string> getEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::int64_t unixTimeSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace robopost
