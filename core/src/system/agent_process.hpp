// The agent process that the service keeps in the console session: this
// executable started again, inside a job that ends it when the job is closed.
//
// On Windows: the service's token duplicated into the console session, an
// environment block for it, CreateProcessAsUserW created suspended on
// "winsta0\default", assigned to a kill-on-close job object, then resumed.
// On Linux (agent_process_linux.cpp): a child in a process group of its own,
// set before it runs, that also dies with the thread that started it; the
// group stands for the job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/error.hpp"

namespace zelk::system::agent_process {

// The command line of a started process: the executable between double
// quotes, then each argument after one blank.
std::string command_line(const std::filesystem::path& exe, std::span<const std::string> args);

// One started agent and its job. Owned by the supervisor's thread. Releasing
// it closes the process handle and then the job, which ends every process
// still in it.
class Agent {
 public:
  // Starts `exe` with `args` in the console session `session`, placed in a
  // new job before it can run. A process that cannot be placed is ended and
  // the launch fails.
  static Result<Agent, OsError> launch(const std::filesystem::path& exe, std::span<const std::string> args,
                                       std::uint32_t session);

  Agent(Agent&& other) noexcept;
  Agent& operator=(Agent&& other) noexcept;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  std::uint32_t pid() const { return pid_; }

  // Whether the process has ended, without waiting.
  Result<bool, OsError> has_exited();

  // The exit code of an ended process (on Linux, 128 + the signal number for
  // one ended by a signal).
  Result<std::uint32_t, OsError> exit_code();

  // Ends the process with `code` (on Linux the code cannot be chosen: it is
  // killed). Harmless on an ended process.
  Result<void, OsError> terminate(std::uint32_t code);

 private:
  void close();

  std::uint32_t pid_ = 0;
#ifdef _WIN32
  Agent(std::uint32_t pid, void* process, void* job) : pid_(pid), process_(process), job_(job) {}
  void* process_ = nullptr;
  void* job_ = nullptr;
#else
  explicit Agent(std::uint32_t pid) : pid_(pid) {}
  bool reaped_ = false;  // waited for; its pid may be reused
  int status_ = 0;       // from waitpid, once reaped
#endif
};

}  // namespace zelk::system::agent_process
