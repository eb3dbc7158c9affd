// The extra views of a hosted session as the hosted-session task keeps them:
// one task per view, which the session can abort, and the slot that carries
// the viewer's answer to that task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"

namespace zelk::session {

// One spawned task that its holder can abort and ask whether it still runs.
// An aborted task unwinds at its next wait; dropping the handle aborts it too.
// Owned by one task; move-only.
class AbortableTask {
 public:
  AbortableTask() = default;

  // Starts `make_task()` on `executor`. The callable lives as long as the task.
  template <class F>
  static AbortableTask spawn(const boost::asio::any_io_executor& executor, F make_task) {
    auto task = [](F make) -> boost::asio::awaitable<void> { co_await make(); };
    return spawn_task(executor, task(std::move(make_task)));
  }

  // Asks the task to stop; does not wait. Aborting twice, or a task that has
  // ended, does nothing.
  void abort() { stop_.reset(); }
  // False once the task has returned or unwound.
  bool running() const { return running_ && running_->load(); }

 private:
  static AbortableTask spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  std::optional<runtime::OneshotSender<std::monostate>> stop_;
  std::shared_ptr<const std::atomic<bool>> running_;
};

// The view table: view id to the view's task and its answer slot (present
// until an answer went in). Owned by the hosted-session task.
class ViewTable {
 public:
  ViewTable() = default;
  ViewTable(ViewTable&&) noexcept = default;
  ViewTable& operator=(ViewTable&&) noexcept = default;
  ~ViewTable() { abort_all(); }

  // Whether view `view` may open while at most `limit` views may be open at
  // once. A view whose task has ended does not count, nor the view a new one
  // of the same id would replace.
  bool has_room(std::uint32_t view, std::size_t limit) const;
  // Enters a started view. An entry of the same id is replaced: its task is
  // aborted and its answer slot closed.
  void insert(std::uint32_t view, AbortableTask task, runtime::OneshotSender<std::string> answer);
  // Hands `sdp` to the view's task when the view is known and got no answer
  // yet; false when it was dropped.
  bool deliver(std::uint32_t view, std::string sdp);
  // Views whose task still runs.
  std::size_t open_views() const;
  // Aborts every task and closes every answer slot; the table is empty after.
  void abort_all();

 private:
  struct Entry {
    AbortableTask task;
    std::optional<runtime::OneshotSender<std::string>> answer;
  };
  std::map<std::uint32_t, Entry> entries_;
};

}  // namespace zelk::session
