#include "desktop/link.hpp"

#include <utility>

#include "runtime/select.hpp"

namespace zelk::desktop {

void send_command(const BackendLink& link, session::Command command) {
  (void)link.requests.send(session::Request(std::move(command)));
}

boost::asio::awaitable<void> ask_backend(session::Query query, std::shared_ptr<UiQueue> queue,
                                         std::shared_ptr<BackendLink> link, runtime::Clock& clock) {
  const std::uint64_t id = link->next_id.fetch_add(1);
  auto [slot, reply] = runtime::oneshot<session::Reply>();
  {
    std::lock_guard lock(link->pending_mutex);
    link->pending.insert_or_assign(id, std::move(slot));
  }
  auto forget = [&] {
    std::lock_guard lock(link->pending_mutex);
    link->pending.erase(id);
  };
  if (!link->requests.send(session::Request(session::QueryRequest{id, std::move(query)}))) {
    forget();
    queue->push(ui_event::Answered{std::string(kBackendGone)});
    co_return;
  }
  const auto deadline = clock.now_mono() + kQueryTimeout;
  auto got = co_await runtime::select(reply, clock.sleep_until(deadline));
  if (got.index() == 0 && std::get<0>(got)) {
    queue->push(ui_event::Answered{std::move(*std::get<0>(got))});
    co_return;
  }
  forget();
  queue->push(ui_event::Answered{std::string(kBackendSilent)});
}

boost::asio::awaitable<void> relay_events(std::shared_ptr<BackendLink> link,
                                          runtime::Receiver<session::Outgoing> outgoing,
                                          std::shared_ptr<UiQueue> queue) {
  while (auto message = co_await outgoing.recv()) {
    if (auto* reply = std::get_if<session::Outgoing::Reply>(&message->value)) {
      runtime::OneshotSender<session::Reply> slot;
      {
        std::lock_guard lock(link->pending_mutex);
        if (auto found = link->pending.find(reply->id); found != link->pending.end()) {
          slot = std::move(found->second);
          link->pending.erase(found);
        }
      }
      (void)slot.send(std::move(reply->reply));
      continue;
    }
    queue->push(ui_event::Backend{std::move(*message)});
  }
}

}  // namespace zelk::desktop
