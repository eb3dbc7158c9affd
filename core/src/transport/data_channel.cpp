#include "transport/data_channel.hpp"

#include <array>
#include <mutex>

#include "base/variant.hpp"
#include "runtime/channel.hpp"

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

// What the two ends of a memory pair share. `mutex` guards `state` and the
// senders, so that events reach each end in the order they happened; each
// receiver belongs to its end's single reader.
struct MemoryChannel::Link {
  explicit Link(std::string name) : label(std::move(name)) {
    for (int side = 0; side < 2; ++side) {
      auto [tx, rx] = runtime::unbounded_channel<ChannelEvent>();
      inbox_senders[side] = std::move(tx);
      inboxes[side] = std::move(rx);
      auto [room_tx, room_rx] = runtime::bounded_channel<Unread>(kUnreadLimit);
      unread_senders[side] = std::move(room_tx);
      unread[side] = std::move(room_rx);
    }
  }

  // Queues `event` for `side`; the caller holds `mutex`.
  void deliver(int side, ChannelEvent event) { (void)inbox_senders[side].send(std::move(event)); }

  // A binary message `side` has taken frees the room of one sent by `send_data`.
  void taken(int side) { (void)unread[side].try_recv(); }

  // As many `send_data` messages as a stack's send buffer holds (16 KiB
  // chunks: 16 MiB) wait unread at one end before the next send waits.
  static constexpr std::size_t kUnreadLimit = 1024;
  struct Unread {};

  const std::string label;
  mutable std::mutex mutex;
  ChannelState state = ChannelState::Connecting;
  std::array<runtime::Sender<ChannelEvent>, 2> inbox_senders;
  std::array<runtime::Receiver<ChannelEvent>, 2> inboxes;
  // One item per message `send_data` queued for that side and not yet taken.
  std::array<runtime::BoundedSender<Unread>, 2> unread_senders;
  std::array<runtime::Receiver<Unread>, 2> unread;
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
  (void)co_await link_->unread_senders[1 - side_].send(Link::Unread{});
  auto sent = send_binary(std::move(bytes));
  if (!sent) link_->taken(1 - side_);
  co_return sent;
}

boost::asio::awaitable<std::optional<ChannelEvent>> MemoryChannel::next_event() {
  auto event = co_await link_->inboxes[side_].recv();
  if (event && std::holds_alternative<BinaryMessage>(*event)) link_->taken(side_);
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
    while (link_->unread[side].try_recv()) {
    }
  }
}

std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>> make_memory_channel_pair(
    std::string label) {
  auto link = std::make_shared<MemoryChannel::Link>(std::move(label));
  return {std::make_shared<MemoryChannel>(link, 0), std::make_shared<MemoryChannel>(link, 1)};
}

}  // namespace zelk::transport::webrtc
