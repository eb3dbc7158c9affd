// The built executable's service roles through the system's service control
// manager (Wine's under Wine): install and start, the agent kept running in a
// job and relaunched, the SAS request served, removal. Needs administrator
// rights and changes the machine's services, as the installation does; one
// test only, so that no two runs share the service.
#include "system/win32_support.hpp"

#include <userenv.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "identity/key.hpp"
#include "support/built_exe_win32.hpp"
#include "support/files.hpp"
#include "support/sas_event_lock.hpp"
#include "support/wine.hpp"
#include "system/scoped_env.hpp"
#include "system/service_manager.hpp"
#include "system/win.hpp"
#include "support/test_paths.hpp"
#include "trust/unattended.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;
namespace sm = system::service_manager;
using namespace std::chrono_literals;


struct Run {
  DWORD code = 0;
  std::string out;
};

// Runs the executable with one argument and waits for it; standard output
// goes through a file.
std::optional<Run> run(const std::string& arg, const test::TempDir& io) {
  static int runs = 0;
  const fs::path out_path = io / (arg.substr(2) + "-" + std::to_string(++runs) + ".out");
  auto started = test::start_built_exe(system::win32::wide(arg), out_path);
  if (!started) return std::nullopt;
  if (::WaitForSingleObject(started->process.get(), 60000) != WAIT_OBJECT_0) return std::nullopt;
  Run result;
  ::GetExitCodeProcess(started->process.get(), &result.code);
  result.out = test::read_file(out_path);
  return result;
}

using test::eventually;

// The machine data folder as the service sees it: ProgramData of the
// account's own environment, which services get (Wine gives them another
// folder than interactive programs).
fs::path service_data_dir() {
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token_handle)) return {};
  const system::win32::UniqueHandle token(token_handle);
  void* block = nullptr;
  if (!::CreateEnvironmentBlock(&block, token.get(), FALSE)) return {};
  fs::path found;
  for (auto* entry = static_cast<const wchar_t*>(block); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    if (text.size() > 12 && ::CompareStringOrdinal(entry, 12, L"ProgramData=", 12, TRUE) == CSTR_EQUAL) {
      found = fs::path(std::wstring(text.substr(12))) / L"Zelk Remote";
    }
  }
  ::DestroyEnvironmentBlock(block);
  return found;
}

std::wstring image_name(HANDLE process) {
  wchar_t buffer[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(process, 0, buffer, &size)) return {};
  return fs::path(std::wstring(buffer, size)).filename().wstring();
}

bool sas_event_gone() {
  const system::win32::UniqueHandle event(
      ::OpenEventW(SYNCHRONIZE, FALSE, system::win32::wide(system::win::kSasEventName).c_str()));
  return !event && ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool installed() {
  auto manager = sm::Manager::open(sm::kManagerConnect);
  return manager && manager->open_service("ZelkRemoteHost", sm::kServiceQueryStatus).has_value();
}

class Win32ServiceRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sas_lock_.held());
    // One left from an earlier run in this prefix goes first.
    if (installed()) {
      ASSERT_TRUE(run("--uninstall-service", io_));
    }
    // What an earlier service wrote must not count for this one.
    std::error_code ec;
    fs::remove(machine_ / "service.log", ec);
    fs::remove(machine_ / "send-sas.log", ec);
  }
  void TearDown() override {
    if (installed()) (void)run("--uninstall-service", io_);
  }

  std::string log() const { return test::read_file(machine_ / "service.log"); }

  // The agents started so far, in order.
  std::vector<DWORD> started_agents() const {
    static const std::regex started(R"( INFO zelk_remote_app::service: agent started pid=(\d+) session=\d+\r?\n)");
    const std::string text = log();
    std::vector<DWORD> pids;
    for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it) {
      pids.push_back(static_cast<DWORD>(std::stoul((*it)[1].str())));
    }
    return pids;
  }

  // The service holds the SAS event while installed.
  test::SasEventLock sas_lock_;
  test::TempDir io_;
  fs::path machine_ = service_data_dir();
};

TEST_F(Win32ServiceRoles, InstallsRunsTheAgentServesSasAndUninstalls) {
  // Only LocalSystem may open the SAS event the service makes, and Wine runs
  // nothing as LocalSystem: the test makes the event first, with its own
  // account's access, and the service joins it.
  system::win32::UniqueHandle sas_event;
  if (system::win32::running_under_wine()) {
    sas_event = system::win32::UniqueHandle(
        ::CreateEventW(nullptr, FALSE, FALSE, system::win32::wide(system::win::kSasEventName).c_str()));
    ASSERT_TRUE(sas_event);
  }

  // The installing user's stores: the device identity and the unattended
  // record, sealed for the user, are sealed again for the machine; pinned
  // keys are copied.
  const fs::path machine = system::win::machine_data_dir();
  testing::ScopedEnv env;
  test::TempDir user;
  const fs::path user_dir = user / "dev.zelk.remote";
  fs::create_directories(user_dir);
  env.set("LOCALAPPDATA", user.path().string());
  const bool machine_had_identity = fs::exists(machine / "identity.bin");
  const bool machine_had_record = fs::exists(machine / "unattended.bin");
  const identity::DeviceKey user_key = identity::DeviceKey::generate();
  ASSERT_TRUE(identity::save_device_key(user_dir / "identity.bin", user_key, seal::Scope::User));
  auto record = unattended::register_password(SecretBuffer(std::string_view("correct horse battery")), true);
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_TRUE(unattended::save_record(user_dir / "unattended.bin", *record, false));
  const bool machine_had_pins = fs::exists(machine / "pins.json");
  test::write_file(user_dir / "pins.json", R"({"123456789":"ab"})");

  auto installing = run("--install-service", io_);
  ASSERT_TRUE(installing);
  ASSERT_EQ(installing->code, 0u) << installing->out;
  EXPECT_NE(installing->out.find("Zelk Remote Host installed and running"), std::string::npos) << installing->out;
  ASSERT_TRUE(installed());
  if (!machine_had_identity) {
    auto moved = identity::load_device_key(machine / "identity.bin");
    ASSERT_TRUE(moved) << moved.error().text();
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ((*moved)->public_key(), user_key.public_key());
    EXPECT_NE(installing->out.find("kept the ID this PC already had"), std::string::npos) << installing->out;
  }
  if (!machine_had_record) {
    auto moved = unattended::load_record(machine / "unattended.bin");
    ASSERT_TRUE(moved) << moved.error().text();
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ(**moved, *record);
  }
  if (!machine_had_pins) {
    EXPECT_EQ(test::read_file(machine / "pins.json"), R"({"123456789":"ab"})");
  }
  {
    // Registered with the administrator-only copy, not the built file.
    auto manager = sm::Manager::open(sm::kManagerConnect);
    ASSERT_TRUE(manager);
    auto service = manager->open_service("ZelkRemoteHost", sm::kServiceQueryConfig);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->command_line().value_or(""),
              "\"" + (sm::program_dir() / "zelk-remote.exe").string() + "\" --service");
  }

  // The service started the agent in the console session; ended from
  // outside, it is started again.
  ASSERT_TRUE(eventually([&] { return !started_agents().empty(); })) << log();
  const DWORD first = started_agents().front();
  // It may have ended already and its id gone to another process.
  if (const system::win32::UniqueHandle agent(
          ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, first));
      agent && image_name(agent.get()) == L"zelk-remote.exe") {
    (void)::TerminateProcess(agent.get(), 9);
  }
  ASSERT_TRUE(eventually([&] { return started_agents().size() >= 2; })) << log();
  EXPECT_NE(started_agents()[1], first);
  EXPECT_NE(log().find("WARN zelk_remote_app::service: agent exited code="), std::string::npos) << log();

  // A request through the SAS event reaches the supervisor. It is set until
  // served: a request made while no agent runs is dropped at the next launch.
  if (sas_event) {
    ASSERT_TRUE(eventually([&] {
      (void)::SetEvent(sas_event.get());
      return log().find("secure attention sequence sent") != std::string::npos;
    })) << log();
    EXPECT_TRUE(eventually([&] {
      return test::read_file(machine_ / "send-sas.log").starts_with("SendSAS as_user=false\n");
    }));
  } else {
    std::printf("not sending the secure attention sequence: it would act on this machine's console\n");
  }

  auto removing = run("--uninstall-service", io_);
  ASSERT_TRUE(removing);
  ASSERT_EQ(removing->code, 0u) << removing->out;
  EXPECT_NE(removing->out.find("Zelk Remote Host removed; its data stays in " +
                              system::win::machine_data_dir().string()),
            std::string::npos)
      << removing->out;
  EXPECT_FALSE(installed());
  EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();

  // The service's process lets go of the SAS event after its stopped report;
  // the next test to use the event finds none.
  sas_event.reset();
  EXPECT_TRUE(eventually([] { return sas_event_gone(); }));

  // Not installed any more: an error with the system's message.
  auto again = run("--uninstall-service", io_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 1u);
  EXPECT_NE(again->out.find("1060"), std::string::npos) << again->out;
}

}  // namespace
}  // namespace zelk
