// Starting an agent process in a job of its own (a process group here).
#include "system/agent_process.hpp"

#include <gtest/gtest.h>

#include <array>

#ifdef __linux__
#include <signal.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "system/win.hpp"
#endif

namespace zelk::system::agent_process {
namespace {

// The path is quoted even without spaces ("/x" becomes "\"/x\""), and an empty argument list adds
// nothing after it.
TEST(AgentCommandLine, QuotesThePathAndAppendsEachArgument) {
  const std::array<std::string, 1> agent{"--agent"};
  EXPECT_EQ(command_line("C:\\Program Files\\Zelk Remote\\zelk-remote.exe", agent),
            "\"C:\\Program Files\\Zelk Remote\\zelk-remote.exe\" --agent");
  EXPECT_EQ(command_line("/x", {}), "\"/x\"");
}

#ifdef __linux__

// Gone, or a zombie nobody reaps (an orphan in a container without init).
bool gone(pid_t pid) {
  // Signal 0 only checks that the pid exists, so a failed kill means the process is already gone.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the ") " that closes the command name; rfind takes the last ')'
  // because the name itself may hold one, and the size check keeps stat[close + 2] in range.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

std::vector<std::string> shell(std::string script) { return {"-c", std::move(script)}; }

std::uint32_t wait_for_exit(Agent& agent) {
  // An error from has_exited counts as not exited yet, so eventually keeps polling.
  EXPECT_TRUE(test::eventually([&] { return agent.has_exited().value_or(false); }));
  auto code = agent.exit_code();
  EXPECT_TRUE(code.has_value());
  // Gives 0 when there is no code; the expectation above has already failed the test in that case.
  return code.value_or(0);
}

TEST(AgentProcess, ReportsTheExitCodeOfAnEndedProcess) {
  auto agent = Agent::launch("/bin/sh", shell("exit 3"), 1);
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  EXPECT_EQ(wait_for_exit(*agent), 3u);
  // Ending an ended process is harmless.
  EXPECT_TRUE(agent->terminate(1).has_value());
}

TEST(AgentProcess, RunsInAGroupOfItsOwnWithStopSignalsUnblocked) {
  // Blocked here, as main() blocks them for every thread.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  // Blocking SIGTERM before the launch lets the child inherit the mask, so the expected 128 +
  // SIGTERM shows the launch unblocked it; otherwise the shell's kill would stay pending and it
  // would exit 0.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  auto agent = Agent::launch("/bin/sh", shell("kill -TERM $$; exit 0"), 1);
  // The old mask comes back at once so the rest of the test runs as before.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  EXPECT_EQ(wait_for_exit(*agent), 128u + SIGTERM);
}

TEST(AgentProcess, TerminateEndsItAndReleaseEndsTheWholeGroup) {
  test::TempDir tmp;
  const auto pid_file = tmp.path() / "grandchild";
  // The shell starts sleep in the background, records its pid, and then waits on it, so the agent
  // stays alive until it is ended.
  const auto script = "sleep 600 & echo $! > '" + pid_file.string() + "'; wait";
  pid_t grandchild = 0;
  {
    auto agent = Agent::launch("/bin/sh", shell(script), 1);
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    // Waiting for the newline makes sure the pid was written whole before it is parsed.
    ASSERT_TRUE(test::eventually([&] { return test::read_file(pid_file).ends_with("\n"); }));
    grandchild = std::stoi(test::read_file(pid_file));
    // The grandchild's group id equals the agent's pid, so the agent leads a group of its own.
    EXPECT_EQ(::getpgid(grandchild), static_cast<pid_t>(agent->pid()));
    ASSERT_TRUE(agent->terminate(1).has_value());
    // An agent ended by terminate reports 128 + SIGKILL here, whatever code was passed in.
    EXPECT_EQ(wait_for_exit(*agent), 128u + SIGKILL);
    EXPECT_FALSE(gone(grandchild)) << "terminate ends the agent alone";
  }
  // Leaving the scope destroys the Agent, which ends its group, so the grandchild dies or is left
  // a zombie.
  EXPECT_TRUE(test::eventually([&] { return gone(grandchild); }));
}

TEST(AgentProcess, AnExecutableThatCannotStartFailsTheLaunch) {
  auto agent = Agent::launch("/nonexistent/zelk-remote", {}, 1);
  ASSERT_FALSE(agent.has_value());
  // The exec failure's errno reaches the caller as the launch error.
  EXPECT_EQ(agent.error().code, ENOENT);
}

TEST(AgentProcess, CurrentExeIsThisTestBinary) {
  auto exe = system::win::current_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "zelk_tests");
}

#endif

}  // namespace
}  // namespace zelk::system::agent_process
