/*
 * Serves one input data channel: it moves the thread state into a detached input thread that
 * shares a hand-off queue with this coroutine, then awaits channel events and forwards each parsed
 * input event through the sender. Text and binary messages are parsed the same way, other events
 * are skipped, and malformed ones go to a throttled warning.
 */
#include "input/channel.hpp"

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "host/log_target.hpp"
#include "logging/log.hpp"
#include "logging/throttle.hpp"

namespace zelk::host {

boost::asio::awaitable<void> serve_input_channel(transport::webrtc::DataChannelHandle channel,
                                                 InputThreadState state, runtime::Clock& clock) {
  // A viewer may send malformed messages at will.
  log::ThrottledWarning ignored(clock, kHostLogTarget, "input ignored");
  namespace webrtc = transport::webrtc;
  // Set before `state` is moved into the thread, so the thread's own warnings are throttled on the
  // same clock.
  state.ports.warning_clock = &clock;
  auto queue = std::make_shared<HandOffQueue>();
  InputSender sender(queue);
  try {
    // The thread keeps its own share of the queue; a failure to create it is fatal.
    std::thread(input_thread_main, queue, std::move(state)).detach();
  } catch (const std::system_error& e) {
    panic(fmt::format("failed to spawn thread: {}", e.what()));
  }
  for (;;) {
    auto event = co_await channel->next_event();
    // Leaving the loop drops `sender`, which is how the thread learns that no more input will
    // come.
    if (!event || std::holds_alternative<webrtc::ChannelClosed>(*event)) break;
    std::string_view bytes;
    if (const auto* text = std::get_if<webrtc::TextMessage>(&*event)) {
      bytes = text->text;
    } else if (const auto* binary = std::get_if<webrtc::BinaryMessage>(&*event)) {
      bytes = std::string_view(reinterpret_cast<const char*>(binary->bytes.data()), binary->bytes.size());
    } else {
      continue;
    }
    auto input = parse_input_event(bytes);
    if (!input) {
      const webrtc::TransportError error(webrtc::TransportError::Malformed{std::move(input.error())});
      ignored.occurred({log::display("error", error)});
      continue;
    }
    ignored.write_due();
    // A false send means the thread has gone, so reading further messages is pointless.
    if (!sender.send(std::move(*input))) break;
  }
}

}  // namespace zelk::host
