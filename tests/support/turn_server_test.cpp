// The tests' TURN server and the short-lived credentials handed out for it.
#include "support/turn_server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "system/posix_linux.hpp"
#include "trust/host.hpp"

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
    EXPECT_EQ(first.url(), "turn:" + first.address() + ":" + std::to_string(first.port()) + "?transport=udp");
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
  // Its folder too: the log that later tests read stays.
  EXPECT_TRUE(std::filesystem::exists(shared->folder() / "turnserver.log"));
  EXPECT_FALSE(shared->log_text().empty());
}

// The index of the interface that holds `address`, if one does.
std::optional<unsigned> interface_of(in_addr address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<unsigned> found;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address.s_addr) {
      found = ::if_nametoindex(i->ifa_name);
    }
  }
  ::freeifaddrs(list);
  return found;
}

// The STUN method and class of the answer to a request without credentials
// sent from `from`, tied to its interface as an ICE agent's host socket is,
// to the relay; nothing when no answer came.
std::optional<std::uint16_t> answer_type(const TurnServer& relay, in_addr from, std::uint16_t method) {
  using system::posix::UniqueFd;
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto index = interface_of(from);
  if (fd.get() < 0 || !index) return std::nullopt;
  const std::uint32_t pinned = htonl(*index);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_UNICAST_IF, &pinned, sizeof pinned) != 0) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = from;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(relay.port());
  if (::inet_pton(AF_INET, relay.address().c_str(), &server.sin_addr) != 1) return std::nullopt;
  // The header, then REQUESTED-TRANSPORT (UDP) for an allocation.
  std::vector<unsigned char> request{static_cast<unsigned char>(method >> 8), static_cast<unsigned char>(method), 0,
                                     0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  if (method == 0x0003) {
    request[3] = 8;
    request.insert(request.end(), {0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0});
  }
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof server) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  for (int retry = 0; retry < 3; ++retry) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    std::array<unsigned char, 1024> answer{};
    const ssize_t got = ::recv(fd.get(), answer.data(), answer.size(), 0);
    if (got >= 20 && std::memcmp(answer.data() + 8, request.data() + 8, 12) == 0) {
      return static_cast<std::uint16_t>(answer[0] << 8 | answer[1]);
    }
  }
  return std::nullopt;
}

// An engine on the machine's network address reaches the relay it is handed
// (an ICE agent's sockets send only through their own interface), and the
// relay, reachable from the network, answers no request without credentials.
TEST(TurnServer, AnswersSocketsTiedToTheirInterfaceAndRefusesRequestsWithoutCredentials) {
  ASSERT_TRUE(TurnServer::installed()) << "coturn is not installed: scripts/install-deps.sh installs it";
  const TurnServer relay;
  in_addr loopback{htonl(INADDR_LOOPBACK)};
  std::vector<std::pair<std::string, in_addr>> sources{{"loopback", loopback}};
  if (const auto network = host::local_ipv4(); network && !network->is_loopback()) {
    sources.emplace_back("network address", in_addr{htonl(network->to_uint())});
  }
  struct Request {
    std::string_view name;
    std::uint16_t method;
    std::uint16_t refused;  // the error response's type
  };
  const Request requests[] = {{"allocation", 0x0003, 0x0113}, {"binding", 0x0001, 0x0111}};
  for (const auto& [source, address] : sources) {
    for (const Request& r : requests) {
      SCOPED_TRACE(source + ", " + std::string(r.name));
      const auto type = answer_type(relay, address, r.method);
      ASSERT_TRUE(type) << "no answer from " << relay.url();
      EXPECT_EQ(*type, r.refused);
    }
  }
}

}  // namespace
}  // namespace zelk::test
