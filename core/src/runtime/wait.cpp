#include "runtime/wait.hpp"

#include <algorithm>
#include <condition_variable>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace zelk::runtime::detail {

namespace asio = boost::asio;

// The pending waits of one execution context. Asio destroys the handlers of its
// own pending operations when a context is shut down; our waits live outside
// its queues, so this service does the same for them. Shared by every thread
// of the context; `mutex_` guards the list and the flag.
class WaitRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // False once the context is shutting down: the caller abandons the node.
  bool add(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    node->registry_pos_ = nodes_.insert(nodes_.end(), node);
    node->registered_ = true;
    return true;
  }

  // Called with the node's own mutex held; never the other way round.
  void remove(WaitNode& node) {
    std::lock_guard lock(mutex_);
    unlist(node);
  }

  // Takes a fired node out for its completion, which posts to the context and
  // releases the node's count of outstanding work: until `completed`, the
  // context's shutdown waits, so that a waker on another thread never touches
  // a context that is gone. False once the shutdown has begun: its `abandon`
  // then drops the handler. With the node's mutex held.
  bool take_for_completion(WaitNode& node) {
    std::lock_guard lock(mutex_);
    unlist(node);
    if (shut_down_) return false;
    ++completing_;
    return true;
  }

  void completed() {
    std::lock_guard lock(mutex_);
    if (--completing_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<WaitNode>> pending;
    {
      std::unique_lock lock(mutex_);
      shut_down_ = true;
      for (auto& weak : nodes_) {
        if (auto n = weak.lock()) {
          n->registered_ = false;
          pending.push_back(std::move(n));
        }
      }
      nodes_.clear();
      idle_.wait(lock, [this] { return completing_ == 0; });
    }
    // Outside the lock: abandoning destroys tasks, whose ends may wake other nodes.
    for (auto& n : pending) n->abandon();
  }

  void unlist(WaitNode& node) {
    if (!node.registered_) return;
    nodes_.erase(node.registry_pos_);
    node.registered_ = false;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::weak_ptr<WaitNode>> nodes_;
  std::size_t completing_ = 0;  // completions posting to the context now
  bool shut_down_ = false;
};

WaitNode::WaitNode(Handler handler, const asio::any_io_executor& ex, asio::cancellation_slot slot)
    : handler_(std::move(handler)),
      ex_(asio::prefer(ex, asio::execution::outstanding_work.untracked)),
      work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
      slot_(slot) {}

WaitNode::~WaitNode() {
  // A fired node has left the registry already, which may be gone by now.
  if (registry_ && !fired_) registry_->remove(*this);
}

void WaitNode::start() {
  auto& registry = asio::use_service<WaitRegistry>(asio::query(ex_, asio::execution::context));
  std::unique_lock lock(mutex_);
  registry_ = &registry;
  if (!registry.add(shared_from_this())) {
    lock.unlock();
    abandon();
  }
}

void WaitNode::wake(boost::system::error_code ec) {
  std::unique_lock lock(mutex_);
  if (fired_) return;
  fired_ = true;
  result_ = ec;
  if (starting_) return;  // finish_start completes it
  complete_locked_out(lock);
}

void WaitNode::finish_start() {
  std::unique_lock lock(mutex_);
  starting_ = false;
  if (fired_ && handler_) complete_locked_out(lock);
}

void WaitNode::complete_locked_out(std::unique_lock<std::mutex>& lock) {
  WaitRegistry* registry = registry_;
  if (registry && !registry->take_for_completion(*this)) return;
  {
    Handler handler = std::move(handler_);
    asio::any_io_executor work = std::move(work_);
    asio::cancellation_slot slot = slot_;
    const boost::system::error_code ec = result_;
    lock.unlock();
    // Always posted: a sender never runs the receiving coroutine on its own stack.
    if (handler) {
      asio::post(work, [handler = std::move(handler), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec);
      });
    }
  }
  if (registry) registry->completed();
}

void WaitNode::abandon() {
  std::unique_lock lock(mutex_);
  // A node already completed has nothing left here; one whose completion
  // came as the context shut down left its handler for this.
  fired_ = true;
  if (registry_) registry_->remove(*this);
  // Moved by construction: asio 1.81's move assignment of any_completion_handler
  // recurses without end.
  Handler handler(std::move(handler_));
  asio::any_io_executor work(std::move(work_));
  lock.unlock();
  // The handler (and with it the coroutine) is destroyed here, unrun.
}

void WaitList::remove(const WaitNode* node) {
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [node](const auto& n) { return n.get() == node; });
  if (it != nodes_.end()) nodes_.erase(it);
}

void WaitList::wake_all(std::vector<std::shared_ptr<WaitNode>> nodes) {
  for (auto& node : nodes) node->wake();
}

}  // namespace zelk::runtime::detail
