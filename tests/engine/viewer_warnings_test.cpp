// A viewer can send malformed messages on its control, input and files
// channels at will, and messages the host cannot carry out (keys it does not
// know, secure attention sequences without a service to ask): each warning
// comes at most one line an interval, and the counts of the lines add up to
// every such message, the last ones written when the channel ends. The
// process log is installed once, so the table runs in a child of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/hosted.hpp"
#include "files/xfer.hpp"
#include "input/channel.hpp"
#include "input/recording_sink.hpp"
#include "logging/throttle.hpp"
#include "runtime/runtime.hpp"
#include "support/child_verdict.hpp"
#include "support/eventually.hpp"
#include "support/mapped_drives.hpp"
#include "support/warning_lines.hpp"
#include "transport/data_channel.hpp"

namespace zelk::session {
namespace viewer_warnings {

using namespace std::chrono_literals;
using transport::webrtc::DataChannelHandle;

// The shared input state of a session whose viewer may use the keyboard.
std::shared_ptr<InputShared> input_granted() {
  auto shared = std::make_shared<InputShared>();
  shared->set_monitors({{0, 0, 800, 600}}, {0, 0, 800, 600});
  shared->set_input_allowed(true);
  return shared;
}

// Runs a channel's task over `host` until the channel ends.
using ChannelTask = std::function<void(runtime::Runtime&, runtime::Clock&, DataChannelHandle host)>;

void control_task(runtime::Runtime& rt, runtime::Clock& clock, DataChannelHandle host) {
  auto watch = runtime::bounded_channel<std::vector<std::uint32_t>>(1);
  auto open_view = runtime::bounded_channel<ViewRequest>(kViewQueueCapacity);
  auto view_answer = runtime::bounded_channel<ViewAnswer>(kViewQueueCapacity);
  auto restart = runtime::bounded_channel<std::monostate>(1);
  auto chat_call = runtime::bounded_channel<SessionNote>(kChatCallCapacity);
  ReaderInputs in{std::move(host),
                  clock.now_mono(),
                  [](std::string) {},
                  input_granted(),
                  std::move(watch.first),
                  std::move(open_view.first),
                  std::move(view_answer.first),
                  std::move(restart.first),
                  std::move(chat_call.first),
                  &clock};
  rt.block_on(read_control(std::move(in)));
}

void input_task(runtime::Runtime& rt, runtime::Clock& clock, DataChannelHandle host) {
  static input::test::RecordingSink sink;
  host::InputPorts ports;
  ports.sink = &sink;
  ports.move_ghost = [](const input::ghost::GhostState&) {};
  ports.last_owner_input = [] { return std::uint64_t{0}; };
  rt.block_on(host::serve_input_channel(std::move(host),
                                        host::InputThreadState(input_granted(), std::move(ports)),
                                        clock));
}

void files_task(runtime::Runtime& rt, runtime::Clock& clock, DataChannelHandle host) {
  test::MappedDrives drives;
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  auto context = std::make_shared<files::FilesContext>(allowed, rt.blocking_pool(), drives.source());
  auto reports = runtime::unbounded_channel<files::TransferReport>();
  rt.block_on(files::serve_files_channel(std::move(host), context, std::move(reports.first),
                                         std::make_shared<files::OutgoingList>(), clock));
}

struct Case {
  const char* channel;
  const char* warning;  // the line's message
  ChannelTask task;
  std::function<std::string(std::uint64_t)> message;  // the i-th message the viewer sends
  std::uint64_t count = 2000;
};

std::string malformed(std::uint64_t i) { return "{\"type\":" + std::to_string(i); }

// Drives the malformed messages through every channel of the table; runs in
// the child that owns the process log.
void play_table() {
  test::WarningLines& lines = test::WarningLines::install();
  const Case cases[] = {
      {"control", "control message ignored", control_task, malformed},
      {"input", "input ignored", input_task, malformed},
      {"files", "files message ignored", files_task, malformed},
      {"input", "input rejected", input_task,
       [](std::uint64_t i) { return "{\"type\":\"key\",\"code\":\"NoSuchKey" + std::to_string(i) + "\",\"down\":true}"; },
       // No more than the hand-off queue holds: past it, presses may be
       // dropped before the input thread sees them.
       host::HandOffQueue::kCapacity},
      {"control", "secure attention sequence not requested", control_task,
       [](std::uint64_t) { return std::string("{\"type\":\"sas\"}"); }},
  };
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  runtime::ManualClock clock;
  for (const Case& c : cases) {
    lines.clear();
    auto [host, viewer] = transport::webrtc::make_memory_channel_pair(c.channel);
    host->open();
    for (std::uint64_t i = 0; i < c.count; ++i) {
      viewer->notify_peer(transport::webrtc::TextMessage{c.message(i)});
    }
    viewer->close();
    const auto began = std::chrono::steady_clock::now();
    c.task(rt, clock, host);
    // The input thread handles what its channel handed over after the task ends.
    const bool all_counted = test::eventually([&] { return lines.counted(c.warning).second >= c.count; },
                                               test::allowing(test::kHandOff));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    const auto [written, sum] = lines.counted(c.warning);
    EXPECT_TRUE(all_counted) << "the lines of " << c.warning << " did not count every message";
    EXPECT_EQ(sum, c.count) << c.warning << "\n" << lines.all();
    // The first line at once, at most one an interval, the rest at the end.
    EXPECT_GE(written, 2u) << c.warning;
    EXPECT_LE(written, static_cast<std::size_t>(seconds) + 2) << c.warning;
  }
}

TEST(ViewerWarnings, MalformedMessagesAreWarnedAtMostOnceAnIntervalWithCountsThatAddUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        play_table();
        test::exit_with_verdict();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace viewer_warnings
}  // namespace zelk::session
