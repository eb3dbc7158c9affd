// Runs the built executable in each role with a temporary data folder.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/test_paths.hpp"
#include "support/xvfb.hpp"

namespace zelk {
namespace {

using test::ChildProcess;
using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;


bool file_contains(const fs::path& path, const std::string& text) {
  return read_file(path).find(text) != std::string::npos;
}

class RoleEndToEnd : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env_{{"PATH", "/usr/bin:/bin"}};
  TempDir tmp_;
  fs::path data_ = tmp_.path() / "data";

  ChildProcess start(std::vector<std::string> args) {
    return ChildProcess(test::kRemoteExe, args, env_, tmp_.path());
  }
  // Started with `here` as its working folder.
  ChildProcess start_in(const fs::path& here, const std::string& arg) {
    const std::string script = "cd '" + here.string() + "' && exec '" + test::kRemoteExe + "' " + arg;
    return ChildProcess("/bin/sh", {"-c", script}, env_, tmp_.path());
  }
  // The desktop role shows windows: it gets a screen of its own.
  void give_a_display() {
    xvfb_.emplace();
    env_["DISPLAY"] = xvfb_->display();
    env_["NO_AT_BRIDGE"] = "1";  // no accessibility bus here to complain about
  }

  std::optional<test::Xvfb> xvfb_;
};

// ZELK_DATA_DIR set but empty is the working folder: each role keeps its log
// (and the agent its stores) where it was started.
TEST_F(RoleEndToEnd, AnEmptyDataFolderVariableMeansTheWorkingFolder) {
  const std::pair<const char*, const char*> roles[] = {{"", "zelk-remote.log"}, {"--agent", "agent.log"}};
  give_a_display();
  for (const auto& [arg, log_name] : roles) {
    SCOPED_TRACE(log_name);
    const fs::path here = tmp_.path() / (std::string("cwd-") + log_name);
    fs::create_directories(here);
    env_["ZELK_DATA_DIR"] = "";
    env_["ZELK_PIPE_DIR"] = (tmp_.path() / "pipe").string();
    env_["ProgramData"] = (tmp_.path() / "programdata").string();
    env_["ZELK_BROKER_URL"] = "ws://127.0.0.1:9/v1/ws";
    auto child = start_in(here, arg);
    ASSERT_TRUE(test::eventually([&] {
      return file_contains(here / log_name, arg[0] == 0 ? "desktop application started" : "agent serving");
    })) << child.stderr_text();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.stderr_text();
    EXPECT_EQ(child.stderr_text(), "");
  }
}

// A root agent makes a folder named for it private; the folder it was started
// in keeps the access it had. Its own files are private in both.
TEST_F(RoleEndToEnd, OnlyANamedDataFolderIsMadePrivate) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool empty_variable;
    mode_t folder_mode_after;
  };
  const Case cases[] = {
      {"working_folder", true, 0755},
      {"named_folder", false, root ? 0700u : 0755u},
  };
  env_["ZELK_PIPE_DIR"] = (tmp_.path() / "pipe").string();
  env_["ProgramData"] = (tmp_.path() / "programdata").string();
  env_["ZELK_BROKER_URL"] = "ws://127.0.0.1:9/v1/ws";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = tmp_.path() / c.name;
    fs::create_directories(here);
    ASSERT_EQ(::chmod(here.c_str(), 0755), 0);
    env_["ZELK_DATA_DIR"] = c.empty_variable ? std::string() : here.string();
    auto child = start_in(here, "--agent");
    ASSERT_TRUE(test::eventually(
        "the agent serving", [&] { return file_contains(here / "agent.log", "agent serving"); },
        test::allowing(test::kProgramStart)))
        << child.stderr_text();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.stderr_text();

    struct stat st {};
    ASSERT_EQ(::stat(here.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.folder_mode_after);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(here)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
    EXPECT_GE(files, 2);  // the log and the identity at least
  }
}

// In a working folder others may write to, what stands in the place of the
// agent's log is neither followed nor written: the agent stops instead.
TEST_F(RoleEndToEnd, TheAgentWritesNoFileItDoesNotOwnInTheWorkingFolder) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path& log, const fs::path& outside)> plant;
    const char* error;
  };
  const Case cases[] = {
      {"link", false,
       [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside, log); },
       "a symbolic link, which is not followed (os error 40)"},
      {"another_account", true,
       [](const fs::path& log, const fs::path&) {
         test::write_file(log, "theirs");
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       "the file belongs to another account or has a second name, so it is not written (os error 1)"},
      {"second_name", false,
       [](const fs::path& log, const fs::path& outside) { fs::create_hard_link(outside, log); },
       "the file belongs to another account or has a second name, so it is not written (os error 1)"},
  };
  env_["ZELK_DATA_DIR"] = "";
  env_["ZELK_PIPE_DIR"] = (tmp_.path() / "pipe").string();
  env_["ProgramData"] = (tmp_.path() / "programdata").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    const fs::path here = tmp_.path() / c.name;
    const fs::path outside = tmp_.path() / (std::string(c.name) + "-outside");
    fs::create_directories(here);
    test::write_file(outside, "not the agent's");
    c.plant(here / "agent.log", outside);
    const std::string before = read_file(here / "agent.log");

    auto child = start_in(here, "--agent");
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.stderr_text(), std::string("agent.log: ") + c.error + "\n");
    EXPECT_EQ(read_file(here / "agent.log"), before);
    EXPECT_EQ(read_file(outside), "not the agent's");
  }
}

struct RunningRole {
  const char* name;
  std::vector<std::string> args;
  const char* log_name;
  const char* first_line;
  const char* first_line_rest;  // a pattern
};

class RunningRoleEndToEnd : public RoleEndToEnd,
                            public ::testing::WithParamInterface<RunningRole> {};

TEST_P(RunningRoleEndToEnd, StartsLogsAndEndsCleanlyOnStopSignal) {
  const auto& param = GetParam();
  env_["ZELK_DATA_DIR"] = data_.string();
  // The agent's pipe stays out of the machine's pipe folder.
  env_["ZELK_PIPE_DIR"] = (tmp_.path() / "pipe").string();
  fs::create_directories(data_);
  if (param.args.empty()) give_a_display();

  for (int sig : {SIGTERM, SIGINT}) {
    // The log of an earlier run is emptied at start.
    std::ofstream(data_ / param.log_name) << "a line of the previous run\n";
    auto child = start(param.args);
    ASSERT_TRUE(test::eventually(
        "the role's first log line", [&] { return file_contains(data_ / param.log_name, param.first_line); },
        test::allowing(test::kProgramStart)))
        << child.stderr_text();
    child.signal(sig);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stderr_text(), "");

    const std::string log = read_file(data_ / param.log_name);
    EXPECT_EQ(log.find("previous run"), std::string::npos);
    const std::regex first(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zelk_remote_app::\w+: )" +
                           std::string(param.first_line) + param.first_line_rest);
    EXPECT_TRUE(std::regex_search(log, first)) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, RunningRoleEndToEnd,
    ::testing::Values(RunningRole{"desktop", {}, "zelk-remote.log", "desktop application started", " data_dir="},
                      RunningRole{"agent", {"--agent", "ignored"}, "agent.log", "agent serving",
                                  R"( \\\\\.\\pipe\\zelk-remote path=)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoleEndToEnd, ServiceKeepsToTheMachineFolderAndStopsOnSignal) {
  env_["ProgramData"] = tmp_.path().string();
  env_["ZELK_DATA_DIR"] = (tmp_.path() / "not-for-the-service").string();
  // The agent's pipe and the SAS event stay out of the machine's folder.
  env_["ZELK_PIPE_DIR"] = (tmp_.path() / "run").string();
  const fs::path machine = tmp_.path() / "Zelk Remote";

  auto child = start({"--service"});
  ASSERT_TRUE(test::eventually(
      "the service's agent started", [&] { return file_contains(machine / "service.log", "agent started"); },
      test::allowing(test::kProgramStart)))
      << child.stderr_text();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(file_contains(machine / "service.log", "ERROR"));
  // The agent it started inherits the variable here; the service itself does not read it.
  EXPECT_FALSE(fs::exists(tmp_.path() / "not-for-the-service" / "service.log"));
  struct stat st {};
  ASSERT_EQ(::stat(machine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

struct FailingStart {
  const char* name;
  std::vector<std::string> args;
  // What to prepare in the temporary folder before the start.
  enum class Setup { None, DataDirIsFile, LogIsFolder, LogIsFifo, SettingsIsFifo, NoFolders } setup;
  const char* file;   // the file the error names, below the temporary folder; null for none
  const char* cause;  // the error after the name
  bool logged;        // whether the role's log got the error too
};

class FailingRoleEndToEnd : public RoleEndToEnd, public ::testing::WithParamInterface<FailingStart> {};

TEST_P(FailingRoleEndToEnd, ReportsOneErrorLineAndExitsWithOne) {
  const auto& param = GetParam();
  switch (param.setup) {
    case FailingStart::Setup::None:
      env_["ZELK_DATA_DIR"] = data_.string();
      break;
    case FailingStart::Setup::DataDirIsFile:
      env_["ZELK_DATA_DIR"] = data_.string();
      std::ofstream(data_) << "in the way";
      break;
    case FailingStart::Setup::LogIsFolder:
      env_["ZELK_DATA_DIR"] = data_.string();
      fs::create_directories(data_ / "agent.log");
      break;
    case FailingStart::Setup::LogIsFifo:
    case FailingStart::Setup::SettingsIsFifo:
      // A FIFO nobody writes to: opening it as a store must not wait for ever.
      env_["ZELK_DATA_DIR"] = data_.string();
      env_["ZELK_PIPE_DIR"] = (tmp_.path() / "pipe").string();
      fs::create_directories(data_);
      ASSERT_EQ(::mkfifo((tmp_.path() / param.file).c_str(), 0600), 0);
      break;
    case FailingStart::Setup::NoFolders:
      break;  // neither ZELK_DATA_DIR, LOCALAPPDATA nor HOME
  }
  auto child = start(param.args);
  EXPECT_EQ(child.wait(), 1);
  const std::string err = child.stderr_text();
  const std::string error =
      (param.file ? (tmp_.path() / param.file).string() + ": " : std::string()) + param.cause;
  EXPECT_EQ(err, error + "\n");
  if (param.logged) {
    EXPECT_TRUE(file_contains(data_ / "agent.log", " ERROR zelk_remote_app::main: role ended error=" + error + "\n"))
        << read_file(data_ / "agent.log");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, FailingRoleEndToEnd,
    ::testing::Values(
        FailingStart{"desktop_without_folders", {}, FailingStart::Setup::NoFolders, nullptr,
                     "no LOCALAPPDATA to keep the identity in", false},
        FailingStart{"desktop_data_dir_is_a_file", {"--Agent"}, FailingStart::Setup::DataDirIsFile, "data",
                     "File exists (os error 17)", false},
        FailingStart{"agent_data_dir_is_a_file", {"--agent"}, FailingStart::Setup::DataDirIsFile, "data",
                     "File exists (os error 17)", false},
        FailingStart{"agent_log_cannot_open", {"--agent"}, FailingStart::Setup::LogIsFolder, "data/agent.log",
                     "Is a directory (os error 21)", false},
        FailingStart{"agent_log_is_a_fifo", {"--agent"}, FailingStart::Setup::LogIsFifo, "data/agent.log",
                     "No such device or address (os error 6)", false},
        FailingStart{"agent_settings_is_a_fifo", {"--agent"}, FailingStart::Setup::SettingsIsFifo,
                     "data/settings.json", "not a regular file (os error 22)", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoleEndToEnd, DesktopGoesOnWithoutALogFile) {
  env_["ZELK_DATA_DIR"] = data_.string();
  env_["ZELK_PIPE_DIR"] = (tmp_.path() / "pipe").string();
  give_a_display();
  fs::create_directories(data_ / "zelk-remote.log");
  auto child = start({});
  ASSERT_TRUE(test::eventually([&] { return !child.stderr_text().empty(); }));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderr_text(), "no log file: " + (data_ / "zelk-remote.log").string() + ": Is a directory (os error 21)\n");
}

TEST_F(RoleEndToEnd, DesktopSaysSoWhenThereIsNoDisplay) {
  env_["ZELK_DATA_DIR"] = data_.string();
  auto child = start({});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.stderr_text(), "no display to show the window on (is DISPLAY set?)\n");
}

}  // namespace
}  // namespace zelk
