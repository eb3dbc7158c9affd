#include "signal/ws.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/version.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace zelk::signal::ws {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "zelk_remote_core::signal::ws";

// How one connection attempt ended.
struct Outcome {
  enum class Kind : std::uint8_t {
    Stop,        // the engine dropped its command sender
    Closed,      // the broker closed the connection
    Connect,     // the WebSocket layer failed (`link` says how)
    Rejected,    // the broker refused (`reason`)
    Unexpected,  // a message of the wrong type during registration
    Malformed,   // a frame during registration that is no message
    Silent,      // a ping went unanswered for a whole period
    Timeout,     // registration took too long
  };
  Kind kind = Kind::Closed;
  wss::LinkError link;
  std::string reason;

  static Outcome of(Kind kind) { return Outcome{kind, {}, {}}; }
  static Outcome connect(wss::LinkError error) { return Outcome{Kind::Connect, std::move(error), {}}; }
  static Outcome rejected(std::string reason) { return Outcome{Kind::Rejected, {}, std::move(reason)}; }
};

std::string disconnected_text(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Connect:
      return std::string(outcome.link.kind == wss::LinkError::Kind::Io ? disconnected::kUnreachable
                                                                       : disconnected::kConnectionFailed);
    case Outcome::Kind::Rejected:
      return std::string(disconnected::kRejectedPrefix) + outcome.reason;
    case Outcome::Kind::Unexpected:
    case Outcome::Kind::Malformed:
      return std::string(disconnected::kNewerProtocol);
    case Outcome::Kind::Silent:
      return std::string(disconnected::kStoppedAnswering);
    case Outcome::Kind::Timeout:
      return std::string(disconnected::kNoAnswerInTime);
    case Outcome::Kind::Stop:
    case Outcome::Kind::Closed:
      break;
  }
  return std::string(disconnected::kClosed);
}

// What registration ended with: the ID, or why the attempt is over.
using Registration = std::variant<std::string, Outcome>;

// Turns what registration read into the attempt's end when it is not a
// message of the expected kind.
template <class Expected>
std::optional<Outcome> unless(const NextMessage& got) {
  if (const auto* message = std::get_if<FromBroker>(&got)) {
    if (std::holds_alternative<Expected>(*message)) return std::nullopt;
    const auto* rejected = std::get_if<from_broker::Rejected>(message);
    if (rejected && std::is_same_v<Expected, from_broker::Registered>) return Outcome::rejected(rejected->reason);
    return Outcome::of(Outcome::Kind::Unexpected);
  }
  if (std::holds_alternative<next::Closed>(got)) return Outcome::of(Outcome::Kind::Closed);
  if (const auto* error = std::get_if<wss::LinkError>(&got)) return Outcome::connect(*error);
  return Outcome::of(Outcome::Kind::Malformed);
}

// Connects and registers; runs as a task of its own so that the attempt can
// abandon it when the registration limit passes.
asio::awaitable<void> register_device(std::shared_ptr<wss::Link> link, std::shared_ptr<const identity::DeviceKey> key,
                                      runtime::OneshotSender<Registration> done) {
  auto opened = co_await link->open();
  if (!opened) {
    (void)done.send(Outcome::connect(std::move(opened.error())));
    co_return;
  }

  auto first = co_await next_broker_message(*link);
  if (auto end = unless<from_broker::Challenge>(first)) {
    (void)done.send(std::move(*end));
    co_return;
  }
  const auto& challenge = std::get<from_broker::Challenge>(std::get<FromBroker>(first));
  const auto proof = registration_proof(challenge.nonce);
  to_broker::Register hello;
  hello.public_key = key->public_key();
  hello.signature = key->sign(proof);
  hello.version = kProtocolVersion;
  hello.app_version = std::string(kVersion);
  const ToBroker message = std::move(hello);
  auto written = co_await write_broker_message(*link, message);
  if (!written) {
    // A register message always has its JSON form; only the link can fail.
    wss::LinkError error{wss::LinkError::Kind::Protocol, written.error().text()};
    if (const auto* link_error = std::get_if<wss::LinkError>(&written.error().cause)) error = *link_error;
    (void)done.send(Outcome::connect(std::move(error)));
    co_return;
  }

  auto answer = co_await next_broker_message(*link);
  if (auto end = unless<from_broker::Registered>(answer)) {
    (void)done.send(std::move(*end));
    co_return;
  }
  (void)done.send(std::get<from_broker::Registered>(std::get<FromBroker>(answer)).id);
}

// Drops the connection on every way out of an attempt: the client starts no
// closing handshake of its own.
struct DropOnExit {
  std::shared_ptr<wss::Link> link;
  ~DropOnExit() { link->drop(); }
};

// Waits until `sleep` is due.
asio::awaitable<void> sleep_out(runtime::Sleep& sleep) {
  while (!sleep.ready()) co_await runtime::wait_ready(sleep);
}

// A write that runs as a task of its own, so that its caller can leave it
// waiting; it holds the link and its bytes until it ends.
asio::awaitable<void> write_command(std::shared_ptr<wss::Link> link, ToBroker message,
                                    runtime::OneshotSender<Result<void, WriteError>> done) {
  auto written = co_await write_broker_message(*link, message);
  (void)done.send(std::move(written));
}

asio::awaitable<void> write_ping(std::shared_ptr<wss::Link> link,
                                 runtime::OneshotSender<Result<void, wss::LinkError>> done) {
  auto sent = co_await link->ping();
  (void)done.send(std::move(sent));
}

// Waits for a write started as a task of its own, but drops the connection
// when the write is not done by `deadline`: a broker that stops reading must
// not hold the client in a write for ever. Nothing when the deadline came
// first.
//
// The client goes on at once after the drop, without waiting for the write to
// end: that end is the socket layer's report of the aborted write, and a
// platform that loses it (Wine does, now and then) would hold the client for
// good. A write that finished as the deadline woke still counts: a dropped
// connection is never reported as a write that went through.
template <class T>
asio::awaitable<std::optional<T>> written_before(runtime::OneshotReceiver<T> write, wss::Link& link,
                                                 runtime::Sleep deadline) {
  auto got = co_await runtime::select(write, deadline);
  std::optional<T> result;
  if (got.index() == 0) {
    result = std::move(std::get<0>(got));
  } else if (auto finished = write.try_take()) {
    result = std::move(*finished);
  }
  // No result with the write task gone: it was ended with the runtime.
  if (!result) link.drop();
  co_return result;
}

// The main loop of a registered connection.
asio::awaitable<Outcome> serve(const std::shared_ptr<wss::Link>& shared_link, runtime::Receiver<ToBroker>& commands,
                               const EventSender& events, runtime::Clock& clock) {
  wss::Link& link = *shared_link;
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // The first ping goes out at once.
  steady_clock::time_point next_tick = clock.now_mono();
  bool awaiting_pong = false;
  std::optional<std::string> rejection;  // a rejected message, if it was the last one
  const auto long_ids = log::SharedWarning::make(strand, clock, kLogTarget,
                                                 "a message from the broker was refused: its device ID is too long");
  for (;;) {
    runtime::Sleep tick = clock.sleep_until(next_tick);
    auto got = co_await runtime::select(link.frames(), link.pongs(), commands, tick);
    switch (got.index()) {
      case 0: {
        std::optional<wss::Frame> frame = std::move(std::get<0>(got));
        if (!frame) co_return Outcome::connect({wss::LinkError::Kind::Io, "the connection was dropped"});
        if (frame->kind == wss::Frame::Kind::Failed) co_return Outcome::connect(std::move(frame->error));
        if (frame->kind == wss::Frame::Kind::Closed) {
          if (rejection) co_return Outcome::rejected(std::move(*rejection));
          co_return Outcome::of(Outcome::Kind::Closed);
        }
        auto message = parse_from_broker(frame->text);
        if (!message) break;  // unreadable: dropped without a word, the connection goes on
        if (named_device_id(*message).size() > kMaxDeviceIdBytes) {
          // The ID itself stays out of the log: it may be megabytes long.
          long_ids->occurred({log::value("limit", kMaxDeviceIdBytes)});
          break;
        }
        if (const auto* rejected = std::get_if<from_broker::Rejected>(&*message)) {
          rejection = rejected->reason;
        } else {
          rejection.reset();
        }
        (void)events.message(std::move(*message));
        break;
      }
      case 1:
        if (!std::get<1>(got)) co_return Outcome::connect({wss::LinkError::Kind::Io, "the connection was dropped"});
        awaiting_pong = false;
        break;
      case 2: {
        std::optional<ToBroker> command = std::move(std::get<2>(got));
        if (!command) co_return Outcome::of(Outcome::Kind::Stop);
        // Due when the keep-alive would end the connection: at the next tick
        // when a ping is unanswered, else a whole period after that tick.
        const steady_clock::time_point due = awaiting_pong ? next_tick : next_tick + kKeepAlivePeriod;
        auto [write_tx, write_rx] = runtime::oneshot<Result<void, WriteError>>();
        runtime::spawn(strand, [shared_link, message = std::move(*command), tx = std::move(write_tx)]() mutable {
          return write_command(shared_link, std::move(message), std::move(tx));
        });
        auto attempt_write = co_await written_before(std::move(write_rx), link, clock.sleep_until(due));
        if (!attempt_write) co_return Outcome::of(Outcome::Kind::Silent);
        auto& written = *attempt_write;
        if (written) break;
        if (const auto* error = std::get_if<wss::LinkError>(&written.error().cause))
          co_return Outcome::connect(*error);
        // A command without a JSON form is the engine's fault, not the
        // connection's: it is dropped and the connection goes on.
        log::warn(kLogTarget, "a message to the broker could not be written",
                  {log::display("error", written.error())});
        break;
      }
      case 3: {
        // A pong that came while this tick was waiting its turn still counts.
        if (link.pongs().try_recv()) awaiting_pong = false;
        if (awaiting_pong) co_return Outcome::of(Outcome::Kind::Silent);
        // Counted from this ping, not from the missed schedule: ticks that
        // fell due while the loop was busy are skipped, so every ping gets a
        // whole period for its pong. The ping itself must be out by then.
        next_tick = clock.now_mono() + kKeepAlivePeriod;
        auto [ping_tx, ping_rx] = runtime::oneshot<Result<void, wss::LinkError>>();
        runtime::spawn(strand, [shared_link, tx = std::move(ping_tx)]() mutable {
          return write_ping(shared_link, std::move(tx));
        });
        auto sent = co_await written_before(std::move(ping_rx), link, clock.sleep_until(next_tick));
        if (!sent) co_return Outcome::of(Outcome::Kind::Silent);
        auto& pinged = *sent;
        if (!pinged) co_return Outcome::connect(std::move(pinged.error()));
        awaiting_pong = true;
        break;
      }
    }
  }
}

// One connection attempt: registration within the limit, then the main loop.
// `registered_at` is set when the attempt registers.
asio::awaitable<Outcome> attempt(const std::string& url, const std::shared_ptr<const identity::DeviceKey>& key,
                                 runtime::Receiver<ToBroker>& commands, const EventSender& events,
                                 const ClientOptions& options, runtime::Clock& clock,
                                 std::optional<steady_clock::time_point>& registered_at) {
  const steady_clock::time_point deadline = clock.now_mono() + kRegistrationLimit;
  auto endpoint = wss::parse_endpoint(url);
  if (!endpoint) co_return Outcome::connect(std::move(endpoint.error()));

  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  DropOnExit guard{wss::make_link(strand, std::move(*endpoint), wss::Trust{options.extra_roots_pem})};

  auto channel = runtime::oneshot<Registration>();
  runtime::OneshotReceiver<Registration> done = std::move(channel.second);
  runtime::spawn(strand, [link = guard.link, key, tx = std::move(channel.first)]() mutable {
    return register_device(link, key, std::move(tx));
  });
  runtime::Sleep limit = clock.sleep_until(deadline);
  auto first = co_await runtime::select(done, limit);
  if (first.index() == 1) co_return Outcome::of(Outcome::Kind::Timeout);
  std::optional<Registration> result = std::move(std::get<0>(first));
  if (!result) co_return Outcome::connect({wss::LinkError::Kind::Io, "registration ended without a result"});
  if (auto* end = std::get_if<Outcome>(&*result)) co_return std::move(*end);

  const std::string id = std::get<std::string>(std::move(*result));
  if (id.size() > kMaxDeviceIdBytes) {
    co_return Outcome::connect({wss::LinkError::Kind::Protocol,
                                fmt::format("the server assigned a device ID longer than {} bytes", kMaxDeviceIdBytes)});
  }
  log::info(kLogTarget, "registered with the broker", {log::display("id", id)});
  registered_at = clock.now_mono();
  // A pong from before registration answers no ping of this connection.
  while (guard.link->pongs().try_recv()) {
  }
  BrokerEvent registered = broker_event::Registered{id};  // named: g++ 12 and co_await temporaries
  (void)co_await events.connection(std::move(registered));
  auto served = co_await serve(guard.link, commands, events, clock);
  co_return served;
}

std::uint64_t draw_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

asio::awaitable<void> client_task(std::string url, std::shared_ptr<const identity::DeviceKey> key,
                                  runtime::Receiver<ToBroker> commands, EventSender events,
                                  ClientOptions options) {
  runtime::Clock& clock = options.clock != nullptr ? *options.clock : runtime::default_clock();
  std::uint32_t failures = 0;
  for (;;) {
    std::optional<steady_clock::time_point> registered_at;
    Outcome outcome = co_await attempt(url, key, commands, events, options, clock, registered_at);
    if (outcome.kind == Outcome::Kind::Stop) co_return;
    BrokerEvent disconnected = broker_event::Disconnected{disconnected_text(outcome)};
    if (!co_await events.connection(std::move(disconnected))) co_return;
    const bool stayed_up = registered_at && clock.now_mono() - *registered_at >= kStableConnection;
    failures = failures_after(failures, stayed_up, outcome.kind == Outcome::Kind::Rejected);
    runtime::Sleep pause = clock.sleep_for(backoff_delay(failures, draw_random()));
    co_await sleep_out(pause);
  }
}

}  // namespace

CommandSender::CommandSender(runtime::BoundedSender<ToBroker> queue, const boost::asio::any_io_executor& executor,
                             runtime::Clock& clock)
    : queue_(std::move(queue)),
      dropped_(log::SharedWarning::make(executor, clock, kLogTarget,
                                        "a message to the broker was dropped: too many are waiting to be sent")) {}

bool CommandSender::send(ToBroker message) const {
  if (auto frame = broker_frame(message); !frame && std::holds_alternative<TooLarge>(frame.error().cause)) {
    log::warn(kLogTarget, "a message to the broker was refused", {log::display("error", frame.error())});
    return false;
  }
  auto sent = queue_.try_send(std::move(message));
  if (sent) return true;
  if (sent.error().kind == runtime::TrySendError<ToBroker>::Kind::full && dropped_) {
    dropped_->occurred({log::value("limit", kMaxQueuedCommands)});
  }
  return false;
}

std::pair<CommandSender, runtime::Receiver<ToBroker>> command_channel(const boost::asio::any_io_executor& executor,
                                                                      runtime::Clock& clock) {
  auto [queue, commands] = runtime::bounded_channel<ToBroker>(kMaxQueuedCommands);
  return {CommandSender(std::move(queue), executor, clock), std::move(commands)};
}

EventSender::EventSender(runtime::BoundedSender<BrokerEvent> queue, const boost::asio::any_io_executor& executor,
                         runtime::Clock& clock)
    : queue_(std::move(queue)),
      dropped_(log::SharedWarning::make(executor, clock, kLogTarget,
                                        "a message from the broker was dropped: too many are waiting to be handled")) {}

bool EventSender::message(FromBroker message) const {
  auto sent = queue_.try_send(broker_event::Message{std::move(message)});
  if (sent) return true;
  if (sent.error().kind == runtime::TrySendError<BrokerEvent>::Kind::full && dropped_) {
    dropped_->occurred({log::value("limit", kMaxQueuedEvents)});
  }
  return false;
}

asio::awaitable<bool> EventSender::connection(BrokerEvent event) const {
  auto sent = co_await queue_.send(std::move(event));
  co_return sent.has_value();
}

std::pair<EventSender, runtime::Receiver<BrokerEvent>> event_channel(const boost::asio::any_io_executor& executor,
                                                                     runtime::Clock& clock) {
  auto [queue, events] = runtime::bounded_channel<BrokerEvent>(kMaxQueuedEvents);
  return {EventSender(std::move(queue), executor, clock), std::move(events)};
}

asio::awaitable<void> run_broker_client(std::string url, std::shared_ptr<const identity::DeviceKey> key,
                                        runtime::Receiver<ToBroker> commands, EventSender events,
                                        ClientOptions options) {
  // The connection's reader and this loop share the WebSocket stream, so both
  // run on one strand of whatever executor the task was given.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto task = client_task(std::move(url), std::move(key), std::move(commands), std::move(events), std::move(options));
  co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

asio::awaitable<NextMessage> next_broker_message(wss::Link& link) {
  for (;;) {
    std::optional<wss::Frame> frame = co_await link.frames().recv();
    if (!frame) co_return wss::LinkError{wss::LinkError::Kind::Io, "the connection was dropped"};
    switch (frame->kind) {
      case wss::Frame::Kind::Closed:
        co_return next::Closed{};
      case wss::Frame::Kind::Failed:
        co_return std::move(frame->error);
      case wss::Frame::Kind::Text: {
        auto message = parse_from_broker(frame->text);
        if (!message) co_return next::Malformed{std::move(message.error())};
        co_return std::move(*message);
      }
    }
  }
}

std::string WriteError::text() const {
  return std::visit([](const auto& e) { return e.text(); }, cause);
}

std::string TooLarge::text() const {
  return fmt::format("the message is {} bytes, more than the {} the server takes", bytes, wss::kMaxMessageBytes);
}

Result<std::string, WriteError> broker_frame(const ToBroker& message) {
  auto text = to_broker_text(message);
  if (!text) return fail(WriteError{std::move(text.error())});
  if (text->size() > wss::kMaxMessageBytes) return fail(WriteError{TooLarge{text->size()}});
  return std::move(*text);
}

asio::awaitable<Result<void, WriteError>> write_broker_message(wss::Link& link, const ToBroker& message) {
  auto text = broker_frame(message);
  if (!text) co_return fail(std::move(text.error()));
  auto written = co_await link.write_text(*text);
  if (!written) co_return fail(WriteError{std::move(written.error())});
  co_return Result<void, WriteError>{};
}

std::uint32_t failures_after(std::uint32_t failures, bool stayed_up, bool rejected) {
  if (rejected) return 5;
  if (stayed_up) return 0;
  return failures == UINT32_MAX ? failures : failures + 1;
}

std::chrono::seconds backoff_base(std::uint32_t failures) {
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << std::min<std::uint32_t>(failures, 5), 30));
}

std::chrono::nanoseconds backoff_delay(std::uint32_t failures, std::uint64_t random) {
  const double u = static_cast<double>(random >> 11) * 0x1.0p-53;
  const double seconds = static_cast<double>(backoff_base(failures).count()) * (0.5 + u);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace zelk::signal::ws
