// A private X server for tests that need a screen: Xvfb on a display number
// it picks itself, stopped when the test ends. CI has no X server running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/limits.hpp"

namespace zelk::test {

namespace detail {

// Runs the program and returns its exit code (-1 when it could not start).
inline int run_program(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Its chatter would only clutter the test's output.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

// Owned by one test. The server lives from the constructor to the destructor
// (and dies with the test process if that ends first).
class Xvfb {
 public:
  // `screen` as Xvfb takes it ("WIDTHxHEIGHTxDEPTH"); `randr` turns the RandR
  // extension on or off.
  explicit Xvfb(const std::string& screen = "1280x800x24", bool randr = true) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string fd = std::to_string(fds[1]);
      const char* extension = randr ? "+extension" : "-extension";
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               extension, "RANDR", "-br", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the display number it took once it accepts connections.
    std::string number;
    const auto until = std::chrono::steady_clock::now() + allowing(kProgramStart);
    while (number.empty() || number.back() != '\n') {
      pollfd p{fds[0], POLLIN, 0};
      if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 1000) < 0) break;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buffer[32];
      const auto got = ::read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    number.pop_back();
    display_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // The server's process, for tests that stop or kill it themselves.
  pid_t pid() const { return pid_; }

  // Points DISPLAY of this process at the server.
  void make_current() const { ::setenv("DISPLAY", display_.c_str(), 1); }

  // Runs xrandr against the server; its exit code.
  int xrandr(std::vector<std::string> args) const {
    args.insert(args.begin(), {"xrandr", "--display", display_});
    return detail::run_program(args);
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace zelk::test
