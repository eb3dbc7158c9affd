// The desktop interface's road to the engine: one request channel in, one
// outgoing channel back. Commands are pushed and forgotten; queries get
// their reply by id through the relay, in order with the backend's events, or
// a failure text after 5 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "desktop/ui_queue.hpp"
#include "pipe/outgoing.hpp"
#include "pipe/request.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace zelk::desktop {

inline constexpr std::string_view kLinkTarget = "zelk_remote_app::legacy::link";
inline constexpr std::string_view kBackendGone = "the host backend is gone";
inline constexpr std::string_view kBackendSilent = "the host backend did not answer";
inline constexpr std::chrono::seconds kQueryTimeout{5};

// Shared by the UI thread, the relay and every query task. `pending_mutex`
// guards `pending` and is held for one insertion or removal only.
struct BackendLink {
  explicit BackendLink(runtime::Sender<session::Request> sender) : requests(std::move(sender)) {}

  runtime::Sender<session::Request> requests;
  std::mutex pending_mutex;
  std::map<std::uint64_t, runtime::OneshotSender<std::monostate>> pending;
  std::atomic<std::uint64_t> next_id{1};
  // Set by the backend task when it runs the engine in this process, so that
  // quitting knows a hosted session would end with the process.
  std::atomic<bool> in_process{false};
};

// Pushes one command; dropped without a word when no backend listens.
void send_command(const BackendLink& link, session::Command command);

// One query task: asks and waits at most 5 s on `clock`. Exactly one
// Answered item follows: the reply, pushed by the relay, or the task's own
// failure text.
boost::asio::awaitable<void> ask_backend(session::Query query, std::shared_ptr<UiQueue> queue,
                                         std::shared_ptr<BackendLink> link, runtime::Clock& clock);

// The relay: replies of waiting queries and everything else go to the UI
// queue in the order the backend sent them; a reply no query waits for any
// more is dropped. Ends when the outgoing channel ends.
boost::asio::awaitable<void> relay_events(std::shared_ptr<BackendLink> link,
                                          runtime::Receiver<session::Outgoing> outgoing,
                                          std::shared_ptr<UiQueue> queue);

}  // namespace zelk::desktop
