// The narrow face of a WebRTC data channel that the message layers use: its
// state, sending one text message and taking the next channel event. The
// stack's channel sits behind it; so does an in-memory pair for tests and for
// code that runs without a peer connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/errors.hpp"

namespace zelk::transport::webrtc {

// The error value of every transport operation, numbered in the 700 range.
// Each variant is one struct of `Detail`; a new one needs its number in
// `code` and its text in `describe_error`, and the compiler points at both.
class TransportError {
 public:
  // An error of the WebRTC stack, with the stack's own text (700).
  struct Webrtc {
    std::string text;
    friend bool operator==(const Webrtc&, const Webrtc&) = default;
  };
  // The peer went away while a step was under way; `subject` names the step
  // ("the channel was opening") (701).
  struct PeerDisconnected {
    std::string subject;
    friend bool operator==(const PeerDisconnected&, const PeerDisconnected&) = default;
  };
  // No local description after gathering: "the answer arrived before an
  // offer was created" (702).
  struct AnswerBeforeOffer {
    friend bool operator==(const AnswerBeforeOffer&, const AnswerBeforeOffer&) = default;
  };
  // A screen or sound track has no negotiated payload type: "no video codec
  // was negotiated" (703).
  struct NoVideoCodec {
    friend bool operator==(const NoVideoCodec&, const NoVideoCodec&) = default;
  };
  // A frame without its capture stamp cannot be given an RTP timestamp (704).
  struct NoCaptureStamp {
    friend bool operator==(const NoCaptureStamp&, const NoCaptureStamp&) = default;
  };
  // The session's DTLS certificate could not be made, with the cause (705).
  struct Certificate {
    std::string cause;
    friend bool operator==(const Certificate&, const Certificate&) = default;
  };
  // A message that could not be read, or not be written as JSON (706).
  struct Malformed {
    json::Error error;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };

  using Detail =
      std::variant<Webrtc, PeerDisconnected, AnswerBeforeOffer, NoVideoCodec, NoCaptureStamp, Certificate, Malformed>;

  TransportError(Webrtc e) : detail_(std::move(e)) {}            // NOLINT: a variant converts
  TransportError(PeerDisconnected e) : detail_(std::move(e)) {}  // NOLINT
  TransportError(AnswerBeforeOffer e) : detail_(e) {}            // NOLINT
  TransportError(NoVideoCodec e) : detail_(e) {}                 // NOLINT
  TransportError(NoCaptureStamp e) : detail_(e) {}               // NOLINT
  TransportError(Certificate e) : detail_(std::move(e)) {}       // NOLINT
  TransportError(Malformed e) : detail_(std::move(e)) {}         // NOLINT

  const Detail& detail() const { return detail_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&detail_);
  }

  std::uint16_t code() const;
  // The display text (see `describe_error`).
  std::string text() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  Detail detail_;
};

// "the peer disconnected while {}", "the answer arrived before an offer was
// created", "no video codec was negotiated", "the frame carries no capture
// stamp", "could not create a certificate: {}", "malformed message: {}" with the JSON
// reader's text (and its position when known), or the stack's own text.
std::string describe_error(const TransportError& error);

// Where a data channel is in its life. A channel starts connecting, opens
// once, and then only moves on to closing and closed.
enum class ChannelState : std::uint8_t { Connecting, Open, Closing, Closed };

std::string_view channel_state_name(ChannelState state);

// What a data channel reports, in the order it happened.
struct ChannelOpened {
  friend bool operator==(const ChannelOpened&, const ChannelOpened&) = default;
};
struct TextMessage {
  std::string text;
  friend bool operator==(const TextMessage&, const TextMessage&) = default;
};
struct BinaryMessage {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const BinaryMessage&, const BinaryMessage&) = default;
};
// The stack's send buffer has drained below its threshold.
struct BufferedAmountLow {
  friend bool operator==(const BufferedAmountLow&, const BufferedAmountLow&) = default;
};
// The stack reported a fault on the channel; a close usually follows.
struct ChannelFault {
  std::string text;
  friend bool operator==(const ChannelFault&, const ChannelFault&) = default;
};
struct ChannelClosed {
  friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};

using ChannelEvent =
    std::variant<ChannelOpened, TextMessage, BinaryMessage, BufferedAmountLow, ChannelFault, ChannelClosed>;

// One data channel of a peer connection. Shared by every task that sends on it
// (`state` and `send_text` are thread-safe); `next_event` has one reader, the
// task that owns the connection.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual const std::string& label() const = 0;

  // The channel's state now; an error when the stack cannot tell.
  virtual Result<ChannelState, TransportError> state() const = 0;

  // Hands one text message to the stack; completes once the stack has taken
  // it. Fails with the stack's error, such as a send on a channel that is not
  // open.
  virtual boost::asio::awaitable<Result<void, TransportError>> send_text(std::string text) = 0;

  // Hands one binary message to the stack; completes once the stack has
  // taken it, waiting first while the stack holds too much unsent data.
  virtual boost::asio::awaitable<Result<void, TransportError>> send_data(std::vector<std::uint8_t> bytes) = 0;

  // The next event; nothing once the event stream has ended (after the close).
  // Cancelling the wait loses no event.
  virtual boost::asio::awaitable<std::optional<ChannelEvent>> next_event() = 0;
};

using DataChannelHandle = std::shared_ptr<DataChannel>;

// One end of an in-memory channel pair. Everything sent on one end arrives at
// the other in order, and both ends share one state. Thread-safe as
// `DataChannel`; the link between the ends is guarded by one mutex.
class MemoryChannel final : public DataChannel {
 public:
  struct Link;
  MemoryChannel(std::shared_ptr<Link> link, int side);
  // Dropping an end closes the pair, as a peer that goes away would.
  ~MemoryChannel() override;
  MemoryChannel(const MemoryChannel&) = delete;
  MemoryChannel& operator=(const MemoryChannel&) = delete;

  const std::string& label() const override;
  Result<ChannelState, TransportError> state() const override;
  boost::asio::awaitable<Result<void, TransportError>> send_text(std::string text) override;
  boost::asio::awaitable<Result<void, TransportError>> send_data(std::vector<std::uint8_t> bytes) override;
  boost::asio::awaitable<std::optional<ChannelEvent>> next_event() override;

  // The peer's side of the wire, which the narrow face does not need.
  Result<void, TransportError> send_binary(std::vector<std::uint8_t> bytes);
  // Reports an event to the other end only, as a stack reports its own
  // bookkeeping (buffered amount low, a fault); the state does not change.
  void notify_peer(ChannelEvent event);

  // Connecting -> open: both ends get `ChannelOpened`. Does nothing in any other state.
  void open();
  // Open or connecting -> closing: sends fail from now on; no event.
  void begin_close();
  // Any state -> closed: both ends get `ChannelClosed`, after which their
  // event streams end once drained. Closing twice does nothing.
  void close();

 private:
  std::shared_ptr<Link> link_;
  int side_;
};

// A connected pair of channels labelled `label`, connecting until one end opens it.
std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>> make_memory_channel_pair(
    std::string label = "control");

}  // namespace zelk::transport::webrtc
