// Channels between tasks and threads: unbounded and bounded many-to-one,
// one-shot, and a broadcast with fixed room.
//
// Every end is thread-safe and may be used from coroutines on any executor.
// Receiving is cancellation-safe: a `recv` that is cancelled, or a receiver that
// loses a `select`, never takes an item (see runtime/wait.hpp). A cancelled
// `recv` throws boost::system::system_error (operation_aborted), as asio's own
// operations do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "runtime/wait.hpp"

namespace zelk::runtime {

template <class T>
class Sender;
template <class T>
class BoundedSender;
template <class T>
class Receiver;
template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity);
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// A send whose receiving end is gone; the item comes back.
template <class T>
struct SendError {
  T value;
  std::string text() const { return "the receiving end is gone"; }
};

// A `try_send` that could not place its item; the item comes back.
template <class T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
  std::string text() const {
    return kind == Kind::full ? "the channel is full" : "the receiving end is gone";
  }
};

struct TryRecvError {
  enum class Kind { empty, closed };
  Kind kind;
  std::string text() const {
    return kind == Kind::empty ? "the channel is empty" : "the channel is closed";
  }
  friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

namespace detail {

// The queue shared by the ends of an unbounded or bounded channel. `mutex` guards
// everything; waiters are woken after it is released.
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList receiver_waiters;  // the receiver, waiting for an item or the close
  WaitList sender_waiters;    // bounded senders waiting for room

  // Attaches one more sending end.
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  // Detaches a sending end; the last one closes the channel.
  void drop_sender() {
    std::vector<std::shared_ptr<WaitNode>> wake;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0) wake = receiver_waiters.take_all();
    }
    WaitList::wake_all(std::move(wake));
  }

  Result<void, TrySendError<T>> try_send(T&& value) {
    std::vector<std::shared_ptr<WaitNode>> wake;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return fail(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
      if (capacity != 0 && items.size() >= capacity)
        return fail(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
      items.push_back(std::move(value));
      wake = receiver_waiters.take_all();
    }
    WaitList::wake_all(std::move(wake));
    return {};
  }
};

// The room of a bounded channel, as seen by its senders.
template <class T>
class RoomWaitable {
 public:
  explicit RoomWaitable(ChannelCore<T>& core) : core_(core) {}
  bool ready() const {
    std::lock_guard lock(core_.mutex);
    return !core_.receiver_alive || core_.items.size() < core_.capacity;
  }
  void add_waiter(std::shared_ptr<WaitNode> node) {
    std::lock_guard lock(core_.mutex);
    core_.sender_waiters.add(std::move(node));
  }
  void remove_waiter(const WaitNode* node) {
    std::lock_guard lock(core_.mutex);
    core_.sender_waiters.remove(node);
  }

 private:
  ChannelCore<T>& core_;
};

}  // namespace detail

// A sending end of an unbounded channel. Copies share the channel, which closes
// once every copy is destroyed or closed. Sending never waits.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { close(); }

  // Queues the item; fails, handing it back, when the receiver is gone.
  Result<void, SendError<T>> send(T value) const {
    if (!core_) return fail(SendError<T>{std::move(value)});
    auto sent = core_->try_send(std::move(value));
    if (!sent) return fail(SendError<T>{std::move(sent.error().value)});
    return {};
  }

  // This copy stops sending (as if destroyed).
  void close() {
    if (auto core = std::exchange(core_, nullptr)) core->drop_sender();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A sending end of a bounded channel: like `Sender`, but `send` waits while the
// channel is full.
template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  BoundedSender(const BoundedSender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BoundedSender() { close(); }

  // Waits for room, then queues the item; fails, handing it back, when the
  // receiver is gone. A send cancelled while it waits drops its item unsent.
  boost::asio::awaitable<Result<void, SendError<T>>> send(T value) const {
    for (;;) {
      // Not after a cancellation: the caller takes the item as not sent.
      detail::check_cancelled(co_await boost::asio::this_coro::cancellation_state);
      auto sent = try_send(std::move(value));
      if (sent) co_return Result<void, SendError<T>>{};
      if (sent.error().kind == TrySendError<T>::Kind::closed)
        co_return fail(SendError<T>{std::move(sent.error().value)});
      value = std::move(sent.error().value);
      detail::RoomWaitable<T> room(*core_);
      co_await detail::wait_any(room);
    }
  }

  Result<void, TrySendError<T>> try_send(T value) const {
    if (!core_) return fail(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
    return core_->try_send(std::move(value));
  }

  void close() {
    if (auto core = std::exchange(core_, nullptr)) core->drop_sender();
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The one receiving end of an unbounded or bounded channel. Owned by one task at
// a time; destroying it makes every later send fail and drops what was queued.
template <class T>
class Receiver {
 public:
  using item_type = std::optional<T>;

  Receiver() = default;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver gone(std::move(*this));
    core_ = std::move(other.core_);
    return *this;
  }
  ~Receiver() {
    if (!core_) return;
    std::deque<T> dropped;
    std::vector<std::shared_ptr<detail::WaitNode>> wake;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
      wake = core_->sender_waiters.take_all();
    }
    detail::WaitList::wake_all(std::move(wake));
  }

  // The next item; nullopt once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() { return detail::receive(*this); }

  Result<T, TryRecvError> try_recv() {
    auto item = try_take();
    if (!item) return fail(TryRecvError{TryRecvError::Kind::empty});
    if (!*item) return fail(TryRecvError{TryRecvError::Kind::closed});
    return std::move(**item);
  }

  // Source plumbing for recv and select.
  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->items.empty() || core_->senders == 0;
  }
  std::optional<item_type> try_take() {
    if (!core_) return item_type{};
    std::optional<item_type> out;
    std::vector<std::shared_ptr<detail::WaitNode>> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->items.empty()) {
        out.emplace(std::move(core_->items.front()));
        core_->items.pop_front();
        if (core_->capacity != 0) wake = core_->sender_waiters.take_all();
      } else if (core_->senders == 0) {
        out.emplace(std::nullopt);
      }
    }
    detail::WaitList::wake_all(std::move(wake));
    return out;
  }
  void add_waiter(std::shared_ptr<detail::WaitNode> node) {
    if (!core_) return node->wake();
    std::lock_guard lock(core_->mutex);
    core_->receiver_waiters.add(std::move(node));
  }
  void remove_waiter(const detail::WaitNode* node) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_waiters.remove(node);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(0);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A capacity of 0 is taken as 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::max<std::size_t>(capacity, 1));
  return {BoundedSender<T>(core), Receiver<T>(core)};
}

// ---------------------------------------------------------------------------
// One-shot

namespace detail {

// Shared by the two ends of a one-shot; `mutex` guards everything.
template <class T>
struct OneshotCore {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

// Sends one value. Destroying it unsent tells the receiver that none will come.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender gone(std::move(*this));
    core_ = std::move(other.core_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value and spends the sender; fails, handing the value back,
  // when the receiver is gone or the sender was spent already.
  Result<void, SendError<T>> send(T value) {
    auto core = std::exchange(core_, nullptr);
    if (!core) return fail(SendError<T>{std::move(value)});
    std::vector<std::shared_ptr<detail::WaitNode>> wake;
    {
      std::lock_guard lock(core->mutex);
      core->sender_alive = false;
      if (!core->receiver_alive) return fail(SendError<T>{std::move(value)});
      core->value.emplace(std::move(value));
      wake = core->waiters.take_all();
    }
    detail::WaitList::wake_all(std::move(wake));
    return {};
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

  void release() {
    auto core = std::exchange(core_, nullptr);
    if (!core) return;
    std::vector<std::shared_ptr<detail::WaitNode>> wake;
    {
      std::lock_guard lock(core->mutex);
      core->sender_alive = false;
      wake = core->waiters.take_all();
    }
    detail::WaitList::wake_all(std::move(wake));
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

// Receives the one value; nullopt when the sender went without sending (and
// on every receive after the value was taken).
template <class T>
class OneshotReceiver {
 public:
  using item_type = std::optional<T>;

  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver gone(std::move(*this));
    core_ = std::move(other.core_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!core_) return;
    std::optional<T> dropped;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    dropped.swap(core_->value);
  }

  boost::asio::awaitable<std::optional<T>> recv() { return detail::receive(*this); }

  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->value.has_value() || !core_->sender_alive;
  }
  std::optional<item_type> try_take() {
    if (!core_) return item_type{};
    std::lock_guard lock(core_->mutex);
    if (core_->value) return item_type{std::exchange(core_->value, std::nullopt)};
    if (!core_->sender_alive) return item_type{};
    return std::nullopt;
  }
  void add_waiter(std::shared_ptr<detail::WaitNode> node) {
    if (!core_) return node->wake();
    std::lock_guard lock(core_->mutex);
    core_->waiters.add(std::move(node));
  }
  void remove_waiter(const detail::WaitNode* node) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->waiters.remove(node);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

// ---------------------------------------------------------------------------
// Broadcast

// The receiver fell behind and `missed` items were overwritten before it took
// them; it goes on with the oldest item still held.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// Every sender is gone and the receiver has taken everything.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged, Closed>;

namespace detail {

// The ring shared by every end of a broadcast; `mutex` guards everything.
// Item number `seq` lives in slot `seq % ring.size()` until it is overwritten
// or every receiver that existed when it was sent has taken it.
template <class T>
struct BroadcastCore {
  struct Slot {
    std::uint64_t seq = 0;
    std::size_t pending = 0;  // receivers that have yet to take it
    std::optional<T> value;
  };

  explicit BroadcastCore(std::size_t capacity) : ring(capacity) {}

  std::uint64_t oldest_held() const { return tail > ring.size() ? tail - ring.size() : 0; }

  std::mutex mutex;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // number of the next item sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool ended = false;  // closed for every sender at once (`end_for_all`)
  WaitList waiters;  // of every receiver
};

}  // namespace detail

template <class T>
class BroadcastSender;

// One position in a broadcast. Owned by one task at a time.
template <class T>
class BroadcastReceiver {
 public:
  using item_type = BroadcastItem<T>;

  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver gone(std::move(*this));
    core_ = std::move(other.core_);
    next_ = other.next_;
    return *this;
  }
  ~BroadcastReceiver() {
    if (!core_) return;
    std::vector<std::optional<T>> dropped;
    std::lock_guard lock(core_->mutex);
    --core_->receivers;
    // Items this receiver still counted against are released by it now.
    for (auto seq = std::max(next_, core_->oldest_held()); seq < core_->tail; ++seq) {
      auto& slot = core_->ring[seq % core_->ring.size()];
      if (--slot.pending == 0) dropped.push_back(std::exchange(slot.value, std::nullopt));
    }
  }

  // The next item, Lagged{n} after n items were lost to overwriting, or Closed.
  boost::asio::awaitable<BroadcastItem<T>> recv() { return detail::receive(*this); }

  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return next_ < core_->tail || core_->senders == 0 || core_->ended;
  }
  std::optional<item_type> try_take() {
    if (!core_) return item_type{Closed{}};
    std::lock_guard lock(core_->mutex);
    if (next_ < core_->tail) {
      const auto oldest = core_->oldest_held();
      if (next_ < oldest) {
        const auto missed = oldest - next_;
        next_ = oldest;
        return item_type{Lagged{missed}};
      }
      auto& slot = core_->ring[next_ % core_->ring.size()];
      ++next_;
      // The last receiver to take an item takes it by move.
      if (--slot.pending == 0)
        return item_type{std::in_place_index<0>, *std::exchange(slot.value, std::nullopt)};
      return item_type{std::in_place_index<0>, *slot.value};
    }
    if (core_->senders == 0 || core_->ended) return item_type{Closed{}};
    return std::nullopt;
  }
  void add_waiter(std::shared_ptr<detail::WaitNode> node) {
    if (!core_) return node->wake();
    std::lock_guard lock(core_->mutex);
    core_->waiters.add(std::move(node));
  }
  void remove_waiter(const detail::WaitNode* node) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->waiters.remove(node);
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
      : core_(std::move(core)), next_(next) {}

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;  // number of the next item to take
};

// A sending end of a broadcast. Copies share it; receivers see Closed once
// every copy is gone. Sending never waits: when the ring is full the oldest
// item is overwritten.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() { close(); }

  // Publishes the item to every current receiver; returns how many there were
  // (0: nobody listens and the item is dropped).
  std::size_t send(T value) const {
    if (!core_) return 0;
    std::optional<T> overwritten;
    std::vector<std::shared_ptr<detail::WaitNode>> wake;
    std::size_t reached = 0;
    {
      std::lock_guard lock(core_->mutex);
      reached = core_->ended ? 0 : core_->receivers;
      if (reached == 0) return 0;
      auto& slot = core_->ring[core_->tail % core_->ring.size()];
      overwritten.swap(slot.value);
      slot.seq = core_->tail++;
      slot.pending = reached;
      slot.value.emplace(std::move(value));
      wake = core_->waiters.take_all();
    }
    detail::WaitList::wake_all(std::move(wake));
    return reached;
  }

  // How many receivers exist right now (0 once this end is closed).
  std::size_t receivers() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }

  // Ends the broadcast for every sender at once, as if all were gone:
  // receivers take what is left and then see Closed, also those subscribed
  // later, and nothing sent afterwards reaches anyone. For a producer that
  // stops for good while others still hold senders to subscribe with.
  void end_for_all() const {
    if (!core_) return;
    std::vector<std::shared_ptr<detail::WaitNode>> wake;
    {
      std::lock_guard lock(core_->mutex);
      core_->ended = true;
      wake = core_->waiters.take_all();
    }
    detail::WaitList::wake_all(std::move(wake));
  }

  // A receiver that sees only what is sent from now on.
  BroadcastReceiver<T> subscribe() const {
    if (!core_) return {};
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return BroadcastReceiver<T>(core_, core_->tail);
  }

  void close() {
    auto core = std::exchange(core_, nullptr);
    if (!core) return;
    std::vector<std::shared_ptr<detail::WaitNode>> wake;
    {
      std::lock_guard lock(core->mutex);
      if (--core->senders == 0) wake = core->waiters.take_all();
    }
    detail::WaitList::wake_all(std::move(wake));
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// A broadcast holding the newest `capacity` items (0 is taken as 1), with one
// first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  BroadcastSender<T> tx(std::make_shared<detail::BroadcastCore<T>>(std::max<std::size_t>(capacity, 1)));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace zelk::runtime
