// Runs the built executable as an agent on a temporary data folder and talks
// to its pipe socket.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/unix_client.hpp"
#include "support/process.hpp"
#include "support/test_paths.hpp"

namespace zelk {
namespace {

using test::ChildProcess;
using test::TempDir;
namespace fs = std::filesystem;

constexpr const char* kExe = ZELK_REMOTE_EXE;
constexpr std::string_view kServing = "agent serving \\\\.\\pipe\\zelk-remote";

class AgentEndToEnd : public ::testing::Test {
 protected:
  AgentEndToEnd() {
    // Clients of other accounts must reach the socket.
    ::chmod(tmp_.path().c_str(), 0755);
  }

  // An agent with its own data folder `name`; all share the pipe folder.
  std::unique_ptr<ChildProcess> start(const std::string& name) {
    const fs::path data = tmp_.path() / name;
    fs::create_directories(data);
    const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                                 {"ZELK_DATA_DIR", data.string()},
                                                 {"ZELK_PIPE_DIR", pipe_dir_.string()},
                                                 {"ZELK_LOG", "debug"}};
    return std::make_unique<ChildProcess>(kExe, std::vector<std::string>{"--agent"}, env, data);
  }

  std::string log_of(const std::string& name) { return test::read_file(tmp_.path() / name / "agent.log"); }

  bool logged(const std::string& name, std::string_view text, std::size_t times = 1) {
    const std::string log = log_of(name);
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found >= times;
  }

  bool serving(const std::string& name, ChildProcess& child) {
    return test::eventually([&] { return logged(name, kServing); }) || (ADD_FAILURE() << child.stderr_text(), false);
  }

  fs::path socket_path() const { return pipe_dir_ / "zelk-remote"; }

  TempDir tmp_;
  fs::path pipe_dir_ = tmp_.path() / "pipe";
};

TEST_F(AgentEndToEnd, ServesRequestsAndDropsOnlyTheClientThatSendsAMalformedLine) {
  auto agent = start("a");
  ASSERT_TRUE(serving("a", *agent));

  test::UnixClient good(socket_path());
  ASSERT_TRUE(good.connected());
  ASSERT_TRUE(good.send("{\"Command\":\"End\"}\n"));
  ASSERT_TRUE(test::eventually([&] { return logged("a", "request not handled request=End"); })) << log_of("a");

  test::UnixClient bad(socket_path());
  ASSERT_TRUE(bad.send("{\"Command\":\"end\"}\n"));
  EXPECT_TRUE(bad.closed_by_peer());

  // The first client is still served.
  ASSERT_TRUE(good.send("{\"Query\":{\"id\":1,\"query\":\"Pins\"}}\n"));
  EXPECT_TRUE(test::eventually([&] { return logged("a", "request not handled request=Pins"); })) << log_of("a");
}

TEST_F(AgentEndToEnd, RefusesAClientOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  auto agent = start("a");
  ASSERT_TRUE(serving("a", *agent));
  // Nobody is signed in at a seat here, so only root is served.
  EXPECT_EQ(test::connect_as(65534, socket_path(), "{\"Command\":\"End\"}\n"), test::ForeignOutcome::Closed);
  EXPECT_TRUE(test::eventually([&] { return logged("a", "WARN zelk_remote_app::agent: pipe client refused uid=65534"); }))
      << log_of("a");
  EXPECT_FALSE(logged("a", "request not handled"));
}

TEST_F(AgentEndToEnd, ASecondAgentOnTheSameNameExitsWithTheSystemsError) {
  auto first = start("a");
  ASSERT_TRUE(serving("a", *first));

  auto second = start("b");
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(second->stderr_text(), "Address already in use (os error 98)\n");

  // The first one is untouched.
  test::UnixClient client(socket_path());
  ASSERT_TRUE(client.send("{\"Command\":\"End\"}\n"));
  EXPECT_TRUE(test::eventually([&] { return logged("a", "request not handled request=End"); }));
}

TEST_F(AgentEndToEnd, AKilledAgentLeavesNothingThatBlocksTheNext) {
  auto first = start("a");
  ASSERT_TRUE(serving("a", *first));
  first->signal(SIGKILL);
  first->wait();
  ASSERT_TRUE(fs::exists(socket_path()));  // left behind

  auto next = start("b");
  ASSERT_TRUE(serving("b", *next));
  test::UnixClient client(socket_path());
  ASSERT_TRUE(client.send("{\"Command\":\"End\"}\n"));
  EXPECT_TRUE(test::eventually([&] { return logged("b", "request not handled request=End"); }));
}

TEST_F(AgentEndToEnd, AStoppedAgentRemovesItsSocket) {
  auto agent = start("a");
  ASSERT_TRUE(serving("a", *agent));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_FALSE(fs::exists(socket_path()));
}

}  // namespace
}  // namespace zelk
