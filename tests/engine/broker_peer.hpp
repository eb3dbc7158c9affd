// The other end of a request, played by a test: a device on the test broker
// with a key of its own, through the real broker client. The test reads what
// reaches it and sends whatever it likes, right or wrong.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "identity/trust.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "signal/ws.hpp"
#include "support/limits.hpp"
#include "support/test_broker.hpp"

namespace zelk::session::testing {

class BrokerPeer {
 public:
  // Registers at once; under `id` when given, else the broker's next number.
  explicit BrokerPeer(test::TestBroker& broker, std::optional<std::string> id = std::nullopt)
      : key_(std::make_shared<const identity::DeviceKey>(identity::DeviceKey::generate())) {
    if (id) broker.assign_next_id(*id);
    auto commands = signal::ws::command_channel(runtime_.executor());
    auto events = signal::ws::event_channel(runtime_.executor());
    commands_ = std::move(commands.first);
    events_ = std::move(events.second);
    runtime::spawn(runtime_, signal::ws::run_broker_client(broker.url(), key_, std::move(commands.second),
                                                           std::move(events.first)));
    while (auto event = next_event()) {
      if (auto* registered = std::get_if<signal::ws::broker_event::Registered>(&*event)) {
        id_ = registered->id;
        return;
      }
    }
    ADD_FAILURE() << "the test peer did not register";
  }
  ~BrokerPeer() {
    commands_.close();  // the client task ends with it
    runtime_.stop();
    runtime_.join();
  }

  const std::string& id() const { return id_; }
  const identity::DeviceKey& key() const { return *key_; }
  signal::Attestation attest(std::string fingerprint) const {
    const auto signature = identity::sign_fingerprint(*key_, fingerprint);
    return {std::move(fingerprint), signature};
  }

  void send(signal::ToBroker message) { ASSERT_TRUE(commands_.send(std::move(message))); }

  // The next broker message that reaches this device, waiting up to `limit`.
  std::optional<signal::FromBroker> next(std::chrono::milliseconds limit = test::allowing(test::kHandOff)) {
    while (auto event = next_event(limit)) {
      if (auto* message = std::get_if<signal::ws::broker_event::Message>(&*event)) return std::move(message->message);
    }
    return std::nullopt;
  }

  // The next message of kind T, others before it skipped; each waited for up
  // to `limit`.
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds limit = test::allowing(test::kHandOff)) {
    while (auto message = next(limit)) {
      if (auto* value = std::get_if<T>(&*message)) return std::move(*value);
    }
    return std::nullopt;
  }

  // The host's offer once its user accepted. Not a hand-off: before it the
  // host lists its monitors on its blocking pool (beside the encoder made
  // ahead, and a withdrawn request's still in its set-up), builds the
  // connection through webrtcbin (GStreamer's first start included) and
  // gathers its candidates.
  std::optional<signal::from_broker::Offer> next_offer() {
    return next_of<signal::from_broker::Offer>(test::allowing(test::kSessionStart));
  }

 private:
  std::optional<signal::ws::BrokerEvent> next_event(std::chrono::milliseconds limit = test::allowing(test::kHandOff)) {
    auto got = runtime_.block_on(runtime::select(events_, runtime::default_clock().sleep_for(limit)));
    if (got.index() == 1) return std::nullopt;
    return std::move(std::get<0>(got));
  }

  std::shared_ptr<const identity::DeviceKey> key_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{1, 1}};
  signal::ws::CommandSender commands_;
  runtime::Receiver<signal::ws::BrokerEvent> events_;
  std::string id_;
};

}  // namespace zelk::session::testing
