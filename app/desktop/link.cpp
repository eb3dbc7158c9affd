#include "desktop/link.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "runtime/select.hpp"

namespace zelk::desktop {

void send_command(const BackendLink& link, session::Command command) {
  (void)link.requests.send(session::Request(std::move(command)));
}

boost::asio::awaitable<void> ask_backend(session::Query query, std::shared_ptr<UiQueue> queue,
                                         std::shared_ptr<BackendLink> link, runtime::Clock& clock) {
  const std::uint64_t id = link->next_id.fetch_add(1);
  auto [slot, answered] = runtime::oneshot<std::monostate>();
  {
    std::lock_guard lock(link->pending_mutex);
    link->pending.insert_or_assign(id, std::move(slot));
  }
  // True when the query was still waiting: the relay has not taken it.
  auto forget = [&] {
    std::lock_guard lock(link->pending_mutex);
    return link->pending.erase(id) != 0;
  };
  if (!link->requests.send(session::Request(session::QueryRequest{id, std::move(query)}))) {
    forget();
    queue->push(ui_event::Answered{std::string(kBackendGone)});
    co_return;
  }
  const auto deadline = clock.now_mono() + kQueryTimeout;
  (void)co_await runtime::select(answered, clock.sleep_until(deadline));
  // A reply the relay took is on the UI queue already, in its place among the
  // backend's events.
  if (forget()) queue->push(ui_event::Answered{std::string(kBackendSilent)});
}

boost::asio::awaitable<void> relay_events(std::shared_ptr<BackendLink> link,
                                          runtime::Receiver<session::Outgoing> outgoing,
                                          std::shared_ptr<UiQueue> queue) {
  while (auto message = co_await outgoing.recv()) {
    if (auto* reply = std::get_if<session::Outgoing::Reply>(&message->value)) {
      std::optional<runtime::OneshotSender<std::monostate>> slot;
      {
        std::lock_guard lock(link->pending_mutex);
        if (auto found = link->pending.find(reply->id); found != link->pending.end()) {
          slot = std::move(found->second);
          link->pending.erase(found);
        }
      }
      // Pushed here, not by the query's task: a reply that task took in
      // later could land after an event the backend sent after it, and show
      // what was no longer so (offline over the registration that followed).
      if (slot) {
        queue->push(ui_event::Answered{std::move(reply->reply)});
        (void)slot->send(std::monostate{});
      }
      continue;
    }
    queue->push(ui_event::Backend{std::move(*message)});
  }
}

}  // namespace zelk::desktop
