#include "signal/ws.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/throttle.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/eventually.hpp"
#include "support/limits.hpp"
#include "support/test_broker.hpp"
#include "support/warning_lines.hpp"

namespace zelk::signal::ws {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// --- URLs ---

TEST(WsEndpoint, UrlsAreSplitIntoWhatTheConnectionNeeds) {
  struct Case {
    const char* url;
    wss::Endpoint endpoint;
    const char* host_header;
  };
  const Case cases[] = {
      {"wss://broker.example.net/v1/ws", {true, "broker.example.net", 443, "/v1/ws"}, "broker.example.net"},
      {"WSS://Broker.Example.NET:8443", {true, "broker.example.net", 8443, "/"}, "broker.example.net:8443"},
      {"wss://b.example:443/a?x=1#frag", {true, "b.example", 443, "/a?x=1"}, "b.example"},
      {"wss://b.example?x=1", {true, "b.example", 443, "/?x=1"}, "b.example"},
      {"ws://127.0.0.1:9000/v1/ws", {false, "127.0.0.1", 9000, "/v1/ws"}, "127.0.0.1:9000"},
      {"ws://localhost/", {false, "localhost", 80, "/"}, "localhost"},
      {"ws://[::1]:81/p", {false, "::1", 81, "/p"}, "[::1]:81"},
      {"wss://[2001:db8::1]/p", {true, "2001:db8::1", 443, "/p"}, "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = wss::parse_endpoint(c.url);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, c.endpoint);
    EXPECT_EQ(wss::host_header(*parsed), c.host_header);
  }
}

TEST(WsEndpoint, UnusableUrlsAreRefusedBeforeAnythingIsSent) {
  const char* cases[] = {
      "ws://broker.example.net/v1/ws",  // clear text to another host
      "ws://192.0.2.7:80/",
      "http://127.0.0.1/",
      "broker.example.net/v1/ws",
      "wss:///v1/ws",
      "wss://:443/",
      "wss://user@broker.example.net/",
      "wss://broker.example.net:0/",
      "wss://broker.example.net:65536/",
      "wss://broker.example.net:44x/",
      "wss://[::1/",
      "wss://broker.example.net/a b",
      "wss://broker.example.net/\r\nX-Injected: 1",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    auto parsed = wss::parse_endpoint(url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, wss::LinkError::Kind::Protocol);
  }
}

// --- Back-off ---

TEST(WsBackoff, FailuresCountUpResetAfterAStableConnectionAndJumpOnRejection) {
  struct Case {
    std::uint32_t before;
    bool stayed_up;
    bool rejected;
    std::uint32_t after;
  };
  const Case cases[] = {
      {0, false, false, 1},   {4, false, false, 5},          {UINT32_MAX, false, false, UINT32_MAX},
      {7, true, false, 0},    {0, false, true, 5},           {0, true, true, 5},  // a rejection after registering
      {9, false, true, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failures_after(c.before, c.stayed_up, c.rejected), c.after)
        << c.before << " " << c.stayed_up << " " << c.rejected;
  }
}

TEST(WsBackoff, DelayIsHalfToOneAndAHalfTimesACappedPowerOfTwo) {
  const std::pair<std::uint32_t, seconds> bases[] = {{0, 1s}, {1, 2s},  {2, 4s},          {3, 8s},
                                                     {4, 16s}, {5, 30s}, {6, 30s}, {UINT32_MAX, 30s}};
  for (const auto& [failures, base] : bases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(backoff_base(failures), base);
    EXPECT_EQ(backoff_delay(failures, 0), nanoseconds(base) / 2);
    EXPECT_EQ(backoff_delay(failures, std::uint64_t{1} << 63), nanoseconds(base));
    // The top of the range rounds to 1.5 times the base in double precision.
    const nanoseconds longest = backoff_delay(failures, UINT64_MAX);
    EXPECT_LE(longest, nanoseconds(base) * 3 / 2);
    EXPECT_GT(longest, nanoseconds(base) * 3 / 2 - 1ms);
  }
  EXPECT_LE(backoff_delay(UINT32_MAX, UINT64_MAX), 45s);
}

// --- The client task against the test broker ---

// A real-time guard for waits on the network; never a measured duration. It
// only ends a test that would otherwise hang: a TLS handshake with the test
// broker takes seconds in the sanitizer build on a quiet machine.
constexpr auto kGuard = zelk::test::allowing(12s);

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

identity::DeviceKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, identity::kSeedBytes> seed{};
  seed.fill(fill);
  return identity::DeviceKey(seed);
}

// A port on 127.0.0.1 that nothing listens on, for as long as it lives: the
// socket is bound but never listens, so connections are refused and no other
// test running meanwhile (another process's broker) can take the port.
class ClosedPort {
 public:
  ClosedPort() : socket_(io_) {
    // Without SO_REUSEADDR, so nobody else can bind the port either.
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/v1/ws", port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// One client task as the engine sees it: its command sender and event
// receiver, on a runtime of its own and a manual clock. Lives on the test's thread.
class Client {
 public:
  Client(std::string url, std::string extra_roots_pem = {}, std::uint8_t key_fill = 7)
      : key_(std::make_shared<const identity::DeviceKey>(key_from(key_fill))) {
    auto commands = command_channel(runtime_->executor(), clock_);
    auto events = event_channel(runtime_->executor(), clock_);
    commands_ = std::move(commands.first);
    events_ = std::move(events.second);
    ClientOptions options;
    options.clock = &clock_;
    options.extra_roots_pem = std::move(extra_roots_pem);
    runtime::spawn(*runtime_, run_broker_client(std::move(url), key_, std::move(commands.second),
                                               std::move(events.first), std::move(options)));
  }

  // The next event; nothing when the task ended (its sender is gone).
  std::optional<BrokerEvent> next() {
    auto got = runtime_->block_on(runtime::select(events_, runtime::default_clock().sleep_for(kGuard)));
    if (got.index() == 1) {
      ADD_FAILURE() << "no event from the client";
      return std::nullopt;
    }
    return std::move(std::get<0>(got));
  }

  std::string next_registered() {
    auto event = next();
    if (!event || !std::holds_alternative<broker_event::Registered>(*event)) {
      ADD_FAILURE() << "expected Registered";
      return {};
    }
    return std::get<broker_event::Registered>(*event).id;
  }

  std::string next_disconnected() {
    auto event = next();
    if (!event || !std::holds_alternative<broker_event::Disconnected>(*event)) {
      ADD_FAILURE() << "expected Disconnected";
      return {};
    }
    return std::get<broker_event::Disconnected>(*event).text;
  }

  FromBroker next_message() {
    auto event = next();
    if (!event || !std::holds_alternative<broker_event::Message>(*event)) {
      ADD_FAILURE() << "expected Message";
      return from_broker::Reported{};
    }
    return std::get<broker_event::Message>(*event).message;
  }

  // Whether no event waits (one that does is taken).
  bool nothing_pending() {
    auto got = events_.try_recv();
    return !got && got.error().kind == runtime::TryRecvError::Kind::empty;
  }

  // Waits until the task sleeps on exactly `count` clock timers.
  bool sleeping_on(std::size_t count) {
    return eventually([&] { return clock_.waiting() == count; });
  }

  void send(ToBroker message) { ASSERT_TRUE(commands_.send(std::move(message))); }
  // Whether the queue took the message.
  bool try_send(ToBroker message) { return commands_.send(std::move(message)); }
  void drop_commands() { commands_.close(); }

  runtime::ManualClock& clock() { return clock_; }
  const std::shared_ptr<const identity::DeviceKey>& key() const { return key_; }
  // Ends the runtime, and with it every task on it. The runtime's end waits
  // for every socket operation to report its end; one whose report never
  // comes would hold the test for ever, so it ends the process saying so.
  void shut_down() {
    if (!runtime_) return;
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    std::thread([runtime = std::move(runtime_), ended]() mutable {
      runtime.reset();
      ended->set_value();
    }).detach();
    if (done.wait_for(kGuard) == std::future_status::ready) return;
    // Nothing may outlive this client while its runtime is still alive (the
    // clock, the channels): the test cannot go on.
    std::fprintf(stderr, "the client's runtime did not end within %lld s: a socket operation never ended\n",
                 static_cast<long long>(std::chrono::duration_cast<seconds>(kGuard).count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  ~Client() { shut_down(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  std::shared_ptr<const identity::DeviceKey> key_;
  runtime::ManualClock clock_;  // outlives the runtime, whose tasks sleep on it
  CommandSender commands_;
  runtime::Receiver<BrokerEvent> events_;
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2, 1});
};

TEST(WsClient, RegistersAndRelaysBetweenTwoDevices) {
  test::TestBroker broker;
  Client host(broker.url(), {}, 1);
  Client viewer(broker.url(), {}, 2);
  const std::string host_id = host.next_registered();
  const std::string viewer_id = viewer.next_registered();
  ASSERT_FALSE(host_id.empty());
  ASSERT_NE(host_id, viewer_id);

  viewer.send(to_broker::Offer{host_id, "v=0 offer"});
  EXPECT_EQ(host.next_message(), FromBroker(from_broker::Offer{viewer_id, "v=0 offer"}));
  host.send(to_broker::Answer{viewer_id, "v=0 answer"});
  EXPECT_EQ(viewer.next_message(), FromBroker(from_broker::Answer{host_id, "v=0 answer"}));

  // Registration proved the device's own key, with this build's version.
  const auto records = broker.records();
  ASSERT_EQ(records.registrations.size(), 2u);
  for (const auto& registration : records.registrations) {
    const auto& device = registration.id == host_id ? host : viewer;
    EXPECT_EQ(registration.public_key, device.key()->public_key());
    EXPECT_EQ(registration.version, 1);
    EXPECT_EQ(registration.app_version, "0.2.10");
  }
  // The upgrade request carries the standard headers and nothing else.
  ASSERT_FALSE(records.upgrades.empty());
  std::vector<std::string> names;
  for (const auto& [name, value] : records.upgrades[0]) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                             "upgrade"}));
  EXPECT_EQ(records.upgrades[0].at("host"), fmt::format("127.0.0.1:{}", broker.port()));
}

TEST(WsClient, RegistersOverTlsWithTheTrustedTestAuthority) {
  test::TestBroker broker(test::BrokerOptions{.tls = true});
  Client client(broker.url(), broker.ca_pem());
  EXPECT_FALSE(client.next_registered().empty());
}

// How each kind of failed attempt reaches the engine.
struct FailureCase {
  const char* name;
  test::BrokerOptions options;
  test::BrokerScript script;
  bool trust_test_ca = true;
  // The URL from the broker's; empty: the broker's own.
  std::function<std::string(const test::TestBroker&)> url;
  bool registers = false;
  // Manual time the failure needs, once the task waits on its timer.
  std::chrono::steady_clock::duration advance{};
  std::string_view text;
};

TEST(WsClient, EachFailureHasItsText) {
  test::BrokerScript no_challenge;
  no_challenge.send_challenge = false;
  test::BrokerScript garbage;
  garbage.opening_text = "{not json";
  test::BrokerScript early_registered;
  early_registered.opening_text = R"({"type":"registered","id":"1"})";
  test::BrokerScript short_nonce;
  short_nonce.opening_text = R"({"type":"challenge","nonce":"00"})";
  test::BrokerScript rejecting;
  rejecting.reject_with = "this key is banned";
  test::BrokerScript closing;
  closing.close_after_challenge = true;
  test::BrokerScript refusing;
  refusing.refuse_upgrade = true;
  test::BrokerScript deaf;
  deaf.answer_pings = false;
  const test::BrokerOptions tls{.tls = true};
  test::BrokerOptions other_name{.tls = true};
  other_name.certificate_hosts = {"broker.example.net"};
  const ClosedPort closed;

  const FailureCase cases[] = {
      {"no challenge", {}, no_challenge, true, {}, false, 15s, disconnected::kNoAnswerInTime},
      {"garbage instead of the challenge", {}, garbage, true, {}, false, {}, disconnected::kNewerProtocol},
      {"registered before the challenge", {}, early_registered, true, {}, false, {}, disconnected::kNewerProtocol},
      {"a short nonce", {}, short_nonce, true, {}, false, {}, disconnected::kNewerProtocol},
      {"reject then close", {}, rejecting, true, {}, false, {}, "rejected: this key is banned"},
      {"close after the challenge", {}, closing, true, {}, false, {}, disconnected::kClosed},
      {"refused upgrade", {}, refusing, true, {}, false, {}, disconnected::kConnectionFailed},
      {"unreachable host", {}, {}, true,
       [&closed](const test::TestBroker&) { return closed.url(); }, false, {},
       disconnected::kUnreachable},
      {"plain ws to another host", {}, {}, true,
       [](const test::TestBroker&) { return std::string("ws://192.0.2.7/v1/ws"); }, false, {},
       disconnected::kConnectionFailed},
      {"another scheme", {}, {}, true,
       [](const test::TestBroker& b) { return fmt::format("http://127.0.0.1:{}/v1/ws", b.port()); }, false, {},
       disconnected::kConnectionFailed},
      {"certificate from an unknown authority", tls, {}, false, {}, false, {}, disconnected::kUnreachable},
      {"certificate for another name", other_name, {}, true, {}, false, {}, disconnected::kUnreachable},
      {"silent broker", {}, deaf, true, {}, true, 20s, disconnected::kStoppedAnswering},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestBroker broker(c.options);
    broker.set_script(c.script);
    Client client(c.url ? c.url(broker) : broker.url(), c.trust_test_ca ? broker.ca_pem() : std::string());
    if (c.registers) client.next_registered();
    if (c.advance != std::chrono::steady_clock::duration{}) {
      // The registration limit, or the keep-alive after the first ping.
      ASSERT_TRUE(client.sleeping_on(1));
      if (!c.registers) {
        ASSERT_TRUE(broker.wait_until([](const auto& r) { return r.connections == 1; }));
      }
      client.clock().advance(c.advance - 1ns);
      ASSERT_TRUE(client.nothing_pending());
      client.clock().advance(1ns);
    }
    EXPECT_EQ(client.next_disconnected(), c.text);
  }
}

// Waits for the back-off after a Disconnected and checks that it lies within
// [lowest, highest]: the sleep is still pending just before the lowest delay
// and over by the highest.
void expect_backoff(Client& client, seconds base) {
  ASSERT_TRUE(client.sleeping_on(1));
  const auto lowest = nanoseconds(base) / 2;
  client.clock().advance(lowest - 1ns);
  EXPECT_EQ(client.clock().waiting(), 1u) << "woke before half the base of " << base.count() << " s";
  // To 1.5 times the base: the next attempt starts, and the caller sees its event.
  client.clock().advance(nanoseconds(base) + 1ns);
}

// Keeps the registered connection up for as long as the back-off asks before
// it starts again from its shortest delay. The first ping's pong is in first
// (the broker answers it before it reads the report), so the keep-alive
// finds nothing amiss on the way.
void stay_up(Client& client, const std::string& id) {
  client.send(to_broker::Report{id, "still here"});
  ASSERT_EQ(client.next_message(), FromBroker(from_broker::Reported{}));
  ASSERT_TRUE(client.sleeping_on(1));
  client.clock().advance(kStableConnection);
  ASSERT_TRUE(client.sleeping_on(1));
  ASSERT_TRUE(client.nothing_pending());
}

// A connection that stayed up long enough and is then closed by the broker:
// the next attempt follows after the shortest back-off, under the same ID.
void expect_quick_retry_after_a_stable_connection(Client& client, test::TestBroker& broker) {
  const std::string id = client.next_registered();
  stay_up(client, id);
  ASSERT_TRUE(broker.close(id));
  ASSERT_EQ(client.next_disconnected(), disconnected::kClosed);
  expect_backoff(client, 1s);
  EXPECT_EQ(client.next_registered(), id);
}

TEST(WsClient, BackOffGrowsToItsCapWhileTheHostStaysUnreachable) {
  const ClosedPort closed;
  Client client(closed.url());
  for (const seconds base : {2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(base.count());
    ASSERT_EQ(client.next_disconnected(), disconnected::kUnreachable);
    expect_backoff(client, base);
  }
  EXPECT_EQ(client.next_disconnected(), disconnected::kUnreachable);
}

TEST(WsClient, RejectionWaitsTheLongestAndARegisteredConnectionTheShortest) {
  test::TestBroker broker;
  test::BrokerScript rejecting;
  rejecting.reject_with = "full";
  broker.set_script(rejecting);
  Client client(broker.url());
  ASSERT_EQ(client.next_disconnected(), "rejected: full");
  broker.set_script({});
  expect_backoff(client, 30s);

  expect_quick_retry_after_a_stable_connection(client, broker);
}

TEST(WsClient, ABrokerThatDropsEveryRegistrationAtOnceIsDialledLessAndLessOften) {
  test::TestBroker broker;
  Client client(broker.url());
  for (const seconds base : {2s, 4s, 8s}) {
    SCOPED_TRACE(base.count());
    const std::string id = client.next_registered();
    ASSERT_TRUE(client.sleeping_on(1));
    client.clock().advance(kKeepAlivePeriod / 2);  // up, but not for long
    ASSERT_TRUE(broker.close(id));
    ASSERT_EQ(client.next_disconnected(), disconnected::kClosed);
    expect_backoff(client, base);
  }
  // Up for long enough, the next loss is retried at once again.
  expect_quick_retry_after_a_stable_connection(client, broker);
}

TEST(WsClient, ARejectionCountsOnlyWhenTheBrokerClosesRightAfterIt) {
  test::TestBroker broker;
  Client client(broker.url());
  std::string id = client.next_registered();
  ASSERT_TRUE(broker.send(id, from_broker::Rejected{"bye"}));
  EXPECT_EQ(client.next_message(), FromBroker(from_broker::Rejected{"bye"}));
  ASSERT_TRUE(broker.close(id));
  EXPECT_EQ(client.next_disconnected(), "rejected: bye");
  expect_backoff(client, 30s);

  id = client.next_registered();
  stay_up(client, id);
  ASSERT_TRUE(broker.send(id, from_broker::Rejected{"bye"}));
  ASSERT_TRUE(broker.send(id, from_broker::Reported{}));
  ASSERT_TRUE(broker.close(id));
  EXPECT_EQ(client.next_message(), FromBroker(from_broker::Rejected{"bye"}));
  EXPECT_EQ(client.next_message(), FromBroker(from_broker::Reported{}));
  EXPECT_EQ(client.next_disconnected(), disconnected::kClosed);
  expect_backoff(client, 1s);
}

TEST(WsClient, UnreadableFramesAfterRegistrationAreDroppedSilently) {
  test::TestBroker broker;
  Client client(broker.url());
  const std::string id = client.next_registered();
  ASSERT_TRUE(broker.send_text(id, "{not json"));
  ASSERT_TRUE(broker.send_text(id, R"({"type":"Challenge","nonce":""})"));
  ASSERT_TRUE(broker.send_binary(id, "\x01\x02"));
  ASSERT_TRUE(broker.send(id, from_broker::Cancel{"42"}));
  // Frames keep their order, so nothing came of the three before it.
  EXPECT_EQ(client.next_message(), FromBroker(from_broker::Cancel{"42"}));
  EXPECT_TRUE(client.nothing_pending());
}

// A broker that sends faster than the engine takes fills a bounded queue;
// what does not fit is dropped and counted in throttled warnings. The
// process-wide log can be installed once, so this runs in a child.
TEST(WsClient, ABrokerThatFloodsTheEngineFillsABoundedQueueAndTheDropsAreCounted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::mutex mutex;
        static std::vector<std::string> lines;
        log::install(std::make_shared<const log::Filter>(*log::Filter::parse("warn")), [](std::string_view l) {
          std::lock_guard lock(mutex);
          lines.emplace_back(l);
        });
        // The counts of the drop warnings so far, summed.
        const auto dropped = [] {
          std::lock_guard lock(mutex);
          std::uint64_t sum = 0;
          for (const std::string& l : lines) {
            const auto at = l.find("a message from the broker was dropped");
            const auto count = l.find(" count=");
            if (at != std::string::npos && count != std::string::npos) sum += std::stoull(l.substr(count + 7));
          }
          return sum;
        };
        test::TestBroker broker;
        Client client(broker.url());
        const std::string id = client.next_registered();
        constexpr std::size_t kExtra = 100;
        for (std::size_t i = 0; i < kMaxQueuedEvents + kExtra; ++i) {
          if (!broker.send(id, from_broker::Cancel{std::to_string(i)})) std::exit(2);
        }
        // Each round moves the throttle's clock on, with no later drop: what
        // a round held back is written once its interval is over, and once
        // every frame is read the lines account for all of them. The rounds
        // stay below the keep-alive period, so no ping goes unanswered.
        const std::uint64_t sent_extra = kExtra;
        bool counted = false;
        for (int round = 0; round < 15 && !counted; ++round) {
          const auto until = std::chrono::steady_clock::now() + 1s;
          while (!(counted = dropped() == sent_extra) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
          }
          if (counted) break;
          client.clock().advance(log::kThrottleInterval);
        }
        // The queue holds the first messages, in order, and nothing else.
        bool in_order = true;
        for (std::size_t i = 0; i < kMaxQueuedEvents; ++i) {
          in_order = in_order && client.next_message() == FromBroker(from_broker::Cancel{std::to_string(i)});
        }
        const bool bounded = client.nothing_pending();
        for (const auto& l : lines) std::fputs(l.c_str(), stderr);
        std::fprintf(stderr, "counted=%d in_order=%d bounded=%d\n", counted, in_order, bounded);
        std::_Exit(counted && in_order && bounded && !::testing::Test::HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Causes bursts of each drop the client warns of and lets the interval move
// on with no later drop; whether each warning's lines then counted every one.
// Runs in the child that owns the process log.
bool drop_warnings_flushed() {
  test::WarningLines& lines = test::WarningLines::install();
  struct Case {
    const char* warning;
    bool registers;
    // Causes the burst; returns how many drops it made.
    std::function<std::uint64_t(test::TestBroker&, Client&, const std::string& id)> burst;
  };
  const Case cases[] = {
      {"a message from the broker was refused: its device ID is too long", true,
       [](test::TestBroker& broker, Client&, const std::string& id) {
         constexpr std::uint64_t kLong = 5;
         for (std::uint64_t i = 0; i < kLong; ++i) {
           if (!broker.send(id, from_broker::Cancel{std::string(kMaxDeviceIdBytes + 1, '2')})) std::exit(3);
         }
         return kLong;
       }},
      {"a message to the broker was dropped", false,
       [](test::TestBroker&, Client& client, const std::string&) {
         constexpr std::uint64_t kExtra = 7;
         for (std::size_t i = 0; i < kMaxQueuedCommands + kExtra; ++i) {
           (void)client.try_send(to_broker::Report{"42", "spam"});
         }
         return kExtra;
       }},
  };
  bool all = true;
  for (const Case& c : cases) {
    lines.clear();
    test::TestBroker broker;
    ClosedPort nowhere;
    Client client(c.registers ? broker.url() : nowhere.url());
    const std::string id = c.registers ? client.next_registered() : std::string();
    const std::uint64_t drops = c.burst(broker, client, id);
    // The interval moves on, and nothing more is dropped. The rounds stay
    // below the keep-alive period, so no ping goes unanswered.
    bool counted = false;
    for (int round = 0; round < 15 && !counted; ++round) {
      counted = test::eventually([&] { return lines.counted(c.warning).second == drops; }, 1s);
      if (!counted) client.clock().advance(log::kThrottleInterval);
    }
    std::fprintf(stderr, "%s: counted=%d\n%s", c.warning, counted, lines.all().c_str());
    all = all && counted;
  }
  return all;
}

// What a burst of drops held back is written once its interval is over, with
// no later drop to carry it (the broker's messages dropped for a full queue
// are the flood's, above): the broker's messages refused for an overlong
// device ID, and the engine's messages dropped for a full queue. The
// process-wide log can be installed once, so this runs in a child.
TEST(WsClient, WhatEachDropWarningHeldBackIsWrittenOnceItsIntervalIsOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(drop_warnings_flushed() && !::testing::Test::HasFailure() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// Device IDs are bounded where they come in: a message naming a longer one
// is dropped, and so is a registration under one.
TEST(WsClient, OverlongDeviceIdsAreRefused) {
  test::TestBroker broker;
  Client client(broker.url());
  const std::string id = client.next_registered();
  ASSERT_TRUE(broker.send(id, from_broker::Cancel{std::string(1'000'000, '1')}));
  ASSERT_TRUE(broker.send(id, from_broker::Cancel{std::string(kMaxDeviceIdBytes + 1, '2')}));
  ASSERT_TRUE(broker.send(id, from_broker::Cancel{std::string(kMaxDeviceIdBytes, '3')}));
  EXPECT_EQ(client.next_message(), FromBroker(from_broker::Cancel{std::string(kMaxDeviceIdBytes, '3')}));
  EXPECT_TRUE(client.nothing_pending());

  test::TestBroker long_ids;
  long_ids.assign_next_id(std::string(kMaxDeviceIdBytes + 1, '4'));
  Client refused(long_ids.url());
  EXPECT_EQ(refused.next_disconnected(), disconnected::kConnectionFailed);
}

// What the broker would refuse never goes out: a frame over the bound is
// refused to the caller and the connection goes on.
TEST(WsClient, AMessageOverTheFrameBoundIsRefusedToTheCaller) {
  const ToBroker large = to_broker::Report{"42", std::string(wss::kMaxMessageBytes, 'r')};
  auto frame = broker_frame(large);
  ASSERT_FALSE(frame);
  EXPECT_TRUE(std::holds_alternative<TooLarge>(frame.error().cause));
  EXPECT_TRUE(frame.error().text().starts_with("the message is ")) << frame.error().text();
  EXPECT_TRUE(broker_frame(to_broker::Report{"42", std::string(1000, 'r')}));

  test::TestBroker broker;
  Client client(broker.url());
  const std::string id = client.next_registered();
  EXPECT_FALSE(client.try_send(large));
  client.send(to_broker::Report{id, "small"});
  ASSERT_TRUE(broker.wait_until([](const test::BrokerRecords& r) { return !r.received.empty(); }));
  EXPECT_EQ(broker.records().received.front().message, ToBroker(to_broker::Report{id, "small"}));
  EXPECT_EQ(broker.records().received.size(), 1u);
}

TEST(WsClient, AFrameOverTheSizeBoundEndsTheConnection) {
  test::TestBroker broker;
  Client client(broker.url());
  const std::string id = client.next_registered();
  ASSERT_TRUE(broker.send_text(id, std::string(wss::kMaxMessageBytes + 1, ' ')));
  EXPECT_EQ(client.next_disconnected(), disconnected::kConnectionFailed);
}

TEST(WsClient, AFrameTheClientRefusesEndsTheConnectionWithoutAClosingHandshake) {
  // Whether the broker would answer a close frame makes no difference: the
  // client sends none and waits for nothing.
  for (const bool broker_reads : {true, false}) {
    SCOPED_TRACE(broker_reads ? "a broker that reads" : "a broker that has stopped reading");
    test::TestBroker broker;
    test::BrokerScript script;
    script.answer_pings = broker_reads;
    broker.set_script(script);
    Client client(broker.url());
    const std::string id = client.next_registered();
    ASSERT_TRUE(broker.send_text(id, "{\"type\":\"cancel\",\"from\":\"\xff\xfe\"}"));
    EXPECT_EQ(client.next_disconnected(), disconnected::kConnectionFailed);
    if (broker_reads) {
      ASSERT_TRUE(broker.wait_until([](const auto& r) { return r.ended == 1; }));
      EXPECT_EQ(broker.records().close_frames, 0u);
    }
    // And it goes on with the back-off.
    broker.set_script({});
    expect_backoff(client, 2s);
    EXPECT_EQ(client.next_registered(), id);
  }
}

TEST(WsClient, ABrokerThatStopsReadingHoldsNeitherTheClientNorUnboundedCommands) {
  test::TestBroker broker;
  test::BrokerScript deaf;
  deaf.answer_pings = false;
  broker.set_script(deaf);
  Client client(broker.url());
  const std::string id = client.next_registered();
  ASSERT_TRUE(client.sleeping_on(1));

  // Far more than the socket takes: the client's write waits, and the queue
  // behind it fills up.
  const std::string padding(32 * 1024, 'p');
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < 2 * kMaxQueuedCommands; ++i) {
    if (client.try_send(to_broker::Report{id, fmt::format("{}:{}", i, padding)})) taken.push_back(i);
  }
  ASSERT_LT(taken.size(), 2 * kMaxQueuedCommands);

  // The write ends with the keep-alive: the first ping has gone unanswered.
  // The warning of the dropped commands waits on the clock too, to write
  // what it held back.
  ASSERT_TRUE(client.sleeping_on(2));
  client.clock().advance(kKeepAlivePeriod - 1ns);
  ASSERT_TRUE(client.nothing_pending());
  client.clock().advance(1ns);
  EXPECT_EQ(client.next_disconnected(), disconnected::kStoppedAnswering);

  // What was queued goes out in order on the next connection: the newest of
  // the taken ones, after whatever the deaf broker swallowed.
  broker.set_script({});
  ASSERT_TRUE(client.sleeping_on(1));
  client.clock().advance(3s);
  EXPECT_EQ(client.next_registered(), id);
  const auto index_of = [](const test::BrokerReceived& r) {
    return std::stoul(std::get<to_broker::Report>(r.message).reason);  // the number before the padding
  };
  // Tens of megabytes through the WebSocket take as long as the machine
  // needs: the wait fails only when no message at all comes for a while.
  bool all_in = false;
  for (std::size_t seen = 0; !all_in;) {
    const std::size_t before = seen;
    ASSERT_TRUE(broker.wait_until([&](const test::BrokerRecords& r) {
      seen = r.received.size();
      all_in = seen > 0 && index_of(r.received.back()) == taken.back();
      return all_in || seen > before;
    })) << "no message came after the first " << before;
  }
  std::vector<std::size_t> received;
  for (const auto& r : broker.records().received) received.push_back(index_of(r));
  ASSERT_GE(received.size(), kMaxQueuedCommands / 2);
  const auto first = std::find(taken.begin(), taken.end(), received.front());
  ASSERT_NE(first, taken.end());
  EXPECT_EQ(received, std::vector<std::size_t>(first, taken.end()));
}

TEST(WsClient, CommandsSentWhileOfflineGoOutInOrderAfterTheNextRegistration) {
  test::TestBroker broker;
  test::BrokerScript no_challenge;
  no_challenge.send_challenge = false;
  broker.set_script(no_challenge);
  Client client(broker.url());
  for (const char* reason : {"one", "two", "three"}) client.send(to_broker::Report{"123456789", reason});
  ASSERT_TRUE(client.sleeping_on(1));
  ASSERT_TRUE(broker.wait_until([](const auto& r) { return r.connections == 1; }));
  client.clock().advance(kRegistrationLimit);
  ASSERT_EQ(client.next_disconnected(), disconnected::kNoAnswerInTime);

  broker.set_script({});
  client.send(to_broker::Report{"123456789", "four"});
  ASSERT_TRUE(client.sleeping_on(1));
  client.clock().advance(3s);  // the longest first back-off
  client.next_registered();
  ASSERT_TRUE(broker.wait_received(4));
  std::vector<ToBroker> sent;
  for (const auto& received : broker.records().received) sent.push_back(received.message);
  EXPECT_EQ(sent, (std::vector<ToBroker>{to_broker::Report{"123456789", "one"}, to_broker::Report{"123456789", "two"},
                                         to_broker::Report{"123456789", "three"},
                                         to_broker::Report{"123456789", "four"}}));
}

TEST(WsClient, KeepAliveSkipsTicksMissedWhileBusy) {
  test::TestBroker broker;
  Client client(broker.url());
  const std::string id = client.next_registered();
  // The first ping went out at once. The broker answers it before it reads
  // the report, and the pong counts once it has come in.
  ASSERT_TRUE(client.sleeping_on(1));
  client.send(to_broker::Report{id, "spam"});
  ASSERT_EQ(client.next_message(), FromBroker(from_broker::Reported{}));
  // Five periods pass at once: one ping now, the next a whole period later,
  // not four back to back that would find the first unanswered.
  client.clock().advance(5 * kKeepAlivePeriod);
  ASSERT_TRUE(client.sleeping_on(1));
  EXPECT_TRUE(client.nothing_pending());
  EXPECT_EQ(broker.records().ended, 0u);
}

TEST(WsClient, EndsWithoutAWordWhenTheEngineDropsItsCommands) {
  test::TestBroker broker;
  Client client(broker.url());
  client.next_registered();
  client.drop_commands();
  EXPECT_EQ(client.next(), std::nullopt);  // the task ended and dropped its sender
}

TEST(WsClient, ShuttingDownReleasesTheKeyAndSendsNothing) {
  test::TestBroker broker;
  Client client(broker.url());
  client.next_registered();
  client.shut_down();
  EXPECT_EQ(client.key().use_count(), 1);
  EXPECT_TRUE(broker.records().received.empty());
}

}  // namespace
}  // namespace zelk::signal::ws
