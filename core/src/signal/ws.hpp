// The broker client: one task that keeps this device registered with the
// signalling broker over one WebSocket connection at a time, carries the
// engine's messages to the broker and the broker's to the engine, pings to
// notice a dead connection and reconnects with a capped, jittered back-off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "identity/key.hpp"
#include "json/errors.hpp"
#include "logging/throttle.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "signal/messages.hpp"
#include "signal/wss.hpp"

namespace zelk::signal::ws {

// What the engine hears from the client task, in the order it happened.
namespace broker_event {
// A message that arrived after registration, whatever its type.
struct Message {
  FromBroker message;
  friend bool operator==(const Message&, const Message&) = default;
};
// Registration succeeded under this ID (once per connection, before any Message).
struct Registered {
  std::string id;
  friend bool operator==(const Registered&, const Registered&) = default;
};
// A connection attempt ended; the text is for the user.
struct Disconnected {
  std::string text;
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
}  // namespace broker_event

using BrokerEvent = std::variant<broker_event::Message, broker_event::Registered, broker_event::Disconnected>;

// The texts of `Disconnected`.
namespace disconnected {
inline constexpr std::string_view kUnreachable = "the server is unreachable";
inline constexpr std::string_view kConnectionFailed = "the connection failed";
inline constexpr std::string_view kRejectedPrefix = "rejected: ";  // then the broker's reason
inline constexpr std::string_view kNewerProtocol = "the server speaks a newer protocol";
inline constexpr std::string_view kStoppedAnswering = "the server stopped answering";
inline constexpr std::string_view kNoAnswerInTime = "the server did not answer in time";
inline constexpr std::string_view kClosed = "the server closed the connection";
}  // namespace disconnected

// Registration must be complete this long after an attempt starts.
inline constexpr std::chrono::seconds kRegistrationLimit{15};
// A ping goes out this often; one unanswered for a whole period ends the
// connection, and so does a write that the broker has not taken by then.
inline constexpr std::chrono::seconds kKeepAlivePeriod{20};
// A registered connection must stay up this long before the back-off starts
// again from its shortest delay: a broker that registers the client and then
// drops it is not dialled again at once, for ever.
inline constexpr std::chrono::seconds kStableConnection{30};
// At most this many commands wait to be sent; later ones are dropped, with a
// warning, until the client has sent some.
inline constexpr std::size_t kMaxQueuedCommands = 1024;

// The engine's end of the command queue: sending never waits. Copies share
// the queue; the queue closes once every copy is gone or closed.
class CommandSender {
 public:
  CommandSender() = default;
  CommandSender(runtime::BoundedSender<ToBroker> queue, const boost::asio::any_io_executor& executor,
                runtime::Clock& clock);

  // Queues the message; false when the queue is full (the message is dropped
  // with a throttled WARN line), its frame would be over the bound (refused
  // with a WARN line; callers that must tell someone check `broker_frame`
  // first) or the client task has ended.
  bool send(ToBroker message) const;
  void close() { queue_.close(); }

 private:
  runtime::BoundedSender<ToBroker> queue_;
  std::shared_ptr<log::SharedWarning> dropped_;
};

// The command queue between the engine and the client task: its sending end
// and the receiving end that `run_broker_client` takes. The drops' held-back
// warnings are written on `executor`.
std::pair<CommandSender, runtime::Receiver<ToBroker>> command_channel(
    const boost::asio::any_io_executor& executor, runtime::Clock& clock = runtime::default_clock());

// At most this many broker messages wait for the engine; later ones are
// dropped, with a throttled warning that counts them, until it has taken
// some. A broker that sends faster than the engine handles must not grow the
// process: with frames of at most 1 MiB this bounds the queue to 64 MiB.
inline constexpr std::size_t kMaxQueuedEvents = 64;

// The client task's end of the event queue. The connection's own events
// (registered, disconnected) wait for room; a broker message that finds the
// queue full is dropped.
class EventSender {
 public:
  EventSender() = default;
  EventSender(runtime::BoundedSender<BrokerEvent> queue, const boost::asio::any_io_executor& executor,
              runtime::Clock& clock);

  // Queues a message without waiting; false when it was dropped (queue full,
  // with a throttled WARN line) or the engine has gone.
  bool message(FromBroker message) const;
  // Queues a connection event, waiting for room; false once the engine has gone.
  boost::asio::awaitable<bool> connection(BrokerEvent event) const;

 private:
  runtime::BoundedSender<BrokerEvent> queue_;
  std::shared_ptr<log::SharedWarning> dropped_;
};

// The event queue between the client task and the engine. The drops'
// held-back warnings are written on `executor`.
std::pair<EventSender, runtime::Receiver<BrokerEvent>> event_channel(const boost::asio::any_io_executor& executor,
                                                                     runtime::Clock& clock = runtime::default_clock());

struct ClientOptions {
  // Where time comes from; the process's real clock when null.
  runtime::Clock* clock = nullptr;
  // Certificates trusted besides the system's roots, as PEM (tests only).
  std::string extra_roots_pem;
};

// The task body; spawn it once per engine. It ends only when the engine
// drops its command sender (without a further event) or its event receiver
// (after the attempt under way ends). Commands sent while no connection is
// registered wait in `commands` (made by `command_channel`) and go out in
// order after the next registration. The only log line is the one at
// registration.
//
// Dropping the task (runtime shutdown) releases the connection, both channel
// ends, the URL and the key; nothing is sent then.
boost::asio::awaitable<void> run_broker_client(std::string url, std::shared_ptr<const identity::DeviceKey> key,
                                               runtime::Receiver<ToBroker> commands,
                                               EventSender events, ClientOptions options = {});

// What `next_broker_message` found.
namespace next {
struct Closed {};  // a close frame came, or the stream ended
struct Malformed {
  json::Error error;  // for diagnosis only
};
}  // namespace next
using NextMessage = std::variant<FromBroker, next::Closed, wss::LinkError, next::Malformed>;

// The next message of a connection: reads until a text frame (parsed) or the
// end; pongs are not messages.
boost::asio::awaitable<NextMessage> next_broker_message(wss::Link& link);

// A message whose frame would be larger than the broker takes (the bound the
// client holds incoming frames to); the connection is fine.
struct TooLarge {
  std::size_t bytes = 0;
  std::string text() const;
};

// Why a message was not sent. `json::Error`: it has no JSON form (a text that
// is not UTF-8); `TooLarge`: its frame is over the bound; the connection is
// fine after either. `wss::LinkError`: the connection failed and is not to be
// used again.
struct WriteError {
  std::variant<wss::LinkError, json::Error, TooLarge> cause;
  std::string text() const;
};

// The message's frame, or why it cannot go to the broker at all.
Result<std::string, WriteError> broker_frame(const ToBroker& message);

// Writes the message as one text frame and waits until it is written.
boost::asio::awaitable<Result<void, WriteError>> write_broker_message(wss::Link& link, const ToBroker& message);

// The back-off. `failures` counts the attempts that failed in a row; a
// rejection counts as five, a registered connection that stayed up for
// `kStableConnection` resets it.
std::uint32_t failures_after(std::uint32_t failures, bool stayed_up, bool rejected);
// 2^min(failures, 5) seconds, at most 30.
std::chrono::seconds backoff_base(std::uint32_t failures);
// The base times 0.5 + u, where u in [0, 1) is the top 53 bits of `random`.
std::chrono::nanoseconds backoff_delay(std::uint32_t failures, std::uint64_t random);

}  // namespace zelk::signal::ws
