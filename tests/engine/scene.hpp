// A host engine and the viewer that asks it, through the test broker: the
// viewer is played by the test, so every message it sends can be right or
// wrong, and everything it hears is kept in words a table can list.
#pragma once

#include <fmt/format.h>

#include "engine/broker_peer.hpp"
#include "engine/harness.hpp"
#include "trust/unattended.hpp"

namespace zelk::session::testing {

inline constexpr std::string_view kViewerFingerprint =
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
inline constexpr std::string_view kPassword = "correct horse";

// A broker message as a table lists it: its type, the decision's kind and
// the lock's seconds, the login stage.
inline std::string heard_text(const signal::FromBroker& message) {
  std::string text(signal::kFromBrokerTypes[message.index()]);
  if (const auto* answer = std::get_if<signal::from_broker::SessionAnswer>(&message)) {
    text += fmt::format(":{}", signal::kDecisionKinds[answer->decision.index()]);
    if (const auto* locked = std::get_if<signal::decision::Locked>(&answer->decision)) {
      text += fmt::format(":{}", locked->seconds);
    }
  } else if (const auto* auth = std::get_if<signal::from_broker::Auth>(&message)) {
    text += fmt::format(":{}", signal::auth_stage_name(auth->stage));
  }
  return text;
}

// An event as a table lists it: its kind and what tells it apart.
inline std::string event_text(const Event& event) {
  std::string text(event.tag());
  if (const auto* incoming = std::get_if<Event::Incoming>(&event.kind)) text += ":" + incoming->trust;
  if (const auto* words = std::get_if<Event::Words>(&event.kind)) text += ":" + words->trust;
  if (const auto* ended = std::get_if<Event::Ended>(&event.kind)) text += ":" + ended->reason;
  if (const auto* stage = std::get_if<Event::Stage>(&event.kind)) text += ":" + stage->label;
  if (const auto* password = std::get_if<Event::Password>(&event.kind)) text += ":" + password->problem.value_or("");
  return text;
}

// The journal's kinds, oldest first.
inline std::vector<std::string> journal_kinds(Harness& h) {
  const auto reading = std::get<Reading>(h.ask(query::Journal{100}).value);
  std::vector<std::string> kinds;
  for (auto it = reading.entries.rbegin(); it != reading.entries.rend(); ++it) {
    kinds.emplace_back(entry_kind_tag(it->entry.kind));
  }
  return kinds;
}

// A password registered once for every test of the binary: Argon2id is slow.
inline const unattended::Unattended& registered_password() {
  static const unattended::Unattended record = [] {
    auto made = unattended::register_password(SecretBuffer(kPassword), false);
    if (!made) throw std::runtime_error(made.error().text());
    return std::move(*made);
  }();
  return record;
}

struct HostScene {
  Harness h;
  std::string host_id;
  std::unique_ptr<BrokerPeer> viewer;
  std::vector<std::string> heard;  // what the viewer heard, in order
  std::string host_fingerprint;    // from the host's introduction
  std::vector<std::string> events;

  // Runs the host; the viewer registers as kPeer.
  void start(const std::function<void(Engine&)>& prepare) {
    h.run(prepare);
    auto presence = h.next_of<Presence>();
    ASSERT_TRUE(presence && presence->id);
    host_id = *presence->id;
    // Consent is what these scenes watch: the session start after it stays out.
    h.broker().hold_turn_requests(host_id);
    viewer = std::make_unique<BrokerPeer>(h.broker(), std::string(kPeer));
  }

  std::optional<signal::FromBroker> hear() {
    auto message = viewer->next();
    if (!message) {
      ADD_FAILURE() << "the viewer heard nothing";
      return std::nullopt;
    }
    heard.push_back(heard_text(*message));
    if (const auto* seen = std::get_if<signal::from_broker::SessionSeen>(&*message)) {
      host_fingerprint = seen->attestation.fingerprint;
    }
    return message;
  }
  void hear_until(std::size_t count) {
    while (heard.size() < count) {
      if (!hear()) return;
    }
  }

  // The engine's events, waiting until there are `count`.
  void events_until(std::size_t count) {
    while (events.size() < count) {
      auto event = h.next_of<Event>();
      if (!event) return;
      events.push_back(event_text(*event));
    }
  }

  void request() { viewer->send(signal::to_broker::SessionRequest{host_id, viewer->attest(std::string(kViewerFingerprint))}); }

  void auth(signal::AuthStage stage, std::span<const std::uint8_t> data) {
    viewer->send(signal::to_broker::Auth{host_id, stage, std::vector<std::uint8_t>(data.begin(), data.end())});
  }

  // A whole password proof as the viewer's engine makes it; the host's
  // introduction must have been heard. A wrong password still sends its
  // (empty) finish.
  void prove(std::string_view password) {
    auto started = unattended::client_login_start(SecretBuffer(password));
    ASSERT_TRUE(started);
    auth(signal::AuthStage::Request, started->request);
    auto heard_now = hear();
    ASSERT_TRUE(heard_now && std::holds_alternative<signal::from_broker::Auth>(*heard_now));
    const auto& response = *heard_now;
    const auto binding = identity::login_binding(kViewerFingerprint, host_fingerprint);
    auto finish = unattended::client_login_finish(std::move(started->state),
                                                  std::get<signal::from_broker::Auth>(response).data, binding);
    if (finish) {
      auth(signal::AuthStage::Finish, *finish);
    } else {
      auth(signal::AuthStage::Finish, {});
    }
  }

  // "Incoming", "Accepted" (idle to a snapshot, but End ends it) or "Idle".
  std::string final_state() {
    const auto phase = std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase;
    if (std::holds_alternative<Phase::Incoming>(phase.kind)) return "Incoming";
    if (std::holds_alternative<Phase::Hosting>(phase.kind)) return "Hosting";
    h.command(command::End{});
    const auto seen = h.until_marker_but_presence();
    return seen.empty() ? "Idle" : "Accepted";
  }
};

}  // namespace zelk::session::testing
