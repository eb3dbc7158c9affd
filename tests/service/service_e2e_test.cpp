// The built executable as `--service` under the stand-in host, with a real
// agent child.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/files.hpp"
#include "support/process.hpp"
#include "system/named_event_linux.hpp"
#include "system/win.hpp"
#include "support/test_paths.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;


std::size_t count(const std::string& text, std::string_view what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// Running: neither gone nor a zombie nobody reaps (an orphan in a container
// without init).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

class ServiceEndToEnd : public ::testing::Test {
 protected:
  ChildProcess start() {
    const std::map<std::string, std::string> env{
        {"PATH", "/usr/bin:/bin"},
        {"ProgramData", tmp_.path().string()},
        // The pipe and the SAS event stay out of the machine's folder.
        {"ZELK_PIPE_DIR", run_dir_.string()},
        {"ZELK_BROKER_URL", "ws://127.0.0.1:9/v1/ws"},
    };
    return ChildProcess(test::kRemoteExe, {"--service"}, env, tmp_.path());
  }

  std::string log() const { return test::read_file(machine_ / "service.log"); }

  // The pids of the agents started so far, in order.
  std::vector<pid_t> started_agents() const {
    static const std::regex started(R"( INFO zelk_remote_app::service: agent started pid=(\d+) session=1\n)");
    const std::string text = log();
    std::vector<pid_t> pids;
    for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it) {
      pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
    }
    return pids;
  }

  bool agents_started(std::size_t n, ChildProcess& service) {
    const auto started = test::eventually(
        fmt::format("{} agents started by the service", n), [&] { return started_agents().size() >= n; },
        test::allowing(test::kProgramStart));
    return started || (ADD_FAILURE() << started.message() << "\n" << log() << service.stderr_text(), false);
  }

  test::TempDir tmp_;
  fs::path machine_ = tmp_.path() / "Zelk Remote";
  fs::path run_dir_ = tmp_.path() / "run";
};

TEST_F(ServiceEndToEnd, KeepsAnAgentRunningServesItsSasRequestAndEndsItFirstOnStop) {
  auto service = start();
  ASSERT_TRUE(agents_started(1, service));
  const pid_t first = started_agents()[0];
  EXPECT_TRUE(alive(first));
  EXPECT_EQ(::getpgid(first), first) << "the agent leads a process group of its own";

  // A request through the agent's own call.
  {
    system::named_event::ScopedObjectDir events(run_dir_ / "events");
    ASSERT_TRUE(system::win::signal_sas_event().has_value());
  }
  ASSERT_TRUE(test::eventually([&] { return count(log(), "secure attention sequence sent") == 1; })) << log();
  // The line is logged just before the call.
  EXPECT_TRUE(test::eventually([&] { return test::read_file(machine_ / "send-sas.log") == "SendSAS as_user=false\n"; }))
      << test::read_file(machine_ / "send-sas.log");

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(agents_started(2, service));
  EXPECT_NE(log().find("WARN zelk_remote_app::service: agent exited code=137\n"), std::string::npos) << log();
  const pid_t second = started_agents()[1];
  EXPECT_NE(second, first);
  EXPECT_TRUE(alive(second));

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_FALSE(alive(second));
  EXPECT_EQ(service.stderr_text(), "");
  const std::string text = log();
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_EQ(count(text, "secure attention sequence sent"), 1u);
  EXPECT_EQ(test::read_file(machine_ / "send-sas.log"), "SendSAS as_user=false\n");
}

TEST_F(ServiceEndToEnd, TheAgentDiesWithAServiceThatIsKilled) {
  auto service = start();
  ASSERT_TRUE(agents_started(1, service));
  const pid_t agent = started_agents()[0];
  service.signal(SIGKILL);
  service.wait();
  // Not our child: once it is gone, kill finds nothing to signal.
  EXPECT_TRUE(test::eventually([&] { return !alive(agent); }));
}

TEST_F(ServiceEndToEnd, AFolderThatCannotBeUsedStopsItWithAFailureCode) {
  // The machine data folder is taken by a file.
  { std::ofstream(machine_) << "in the way"; }
  auto service = start();
  EXPECT_EQ(service.wait(), 1);
  EXPECT_EQ(service.stderr_text(), "File exists (os error 17)\n");
}

}  // namespace
}  // namespace zelk
