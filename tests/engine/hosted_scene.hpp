// The scene of a hosted session end to end on loopback: an engine holding an
// accepted request gets its relay servers and the viewer's answer through the
// test broker and hosts the webrtcbin test viewer, on a private X server and
// sound server.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "engine/harness.hpp"
#include "support/pulse.hpp"
#include "support/webrtc_viewer.hpp"
#include "support/x_painter.hpp"
#include "support/xvfb.hpp"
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

// The host engine with an accepted request for the test viewer, on a private
// X server (of the given geometry) and sound server.
class HostedScene : public ::testing::Test {
 protected:
  explicit HostedScene(std::string geometry = "640x480x24") : xvfb_(std::move(geometry)) {}

  void SetUp() override {
    xvfb_.make_current();
    ASSERT_TRUE(painter_.ok());
    fingerprint_ = viewer_fingerprint();
    ASSERT_FALSE(fingerprint_.empty());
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
        60s);
    return sdp;
  }

  void answer(const std::string& id, std::string sdp) {
    h.broker().send(id, signal::from_broker::Answer{std::string(kViewerId), std::move(sdp)});
  }

  // The next Event of one kind, others skipped; the clock moves meanwhile so
  // that the session's own pauses pass.
  template <class K>
  std::optional<K> next_event(std::chrono::milliseconds limit = 60s) {
    std::optional<K> got;
    test::eventually(
        [&] {
          h.clock().advance(50ms);
          while (auto m = h.next(10ms)) {
            if (auto* e = std::get_if<Event>(&m->value)) {
              if (auto* k = std::get_if<K>(&e->kind)) {
                got = std::move(*k);
                return true;
              }
            }
          }
          return false;
        },
        limit);
    return got;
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
  std::string fingerprint_;
  Harness h;
};

}  // namespace zelk::session::testing
