// The test broker as a program of its own, for trying the product on one
// machine:
//
//   zelk-test-broker [<relay folder>]
//
// It starts a TURN relay (coturn) on the address an engine binds (and on
// 127.0.0.1), its configuration and log in the folder (a temporary one when
// none is given), and prints "relay <url>"
// (or "relay none: <why>" without one); then it listens on a free port
// of 127.0.0.1 (plain ws), prints "broker <url>" and then "registered <id>"
// for every device that registers, and runs until SIGINT or SIGTERM. Every
// turn_request gets short-lived credentials for the relay.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "support/test_broker.hpp"
#include "support/turn_server.hpp"

namespace {

std::atomic<bool> stopping{false};

void on_stop(int) { stopping = true; }

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = on_stop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  std::unique_ptr<zelk::test::TurnServer> relay;
  zelk::test::BrokerOptions options;
  if (!zelk::test::TurnServer::installed()) {
    fmt::print("relay none: coturn is not installed (apt-get install coturn), so the relay handed out does not answer\n");
  } else {
    try {
      relay = std::make_unique<zelk::test::TurnServer>(argc > 1 ? std::filesystem::path(argv[1])
                                                                 : std::filesystem::path());
      options.turn_relay = relay->relay();
      fmt::print("relay {}\n", relay->url());
    } catch (const std::exception& e) {
      fmt::print("relay none: {}\n", e.what());
    }
  }
  std::fflush(stdout);
  zelk::test::TestBroker broker(options);
  fmt::print("broker {}\n", broker.url());
  std::fflush(stdout);
  std::size_t announced = 0;
  while (!stopping) {
    const auto records = broker.records();
    for (; announced < records.registrations.size(); ++announced) {
      fmt::print("registered {}\n", records.registrations[announced].id);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  broker.stop();
  return 0;
}
