// The waiting machinery shared by channels, clocks, `recv` and `select`.
//
// A source (a receiver, a sleep) never hands a value to a suspended coroutine.
// It only says "you may be ready now" by waking a `WaitNode`; the coroutine
// then takes the value itself on its own thread. A wait that is cancelled or
// loses a select therefore cannot have consumed anything.
//
// Every source (see the concepts below) offers:
//   using item_type = ...;                       // what a take yields
//   bool ready() const;                          // a take would yield now
//   std::optional<item_type> try_take();         // nullopt when not ready
//   void add_waiter(std::shared_ptr<detail::WaitNode>);
//   void remove_waiter(const detail::WaitNode*);
#pragma once

#include <concepts>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zelk::runtime {

namespace detail {

class WaitRegistry;

// One pending wait of one coroutine, possibly registered with several sources
// at once. Shared by those sources' lists, the cancellation slot and the waiting
// coroutine; `mutex_` guards the fields below it. The first wake completes it;
// later wakes do nothing.
class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  WaitNode(Handler handler, const boost::asio::any_io_executor& ex,
           boost::asio::cancellation_slot slot);
  ~WaitNode();
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Joins the registry of the executor's context, so that a context shut down
  // while the wait is pending destroys the waiting coroutine instead of leaking it.
  void start();
  // Completes the wait (success: a source may be ready; operation_aborted:
  // cancelled). Safe from any thread. During start-up the completion is held
  // back until `finish_start`, so the coroutine cannot resume while its
  // initiation is still registering with sources.
  void wake(boost::system::error_code ec = {});
  void finish_start();

  // Where the waiting coroutine runs (no outstanding work is counted on it).
  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  friend class WaitRegistry;
  void complete_locked_out(std::unique_lock<std::mutex>& lock);
  void abandon();  // context shutting down: drop the handler unrun

  std::mutex mutex_;
  bool starting_ = true;
  bool fired_ = false;
  boost::system::error_code result_;
  Handler handler_;
  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor work_;  // counts as outstanding work while pending
  boost::asio::cancellation_slot slot_;
  WaitRegistry* registry_ = nullptr;
  std::list<std::weak_ptr<WaitNode>>::iterator registry_pos_;
  bool registered_ = false;
};

// The wait nodes of one source. Not locked itself: the owning source guards it
// with its own mutex. `take_all` hands the nodes out so they are woken after
// that mutex is released.
class WaitList {
 public:
  void add(std::shared_ptr<WaitNode> node) { nodes_.push_back(std::move(node)); }
  void remove(const WaitNode* node);
  std::vector<std::shared_ptr<WaitNode>> take_all() { return std::exchange(nodes_, {}); }
  bool empty() const { return nodes_.empty(); }

  static void wake_all(std::vector<std::shared_ptr<WaitNode>> nodes);

 private:
  std::vector<std::shared_ptr<WaitNode>> nodes_;
};

// Something a coroutine can wait on without consuming anything.
template <class S>
concept Waitable = requires(S& s, const S& cs, std::shared_ptr<WaitNode> node) {
  { cs.ready() } -> std::same_as<bool>;
  s.add_waiter(node);
  s.remove_waiter(node.get());
};

// A waitable that also yields items.
template <class S>
concept Source = Waitable<S> && requires(S& s) {
  typename S::item_type;
  { s.try_take() } -> std::same_as<std::optional<typename S::item_type>>;
};

// Builds the node for a concrete completion handler.
template <class Handler>
std::shared_ptr<WaitNode> make_wait_node(Handler&& handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  boost::asio::any_io_executor ex =
      boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  auto node = std::make_shared<WaitNode>(WaitNode::Handler(std::forward<Handler>(handler)), ex, slot);
  if (slot.is_connected()) {
    struct OnCancel {
      std::weak_ptr<WaitNode> node;
      void operator()(boost::asio::cancellation_type) {
        if (auto n = node.lock()) n->wake(boost::asio::error::operation_aborted);
      }
    };
    slot.template emplace<OnCancel>(OnCancel{node});
  }
  return node;
}

// Completes when any of the sources may be ready (or with operation_aborted when
// cancelled). The node is stored in `out` so the caller can unregister it.
template <class Token, Waitable... S>
auto async_wait_any(std::shared_ptr<WaitNode>& out, Token&& token, S&... sources) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&out, &sources...](auto handler) {
        auto node = make_wait_node(std::move(handler));
        out = node;
        node->start();
        // Register first, then look: an item that arrives in between wakes the
        // node instead of being missed.
        (sources.add_waiter(node), ...);
        if ((sources.ready() || ...)) node->wake();
        node->finish_start();
      },
      token);
}

// Unregisters a finished node from every source, on success and on cancellation.
template <Waitable... S>
class WaitScope {
 public:
  explicit WaitScope(S&... sources) : sources_(sources...) {}
  ~WaitScope() {
    if (node_) std::apply([this](auto&... s) { (s.remove_waiter(node_.get()), ...); }, sources_);
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  std::shared_ptr<WaitNode>& node() { return node_; }

 private:
  std::tuple<S&...> sources_;
  std::shared_ptr<WaitNode> node_;
};

// Suspends until one of the sources may be ready. Throws system_error
// (operation_aborted) when cancelled; nothing has been taken then.
template <Waitable... S>
boost::asio::awaitable<void> wait_any(S&... sources) {
  WaitScope<S...> scope(sources...);
  co_await async_wait_any(scope.node(), boost::asio::use_awaitable, sources...);
}

// Throws operation_aborted when the calling coroutine has been cancelled; call
// it as `check_cancelled(co_await this_coro::cancellation_state)` before taking
// anything. A wait woken just before a cancellation (asio's `||` picked another
// branch) must then leave the item where it is: the result of a cancelled
// branch is thrown away.
inline void check_cancelled(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none)
    boost::asio::detail::throw_error(boost::asio::error::operation_aborted, "receive");
}

// Takes the next item of one source, waiting as long as needed.
template <Source S>
boost::asio::awaitable<typename S::item_type> receive(S& source) {
  for (;;) {
    check_cancelled(co_await boost::asio::this_coro::cancellation_state);
    if (auto item = source.try_take()) co_return std::move(*item);
    co_await wait_any(source);
  }
}

}  // namespace detail

// Suspends until one of the sources may be ready and takes nothing; the
// caller then takes with the sources' own `try_take`. Because it takes
// nothing it can lose nothing, also as a branch of asio's `||` that loses.
template <detail::Waitable... S>
boost::asio::awaitable<void> wait_ready(S&... sources) {
  co_await detail::wait_any(sources...);
}

}  // namespace zelk::runtime
