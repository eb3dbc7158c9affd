// The control handler's answers and what each control sends to the supervisor.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "service.hpp"
#include "system/service_dispatcher.hpp"

namespace zelk::service {
namespace {

namespace svc = system::service;

// One row of the table: the control code and event type passed to the handler, the value it must
// return, the signals the supervisor's receiver must get, and whether the handler drops its
// sending end.
struct ControlCase {
  const char* name;
  std::uint32_t control;
  std::uint32_t event_type;
  std::uint32_t answer;
  std::vector<ServiceSignal> sent;
  bool released;  // the sending end is gone afterwards
};

class ControlHandlerTest : public ::testing::TestWithParam<ControlCase> {};

// Everything the receiver gets, and whether the channel is closed behind it.
std::pair<std::vector<ServiceSignal>, bool> drain(runtime::Receiver<ServiceSignal>& rx) {
  // Collects items until try_recv fails; the kind of failure tells a closed channel, with every
  // sender gone, apart from one that is only empty.
  std::vector<ServiceSignal> got;
  for (;;) {
    auto item = rx.try_recv();
    if (item) {
      got.push_back(*item);
      continue;
    }
    return {got, item.error().kind == runtime::TryRecvError::Kind::closed};
  }
}

TEST_P(ControlHandlerTest, AnswersAndSendsByTheTable) {
  const auto& param = GetParam();
  auto channel = runtime::unbounded_channel<ServiceSignal>();
  // The context takes the only sending end, so a closed channel shows that the context released
  // it.
  ControlContext context(std::move(channel.first));
  EXPECT_EQ(control_handler(param.control, param.event_type, nullptr, &context), param.answer);
  const auto [sent, closed] = drain(channel.second);
  EXPECT_EQ(sent, param.sent);
  EXPECT_EQ(closed, param.released);

  // Later controls find the end released, or still usable, and answer alike.
  EXPECT_EQ(control_handler(param.control, param.event_type, nullptr, &context), param.answer);
  const auto [again, closed_again] = drain(channel.second);
  // A released end makes the second call send nothing, while a kept end makes it repeat the same
  // signals.
  EXPECT_EQ(again, param.released ? std::vector<ServiceSignal>{} : param.sent);
}

using enum ServiceSignal;

// Stop and shutdown send Stop and release the end, and preshutdown releases the end without
// sending. Three session events send SessionChanged. Every other row, including other session
// event types and the unlisted codes, answers 120 and sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Codes, ControlHandlerTest,
    ::testing::Values(
        ControlCase{"stop", svc::kControlStop, 0, 0, {Stop}, true},
        ControlCase{"pause", svc::kControlPause, 0, 120, {}, false},
        ControlCase{"continue", svc::kControlContinue, 0, 120, {}, false},
        ControlCase{"interrogate", svc::kControlInterrogate, 0, 0, {}, false},
        ControlCase{"shutdown", svc::kControlShutdown, 0, 0, {Stop}, true},
        ControlCase{"param_change", 6, 0, 120, {}, false},
        ControlCase{"hardware_profile_change", 12, 0, 120, {}, false},
        ControlCase{"power_event", svc::kControlPowerEvent, 7, 120, {}, false},
        ControlCase{"session_console_connect", svc::kControlSessionChange, 1, 0, {SessionChanged}, false},
        ControlCase{"session_lock", svc::kControlSessionChange, 7, 0, {SessionChanged}, false},
        ControlCase{"session_terminate", svc::kControlSessionChange, 11, 0, {SessionChanged}, false},
        ControlCase{"session_type_0", svc::kControlSessionChange, 0, 120, {}, false},
        ControlCase{"session_type_12", svc::kControlSessionChange, 12, 120, {}, false},
        ControlCase{"preshutdown", svc::kControlPreshutdown, 0, 120, {}, true},
        ControlCase{"code_0", 0, 0, 120, {}, false},
        ControlCase{"code_16", 16, 0, 120, {}, false},
        ControlCase{"user_code_200", 200, 0, 120, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlContextTest, SendingToAGoneReceiverIsIgnored) {
  auto channel = runtime::unbounded_channel<ServiceSignal>();
  ControlContext context(std::move(channel.first));
  { auto gone = std::move(channel.second); }
  // The handler still answers 0 for both controls, so a failed send is not reported to the caller.
  EXPECT_EQ(control_handler(svc::kControlSessionChange, 5, nullptr, &context), 0u);
  EXPECT_EQ(control_handler(svc::kControlStop, 0, nullptr, &context), 0u);
}

}  // namespace
}  // namespace zelk::service
