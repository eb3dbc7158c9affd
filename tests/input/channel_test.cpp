// The "input" channel task: messages in either form reach the thread in
// order, bad ones are dropped, and the channel's close ends the thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>

#include "input/channel.hpp"
#include "input/recording_sink.hpp"
#include "runtime/helpers.hpp"
#include "support/limits.hpp"

namespace zelk::host {
namespace {

using input::test::key;
using input::test::RecordingSink;
namespace webrtc = transport::webrtc;

// Waits for the thread's last act, the ghost's hide.
struct ThreadEnd {
  // The flag is set under the lock, so a waiter that checks after the notify still sees it.
  void hidden() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    // The predicate covers a hide before the wait starts and spurious wakeups. The result is false
    // if the time limit passes first.
    return changed.wait_for(lock, zelk::test::allowing(zelk::test::kHandOff), [&] { return ended; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(InputChannel, TextAndBinaryMessagesAreInjectedBadOnesDroppedAndTheCloseEndsTheThread) {
  RecordingSink sink;
  auto end = std::make_shared<ThreadEnd>();
  auto shared = std::make_shared<InputShared>();
  shared->set_monitors({{0, 0, 800, 600}}, {0, 0, 800, 600});
  shared->set_input_allowed(true);
  InputPorts ports;
  ports.sink = &sink;
  // The ghost's hide is the thread's last act, so it marks the end. The capture keeps ThreadEnd
  // alive as long as the ports' copy of the callback.
  ports.move_ghost = [end](const input::ghost::GhostState& g) {
    if (!g.visible) end->hidden();
  };
  ports.last_owner_input = [] { return std::uint64_t{0}; };

  auto [host_end, viewer_end] = webrtc::make_memory_channel_pair("input");
  host_end->open();
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, serve_input_channel(host_end, InputThreadState(shared, std::move(ports))),
                        boost::asio::detached);
  // Polling runs the coroutine until it waits for the first message.
  runtime::testing::poll(ctx);

  ASSERT_TRUE(viewer_end->send_binary(bytes(R"({"type":"key","code":"KeyA","down":true})")).has_value());
  // The parser refuses a move without a screen, so the task drops it.
  viewer_end->notify_peer(webrtc::TextMessage{R"({"type":"mouse_move","x":5,"y":7})"});  // no screen
  viewer_end->notify_peer(webrtc::TextMessage{R"({"type":"key","code":"KeyA","down":false})"});
  // This key code is readable but not in the key map, so no record is made.
  viewer_end->notify_peer(webrtc::TextMessage{R"({"type":"key","code":"NoSuchKey","down":true})"});
  viewer_end->notify_peer(webrtc::TextMessage{R"(["key","ShiftLeft",true])"});
  viewer_end->close();
  // A message after the close must not be delivered.
  viewer_end->notify_peer(webrtc::TextMessage{R"({"type":"key","code":"KeyB","down":true})"});  // after the close
  runtime::testing::poll(ctx);
  EXPECT_TRUE(end->wait()) << "the input thread did not end";

  // The order is KeyA down and up, then ShiftLeft down. ShiftLeft is still held at the end, so it
  // is released when the thread finishes.
  const std::vector<input::InputRecord> expected = {key(0, 0x1E, 8), key(0, 0x1E, 0xA), key(0, 0x2A, 8),
                                                    key(0, 0x2A, 0xA)};  // the last one: released at the end
  EXPECT_EQ(sink.records(), expected);
}

}  // namespace
}  // namespace zelk::host
