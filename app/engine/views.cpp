// Extra views: the view table, the opening of a view in the hosted-session
// task, and the view task that streams one screen on a connection of its own.
#include "engine/views.hpp"

#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/runtime.hpp"

namespace zelk::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// --- Abortable tasks ---

AbortableTask AbortableTask::spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  AbortableTask handle;
  handle.stop_.emplace(std::move(stop_tx));
  handle.running_ = running;
  runtime::spawn(executor, [task = std::move(task), stop = std::move(stop_rx), running]() mutable -> asio::awaitable<void> {
    struct Ended {
      std::atomic<bool>& running;
      ~Ended() { running.store(false); }
    } ended{*running};
    // The stop's sender goes with an abort: the task is cancelled at its wait.
    co_await (std::move(task) || stop.recv());
  });
  return handle;
}

// --- The view table ---

bool ViewTable::has_room(std::uint32_t view, std::size_t limit) const {
  std::size_t open = 0;
  for (const auto& [id, entry] : entries_) {
    if (id != view && entry.task.running()) ++open;
  }
  return open < limit;
}

void ViewTable::insert(std::uint32_t view, AbortableTask task, runtime::OneshotSender<std::string> answer) {
  Entry entry{std::move(task), std::move(answer)};
  auto [it, added] = entries_.try_emplace(view);
  if (!added) it->second.task.abort();
  // The replaced slot closes as it is overwritten.
  it->second = std::move(entry);
}

bool ViewTable::deliver(std::uint32_t view, std::string sdp) {
  auto it = entries_.find(view);
  if (it == entries_.end() || !it->second.answer) return false;
  auto slot = std::exchange(it->second.answer, std::nullopt);
  return slot->send(std::move(sdp)).has_value();
}

std::size_t ViewTable::open_views() const {
  std::size_t open = 0;
  for (const auto& [id, entry] : entries_) open += entry.task.running() ? 1 : 0;
  return open;
}

void ViewTable::abort_all() {
  for (auto& [id, entry] : entries_) entry.task.abort();
  entries_.clear();
}

}  // namespace zelk::session
