// One engine in process for a test: its data folder, a manual clock for its
// deadlines, the test broker it registers with, its channels, and a runtime
// that runs its loop. The seal keys live in the test's folder.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/test_broker.hpp"
#include "trust/seal_linux.hpp"

namespace zelk::session::testing {

// A control channel that records what the engine sends on it.
class RecordingChannel final : public transport::webrtc::DataChannel {
 public:
  const std::string& label() const override { return label_; }
  Result<transport::webrtc::ChannelState, transport::webrtc::TransportError> state() const override {
    polled = true;
    if (failing) return transport::webrtc::ChannelState::Closed;
    return opening ? transport::webrtc::ChannelState::Connecting : transport::webrtc::ChannelState::Open;
  }
  boost::asio::awaitable<Result<void, transport::webrtc::TransportError>> send_text(std::string text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
    co_return Result<void, transport::webrtc::TransportError>{};
  }
  boost::asio::awaitable<Result<void, transport::webrtc::TransportError>> send_data(std::vector<std::uint8_t>) override {
    co_return Result<void, transport::webrtc::TransportError>{};
  }
  boost::asio::awaitable<std::optional<transport::webrtc::ChannelEvent>> next_event() override {
    co_return std::nullopt;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::atomic<bool> failing{false};  // the channel reads as closed: every send fails
  std::atomic<bool> opening{false};  // the channel reads as connecting, for good
  mutable std::atomic<bool> polled{false};  // someone asked for the state

 private:
  std::string label_ = "control";
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// The ends the hosted-session task would hold.
struct SessionEnds {
  runtime::Sender<SessionNote> notes;
  runtime::Receiver<std::monostate> stop;
  std::shared_ptr<InputShared> input;
  files::OutgoingListHandle files;
  std::shared_ptr<RecordingChannel> control;
};

inline constexpr std::string_view kPeer = "123456789";

// A hosting state as the session start leaves it, with the other ends.
inline std::pair<state::Hosting, SessionEnds> hosting_state(WallTime started, Grants grants = {}) {
  auto notes = runtime::unbounded_channel<SessionNote>();
  auto stop = runtime::bounded_channel<std::monostate>(1);
  auto answers = runtime::bounded_channel<std::string>(1);
  auto relay = runtime::bounded_channel<std::vector<IceServerJson>>(1);
  SessionEnds ends{std::move(notes.first), std::move(stop.second),
                   std::make_shared<InputShared>(), std::make_shared<files::OutgoingList>(),
                   std::make_shared<RecordingChannel>()};
  ends.input->set_grants(grants);
  state::Hosting hosting;
  hosting.peer = std::string(kPeer);
  hosting.words = {"alpha", "bravo", "charlie", "delta"};
  hosting.input = ends.input;
  hosting.control = ends.control;
  hosting.notes = std::move(notes.second);
  hosting.relay_credentials = std::move(relay.first);
  hosting.answers = std::move(answers.first);
  hosting.stop = std::move(stop.first);
  hosting.files = ends.files;
  hosting.started = started;
  return {std::move(hosting), std::move(ends)};
}

// Holds the engine's password hashes at their start until released, and
// says when one started and when its result went to the engine.
class HashGate {
 public:
  HashGate() = default;
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;
  ~HashGate() { release(); }

  // For EngineOptions::hash_gate; it may outlive the gate.
  std::function<void(HashStep)> hook() const {
    return [state = state_](HashStep step) {
      std::unique_lock lock(state->mutex);
      if (step == HashStep::Starting) {
        ++state->started;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->open; });
      } else {
        ++state->sent;
        state->changed.notify_all();
      }
    };
  }
  // Whether a hash reached the gate, waiting up to 20 s.
  bool wait_started() { return wait_for([&] { return state_->started > 0; }); }
  // Lets every hash through, now and later.
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }
  // Whether a hash's result went to the engine, waiting up to 20 s.
  bool wait_sent() { return wait_for([&] { return state_->sent > 0; }); }

 private:
  struct State {
    std::mutex mutex;  // guards the counts and `open`
    std::condition_variable changed;
    int started = 0;
    int sent = 0;
    bool open = false;
  };
  template <class Predicate>
  bool wait_for(Predicate done) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, test::allowing(test::kHandOff), done);
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Harness {
 public:
  explicit Harness(const std::filesystem::path& data_dir = {})
      : data_dir_(data_dir.empty() ? dir_.path() / "data" : data_dir),
        own_broker_(std::make_unique<test::TestBroker>()),
        broker_(*own_broker_) {
    set_seal_keys();
  }
  // An engine on a broker that other engines share; every one of them must
  // have closed its requests before the first harness goes.
  explicit Harness(test::TestBroker& shared) : data_dir_(dir_.path() / "data"), broker_(shared) { set_seal_keys(); }
  void set_seal_keys() {
    seal::set_key_places_for_tests(seal::KeyPlaces{.user_key = dir_.path() / "keys/user.key",
                                                   .machine_key = dir_.path() / "keys/machine.key",
                                                   .machine_owner = ::geteuid()});
  }
  ~Harness() {
    // The engine goes with its request channel, and its broker client with
    // it; the runtime stops once the broker saw every connection end.
    close_requests();
    (void)broker_.wait_until([](const test::BrokerRecords& r) { return r.ended == r.connections; });
    runtime_.stop();
    runtime_.join();
    blocking_.stop();
    blocking_.join();
    seal::set_key_places_for_tests(std::nullopt);
  }

  // Ends the engine: it goes with its request channel.
  void close_requests() { requests_.close(); }

  // Where hosted sessions bind; the route's own address when empty.
  std::function<Result<boost::asio::ip::address_v4, std::string>()> local_address;
  // How relay host names are looked up; the system's resolver when empty.
  std::function<Result<boost::asio::ip::address, std::string>(const std::string&)> resolve_host;
  // Around each password hash; nothing when empty.
  std::function<void(HashStep)> hash_gate;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  runtime::ManualClock& clock() { return clock_; }
  test::TestBroker& broker() { return broker_; }
  runtime::Runtime& runtime() { return runtime_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Builds the engine; its start-up messages wait in `outgoing`.
  Result<Engine> start(bool service = false) {
    auto request_channel = runtime::unbounded_channel<Request>();
    auto outgoing_channel = runtime::unbounded_channel<Outgoing>();
    requests_ = std::move(request_channel.first);
    outgoing_ = std::move(outgoing_channel.second);
    // In an optional: asio needs a default value for its failure path.
    auto started = [](Harness* self, bool service, runtime::Receiver<Request> requests,
                      runtime::Sender<Outgoing> outgoing) -> boost::asio::awaitable<std::optional<Result<Engine>>> {
      // Named: g++ 12 destroys a temporary of a co_await's operands badly,
      // which frees a function the engine keeps. The pool's stop and threads
      // of their own are the runtime's, as a role's start-up hands them over.
      EngineOptions options{&self->clock_, self->local_address, self->resolve_host, self->hash_gate};
      runtime::BlockingPool pool = self->runtime_.blocking_pool();
      pool.executor = self->blocking_.get_executor();
      co_return co_await start_engine(self->data_dir_, service, self->broker_.url(), std::move(requests),
                                      std::move(outgoing), std::move(pool), std::move(options));
    };
    return *runtime_.block_on(boost::asio::co_spawn(
        runtime_.executor(),
        started(this, service, std::move(request_channel.second), std::move(outgoing_channel.first)),
        boost::asio::use_awaitable));
  }

  // Starts the engine, lets `prepare` set its state, and runs its loop.
  void run(std::function<void(Engine&)> prepare = {}) {
    auto engine = start();
    ASSERT_TRUE(engine) << engine.error().text();
    if (prepare) prepare(*engine);
    // The start-up messages (their order is a test of its own).
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(next());
    runtime::spawn(boost::asio::make_strand(runtime_.executor()),
                   [engine = std::move(*engine)]() mutable { return run_engine(std::move(engine)); });
  }

  void send(Request request) { ASSERT_TRUE(requests_.send(std::move(request))); }
  void command(Command command) { send(Request{std::move(command)}); }
  void query(std::uint64_t id, Query query) { send(Request{QueryRequest{id, std::move(query)}}); }

  // The next message the engine sent, waiting up to the limit.
  std::optional<Outgoing> next(std::chrono::milliseconds limit = test::allowing(test::kHandOff)) {
    std::optional<Outgoing> got;
    test::eventually(
        [&] {
          auto item = outgoing_.try_recv();
          if (item) got = std::move(*item);
          return got.has_value();
        },
        limit);
    return got;
  }

  // Everything the engine sends until the reply to a Pins query sent now,
  // that reply left out: what a request before it caused.
  std::vector<Outgoing> until_marker() {
    const std::uint64_t id = next_marker_++;
    query(id, query::Pins{});
    std::vector<Outgoing> seen;
    while (auto message = next()) {
      if (const auto* reply = std::get_if<Outgoing::Reply>(&message->value); reply && reply->id == id) return seen;
      seen.push_back(std::move(*message));
    }
    ADD_FAILURE() << "the engine did not answer";
    return seen;
  }

  // What the engine has sent and nobody took yet, without waiting; safe
  // from any thread while the test's own thread does not read.
  std::vector<Outgoing> take_waiting() {
    std::vector<Outgoing> out;
    while (auto item = outgoing_.try_recv()) out.push_back(std::move(*item));
    return out;
  }

  // The same without the broker status, which comes whenever the link changes.
  std::vector<Outgoing> until_marker_but_presence() {
    auto seen = until_marker();
    std::erase_if(seen, [](const Outgoing& m) { return std::holds_alternative<Presence>(m.value); });
    return seen;
  }

  // The reply to one query.
  Reply ask(Query q) {
    const std::uint64_t id = next_marker_++;
    query(id, std::move(q));
    while (auto message = next()) {
      if (auto* reply = std::get_if<Outgoing::Reply>(&message->value); reply && reply->id == id) {
        return std::move(reply->reply);
      }
    }
    ADD_FAILURE() << "no reply";
    return {};
  }

  // The next message of kind T, the others before it skipped.
  template <class T>
  std::optional<T> next_of() {
    while (auto message = next()) {
      if (auto* value = std::get_if<T>(&message->value)) return std::move(*value);
    }
    return std::nullopt;
  }

  // Waits until the loop waits on its deadline, then moves the clock on.
  void pass(std::chrono::steady_clock::duration d) {
    ASSERT_TRUE(test::eventually([&] { return clock_.waiting() >= 1; }));
    clock_.advance(d);
  }

  // What the broker received from this engine so far.
  std::vector<signal::ToBroker> broker_received() const {
    std::vector<signal::ToBroker> out;
    for (auto& r : broker_.records().received) out.push_back(r.message);
    return out;
  }

 private:
  test::TempDir dir_;
  std::filesystem::path data_dir_;
  runtime::ManualClock clock_;
  std::unique_ptr<test::TestBroker> own_broker_;
  test::TestBroker& broker_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 2}};
  boost::asio::thread_pool blocking_{2};
  runtime::Sender<Request> requests_;
  runtime::Receiver<Outgoing> outgoing_;
  std::uint64_t next_marker_ = 1000;
};

// The engine's words of a message, for failure output.
inline std::string describe(const Outgoing& message) {
  std::string text;
  (void)write_outgoing(message, text);
  return text;
}

inline std::string describe(const std::vector<Outgoing>& messages) {
  std::string text;
  for (const auto& m : messages) text += describe(m) + "\n";
  return text;
}

}  // namespace zelk::session::testing
