// The messages of a connection's "control" data channel: one JSON object per
// data-channel message, tagged by "type", with its writer, its strict reader
// and the send and receive operations over a `DataChannel`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/grants.hpp"
#include "runtime/clock.hpp"
#include "transport/data_channel.hpp"

namespace zelk::transport::webrtc {

// One of the host's monitors as the viewer sees it.
struct MonitorInfo {
  std::uint32_t id = 0;  // the monitor's place in the host's list, from 0
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;  // top-left corner on the virtual desktop; negative left of
  std::int32_t y = 0;  // or above the primary monitor

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// One control message. The alternative's index is the type's number and the
// order in which the types are listed everywhere (ping 0 ... end 16). A plain
// value: owns its texts and lists.
struct ControlMessage {
  // Keep-alive and delay probe from the viewer; `sent` is opaque to the host.
  struct Ping {
    std::uint64_t sent = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  // The host's answer: `sent` copied, the other two read from the host's clock.
  struct Pong {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t replied = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  // The grants in force on this connection; written flat after the tag.
  struct Grant {
    session::Grants grants;
    friend bool operator==(const Grant&, const Grant&) = default;
  };
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  // The host's monitors and the ids this connection receives now.
  struct Monitors {
    std::vector<MonitorInfo> list;
    std::vector<std::uint32_t> watching;
    friend bool operator==(const Monitors&, const Monitors&) = default;
  };
  // The viewer asks for exactly these monitors on this connection.
  struct Watch {
    std::vector<std::uint32_t> ids;
    friend bool operator==(const Watch&, const Watch&) = default;
  };
  // What the host can do; chat and call read as false when absent.
  struct Capabilities {
    bool sas = false;
    bool restart = false;
    bool chat = false;
    bool call = false;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
  };
  struct Sas {
    friend bool operator==(const Sas&, const Sas&) = default;
  };
  struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
  };
  struct Restarting {
    friend bool operator==(const Restarting&, const Restarting&) = default;
  };
  // An extra view numbered `view` showing the monitor with id `screen`.
  struct OpenView {
    std::uint32_t view = 0;
    std::uint32_t screen = 0;
    friend bool operator==(const OpenView&, const OpenView&) = default;
  };
  struct ViewOffer {
    std::uint32_t view = 0;
    std::string sdp;
    friend bool operator==(const ViewOffer&, const ViewOffer&) = default;
  };
  struct ViewAnswer {
    std::uint32_t view = 0;
    std::string sdp;
    friend bool operator==(const ViewAnswer&, const ViewAnswer&) = default;
  };
  // Whether the PC's own user is busy at the PC.
  struct Owner {
    bool busy = false;
    friend bool operator==(const Owner&, const Owner&) = default;
  };
  struct Chat {
    std::string text;
    friend bool operator==(const Chat&, const Chat&) = default;
  };
  // A voice-call signal; written flat after the tag, with its own "call" tag.
  struct Call {
    session::Call call;
    friend bool operator==(const Call&, const Call&) = default;
  };
  struct End {
    friend bool operator==(const End&, const End&) = default;
  };

  using Variant = std::variant<Ping, Pong, Grant, Clipboard, Monitors, Watch, Capabilities, Sas, Restart,
                               Restarting, OpenView, ViewOffer, ViewAnswer, Owner, Chat, Call, End>;

  Variant value;

  ControlMessage() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, ControlMessage>)
  ControlMessage(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: every type converts

  // The "type" tag value: "ping", "view_offer", ...
  std::string_view type() const;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

// The seventeen "type" values in index order.
inline constexpr std::size_t kControlTypeCount = std::variant_size_v<ControlMessage::Variant>;
std::string_view control_type_name(std::size_t index);

// --- Writing ---

// Appends the compact form: "type" first, then the type's members in order.
void write_control_message(const ControlMessage& message, json::Writer& out);
// The whole text; fails only for a text that is not valid UTF-8.
Result<std::string, json::Error> control_message_text(const ControlMessage& message);

// --- Reading ---

// Reads one message from a parsed value: an object with one "type" among its
// members, anywhere; members of other names are ignored.
Result<ControlMessage, json::Error> read_control_message(const json::Value& value);
// Reads one message from a data-channel message's bytes: exactly one JSON
// value (nested at most 128 deep), then only white space.
Result<ControlMessage, json::Error> parse_control_message(std::string_view bytes);

// --- Over a channel ---

// How long a send waits for a channel that is still connecting, and how often
// it looks again.
inline constexpr std::chrono::seconds kControlOpenTimeout{30};
inline constexpr std::chrono::milliseconds kControlOpenPoll{20};

// Waits for the channel to be open and sends the message as one text message.
// Fails with PeerDisconnected "the channel was opening" when the channel is
// closing or closed, or still connecting after `kControlOpenTimeout`; with
// Malformed when the message has no JSON form; with the channel's own error
// when the state query or the send fails. Never retries a failed send. The
// message is borrowed until the send completes.
boost::asio::awaitable<Result<void, TransportError>> send_control(DataChannelHandle channel,
                                                                 const ControlMessage& message,
                                                                 runtime::Clock& clock = runtime::default_clock());

// The next control message on the channel; nothing once the channel has
// closed or its events have ended; Malformed for a message that does not
// read. Events other than messages are skipped. The channel's single reader
// calls it; it neither logs nor retries.
boost::asio::awaitable<Result<std::optional<ControlMessage>, TransportError>> recv_control(
    DataChannelHandle channel);

// --- Pong times ---

// Whole microseconds from `start` to `now`: 0 when `now` is earlier, the
// largest u64 when the span does not fit in 64 bits.
template <class Clock, class Duration>
constexpr std::uint64_t micros_between(std::chrono::time_point<Clock, Duration> start,
                                       std::chrono::time_point<Clock, Duration> now) {
  static_assert(std::is_integral_v<typename Duration::rep>);
  using Ratio = std::ratio_divide<typename Duration::period, std::micro>;
  const __int128 span =
      static_cast<__int128>(now.time_since_epoch().count()) - static_cast<__int128>(start.time_since_epoch().count());
  if (span <= 0) return 0;
  // A span of at most 2^64 ticks times a ratio term below 2^63 stays below 2^127.
  const unsigned __int128 micros =
      static_cast<unsigned __int128>(span) * static_cast<unsigned __int128>(Ratio::num) /
      static_cast<unsigned __int128>(Ratio::den);
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  return micros > largest ? largest : static_cast<std::uint64_t>(micros);
}

// The host's clock reading for pong times: microseconds since the engine's
// start instant on `clock`'s monotonic time.
std::uint64_t engine_micros(const runtime::Clock& clock, std::chrono::steady_clock::time_point engine_start);

// The answer to `ping`: its `sent`, then two successive clock readings.
ControlMessage::Pong answer_ping(const ControlMessage::Ping& ping, const runtime::Clock& clock,
                                 std::chrono::steady_clock::time_point engine_start);

}  // namespace zelk::transport::webrtc
