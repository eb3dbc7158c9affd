// Helpers for end-to-end tests, in the test-support library.
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace zelk::test {

ChildProcess::ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& io_dir,
                           const std::vector<std::pair<int, int>>& descriptors)
    : out_(io_dir / "stdout.txt"), err_(io_dir / "stderr.txt") {
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);

  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Standard error goes through a pipe so that the child sees an attached
  // console, as a role started from a terminal does.
  int err_pipe[2];
  if (out_fd < 0 || err_fd < 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot prepare the child's output");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // A child never outlives whoever started it, even one that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out_fd, 1);
    ::dup2(err_pipe[1], 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    // Moved out of the way first: one's number may be another's target.
    std::vector<std::pair<int, int>> moved;
    for (const auto& [theirs, ours] : descriptors) moved.emplace_back(theirs, ::fcntl(ours, F_DUPFD, 100));
    for (const auto& [theirs, ours] : moved) {
      ::dup2(ours, theirs);
      ::close(ours);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(out_fd);
  // A small pump copies the child's standard error into the file.
  pump_ = std::thread([read_fd = err_pipe[0], err_fd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(err_fd, buf, static_cast<size_t>(n)) < 0) break;
    }
    ::close(read_fd);
    ::close(err_fd);
  });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (pump_.joinable()) pump_.join();
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The pump ends when the child's end of the pipe closes with it.
      if (pump_.joinable()) pump_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::stdout_text() const { return read_file(out_); }
std::string ChildProcess::stderr_text() const { return read_file(err_); }

}  // namespace zelk::test
