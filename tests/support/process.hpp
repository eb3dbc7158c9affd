// Runs a built executable as a child process for end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <fstream>
#include <thread>

#include "support/eventually.hpp"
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

// This process's open descriptors and running threads, for tests that check
// that finished work gave them back.
struct ProcessCounts {
  std::size_t descriptors = 0;
  std::size_t threads = 0;

  static ProcessCounts now() { return {entries_of("/proc/self/fd"), entries_of("/proc/self/task")}; }
  bool operator==(const ProcessCounts&) const = default;
  bool within(const ProcessCounts& limit) const {
    return descriptors <= limit.descriptors && threads <= limit.threads;
  }
  // "N descriptors (M before), ..." for a failed check.
  std::string versus(const ProcessCounts& before) const {
    return std::to_string(descriptors) + " descriptors (" + std::to_string(before.descriptors) + " before), " +
           std::to_string(threads) + " threads (" + std::to_string(before.threads) + " before)";
  }
};

// The counts once two readings in a row agree: what earlier work left behind
// has gone.
ProcessCounts settled_process_counts();

// This process's resident memory in MB, as the kernel counts it.
double resident_mb();

// A started child whose standard output and error go to files in `io_dir`.
// Owned by one test; the child is killed if still running on destruction.
class ChildProcess {
 public:
  // `env` replaces the environment entirely; `unset` removes nothing then.
  // `descriptors` are handed down: the child's number, then ours.
  ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::filesystem::path& io_dir,
               const std::vector<std::pair<int, int>>& descriptors = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig);
  // The exit code, or 128 + signal number; nothing if still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = allowing(kProgramStart));

  std::string stdout_text() const;
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::thread pump_;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

}  // namespace zelk::test

#include <thread>

inline double zelk::test::resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

inline zelk::test::ProcessCounts zelk::test::settled_process_counts() {
  ProcessCounts last;
  eventually([&] {
    const ProcessCounts now = ProcessCounts::now();
    const bool same = now == last;
    last = now;
    return same;
  });
  return last;
}
