#include "transport/peer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <opus/opus.h>
#endif

#include "identity/trust.hpp"
#include "runtime/clock.hpp"
#include "runtime/detached.hpp"
#include "runtime/runtime.hpp"
#ifndef _WIN32
#include "support/browser_viewer.hpp"
#include "support/child_verdict.hpp"
#include "support/turn_server.hpp"
#include "support/warning_lines.hpp"
#endif
#include "support/process.hpp"
#include "support/vp9_frames.hpp"
#include "support/webrtc_viewer.hpp"
#include "transport/control.hpp"
#include "transport/rtcp.hpp"
#include "transport/rtp.hpp"
#include "transport/certificate.hpp"
#include "transport/rtp_send.hpp"
#include "transport/test_certificates.hpp"

namespace zelk::transport::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Events = std::vector<TransportEvent>;

const auto kLoopback = asio::ip::address_v4::loopback();
// Half a second past a whole second: the SSRC seed is 500,000,001.
const auto kHalfSecond = std::chrono::system_clock::time_point(1'700'000'000s + 500ms);

DtlsCertificate host_certificate() {
  return {std::string(testing::kHostCertificatePem), SecretBuffer(testing::kHostKeyPem)};
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return lines;
}

// The host side of a test: a runtime, a clock the test moves, and the link.
// Lives on the test's thread; the link is only touched inside `run`.
class Host {
 public:
  explicit Host(std::chrono::system_clock::time_point wall = kHalfSecond) : clock_(wall) {}
  // The link goes before the runtime: its connection's strand belongs to it.
  ~Host() {
    if (link) close_peer(*link->pc);
    link.reset();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  Result<void, TransportError> build(std::uint32_t screens = 1, std::vector<session::IceServerJson> servers = {},
                                     bool relay_only = false) {
    auto built = run(build_peer_connection(std::chrono::steady_clock::now(), host_certificate(), servers, screens,
                                           kLoopback, relay_only, clock_));
    if (!built) return fail(built.error());
    link.emplace(std::move(*built));
    return {};
  }

  Result<std::string, TransportError> offer() { return run(gather_offer(*link)); }
  Result<void, TransportError> connect(std::string answer) { return run(connect_peer(*link, std::move(answer))); }

  // Builds, offers, lets `viewer` answer and connects.
  Result<void, TransportError> connect_to(test::WebrtcViewer& viewer, std::uint32_t screens = 1) {
    if (auto built = build(screens); !built) return built;
    auto offer_text = offer();
    if (!offer_text) return fail(offer_text.error());
    auto answer = viewer.answer(*offer_text);
    if (!answer) return fail(TransportError(TransportError::Webrtc{"the viewer did not answer: " + answer.error().text()}));
    return connect(std::move(*answer));
  }

  // The events posted so far, without waiting.
  Events pending_events() {
    Events events;
    while (auto event = link->events.try_recv()) events.push_back(*event);
    return events;
  }

  // The events posted until `last` arrives (or a time limit passes).
  Events events_until(TransportEvent last) {
    Events events;
    test::eventually([&] {
      for (TransportEvent event : pending_events()) events.push_back(event);
      return !events.empty() && events.back() == last;
    });
    return events;
  }

  runtime::ManualClock& clock() { return clock_; }

  std::optional<PeerLink> link;

 private:
  runtime::ManualClock clock_;  // outlives the runtime's tasks that sleep on it
  runtime::Runtime rt_{{.workers = 2}};
};

// --- What the host offers ---

// The lines of each m-section that say what is offered (transport details,
// which change with every build, left out).
std::vector<std::vector<std::string>> offered_media(std::string_view offer) {
  std::vector<std::vector<std::string>> sections;
  for (const std::string& line : lines_of(offer)) {
    if (line.starts_with("m=")) sections.emplace_back();
    if (sections.empty()) continue;
    const bool kept = line.starts_with("m=") || line.starts_with("a=rtpmap:") || line.starts_with("a=fmtp:") ||
                      line.starts_with("a=rtcp-fb:") || line.starts_with("a=extmap:") ||
                      line == "a=sendonly" || line.starts_with("a=mid:") ||
                      (line.starts_with("a=ssrc:") && line.find(" msid:") != std::string::npos);
    if (kept) sections.back().push_back(line);
  }
  return sections;
}

std::vector<std::string> video_section(const std::string& mid, std::uint32_t ssrc, int n) {
  return {
      fmt::format("m=video {} UDP/TLS/RTP/SAVPF 98", n == 0 ? 9 : 0),
      "a=sendonly",
      "a=rtpmap:98 VP9/90000",
      "a=rtcp-fb:98 goog-remb",
      "a=rtcp-fb:98 nack",
      "a=rtcp-fb:98 nack pli",
      "a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
      "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
      "a=fmtp:98 profile-id=0",
      fmt::format("a=ssrc:{} msid:zelk-remote screen-{}", ssrc, n),
      "a=mid:" + mid,
  };
}

TEST(PeerOffer, OfferCarriesExactlyTheHostsMediaLineByLine) {
  Host host;
  ASSERT_TRUE(host.build(2));
  auto offer = host.offer();
  ASSERT_TRUE(offer) << offer.error().text();

  const std::uint32_t seed = 500'000'001;
  const std::uint32_t audio_ssrc = 0x65011DCD ^ 0xFF;  // the seed's halves exchanged
  const std::vector<std::vector<std::string>> expected = {
      video_section("video0", seed, 0),
      video_section("video1", seed + 2, 1),
      {
          "m=audio 0 UDP/TLS/RTP/SAVPF 111",
          "a=sendonly",
          "a=rtpmap:111 OPUS/48000/2",
          "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1",
          fmt::format("a=ssrc:{} msid:zelk-remote sound", audio_ssrc),
          "a=mid:audio2",
      },
      {"m=application 0 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:application3"},
  };
  EXPECT_EQ(offered_media(*offer), expected);

  const std::string fingerprint =
      "a=fingerprint:sha-256 F3:C4:DE:A1:23:F6:91:0D:37:6D:AE:6D:52:5F:23:21:42:27:25:7F:15:AA:70:31:56:51:A0:53:4D:"
      "02:47:2C";
  std::vector<std::string> fingerprints;
  std::vector<std::string> candidates;
  for (const std::string& line : lines_of(*offer)) {
    if (line.starts_with("a=fingerprint:")) fingerprints.push_back(line);
    if (line.starts_with("a=candidate:")) candidates.push_back(line);
  }
  EXPECT_EQ(fingerprints, std::vector<std::string>(4, fingerprint));
  ASSERT_EQ(candidates.size(), 1u) << "one host candidate, on the bound address only";
  EXPECT_NE(candidates[0].find(" UDP "), std::string::npos) << candidates[0];
  EXPECT_NE(candidates[0].find(" 127.0.0.1 "), std::string::npos) << candidates[0];
  EXPECT_TRUE(candidates[0].ends_with(" typ host")) << candidates[0];
}

TEST(PeerOffer, LinkHoldsTracksAndTheFiveChannelsInOrder) {
  Host host;
  ASSERT_TRUE(host.build(3));
  const PeerLink& link = *host.link;
  ASSERT_EQ(link.video.size(), 3u);
  for (std::uint32_t n = 0; n < 3; ++n) {
    EXPECT_EQ(link.video[n].track->id(), fmt::format("screen-{}", n));
    EXPECT_EQ(link.video[n].ssrc, 500'000'001u + 2 * n);
    EXPECT_EQ(link.video[n].track->ssrc(), link.video[n].ssrc);
    EXPECT_LT(link.video[n].picture_id, 0x8000);
    EXPECT_EQ(link.video[n].payload_type, std::nullopt);
    EXPECT_EQ(link.video[n].bytes_sent, 0u);
  }
  EXPECT_EQ(link.audio_track->id(), "sound");
  EXPECT_EQ(link.audio_track->ssrc(), link.audio_ssrc);
  EXPECT_EQ(link.audio_payload_type, std::nullopt);
  EXPECT_EQ(link.audio_last_timestamp, std::nullopt);
  std::vector<std::string> labels;
  for (const auto& channel : {link.control, link.input, link.files, link.cursor, link.trace}) {
    labels.push_back(channel->label());
    EXPECT_EQ(channel->state(), ChannelState::Connecting);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"control", "input", "files", "cursor", "trace"}));
}

struct SeedCase {
  const char* what;
  std::chrono::system_clock::time_point wall;
  std::uint32_t screens;
  std::vector<std::uint32_t> video;
  std::uint32_t audio;
};

TEST(PeerOffer, SsrcsFollowTheClockSeed) {
  using std::chrono::system_clock;
  const std::vector<SeedCase> cases = {
      {"half a second", kHalfSecond, 3, {500'000'001, 500'000'003, 500'000'005}, 0x65011DCD ^ 0xFF},
      {"no screen still offers one", kHalfSecond, 0, {500'000'001}, 0x65011DCD ^ 0xFF},
      {"a whole second", system_clock::time_point(1'700'000'000s), 1, {1}, 0x00010000 ^ 0xFF},
      {"before 1970", system_clock::time_point(-5s), 2, {0x5A5A5A5A, 0x5A5A5A5C}, 0x5A5A5A5A ^ 0xFF},
  };
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Host host(c.wall);
    ASSERT_TRUE(host.build(c.screens));
    std::vector<std::uint32_t> video;
    for (const ScreenTrack& screen : host.link->video) video.push_back(screen.ssrc);
    EXPECT_EQ(video, c.video);
    EXPECT_EQ(host.link->audio_ssrc, c.audio);
  }
}

// A clock that counts the reads made off `home`, the runtime of the task
// that uses it: such a read comes from a thread of the stack's, which may
// outlive the task and its clock.
class HomeOnlyClock final : public runtime::Clock {
 public:
  HomeOnlyClock(runtime::Clock& inner, runtime::Runtime::executor_type home) : inner_(inner), home_(home) {}
  std::chrono::system_clock::time_point now_wall() const override {
    note();
    return inner_.now_wall();
  }
  std::chrono::steady_clock::time_point now_mono() const override {
    note();
    return inner_.now_mono();
  }
  runtime::Sleep sleep_until(std::chrono::steady_clock::time_point deadline) override {
    note();
    return inner_.sleep_until(deadline);
  }
  int foreign_reads() const { return foreign_.load(); }

 private:
  void note() const {
    if (!home_.running_in_this_thread()) ++foreign_;
  }
  runtime::Clock& inner_;
  runtime::Runtime::executor_type home_;
  mutable std::atomic<int> foreign_{0};
};

TEST(PeerOffer, TheBuildReadsItsClockOnlyOnTheCallersRuntime) {
  runtime::ManualClock manual(kHalfSecond);
  runtime::Runtime rt({.workers = 2});
  HomeOnlyClock clock(manual, rt.executor());
  auto built = rt.block_on(build_peer_connection(std::chrono::steady_clock::now(), host_certificate(), {}, 1,
                                                 kLoopback, false, clock));
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(clock.foreign_reads(), 0);
  close_peer(*built->pc);
}

TEST(PeerOffer, RelayOnlyNeedsATurnServer) {
  Host host;
  auto stun_only = host.build(1, {{{"stun:127.0.0.1:3478?transport=udp"}, "", ""}}, true);
  ASSERT_FALSE(stun_only);
  EXPECT_EQ(stun_only.error().text(),
            "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available");
  EXPECT_FALSE(host.build(1, {}, true));

  ASSERT_TRUE(host.build(1, {{{"stun:127.0.0.1:3478"}, "", ""}, {{"turns:127.0.0.1:5349"}, "user", "pass"}}, true));
}

TEST(PeerOffer, BuildFailuresCarryTheStacksText) {
  Host host;
  auto bad_url = host.build(1, {{{"stun:127.0.0.1:3478", "web:127.0.0.1"}, "", ""}});
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().text(), "invalid ICE server URL: web:127.0.0.1");

  runtime::Runtime rt({.workers = 1});
  const DtlsCertificate no_certificate{"not a certificate", SecretBuffer(testing::kHostKeyPem)};
  auto built = rt.block_on(build_peer_connection(std::chrono::steady_clock::now(), no_certificate, {}, 1, kLoopback,
                                                 false, runtime::default_clock()));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "the PEM text holds no certificate");
}

TEST(PeerOffer, TheOfferCarriesTheFingerprintOfAGeneratedCertificate) {
  auto certificate = generate_certificate();
  ASSERT_TRUE(certificate);
  const auto fingerprint = pem_certificate_fingerprint(certificate->certificate_pem);
  ASSERT_TRUE(fingerprint);
  Host host;
  auto link = host.run(build_peer_connection(std::chrono::steady_clock::now(), *certificate, {}, 1, kLoopback, false,
                                             host.clock()));
  ASSERT_TRUE(link) << link.error().text();
  auto offer = host.run(gather_offer(*link));
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_TRUE(identity::sdp_fingerprints_match(*offer, *fingerprint));
  close_peer(*link->pc);
}

TEST(PeerOffer, CertificateFingerprintIsTheHashOfItsDer) {
  EXPECT_EQ(pem_certificate_fingerprint(testing::kHostCertificatePem), testing::kHostFingerprint);
  // A key in front of the certificate does not count.
  EXPECT_EQ(pem_certificate_fingerprint(std::string(testing::kOtherKeyPem) + std::string(testing::kOtherCertificatePem)),
            testing::kOtherFingerprint);
  EXPECT_FALSE(pem_certificate_fingerprint(testing::kHostKeyPem));
  EXPECT_FALSE(pem_certificate_fingerprint("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"));
}

#ifndef _WIN32
// --- Gathering whose last candidate comes late ---

// Plays the order in which the host's ICE agent, on a busy machine, tells
// "gathering done" on one thread while a relay candidate it found is still on
// its way from another: the candidate reaches webrtcbin after the transport
// has completed, but before webrtcbin looks at the transport's state again.
class LateRelayCandidate {
 public:
  LateRelayCandidate() {
    const GType agent = g_type_from_name("NiceAgent");
    const GType webrtcbin = g_type_from_name("GstWebRTCBin");
    hooks_ = {{g_signal_lookup("component-state-changed", agent), 0},
              {g_signal_lookup("new-candidate-full", agent), 0},
              {g_signal_lookup("candidate-gathering-done", agent), 0},
              {g_signal_lookup("on-ice-candidate", webrtcbin), 0}};
    hooks_[0].second = g_signal_add_emission_hook(hooks_[0].first, 0, &on_agent_state, this, nullptr);
    hooks_[1].second = g_signal_add_emission_hook(hooks_[1].first, 0, &on_candidate, this, nullptr);
    hooks_[2].second = g_signal_add_emission_hook(hooks_[2].first, 0, &on_gathering_done, this, nullptr);
    hooks_[3].second = g_signal_add_emission_hook(hooks_[3].first, 0, &on_stack_candidate, this, nullptr);
  }
  ~LateRelayCandidate() {
    for (const auto& [signal, hook] : hooks_) g_signal_remove_emission_hook(signal, hook);
    std::lock_guard lock(mutex_);
    relay_in_ = done_handled_ = true;  // nothing waits any longer
    changed_.notify_all();
    if (agent_) {
      for (const gulong handler : handlers_) g_signal_handler_disconnect(agent_, handler);
      g_object_unref(agent_);
    }
    if (webrtc_) g_object_unref(webrtc_);
  }
  LateRelayCandidate(const LateRelayCandidate&) = delete;
  LateRelayCandidate& operator=(const LateRelayCandidate&) = delete;

  // Whether the order was played: the relay candidate held until the agent's
  // "gathering done" had gone through, while webrtcbin's thread waited.
  bool played() {
    std::lock_guard lock(mutex_);
    return held_ && stack_waited_;
  }

 private:
  static constexpr int kRelay = 3;  // libnice's NiceCandidate starts with its type

  static bool is_relay(const GValue& candidate) {
    const auto* type = static_cast<const int*>(g_value_get_boxed(&candidate));
    return type != nullptr && *type == kRelay;
  }

  // webrtcbin hands out the host candidate first, from its own thread.
  static gboolean on_stack_candidate(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<LateRelayCandidate*>(data);
    std::lock_guard lock(self->mutex_);
    if (self->webrtc_ == nullptr) self->webrtc_ = G_OBJECT(g_object_ref(g_value_get_object(&values[0])));
    return TRUE;
  }

  // The agent's components change state as gathering starts: from here on,
  // handlers of ours run after the stack's.
  static gboolean on_agent_state(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<LateRelayCandidate*>(data);
    std::lock_guard lock(self->mutex_);
    if (self->agent_ != nullptr) return TRUE;
    self->agent_ = G_OBJECT(g_object_ref(g_value_get_object(&values[0])));
    self->handlers_.push_back(g_signal_connect(self->agent_, "candidate-gathering-done",
                                               G_CALLBACK(+[](GObject*, guint, gpointer data) {
                                                 auto* self = static_cast<LateRelayCandidate*>(data);
                                                 std::lock_guard lock(self->mutex_);
                                                 self->done_handled_ = true;
                                                 self->changed_.notify_all();
                                               }),
                                               self));
    self->handlers_.push_back(g_signal_connect(self->agent_, "new-candidate-full",
                                               G_CALLBACK(+[](GObject*, gpointer candidate, gpointer data) {
                                                 auto* self = static_cast<LateRelayCandidate*>(data);
                                                 const auto* type = static_cast<const int*>(candidate);
                                                 if (type == nullptr || *type != kRelay) return;
                                                 std::lock_guard lock(self->mutex_);
                                                 self->relay_in_ = true;
                                                 self->changed_.notify_all();
                                               }),
                                               self));
    return TRUE;
  }

  // Before the transport completes: webrtcbin's thread is kept busy until
  // the relay candidate has reached it.
  static gboolean on_gathering_done(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    auto* self = static_cast<LateRelayCandidate*>(data);
    GObject* webrtc = nullptr;
    {
      std::lock_guard lock(self->mutex_);
      if (self->webrtc_ == nullptr) return TRUE;
      webrtc = G_OBJECT(g_object_ref(self->webrtc_));
    }
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto* self = static_cast<LateRelayCandidate*>(data);
          std::unique_lock lock(self->mutex_);
          self->stack_waited_ =
              self->changed_.wait_for(lock, test::allowing(test::kHandOff), [self] { return self->relay_in_; });
        },
        self, nullptr);
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    g_object_unref(webrtc);
    return TRUE;
  }

  // The relay candidate waits until "gathering done" has gone through.
  static gboolean on_candidate(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    if (!is_relay(values[1])) return TRUE;
    auto* self = static_cast<LateRelayCandidate*>(data);
    std::unique_lock lock(self->mutex_);
    self->held_ = self->changed_.wait_for(lock, test::allowing(test::kHandOff), [self] { return self->done_handled_; });
    return TRUE;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<guint, gulong>> hooks_;
  GObject* agent_ = nullptr;
  GObject* webrtc_ = nullptr;
  std::vector<gulong> handlers_;
  bool done_handled_ = false;
  bool relay_in_ = false;
  bool held_ = false;
  bool stack_waited_ = false;
};

TEST(PeerOffer, ARelayCandidateHandedOverAfterGatheringWasDoneIsOffered) {
  const test::TurnServer* relay = test::TurnServer::shared();
  ASSERT_NE(relay, nullptr) << "coturn is needed";
  const auto credentials = relay->credentials("late-relay");
  Host host;
  ASSERT_TRUE(host.build(1, {{credentials.urls, credentials.username, credentials.password}}));
  std::optional<LateRelayCandidate> late(std::in_place);
  auto offering = std::async(std::launch::async, [&] { return host.offer(); });
  if (offering.wait_for(test::allowing(test::kSessionStart)) != std::future_status::ready) {
    ADD_FAILURE() << "no offer: gathering never completed";
    close_peer(*host.link->pc);
  }
  auto offer = offering.get();
  EXPECT_TRUE(late->played()) << "the relay candidate did not come late";
  late.reset();
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_NE(offer->find(" typ relay "), std::string::npos) << *offer;
  EXPECT_NE(offer->find(" typ host"), std::string::npos) << *offer;
}
#endif

// --- Waiting for an event ---

struct WaitCase {
  const char* what;
  Events posted;
  bool close_after;  // every sender gone after the posted events
  TransportEvent awaited;
  std::optional<std::string> error;  // the expected failure text
  Events left;                       // what the next reader still gets
};

TEST(PeerSteps, WaitEventTakesEventsInOrder) {
  using enum TransportEvent;
  const std::vector<WaitCase> cases = {
      {"the awaited event", {Gathered, Connected}, false, Gathered, std::nullopt, {Connected}},
      {"lost before gathered", {Lost, Gathered}, false, Gathered, "the peer disconnected while gathering candidates", {Gathered}},
      {"connected while gathering is dropped", {Connected, Gathered, Lost}, false, Gathered, std::nullopt, {Lost}},
      {"gathered while connecting is dropped", {Gathered, Connected}, false, Connected, std::nullopt, {}},
      {"lost queued before connected", {Lost, Connected}, false, Connected, "the peer disconnected while connecting", {Connected}},
      {"connection gone", {Gathered}, true, Connected, "the peer disconnected while connecting", {}},
  };
  runtime::Runtime rt({.workers = 1});
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = runtime::unbounded_channel<TransportEvent>();
    for (const TransportEvent event : c.posted) ASSERT_TRUE(tx.send(event));
    if (c.close_after) tx.close();
    const std::string step = c.awaited == Gathered ? "gathering candidates" : "connecting";
    auto result = rt.block_on(wait_event(rx, step, c.awaited));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    Events left;
    while (auto event = rx.try_recv()) left.push_back(*event);
    EXPECT_EQ(left, c.left);
  }
}

// --- The stack's start ---

// Once the stack has started, a request's start is done at once on the
// caller's thread: no thread of its own per request (a detached one that
// could still run as the process exits). A start that handed over to another
// thread resumes only after a handler queued before it has run.
TEST(PeerStart, AStartedStackStartsAgainAtOnceOnTheCallersThread) {
  asio::io_context context;
  bool first_done = false;
  asio::co_spawn(context, start_stack(), [&](std::exception_ptr e) { first_done = !e; });
  context.run();
  ASSERT_TRUE(first_done) << "the stack's first start did not end";

  context.restart();
  bool queued_ran = false;
  std::optional<bool> ran_before_start_ended;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::post(context, [&] { queued_ran = true; });
        co_await start_stack();
        ran_before_start_ended = queued_ran;
      },
      asio::detached);
  context.run();
  ASSERT_TRUE(ran_before_start_ended.has_value()) << "the second start did not end";
  EXPECT_FALSE(*ran_before_start_ended) << "the second start waited for work handed to another thread";
}

// --- What a connection leaves behind ---

#ifndef _WIN32
// A connection that offered and was closed (or only built and dropped) gives
// back every descriptor and thread it took: a host sees many requests that
// never become sessions.
TEST(PeerLifetime, AClosedConnectionGivesBackItsDescriptorsAndThreads) {
  struct Case {
    const char* what;
    bool offer;
    bool close;
  };
  const std::vector<Case> cases = {
      {"offered, then closed", true, true},
      {"offered, then dropped", true, false},
      {"built, then closed", false, true},
  };
  Host host;
  // The stack's process-wide threads start with the first connection.
  ASSERT_TRUE(host.build());
  ASSERT_TRUE(host.offer());
  close_peer(*host.link->pc);
  host.link.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Settled: what the last connection's close left has gone.
    const test::ProcessCounts before = test::settled_process_counts();
    for (int round = 0; round < 10; ++round) {
      ASSERT_TRUE(host.build());
      if (c.offer) {
        ASSERT_TRUE(host.offer());
      }
      if (c.close) close_peer(*host.link->pc);
      const std::weak_ptr<PeerConnection> connection = host.link->pc;
      host.link.reset();
      ASSERT_TRUE(test::eventually([&] { return connection.expired(); })) << "round " << round;
    }
    // What a process waits for before it exits: once the teardowns have
    // ended, the connections' descriptors are back.
    ASSERT_TRUE(runtime::wait_for_detached_jobs(test::allowing(test::kHandOff)))
        << "a connection's teardown did not end";
    EXPECT_LE(test::ProcessCounts::now().descriptors, before.descriptors)
        << test::ProcessCounts::now().versus(before);
    EXPECT_TRUE(test::eventually([&] { return test::ProcessCounts::now().within(before); }))
        << test::ProcessCounts::now().versus(before);
  }
}
#endif

// --- With a viewer on loopback ---

TEST(PeerConnect, FiveChannelsOpenAndControlMessagesGoBothWays) {
  test::WebrtcViewer viewer;
  Host host;
  auto connected = host.connect_to(viewer, 2);
  ASSERT_TRUE(connected) << connected.error().text();
  for (const ScreenTrack& screen : host.link->video) EXPECT_EQ(screen.payload_type, 98);
  EXPECT_EQ(host.link->audio_payload_type, 111);

  ASSERT_TRUE(viewer.wait_channels_open(5));
  const test::ViewerSeen seen = viewer.seen();
  struct Mode {
    const char* label;
    bool ordered;
    int max_retransmits;
  };
  const std::vector<Mode> modes = {
      {"control", true, -1}, {"input", true, -1}, {"files", true, -1}, {"cursor", false, -1}, {"trace", false, 0}};
  // The viewer announces them as they open, in no fixed order.
  ASSERT_EQ(seen.channels.size(), modes.size());
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.label);
    const test::SeenChannel* channel = seen.channel(mode.label);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->ordered, mode.ordered);
    EXPECT_EQ(channel->max_retransmits, mode.max_retransmits);
  }

  // Host to viewer.
  auto sent = host.run(send_control(host.link->control, ControlMessage::Chat{"hello viewer"}));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(viewer.next_message("control"), R"({"type":"chat","text":"hello viewer"})");

  // Viewer to host; what arrives on "cursor" is drained and never seen.
  ASSERT_TRUE(viewer.send_text("cursor", R"({"type":"ignored"})"));
  ASSERT_TRUE(viewer.send_text("control", R"({"type":"ping","sent":7})"));
  auto received = host.run(recv_control(host.link->control));
  ASSERT_TRUE(received) << received.error().text();
  ASSERT_TRUE(received->has_value());
  EXPECT_EQ(**received, ControlMessage(ControlMessage::Ping{7}));

  // The host closing the connection ends the control stream.
  close_peer(*host.link->pc);
  auto after = host.run(recv_control(host.link->control));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  // The closing is announced on the event stream too, once it has gone through.
  const Events events = host.events_until(TransportEvent::Lost);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), TransportEvent::Lost);
}

TEST(PeerConnect, AnswerWithoutSoundLeavesTheAudioPayloadTypeEmpty) {
  test::WebrtcViewer viewer({.audio = false});
  Host host;
  auto connected = host.connect_to(viewer);
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_EQ(host.link->video[0].payload_type, 98);
  EXPECT_EQ(host.link->audio_payload_type, std::nullopt);
}

TEST(PeerConnect, ViewerWhoseCertificateDiffersFromItsAnswerIsRefused) {
  test::WebrtcViewer viewer({.state_other_certificate = true});
  Host host;
  auto connected = host.connect_to(viewer);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "the peer disconnected while connecting");
  auto after = host.run(recv_control(host.link->control));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value()) << "the refused connection is closed";
}

// One RTP packet with an empty VP9 payload, enough for the viewer to know the SSRC.
std::vector<std::uint8_t> probe_packet(const ScreenTrack& screen, std::uint16_t sequence) {
  RtpHeader header;
  header.payload_type = *screen.payload_type;
  header.sequence = sequence;
  header.ssrc = screen.ssrc;
  const std::vector<std::uint8_t> descriptor = {0x9E, 0x80, 0x01, 0x10, 0x00, 0x10, 0x00, 0x10};
  return build_rtp_packet(header, screen.extensions, descriptor);
}

TEST(PeerConnect, PictureLossReachesTheScreensRtcp) {
  test::WebrtcViewer viewer;
  Host host;
  auto connected = host.connect_to(viewer, 2);
  ASSERT_TRUE(connected) << connected.error().text();
  ScreenTrack& second = host.link->video[1];
  bool asked = false;
  for (std::uint16_t sequence = 0; sequence < 100 && !asked; ++sequence) {
    ASSERT_TRUE(second.track->write_rtp(probe_packet(second, sequence)));
    asked = viewer.send_pli(second.ssrc);
    if (!asked) std::this_thread::sleep_for(20ms);  // real network time: the packet has to arrive
  }
  ASSERT_TRUE(asked) << "the viewer never saw the screen's packets";

  bool found = false;
  while (!found) {
    auto packet = host.run(second.track->recv_rtcp());
    ASSERT_TRUE(packet) << "the connection ended before the PLI arrived";
    auto items = parse_rtcp(*packet);
    ASSERT_TRUE(items);
    for (const RtcpItem& item : *items) found = found || asks_key_frame(item, second.ssrc);
  }
}

TEST(PeerConnect, SentFramesAreDecodedAndALostPacketComesBackOnNack) {
  test::WebrtcViewer viewer;
  Host host;
  auto connected = host.connect_to(viewer);
  ASSERT_TRUE(connected) << connected.error().text();
  // Inside the third frame, past the burst of the key frame (about 150
  // packets for the first two): GStreamer's viewer drops a packet that comes
  // back more than 100 packets late as too old, and lets a NACK for one of
  // the very first packets expire unsent.
  viewer.drop_video_packet(150);

  const std::vector<test::Vp9Frame> frames = test::encode_vp9(320, 240, 20);
  ScreenTrack& screen = host.link->video[0];
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const VideoFrameView view{frames[i].data, 320, 240, frames[i].keyframe, i * 33'333};
    auto sent = send_frame(screen, view);
    ASSERT_TRUE(sent) << sent.error().text();
    std::this_thread::sleep_for(33ms);  // a live source: the viewer's jitter buffer runs on arrival times
  }
  const std::uint32_t ssrc = screen.ssrc;
  const std::size_t count = frames.size();
  EXPECT_TRUE(viewer.wait_for([&](const test::ViewerSeen& seen) {
    const auto decoded = seen.video_frames.find(ssrc);
    return seen.recovered && decoded != seen.video_frames.end() && decoded->second >= count;
  })) << "SSRC " << ssrc << ": " << test::describe(viewer.seen());
  EXPECT_EQ(screen.frames_sent, frames.size());
}

TEST(PeerConnect, LinkWithoutMediaYetIsNotLostToRtcpSilence) {
  test::WebrtcViewer viewer;
  Host host;
  auto connected = host.connect_to(viewer);
  ASSERT_TRUE(connected) << connected.error().text();
  // A slow session start: nothing sent, so the viewer has nothing to report.
  for (int round = 0; round < 5; ++round) {
    host.clock().advance(kRtcpSilenceLimit * 2);
    std::this_thread::sleep_for(20ms);  // room for a watchdog, were one armed, to speak
  }
  EXPECT_EQ(host.pending_events(), Events{});
}

TEST(PeerConnect, SilentViewerIsLostAfterThreeSeconds) {
  auto viewer = std::make_unique<test::WebrtcViewer>();
  Host host;
  auto connected = host.connect_to(*viewer);
  ASSERT_TRUE(connected) << connected.error().text();
  // The silence counts from the first packet sent.
  const std::vector<test::Vp9Frame> frames = test::encode_vp9(64, 64, 1);
  ASSERT_TRUE(send_frame(host.link->video[0], VideoFrameView{frames[0].data, 64, 64, true, 0}));
  // The watchdog is armed on the connection's own strand: once it waits on
  // the clock, the limit starts from the reading it took.
  ASSERT_TRUE(test::eventually("the watchdog waiting on the clock", [&] { return host.clock().waiting() > 0; }));
  host.clock().advance(kRtcpSilenceLimit - 1ms);
  EXPECT_EQ(host.pending_events(), Events{});

  viewer.reset();  // gone without a word: the stack alone would not notice for about 40 s
  // A report still on its way when the viewer went restarts the silence, so
  // the clock moves on until the watchdog speaks.
  Events events;
  for (int round = 0; round < 20 && events.empty(); ++round) {
    host.clock().advance(kRtcpSilenceLimit);
    for (int look = 0; look < 50 && events.empty(); ++look) {
      std::this_thread::sleep_for(10ms);  // the strand runs on the runtime's threads
      events = host.pending_events();
    }
  }
  EXPECT_EQ(events, Events{TransportEvent::Lost});
}

// --- With a real browser ---
// (Chromium runs beside the Linux build only.)
#ifndef _WIN32


// `count` Opus packets of 20 ms of a stereo tone, encoded with libopus.
std::vector<std::vector<std::uint8_t>> encode_opus_tone(int count) {
  constexpr int kRate = 48000;
  constexpr int kFrame = kRate / 50;
  int status = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &status);
  EXPECT_EQ(status, OPUS_OK);
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<opus_int16> pcm(2 * kFrame);
  for (int n = 0; n < count && encoder != nullptr; ++n) {
    for (int i = 0; i < kFrame; ++i) {
      const double t = static_cast<double>(n * kFrame + i) / kRate;
      const auto sample = static_cast<opus_int16>(8000 * std::sin(2 * 3.14159265 * 440 * t));
      pcm[2 * i] = pcm[2 * i + 1] = sample;
    }
    std::vector<std::uint8_t> packet(4000);
    const int size = opus_encode(encoder, pcm.data(), kFrame, packet.data(), static_cast<opus_int32>(packet.size()));
    EXPECT_GT(size, 0);
    packet.resize(static_cast<std::size_t>(std::max(size, 0)));
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

std::string describe(const test::BrowserReport& report) {
  std::string out = "connection " + report.connection;
  for (const auto& s : report.inbound) {
    out += fmt::format("; {} {}: packets {}, frames {}, samples {}", s.kind, s.ssrc, s.packets_received,
                       s.frames_decoded, s.total_samples_received);
  }
  for (const auto& c : report.channels) out += fmt::format("; {} open {}", c.label, c.open);
  return out;
}

TEST(BrowserPeer, ChromiumDecodesTheScreenAndTheSoundAndOpensTheFiveChannels) {
  if (!test::BrowserViewer::available()) GTEST_SKIP() << "Chromium is not installed";
  test::BrowserViewer browser;
  Host host;
  ASSERT_TRUE(host.build(1));
  auto offer = host.offer();
  ASSERT_TRUE(offer) << offer.error().text();
  auto answer = browser.answer(*offer);
  ASSERT_TRUE(answer) << answer.error().text() << "\n" << browser.browser_log();
  auto connected = host.connect(std::move(*answer));
  ASSERT_TRUE(connected) << connected.error().text();
  ASSERT_EQ(host.link->video[0].payload_type, 98);
  ASSERT_EQ(host.link->audio_payload_type, 111);

  // A live source: a picture and 20 ms of sound every 20 ms until the page
  // reports both decoded. The frames repeat from their key frame, which
  // keeps every delta frame's reference intact.
  const std::vector<test::Vp9Frame> frames = test::encode_vp9(160, 120, 25);
  const std::vector<std::vector<std::uint8_t>> sound = encode_opus_tone(50);
  ASSERT_TRUE(frames.front().keyframe);
  ScreenTrack& screen = host.link->video[0];
  const auto done = [](const test::BrowserReport& r) { return test::browser_receives(r, 1, true, 5); };
  bool received = false;
  for (std::uint64_t n = 0; n < 1000 && !received; ++n) {
    const test::Vp9Frame& frame = frames[n % frames.size()];
    auto sent = send_frame(screen, {frame.data, 160, 120, frame.keyframe, n * 20'000});
    ASSERT_TRUE(sent) << sent.error().text();
    auto played = send_audio(*host.link, sound[n % sound.size()], n * 20'000);
    ASSERT_TRUE(played) << played.error().text();
    received = browser.wait_report(done, 20ms);
  }
  const std::optional<test::BrowserReport> report = browser.last_report();
  ASSERT_TRUE(report.has_value()) << "the page never reported\n" << browser.browser_log();
  ASSERT_TRUE(received) << describe(*report);
  EXPECT_EQ(report->connection, "connected");
  // The browser's receiver reports reach the screen's RTCP branch (and keep
  // the silence watchdog quiet).
  bool reported = false;
  while (!reported) {
    auto packet = host.run(screen.track->recv_rtcp());
    ASSERT_TRUE(packet) << "the connection ended before a receiver report arrived";
    auto items = parse_rtcp(*packet);
    ASSERT_TRUE(items);
    for (const RtcpItem& item : *items) {
      const auto* rr = std::get_if<ReceiverReport>(&item);
      if (rr == nullptr) continue;
      for (const auto& block : rr->blocks) reported = reported || block.media_ssrc == screen.ssrc;
    }
  }

  std::vector<std::pair<std::string, std::string>> tracks;
  for (const auto& track : report->tracks) tracks.emplace_back(track.kind, track.id);
  std::sort(tracks.begin(), tracks.end());
  EXPECT_EQ(tracks, (std::vector<std::pair<std::string, std::string>>{{"audio", "sound"}, {"video", "screen-0"}}));
  for (const auto& inbound : report->inbound) {
    EXPECT_EQ(inbound.ssrc, inbound.kind == "video" ? screen.ssrc : host.link->audio_ssrc) << inbound.kind;
  }

  struct Mode {
    const char* label;
    bool ordered;
    std::optional<int> max_retransmits;
  };
  const std::vector<Mode> modes = {{"control", true, std::nullopt},
                                   {"input", true, std::nullopt},
                                   {"files", true, std::nullopt},
                                   {"cursor", false, std::nullopt},
                                   {"trace", false, 0}};
  ASSERT_EQ(report->channels.size(), modes.size()) << describe(*report);
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.label);
    const auto channel = std::find_if(report->channels.begin(), report->channels.end(),
                                      [&](const auto& c) { return c.label == mode.label; });
    ASSERT_NE(channel, report->channels.end());
    EXPECT_TRUE(channel->open);
    EXPECT_EQ(channel->ordered, mode.ordered);
    EXPECT_EQ(channel->max_retransmits, mode.max_retransmits);
  }
}

// The next text message on `channel` within `limit`; nothing when none came.
asio::awaitable<std::optional<std::string>> next_text(DataChannelHandle channel, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  for (;;) {
    auto got = co_await (channel->next_event() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return std::nullopt;
    const std::optional<ChannelEvent>& event = std::get<0>(got);
    if (!event) co_return std::nullopt;
    if (const auto* text = std::get_if<TextMessage>(&*event)) co_return text->text;
  }
}

constexpr std::size_t kViewerChannels = 100;
constexpr std::string_view kRefusedChannel = "data channel refused: the host did not open it";

// Opens the viewer's own channels and checks the host's; the connection stays with `host`.
void play_viewer_channels(test::BrowserViewer& browser, Host& host) {
  ASSERT_TRUE(host.build(1));
  auto offer = host.offer();
  ASSERT_TRUE(offer) << offer.error().text();
  auto answer = browser.answer_opening_own_channels(*offer);
  ASSERT_TRUE(answer) << answer.error().text() << "\n" << browser.browser_log();
  auto connected = host.connect(std::move(*answer));
  ASSERT_TRUE(connected) << connected.error().text();
  const auto opened = [](const test::BrowserReport& r) { return test::browser_receives(r, 0, false, 5); };
  ASSERT_TRUE(browser.wait_report(opened)) << describe(browser.last_report().value_or(test::BrowserReport{}));
  const test::ProcessCounts before = test::settled_process_counts();

  auto asked = host.run(host.link->control->send_text(fmt::format(R"({{"openChannels":{}}})", kViewerChannels)));
  ASSERT_TRUE(asked) << asked.error().text();
  const auto all_closed = [&](const test::BrowserReport& r) {
    return static_cast<std::size_t>(std::count_if(r.channels.begin(), r.channels.end(), [](const auto& c) {
             return c.label.starts_with("viewer-") && c.closed;
           })) == kViewerChannels;
  };
  EXPECT_TRUE(browser.wait_report(all_closed)) << describe(browser.last_report().value_or(test::BrowserReport{}));
  EXPECT_TRUE(test::eventually([&] { return test::ProcessCounts::now().threads <= before.threads + 10; }))
      << test::ProcessCounts::now().versus(before);

  // The page sends back what it gets on the host's channels.
  for (const DataChannelHandle& channel : {host.link->control, host.link->input, host.link->files}) {
    SCOPED_TRACE(channel->label());
    const std::string text = fmt::format(R"({{"echo":"{}"}})", channel->label());
    auto sent = host.run(channel->send_text(text));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(host.run(next_text(channel, 30s)), text);
  }
  const std::optional<test::BrowserReport> report = browser.last_report();
  ASSERT_TRUE(report);
  for (const char* label : {"control", "input", "files", "cursor", "trace"}) {
    const auto channel = std::find_if(report->channels.begin(), report->channels.end(),
                                      [&](const auto& c) { return c.label == label; });
    ASSERT_NE(channel, report->channels.end()) << label;
    EXPECT_TRUE(channel->open) << label;
  }
}

// The scene of the test below; runs in the child that owns the process log.
void play_viewer_channels() {
  test::WarningLines& lines = test::WarningLines::install();
  test::BrowserViewer browser;
  auto host = std::make_unique<Host>();
  play_viewer_channels(browser, *host);
  // The refusals held back by the throttle are written as the connection goes.
  host.reset();
  const auto [written, sum] = lines.counted(kRefusedChannel);
  EXPECT_EQ(sum, kViewerChannels) << lines.all();
  EXPECT_EQ(written, 2u) << "the first at once, the rest at the end: " << lines.all();
}

// A viewer may open data channels of its own (Chromium allows hundreds):
// the host closes each at once, so they cost it no threads, and the
// session's own channels go on working both ways. The refusals are counted
// in one throttled warning, which is told by the process log: the scene
// runs in a child.
TEST(BrowserPeer, ChannelsTheViewerOpensAreClosedAndCostTheHostNoThreads) {
  if (!test::BrowserViewer::available()) GTEST_SKIP() << "Chromium is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        play_viewer_channels();
        test::exit_with_verdict();
      },
      ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace zelk::transport::webrtc
