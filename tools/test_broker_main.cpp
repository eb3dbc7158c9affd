// The test broker as a program of its own, for trying the product on one
// machine: it listens on a free port of 127.0.0.1 (plain ws), prints
// "broker <url>" and then "registered <id>" for every device that
// registers, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "support/test_broker.hpp"

namespace {

std::atomic<bool> stopping{false};

void on_stop(int) { stopping = true; }

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = on_stop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  zelk::test::TestBroker broker;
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
