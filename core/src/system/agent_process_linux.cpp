// The agent as a child process in a process group of its own. The group stands
// for the job: the child enters it before exec, so nothing of the agent runs
// outside it, and releasing the agent kills the whole group. The child also
// gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), as a
// job's last handle closing with the service would end it.
//
// Linux has no console session to move a process into and no per-account
// environment block: the agent inherits the service's environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "system/agent_process.hpp"
#include "system/posix_linux.hpp"

extern char** environ;

namespace zelk::system::agent_process {
namespace {

// In the child between fork and exec: async-signal-safe calls only. Returns
// the errno of the step that failed; does not return when exec succeeds.
int become_agent(pid_t parent, char* const* argv) {
  if (::setpgid(0, 0) != 0) return errno;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  // The parent may have gone before the death signal was armed.
  if (::getppid() != parent) return ESRCH;
  // main() blocks the stop signals and the mask survives exec; ignored
  // signals stay ignored across exec too. The agent starts with neither.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
  ::execve(argv[0], argv, environ);
  return errno;
}

}  // namespace

Result<Agent, OsError> Agent::launch(const std::filesystem::path& exe, std::span<const std::string> args,
                                     std::uint32_t /*session*/) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child reports a failure before or at exec through this pipe; a
  // successful exec closes it without a word.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(OsError::last());
  posix::UniqueFd report_read(report[0]);
  posix::UniqueFd report_write(report[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(OsError::last());
  if (pid == 0) {
    const int err = become_agent(parent, argv.data());
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  report_write.reset();
  // From here on, releasing `agent` kills the group and reaps the child.
  Agent agent(static_cast<std::uint32_t>(pid));

  int err = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(OsError::last());
  if (got > 0) return fail(OsError::from_errno(err));
  // The child set its group itself; a child that is not in it is not run on.
  if (::getpgid(pid) != pid) return fail(OsError::from_errno(EPERM));
  return agent;
}

Agent::Agent(Agent&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), reaped_(other.reaped_), status_(other.status_) {}

Agent& Agent::operator=(Agent&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

Agent::~Agent() { close(); }

void Agent::close() {
  if (pid_ == 0) return;
  const auto pid = static_cast<pid_t>(std::exchange(pid_, 0));
  // The job closing: whatever is left of the group ends with it.
  (void)::kill(-pid, SIGKILL);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<bool, OsError> Agent::has_exited() {
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r < 0) return fail(OsError::last());
  if (r == 0) return false;
  reaped_ = true;
  status_ = status;
  return true;
}

Result<std::uint32_t, OsError> Agent::exit_code() {
  auto ended = has_exited();
  if (!ended) return fail(ended.error());
  if (!*ended) return fail(OsError::from_errno(EBUSY));
  if (WIFEXITED(status_)) return static_cast<std::uint32_t>(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return static_cast<std::uint32_t>(128 + WTERMSIG(status_));
  return fail(OsError::from_errno(EINVAL));
}

Result<void, OsError> Agent::terminate(std::uint32_t /*code*/) {
  if (reaped_) return {};
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) return fail(OsError::last());
  return {};
}

}  // namespace zelk::system::agent_process
