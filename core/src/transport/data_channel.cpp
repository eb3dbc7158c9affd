#include "transport/data_channel.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "base/variant.hpp"
#include "runtime/channel.hpp"
#include "runtime/wait.hpp"

namespace zelk::transport::webrtc {

std::uint16_t TransportError::code() const {
  return std::visit(Overloaded{
                        [](const Webrtc&) -> std::uint16_t { return 700; },
                        [](const PeerDisconnected&) -> std::uint16_t { return 701; },
                        [](const AnswerBeforeOffer&) -> std::uint16_t { return 702; },
                        [](const NoVideoCodec&) -> std::uint16_t { return 703; },
                        [](const NoCaptureStamp&) -> std::uint16_t { return 704; },
                        [](const Certificate&) -> std::uint16_t { return 705; },
                        [](const Malformed&) -> std::uint16_t { return 706; },
                    },
                    detail_);
}

std::string TransportError::text() const { return describe_error(*this); }

std::string describe_error(const TransportError& error) {
  return std::visit(
      Overloaded{
          [](const TransportError::Webrtc& e) { return e.text; },
          [](const TransportError::PeerDisconnected& e) {
            return fmt::format("the peer disconnected while {}", e.subject);
          },
          [](const TransportError::AnswerBeforeOffer&) {
            return std::string("the answer arrived before an offer was created");
          },
          [](const TransportError::NoVideoCodec&) { return std::string("no video codec was negotiated"); },
          [](const TransportError::NoCaptureStamp&) { return std::string("the frame carries no capture stamp"); },
          [](const TransportError::Certificate& e) { return fmt::format("could not create a certificate: {}", e.cause); },
          [](const TransportError::Malformed& e) { return fmt::format("malformed message: {}", e.error.text()); },
      },
      error.detail());
}

std::string_view channel_state_name(ChannelState state) {
  switch (state) {
    case ChannelState::Connecting: return "connecting";
    case ChannelState::Open: return "open";
    case ChannelState::Closing: return "closing";
    case ChannelState::Closed: return "closed";
  }
  return "closed";
}

namespace {

// The `send_data` messages queued for one end and not yet read there. Once
// 1024 wait (a stack's send buffer of 16 KiB chunks: 16 MiB), senders wait
// until half of them are read, as a stack wakes its sender at a low-water
// mark: a fast sender is woken once per half buffer, not once per message
// read. `mutex_` guards everything; waiters are woken after it is released.
class SendRoom {
 public:
  static constexpr std::size_t kLimit = 1024;

  // Counts one more message; false while the end is full or not yet read
  // down to half. Once closed every sender goes on (and finds the pair closed).
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    if (draining_) return false;
    if (++unread_ == kLimit) draining_ = true;
    return true;
  }
  // One counted message was read, or its send failed.
  void release() {
    std::vector<std::shared_ptr<runtime::detail::WaitNode>> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || unread_ == 0) return;
      --unread_;
      if (draining_ && unread_ <= kLimit / 2) {
        draining_ = false;
        wake = waiters_.take_all();
      }
    }
    runtime::detail::WaitList::wake_all(std::move(wake));
  }
  // Room for every sender from now on.
  void close() {
    std::vector<std::shared_ptr<runtime::detail::WaitNode>> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = waiters_.take_all();
    }
    runtime::detail::WaitList::wake_all(std::move(wake));
  }

  // Waitable plumbing for `runtime::wait_ready`.
  bool ready() const {
    std::lock_guard lock(mutex_);
    return closed_ || !draining_;
  }
  void add_waiter(std::shared_ptr<runtime::detail::WaitNode> node) {
    std::lock_guard lock(mutex_);
    waiters_.add(std::move(node));
  }
  void remove_waiter(const runtime::detail::WaitNode* node) {
    std::lock_guard lock(mutex_);
    waiters_.remove(node);
  }

 private:
  mutable std::mutex mutex_;
  std::size_t unread_ = 0;
  bool draining_ = false;
  bool closed_ = false;
  runtime::detail::WaitList waiters_;
};

}  // namespace

// What the two ends of a memory pair share. `mutex` guards `state` and the
// senders, so that events reach each end in the order they happened; each
// receiver belongs to its end's single reader.
struct MemoryChannel::Link {
  explicit Link(std::string name) : label(std::move(name)) {
    for (int side = 0; side < 2; ++side) {
      auto [tx, rx] = runtime::unbounded_channel<ChannelEvent>();
      inbox_senders[side] = std::move(tx);
      inboxes[side] = std::move(rx);
    }
  }

  // Queues `event` for `side`; the caller holds `mutex`.
  void deliver(int side, ChannelEvent event) { (void)inbox_senders[side].send(std::move(event)); }

  const std::string label;
  mutable std::mutex mutex;
  ChannelState state = ChannelState::Connecting;
  std::array<runtime::Sender<ChannelEvent>, 2> inbox_senders;
  std::array<runtime::Receiver<ChannelEvent>, 2> inboxes;
  // What `send_data` has queued for each side and that side has not read.
  std::array<SendRoom, 2> unread;
};

MemoryChannel::MemoryChannel(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}

MemoryChannel::~MemoryChannel() { close(); }

const std::string& MemoryChannel::label() const { return link_->label; }

Result<ChannelState, TransportError> MemoryChannel::state() const {
  std::lock_guard lock(link_->mutex);
  return link_->state;
}

boost::asio::awaitable<Result<void, TransportError>> MemoryChannel::send_text(std::string text) {
  std::lock_guard lock(link_->mutex);
  if (link_->state != ChannelState::Open) {
    co_return fail(TransportError(TransportError::Webrtc{
        fmt::format("the data channel is {}, not open", channel_state_name(link_->state))}));
  }
  link_->deliver(1 - side_, TextMessage{std::move(text)});
  co_return Result<void, TransportError>{};
}

Result<void, TransportError> MemoryChannel::send_binary(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(link_->mutex);
  if (link_->state != ChannelState::Open) {
    return fail(TransportError(TransportError::Webrtc{
        fmt::format("the data channel is {}, not open", channel_state_name(link_->state))}));
  }
  link_->deliver(1 - side_, BinaryMessage{std::move(bytes)});
  return {};
}

boost::asio::awaitable<Result<void, TransportError>> MemoryChannel::send_data(std::vector<std::uint8_t> bytes) {
  // Waits while the other end holds too much unread, as a stack's send
  // buffer makes a sender wait; a close makes room for every waiter.
  auto& room = link_->unread[1 - side_];
  while (!room.try_take()) co_await runtime::wait_ready(room);
  auto sent = send_binary(std::move(bytes));
  if (!sent) room.release();
  co_return sent;
}

boost::asio::awaitable<std::optional<ChannelEvent>> MemoryChannel::next_event() {
  auto event = co_await link_->inboxes[side_].recv();
  if (event && std::holds_alternative<BinaryMessage>(*event)) link_->unread[side_].release();
  co_return event;
}

void MemoryChannel::notify_peer(ChannelEvent event) {
  std::lock_guard lock(link_->mutex);
  link_->deliver(1 - side_, std::move(event));
}

void MemoryChannel::open() {
  std::lock_guard lock(link_->mutex);
  if (link_->state != ChannelState::Connecting) return;
  link_->state = ChannelState::Open;
  link_->deliver(0, ChannelOpened{});
  link_->deliver(1, ChannelOpened{});
}

void MemoryChannel::begin_close() {
  std::lock_guard lock(link_->mutex);
  if (link_->state == ChannelState::Connecting || link_->state == ChannelState::Open) {
    link_->state = ChannelState::Closing;
  }
}

void MemoryChannel::close() {
  std::lock_guard lock(link_->mutex);
  if (link_->state == ChannelState::Closed) return;
  link_->state = ChannelState::Closed;
  for (int side = 0; side < 2; ++side) {
    link_->deliver(side, ChannelClosed{});
    link_->inbox_senders[side].close();  // the stream ends once the close is read
    // Room for every sender still waiting: its send then finds the pair closed.
    link_->unread[side].close();
  }
}

std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>> make_memory_channel_pair(
    std::string label) {
  auto link = std::make_shared<MemoryChannel::Link>(std::move(label));
  return {std::make_shared<MemoryChannel>(link, 0), std::make_shared<MemoryChannel>(link, 1)};
}

}  // namespace zelk::transport::webrtc
