// The tests' TURN server and the short-lived credentials handed out for it.
#include "support/turn_server.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace zelk::test {
namespace {

TEST(TurnRestCredentials, AreTheExpiryAndDeviceSignedWithTheSecret) {
  const TurnRelay relay{"turn:127.0.0.1:20000?transport=udp", "north"};
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const auto credentials = turn_rest_credentials(relay, "100000001", 600, now);
  EXPECT_EQ(credentials.urls, std::vector<std::string>{relay.url});
  EXPECT_EQ(credentials.username, "1700000600:100000001");
  // base64(HMAC-SHA1("north", "1700000600:100000001")), as coturn computes it.
  EXPECT_EQ(credentials.password, "jz5P+3gKe9DY3KF1JNFe/ngZ6O8=");
  EXPECT_EQ(credentials.ttl_seconds, 600u);
}

TEST(TurnServer, TwoServersListenApartWithTheirOwnSecretsAndStopWithTheirOwner) {
  ASSERT_TRUE(TurnServer::installed()) << "coturn is not installed: scripts/install-deps.sh installs it";
  pid_t first_pid = -1;
  {
    TurnServer first;
    TurnServer second;
    first_pid = first.pid();
    EXPECT_NE(first.port(), second.port());
    EXPECT_NE(first.relay().secret, second.relay().secret);
    EXPECT_EQ(first.url(), "turn:127.0.0.1:" + std::to_string(first.port()) + "?transport=udp");
    EXPECT_EQ(::kill(first_pid, 0), 0);
    // The secret is in no log, on no command line and, once the server runs, in no file.
    EXPECT_FALSE(std::filesystem::exists(first.folder() / "turnserver.conf"));
    EXPECT_EQ(first.log_text().find(first.relay().secret), std::string::npos);
    const std::string command_line = read_file("/proc/" + std::to_string(first_pid) + "/cmdline");
    EXPECT_EQ(command_line.find(first.relay().secret), std::string::npos);
  }
  EXPECT_NE(::kill(first_pid, 0), 0);
}

// A test program forks (death tests) after its shared server started: the
// child's exit runs the static destructors and must neither abort nor stop
// the parent's server.
TEST(TurnServer, AForkedChildExitsCleanlyAndLeavesTheSharedServerRunning) {
  ASSERT_TRUE(TurnServer::installed()) << "coturn is not installed: scripts/install-deps.sh installs it";
  const TurnServer* shared = TurnServer::shared();
  ASSERT_NE(shared, nullptr);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(::kill(shared->pid(), 0), 0);
}

}  // namespace
}  // namespace zelk::test
