// A viewer can send malformed messages on its control, input and files
// channels at will: each channel's warnings come at most one line an interval,
// and the counts of the lines add up to every message ignored, the last ones
// written when the channel ends. The process log is installed once, so the
// table runs in a child of its own.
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
#include "support/mapped_drives.hpp"
#include "support/warning_lines.hpp"
#include "transport/data_channel.hpp"

namespace zelk::session {
namespace viewer_warnings {

using transport::webrtc::DataChannelHandle;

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
                  std::make_shared<InputShared>(),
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
                                        host::InputThreadState(std::make_shared<InputShared>(), std::move(ports)),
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
};

// Drives the malformed messages through every channel of the table; runs in
// the child that owns the process log.
void play_table() {
  test::WarningLines& lines = test::WarningLines::install();
  const Case cases[] = {
      {"control", "control message ignored", control_task},
      {"input", "input ignored", input_task},
      {"files", "files message ignored", files_task},
  };
  constexpr std::uint64_t kMalformed = 2000;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  runtime::ManualClock clock;
  for (const Case& c : cases) {
    lines.clear();
    auto [host, viewer] = transport::webrtc::make_memory_channel_pair(c.channel);
    host->open();
    for (std::uint64_t i = 0; i < kMalformed; ++i) {
      viewer->notify_peer(transport::webrtc::TextMessage{"{\"type\":" + std::to_string(i)});
    }
    viewer->close();
    c.task(rt, clock, host);
    const auto [written, sum] = lines.counted(c.warning);
    EXPECT_EQ(sum, kMalformed) << c.channel << "\n" << lines.all();
    // The first line at once and, the clock standing still so that no
    // interval passes, the rest at the end.
    EXPECT_EQ(written, 2u) << c.channel << "\n" << lines.all();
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
