// The agent as LocalSystem in the console session: the service's own token,
// duplicated and moved into that session, the account's default environment
// (not the service's), the interactive desktop, and a job object that ends
// the agent when its last handle closes. The process is created suspended and
// runs only once it is in the job.
#include "system/win32_support.hpp"

#include <userenv.h>

#include <utility>

#include "system/agent_process.hpp"

namespace zelk::system::agent_process {
namespace {

// The exit code an agent is ended with when it cannot be placed in its job.
constexpr UINT kNotPlacedCode = 1;

// Frees an environment block from CreateEnvironmentBlock on every way out;
// owned by the launch that made it.
class EnvironmentBlock {
 public:
  EnvironmentBlock() = default;
  ~EnvironmentBlock() {
    if (block_ != nullptr) (void)::DestroyEnvironmentBlock(block_);
  }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;

  void* get() const { return block_; }
  void** out() { return &block_; }

 private:
  void* block_ = nullptr;
};

// The command line in UTF-16, built from the path's own UTF-16 so that no
// name is lost to a narrow conversion.
std::wstring wide_command_line(const std::filesystem::path& exe, std::span<const std::string> args) {
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  for (const auto& arg : args) line += L" " + win32::wide(arg);
  return line;
}

// The service's token as a primary token in `session`.
Result<win32::UniqueHandle, OsError> token_in_session(std::uint32_t session) {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return fail(win32::last_os_error());
  const win32::UniqueHandle own_token(own);
  HANDLE duplicate = nullptr;
  if (!::DuplicateTokenEx(own_token.get(), TOKEN_ALL_ACCESS, nullptr, SecurityIdentification, TokenPrimary,
                          &duplicate)) {
    return fail(win32::last_os_error());
  }
  win32::UniqueHandle token(duplicate);
  DWORD id = session;
  if (!::SetTokenInformation(token.get(), TokenSessionId, &id, sizeof id)) return fail(win32::last_os_error());
  return token;
}

// A job that ends every process in it when its last handle closes.
Result<win32::UniqueHandle, OsError> kill_on_close_job() {
  win32::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(win32::last_os_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail(win32::last_os_error());
  }
  return job;
}

}  // namespace

Result<Agent, OsError> Agent::launch(const std::filesystem::path& exe, std::span<const std::string> args,
                                     std::uint32_t session) {
  auto token = token_in_session(session);
  if (!token) return fail(token.error());
  // The account's own variables and the machine's, not the service's.
  EnvironmentBlock environment;
  if (!::CreateEnvironmentBlock(environment.out(), token->get(), FALSE)) return fail(win32::last_os_error());
  auto job = kill_on_close_job();
  if (!job) return fail(job.error());

  std::wstring command_line = wide_command_line(exe, args);
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  PROCESS_INFORMATION created{};
  if (!::CreateProcessAsUserW(token->get(), nullptr, command_line.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                              environment.get(), nullptr, &startup, &created)) {
    return fail(win32::last_os_error());
  }
  win32::UniqueHandle process(created.hProcess);
  const win32::UniqueHandle thread(created.hThread);

  // Nothing of the agent runs before it is in the job: one that cannot be
  // placed, or not resumed, is ended where it stands.
  if (!::AssignProcessToJobObject(job->get(), process.get()) ||
      ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const OsError error = win32::last_os_error();
    (void)::TerminateProcess(process.get(), kNotPlacedCode);
    return fail(error);
  }
  return Agent(created.dwProcessId, process.release(), job->release());
}

Agent::Agent(Agent&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)) {}

Agent& Agent::operator=(Agent&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, 0);
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
  }
  return *this;
}

Agent::~Agent() { close(); }

void Agent::close() {
  // The process handle first, then the job: closing the job's last handle
  // ends whatever still runs in it.
  if (process_ != nullptr) (void)::CloseHandle(std::exchange(process_, nullptr));
  if (job_ != nullptr) (void)::CloseHandle(std::exchange(job_, nullptr));
  pid_ = 0;
}

Result<bool, OsError> Agent::has_exited() {
  if (process_ == nullptr) return fail(win32::os_error(ERROR_INVALID_HANDLE));
  switch (::WaitForSingleObject(process_, 0)) {
    case WAIT_OBJECT_0: return true;
    case WAIT_TIMEOUT: return false;
    default: return fail(win32::last_os_error());
  }
}

Result<std::uint32_t, OsError> Agent::exit_code() {
  auto ended = has_exited();
  if (!ended) return fail(ended.error());
  // STILL_ACTIVE (259) is also a code a process may end with: only an ended
  // process has a code to read.
  if (!*ended) return fail(win32::os_error(ERROR_BUSY));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_, &code)) return fail(win32::last_os_error());
  return static_cast<std::uint32_t>(code);
}

Result<void, OsError> Agent::terminate(std::uint32_t code) {
  if (process_ == nullptr) return fail(win32::os_error(ERROR_INVALID_HANDLE));
  if (::TerminateProcess(process_, code)) return {};
  const OsError error = win32::last_os_error();
  // An ended process refuses termination (access denied): nothing to do.
  if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return {};
  return fail(error);
}

}  // namespace zelk::system::agent_process
