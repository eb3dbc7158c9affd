// The scene of a hosted session end to end on loopback: the test broker, the
// host engine on a private X server and sound server, and a viewer made of
// the viewer's road (a second engine) and the webrtcbin test viewer, which
// presents the certificate that engine attested. Consent is the host user's
// Decide. A start can also be set up from an accepted request held by the
// host alone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/broker_peer.hpp"
#include "engine/harness.hpp"
#include "support/pulse.hpp"
#include "support/webrtc_viewer.hpp"
#include "support/x_painter.hpp"
#include "support/xvfb.hpp"
#include "transport/certificate.hpp"
#include "transport/test_certificates.hpp"

namespace zelk::session::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kViewerId = "987654321";

inline Result<boost::asio::ip::address_v4, std::string> loopback() { return boost::asio::ip::address_v4::loopback(); }

inline transport::webrtc::DtlsCertificate host_certificate() {
  return {std::string(transport::webrtc::testing::kHostCertificatePem),
          SecretBuffer(transport::webrtc::testing::kHostKeyPem)};
}

// The sha-256 fingerprint an SDP states, as written.
inline std::string sdp_fingerprint(std::string_view sdp) {
  std::smatch m;
  const std::string text(sdp);
  if (std::regex_search(text, m, std::regex("a=fingerprint:sha-256 ([0-9A-Fa-f:]+)"))) return m[1];
  return {};
}

// The certificate a test viewer presents: webrtcbin makes one per process,
// so any answer tells it.
inline std::string viewer_fingerprint() {
  runtime::Runtime rt{{.workers = 1}};
  auto built = rt.block_on(transport::webrtc::build_peer_connection(
      std::chrono::steady_clock::now(), host_certificate(), {}, 1, boost::asio::ip::address_v4::loopback(), false));
  if (!built) return {};
  auto offer = rt.block_on(transport::webrtc::gather_offer(*built));
  if (!offer) return {};
  test::WebrtcViewer viewer;
  auto answer = viewer.answer(*offer);
  transport::webrtc::close_peer(*built->pc);
  return answer ? sdp_fingerprint(*answer) : std::string();
}

inline state::Accepted accepted_state(MonoTime now, std::string fingerprint) {
  state::Accepted accepted;
  accepted.peer = std::string(kViewerId);
  accepted.attestation.fingerprint = std::move(fingerprint);
  accepted.certificate = host_certificate();
  accepted.grants = Grants{true, true, true, true};
  accepted.deadline = now + 30s;
  return accepted;
}

inline std::optional<std::string> ended_reason(const Outgoing& m) {
  const auto* event = std::get_if<Event>(&m.value);
  if (event == nullptr) return std::nullopt;
  if (const auto* ended = std::get_if<Event::Ended>(&event->kind)) return ended->reason;
  return std::nullopt;
}

// A certificate and its key as one PEM text, as the test viewer takes them.
inline std::string certificate_and_key(const transport::webrtc::DtlsCertificate& certificate) {
  return certificate.certificate_pem + (certificate.certificate_pem.ends_with('\n') ? "" : "\n") +
         std::string(certificate.private_key_pem.view());
}

// The host engine on a private X server (of the given geometry) and sound
// server, and the viewer's engine once the road is taken.
class HostedScene : public ::testing::Test {
 protected:
  explicit HostedScene(std::string geometry = "640x480x24") : xvfb_(std::move(geometry)) {}

  void SetUp() override {
    xvfb_.make_current();
    ASSERT_TRUE(painter_.ok());
    fingerprint_ = viewer_fingerprint();
    ASSERT_FALSE(fingerprint_.empty());
    auto certificate = transport::webrtc::generate_certificate();
    ASSERT_TRUE(certificate) << certificate.error().text();
    road_certificate_pem_ = certificate_and_key(*certificate);
    road_fingerprint_ = transport::webrtc::pem_certificate_fingerprint(certificate->certificate_pem).value_or("");
    ASSERT_FALSE(road_fingerprint_.empty());
  }

  // Both engines go before their harnesses: they share one broker.
  void TearDown() override {
    if (road_) road_->close_requests();
    h.close_requests();
  }

  // A test viewer that presents the certificate the viewer's engine attests;
  // each connection of the session gets a viewer made with these options.
  test::WebrtcViewerOptions attested_viewer_options() const { return {.certificate_pem = road_certificate_pem_}; }

  // The main flow's start: the viewer's engine (ID kViewerId) asks the host
  // with the fingerprint of `viewer`'s certificate, the host's user accepts
  // with `grants`, and `viewer` answers the host's offer, its answer going
  // back through the viewer's engine. `prepare` sets up the host's engine
  // before it runs. Returns the host's ID; Hosting follows.
  std::string start_through_road(test::WebrtcViewer& viewer, Grants grants = Grants{true, true, true, true},
                                 std::function<void(Engine&)> prepare = {}) {
    const std::string id = run_online(std::move(prepare));
    if (id.empty()) return {};
    h.broker().assign_next_id(std::string(kViewerId));
    road_.emplace(h.broker());
    road_->run();
    auto road_online = road_->next_of<Presence>();
    if (!road_online || road_online->id != kViewerId) {
      ADD_FAILURE() << "the viewer's engine is not online as " << kViewerId;
      return {};
    }
    road_->command(command::Connect{id, road_fingerprint_});
    auto incoming = host_event<Event::Incoming>();
    if (!incoming) {
      ADD_FAILURE() << "no incoming request at the host";
      return {};
    }
    h.command(command::Decide{true, grants});
    auto offer = road_event<Event::Offer>();
    if (!offer) {
      ADD_FAILURE() << "the viewer's engine handed over no offer";
      return {};
    }
    EXPECT_EQ(offer->words, incoming->words);
    auto sdp = viewer.answer(offer->sdp);
    if (!sdp) {
      ADD_FAILURE() << sdp.error().text();
      return {};
    }
    road_->command(command::Answer{std::move(*sdp)});
    return id;
  }

  // Runs the host's engine, bound to loopback and prepared by `prepare`;
  // returns its ID once it is online (empty, with a failure, if it is not).
  std::string run_online(std::function<void(Engine&)> prepare = {}) {
    h.local_address = loopback;
    h.run(std::move(prepare));
    auto online = h.next_of<Presence>();
    if (!online || !online->id) {
      ADD_FAILURE() << "the host is not online";
      return {};
    }
    return *online->id;
  }

  // The host's offer once `viewer` (a broker peer standing for the viewer's
  // engine) asked `host` with the fingerprint of webrtcbin's own certificate
  // and the host's user accepted with every grant; nothing when either did
  // not come.
  std::optional<signal::from_broker::Offer> accepted_offer(BrokerPeer& viewer, const std::string& host) {
    viewer.send(signal::to_broker::SessionRequest{host, viewer.attest(fingerprint_)});
    if (!host_event<Event::Incoming>()) return std::nullopt;
    h.command(command::Decide{true, Grants{true, true, true, true}});
    return viewer.next_offer();
  }

  // A whole session's start: the accepted offer, answered by `screen` (whose
  // certificate is the attested one) through `viewer`, the host hosting and
  // `screen` connected. Fails the test where it stops.
  void start_session(BrokerPeer& viewer, const std::string& host, test::WebrtcViewer& screen) {
    auto offer = accepted_offer(viewer, host);
    ASSERT_TRUE(offer) << "no offer";
    auto sdp = screen.answer(offer->sdp);
    ASSERT_TRUE(sdp) << sdp.error().text();
    viewer.send(signal::to_broker::Answer{host, std::move(*sdp)});
    std::string seen;
    ASSERT_TRUE(event_of<Event::Hosting>(h, test::allowing(test::kSessionStart), 0ms, &seen))
        << "the session did not start; the host's events meanwhile:" << seen;
    ASSERT_TRUE(screen.wait_connected());
  }

  // Runs the engine holding the request; returns the engine's ID.
  std::string start(std::string fingerprint) {
    h.local_address = loopback;
    h.run([&](Engine& e) { e.state = accepted_state(h.clock().now_mono(), std::move(fingerprint)); });
    auto online = h.next_of<Presence>();
    EXPECT_TRUE(online && online->id);
    return online && online->id ? *online->id : std::string();
  }

  // The offer the engine sent through the broker once its relay servers came.
  std::optional<std::string> offer_after_credentials(const std::string& id) {
    h.broker().send(id, test::TestBroker::default_turn_credentials());
    std::optional<std::string> sdp;
    test::eventually(
        [&] {
          for (auto& m : h.broker_received())
            if (auto* offer = std::get_if<signal::to_broker::Offer>(&m)) sdp = offer->sdp;
          return sdp.has_value();
        },
        test::allowing(test::kSessionStart));
    return sdp;
  }

  // The text a start ended with: `engine` (holding an accepted request under
  // `id`) gets `credentials`, a test viewer answers its offer (the answer
  // passed through `edit` first), and the engine's clock moves on so that the
  // connect step's limit passes. Nothing when no end came.
  static std::optional<std::string> failed_start_reason(
      Harness& engine, const std::string& id, const signal::from_broker::TurnCredentials& credentials,
      const std::function<std::string(std::string)>& edit = {}) {
    engine.broker().send(id, credentials);
    std::optional<std::string> offer;
    std::optional<std::string> reason;
    const auto take_reason = [&] {
      while (auto m = engine.next(10ms))
        if (auto r = ended_reason(*m)) reason = r;
    };
    test::eventually(
        [&] {
          for (auto& m : engine.broker_received())
            if (auto* o = std::get_if<signal::to_broker::Offer>(&m)) offer = o->sdp;
          take_reason();
          return offer.has_value() || reason.has_value();
        },
        test::allowing(test::kSessionStart));
    if (!offer || reason) return reason;
    test::WebrtcViewer viewer;
    auto sdp = viewer.answer(*offer);
    if (!sdp) {
      ADD_FAILURE() << sdp.error().text();
      return std::nullopt;
    }
    std::string text = edit ? edit(std::move(*sdp)) : std::move(*sdp);
    engine.broker().send(id, signal::from_broker::Answer{std::string(kViewerId), std::move(text)});
    // The connect step waits at most 30 s on the engine's clock.
    test::eventually(
        [&] {
          engine.clock().advance(1s);
          take_reason();
          return reason.has_value();
        },
        test::allowing(test::kSessionStart));
    return reason;
  }

  void answer(const std::string& id, std::string sdp) {
    h.broker().send(id, signal::from_broker::Answer{std::string(kViewerId), std::move(sdp)});
  }

  // The next Event of one kind, others skipped; the clock moves meanwhile so
  // that the session's own pauses pass.
  template <class K>
  std::optional<K> next_event(std::chrono::milliseconds limit = test::allowing(test::kSessionStart)) {
    return event_of<K>(h, limit, 50ms);
  }
  // The same with the host's clock standing: no deadline of the host passes.
  template <class K>
  std::optional<K> host_event(std::chrono::milliseconds limit = test::allowing(test::kSessionStart)) {
    return event_of<K>(h, limit, 0ms);
  }
  // The next Event of one kind from the viewer's engine, its clock standing.
  template <class K>
  std::optional<K> road_event(std::chrono::milliseconds limit = test::allowing(test::kSessionStart)) {
    return event_of<K>(*road_, limit, 0ms);
  }
  // When `seen` is given, the events passed over meanwhile are told in it,
  // and an Ended, which no wait outlasts, ends the wait.
  template <class K>
  static std::optional<K> event_of(Harness& engine, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds advance, std::string* seen = nullptr) {
    std::optional<K> got;
    bool ended = false;
    test::eventually(
        [&] {
          if (advance > 0ms) engine.clock().advance(advance);
          while (auto m = engine.next(10ms)) {
            if (auto* e = std::get_if<Event>(&m->value)) {
              if (auto* k = std::get_if<K>(&e->kind)) {
                got = std::move(*k);
                return true;
              }
              if (!seen) continue;
              *seen += fmt::format(" {}", e->tag());
              if (const auto* over = std::get_if<Event::Ended>(&e->kind)) {
                *seen += fmt::format(" ({})", over->reason);
                ended = true;
              }
            }
          }
          return ended;
        },
        limit);
    return got;
  }

  // Waits until `viewer` decoded `frames` VP9 frames of the screen, which
  // changes meanwhile so that new frames keep coming.
  bool screen_arrives(test::WebrtcViewer& viewer, std::uint64_t frames,
                      std::chrono::milliseconds limit = test::allowing(test::kSessionStart)) {
    return viewer.wait_for(
        [&](const test::ViewerSeen& seen) {
          change_screen();
          std::uint64_t decoded = 0;
          for (auto& [ssrc, n] : seen.video_frames) decoded += n;
          return decoded >= frames;
        },
        limit);
  }

  // Paints a small patch of the screen in a colour it did not have.
  void change_screen() {
    ++colour_;
    painter_.fill(static_cast<int>(20 + colour_ % 300), 30, 100, 60, 0x204080 + (colour_ * 0x010203 & 0xFFFFFF));
  }

  // The next control message of a type, others skipped.
  std::optional<std::string> control(test::WebrtcViewer& viewer, std::string_view type) {
    const std::string tag = "\"type\":\"" + std::string(type) + "\"";
    for (int i = 0; i < 50; ++i) {
      auto m = viewer.next_message("control");
      if (!m) return std::nullopt;
      if (m->find(tag) != std::string::npos) return m;
    }
    return std::nullopt;
  }

  test::Xvfb xvfb_;
  test::Painter painter_{xvfb_.display()};
  test::PulseServer pulse_{"float32le", 48000};
  unsigned colour_ = 0;
  std::string fingerprint_;  // of webrtcbin's own certificate
  Harness h;
  // The viewer's road: its engine on the host's broker, and the certificate
  // (with its key) and fingerprint it attests.
  std::optional<Harness> road_;
  std::string road_certificate_pem_;
  std::string road_fingerprint_;
};

}  // namespace zelk::session::testing
