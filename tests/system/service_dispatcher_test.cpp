// The stand-in service host: controls reach the handler on the dispatcher's
// thread, status reports are kept, and a failure exit code fails the process.
#ifndef _WIN32

#include "system/service_dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zelk::system::service {
namespace {

// The state of the one service main below; the dispatcher takes a plain
// function. Set by the test before the dispatcher starts.
struct TestService {
  std::promise<void> stop;
  std::thread::id handler_thread;
  std::uint32_t exit_code = 0;
};
TestService* g_service = nullptr;

std::uint32_t test_handler(std::uint32_t control, std::uint32_t event_type, void*, void* context) {
  auto& service = *static_cast<TestService*>(context);
  service.handler_thread = std::this_thread::get_id();
  if (control == kControlStop) {
    service.stop.set_value();
    return kNoError;
  }
  return control * 1000 + event_type;  // shows what arrived
}

void test_main(std::vector<std::string> args) {
  EXPECT_TRUE(args.empty());
  auto stopped = g_service->stop.get_future();
  ASSERT_TRUE(register_control_handler("Test", &test_handler, g_service));
  ASSERT_TRUE(set_status({kStateRunning, kAcceptStop, 0, 0}));
  stopped.wait();
  ASSERT_TRUE(set_status({kStateStopped, kAcceptStop, g_service->exit_code ? kServiceSpecificError : 0,
                          g_service->exit_code}));
}

class ServiceDispatcherTest : public ::testing::Test {
 protected:
  ~ServiceDispatcherTest() override { g_service = nullptr; }

  // Runs the dispatcher on this thread while `drive` runs on another.
  Result<void, OsError> run(auto drive) {
    g_service = &service_;
    std::thread driver([&] { drive(); });
    auto result = start_dispatcher("Test", &test_main);
    driver.join();
    return result;
  }

  bool running() {
    auto statuses = reported_statuses();
    return !statuses.empty() && statuses.back().state == kStateRunning;
  }

  TestService service_;
};

TEST_F(ServiceDispatcherTest, DeliversControlsOnItsThreadAndKeepsEveryStatus) {
  const auto dispatcher_thread = std::this_thread::get_id();
  const auto result = run([&] {
    while (!running()) std::this_thread::yield();
    EXPECT_EQ(deliver_control(kControlSessionChange, 5), 14005u);
    EXPECT_EQ(service_.handler_thread, dispatcher_thread);
    EXPECT_EQ(deliver_control(kControlInterrogate, 0), 4000u);
    EXPECT_EQ(deliver_control(kControlPreshutdown, 0), 15000u);
    EXPECT_EQ(deliver_control(77, 0), 77000u);
    EXPECT_EQ(deliver_control(kControlStop, 0), kNoError);
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(reported_statuses(), (std::vector<Status>{{kStateRunning, kAcceptStop, 0, 0},
                                                      {kStateStopped, kAcceptStop, 0, 0}}));
  // No dispatcher, no delivery.
  EXPECT_EQ(deliver_control(kControlInterrogate, 0), std::nullopt);
}

TEST_F(ServiceDispatcherTest, AStopWithAFailureExitCodeFailsTheDispatcher) {
  service_.exit_code = 21;
  const auto result = run([&] {
    while (!running()) std::this_thread::yield();
    deliver_control(kControlStop, 0);
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, 21);
}

}  // namespace
}  // namespace zelk::system::service

#endif
