// Runs a built executable as a child process for end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <thread>

#include "support/files.hpp"

namespace zelk::test {

// The entries of a /proc/self folder: open descriptors or running threads.
inline std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++n;
  }
  return n;
}

// A started child whose standard output and error go to files in `io_dir`.
// Owned by one test; the child is killed if still running on destruction.
class ChildProcess {
 public:
  // `env` replaces the environment entirely; `unset` removes nothing then.
  ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::filesystem::path& io_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig);
  // The exit code, or 128 + signal number; nothing if still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::string stdout_text() const;
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::thread pump_;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Waits until `predicate` holds, checking every 10 ms, at most `limit`.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zelk::test

#include <thread>

template <class Predicate>
bool zelk::test::eventually(Predicate predicate, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
