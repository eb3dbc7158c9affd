// The agent launch on Windows: a process in the console session, inside a job
// that ends it when the agent is released.
#include "system/win32_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wine.hpp"
#include "system/agent_process.hpp"
#include "system/console.hpp"
#include "system/win.hpp"

namespace zelk::system::agent_process {
namespace {

std::filesystem::path system_program(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  return std::filesystem::path(std::wstring(folder, n)) / name;
}

// A cmd.exe that runs `script` and ends with its code.
Result<Agent, OsError> launch_cmd(const std::string& script) {
  const std::vector<std::string> args{"/c", script};
  return Agent::launch(system_program(L"cmd.exe"), args, console::active_console_session().value_or(0));
}

// This test program, running only the test below that waits a minute to be
// ended.
Result<Agent, OsError> launch_waiting() {
  auto exe = system::win::current_exe();
  if (!exe) return fail(exe.error());
  const std::vector<std::string> args{"--gtest_also_run_disabled_tests",
                                      "--gtest_filter=Win32AgentProcessChild.DISABLED_WaitsToBeEnded"};
  return Agent::launch(*exe, args, console::active_console_session().value_or(0));
}

// A handle of our own to the agent's process, to watch it independently.
win32::UniqueHandle open_process(std::uint32_t pid) {
  return win32::UniqueHandle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid));
}

// Moving a token into a session needs the system account's privilege (Wine
// grants it to everyone).
bool may_launch() {
  return win32::running_under_wine() || win::is_local_system().value_or(false);
}

#define ZELK_SKIP_UNLESS_SYSTEM_ACCOUNT()                                              \
  do {                                                                                 \
    if (!may_launch()) {                                                               \
      GTEST_SKIP() << "launching an agent needs the system account: run as LocalSystem"; \
    }                                                                                  \
  } while (false)

// Polls the agent's own answer, as the supervisor does.
bool ended_within_10s(Agent& agent) {
  for (int i = 0; i < 1000; ++i) {
    if (agent.has_exited().value_or(false)) return true;
    ::Sleep(10);
  }
  return false;
}

bool ends_within(const win32::UniqueHandle& process, DWORD ms) {
  return ::WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0;
}

// Run only as the child of the tests here.
TEST(Win32AgentProcessChild, DISABLED_WaitsToBeEnded) { ::Sleep(60000); }

TEST(Win32AgentProcess, StartsInTheSessionInsideItsJobAndEndsWithTheGivenCode) {
  ZELK_SKIP_UNLESS_SYSTEM_ACCOUNT();
  auto agent = launch_waiting();
  ASSERT_TRUE(agent) << agent.error().text();
  const auto process = open_process(agent->pid());
  ASSERT_TRUE(process);

  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(process.get(), nullptr, &in_job));
  EXPECT_TRUE(in_job);
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(agent->pid(), &session));
  EXPECT_EQ(session, console::active_console_session().value_or(0));

  EXPECT_EQ(agent->has_exited().value_or(true), false);
  EXPECT_FALSE(agent->exit_code()) << "a running process has no exit code yet";

  ASSERT_TRUE(agent->terminate(7));
  ASSERT_TRUE(ends_within(process, 10000));
  EXPECT_EQ(agent->has_exited().value_or(false), true);
  EXPECT_EQ(agent->exit_code().value_or(0), 7u);
  EXPECT_TRUE(agent->terminate(1)) << "terminating an ended agent is harmless";
}

TEST(Win32AgentProcess, ReleasingTheAgentClosesTheJobAndEndsTheProcess) {
  ZELK_SKIP_UNLESS_SYSTEM_ACCOUNT();
  win32::UniqueHandle process;
  {
    auto agent = launch_waiting();
    ASSERT_TRUE(agent) << agent.error().text();
    process = open_process(agent->pid());
    ASSERT_TRUE(process);
    // A moved agent still owns the job: only the last owner ends it.
    Agent moved = std::move(*agent);
    EXPECT_FALSE(ends_within(process, 0));
  }
  EXPECT_TRUE(ends_within(process, 10000));
}

TEST(Win32AgentProcess, AnAgentThatEndsOnItsOwnReportsItsExitCode) {
  ZELK_SKIP_UNLESS_SYSTEM_ACCOUNT();
  for (const int code : {0, 3}) {
    auto agent = launch_cmd("exit " + std::to_string(code));
    ASSERT_TRUE(agent) << agent.error().text();
    ASSERT_TRUE(ended_within_10s(*agent));
    EXPECT_EQ(agent->exit_code().value_or(999), static_cast<std::uint32_t>(code));
  }
}

TEST(Win32AgentProcess, TheAgentGetsTheAccountsEnvironmentNotTheServices) {
  ZELK_SKIP_UNLESS_SYSTEM_ACCOUNT();
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZELK_ONLY_IN_THE_SERVICE", L"1"));
  auto agent = launch_cmd("if defined ZELK_ONLY_IN_THE_SERVICE (exit 5) else (exit 6)");
  ::SetEnvironmentVariableW(L"ZELK_ONLY_IN_THE_SERVICE", nullptr);
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_TRUE(ended_within_10s(*agent));
  EXPECT_EQ(agent->exit_code().value_or(999), 6u);
}

TEST(Win32AgentProcess, AMissingExecutableIsALaunchError) {
  const std::vector<std::string> args{"--agent"};
  auto agent = Agent::launch(system_program(L"zelk-no-such-program.exe"), args, 0);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().code, ERROR_FILE_NOT_FOUND);
}

TEST(Win32AgentProcess, TheCurrentExecutableIsThisTestProgram) {
  auto exe = system::win::current_exe();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "zelk_tests.exe");
}

TEST(Win32AgentProcess, OnlyTheSystemAccountMayLaunchAnAgent) {
  ZELK_SKIP_UNDER_WINE("Wine has no session 0 and lets any process move a token between sessions");
  if (may_launch()) GTEST_SKIP() << "the tests run as LocalSystem";
  // Without the system account's privilege, moving the token into a
  // session is refused: only the service may launch the agent.
  const std::vector<std::string> args{"/c", "exit 0"};
  DWORD own = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &own));
  auto agent = Agent::launch(system_program(L"cmd.exe"), args, own + 1);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().code, ERROR_PRIVILEGE_NOT_HELD);
}

}  // namespace
}  // namespace zelk::system::agent_process
