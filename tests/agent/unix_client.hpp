// Test clients of the agent's pipe socket: a blocking client for the test's
// own thread, and a one-shot client run in a child process under another
// account.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/limits.hpp"

namespace zelk::test {

// How long a read or a write of a test client waits for the agent to move:
// a fault shows as a failure instead of a hung test.
inline timeval socket_guard() {
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(allowing(kHandOff));
  return timeval{static_cast<time_t>(limit.count()), 0};
}

// A connected, blocking client. Owned by one test thread. A read or a write
// that makes no progress gives up after `socket_guard`.
class UnixClient {
 public:
  explicit UnixClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    const timeval guard = socket_guard();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  }
  ~UnixClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line without its line feed; none at the end of the stream, on
  // an error or after the guard time.
  std::optional<std::string> read_line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Whether the other side has closed the connection by now, without waiting
  // (nothing must be on its way to this client).
  bool closed_now() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  // Whether the other side has closed the connection (after any lines that
  // were still on their way).
  bool closed_by_peer() {
    while (read_line()) {
    }
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// What a client under another account saw.
enum class ForeignOutcome { Closed = 0, GotLine = 1, NoConnection = 2, Failed = 3 };

// Forks a child that takes `uid` as its user and group ids, connects to
// `path`, writes `line` and reads: Closed when the agent closes the
// connection, GotLine when a whole line arrives. The child only makes
// system calls (the parent has other threads).
inline ForeignOutcome connect_as(uid_t uid, const std::filesystem::path& path, std::string_view line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const pid_t pid = ::fork();
  if (pid < 0) return ForeignOutcome::Failed;
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    const timeval guard = socket_guard();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) ::_exit(0);
      if (n < 0) ::_exit(errno == ECONNRESET ? 0 : 3);
      if (std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) ::_exit(1);
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return ForeignOutcome::Failed;
  return static_cast<ForeignOutcome>(WEXITSTATUS(status));
}

}  // namespace zelk::test
