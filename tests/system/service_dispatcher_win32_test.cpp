// The service host's calls outside a service process. The way through the
// service control manager is run by the service roles' test.
#include "system/win32_support.hpp"

#include <gtest/gtest.h>

#include "support/wine.hpp"
#include "system/service_dispatcher.hpp"

namespace zelk::system::service {
namespace {

TEST(Win32ServiceDispatcher, AStatusBeforeRegistrationIsRefused) {
  auto reported = set_status(Status{kStateRunning, kAcceptStop, 0, 0});
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().code, ERROR_INVALID_HANDLE);
}

TEST(Win32ServiceDispatcher, OutsideTheServiceManagerTheDispatcherFails) {
  ZELK_SKIP_UNDER_WINE("Wine answers only after 10 s");
  bool ran = false;
  static bool* ran_flag = &ran;
  auto started = start_dispatcher("ZelkRemoteHost", [](std::vector<std::string>) { *ran_flag = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zelk::system::service
