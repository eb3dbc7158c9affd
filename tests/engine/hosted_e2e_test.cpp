// A hosted session end to end on loopback: a viewer made of the viewer's road
// and the webrtcbin test viewer asks, the host's user accepts, and the host
// streams the Xvfb screen and serves the control channel, the clipboard and
// the sound until End; the link lost under a session is replaced for the
// attested certificate only; and the ways a start fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>

#include "capture/monitors.hpp"
#include "engine/broker_peer.hpp"
#include "engine/child_scene.hpp"
#include "engine/hosted_scene.hpp"
#include "support/process.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"

// Last: Xlib's macros would clash with names above.
#include "input/x_test_client.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class HostedEndToEnd : public HostedScene {};

TEST_F(HostedEndToEnd, TheViewerWatchesTalksAndTheEndIsBooked) {
  test::WebrtcViewer viewer(attested_viewer_options());
  const std::string id = start_through_road(viewer);
  ASSERT_FALSE(id.empty());

  auto hosting = next_event<Event::Hosting>();
  ASSERT_TRUE(hosting);
  EXPECT_EQ(hosting->peer, kViewerId);
  EXPECT_EQ(hosting->grants, (Grants{true, true, true, true}));
  ASSERT_TRUE(viewer.wait_connected());
  EXPECT_TRUE(control(viewer, "grant"));
  auto monitors = control(viewer, "monitors");
  ASSERT_TRUE(monitors);
  EXPECT_NE(monitors->find("\"watching\":[0]"), std::string::npos) << *monitors;
  auto capabilities = control(viewer, "capabilities");
  ASSERT_TRUE(capabilities);
  EXPECT_NE(capabilities->find("\"chat\":true,\"call\":true"), std::string::npos) << *capabilities;

  // The screen arrives as VP9 frames.
  EXPECT_TRUE(screen_arrives(viewer, 3)) << test::describe(viewer.seen());

  // Ping and pong.
  ASSERT_TRUE(viewer.send_text("control", R"({"type":"ping","sent":42})"));
  auto pong = control(viewer, "pong");
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("\"sent\":42"), std::string::npos) << *pong;

  // Chat both ways.
  ASSERT_TRUE(viewer.send_text("control", R"({"type":"chat","text":"  hello host  "})"));
  auto chat_in = next_event<Event::Chat>();
  ASSERT_TRUE(chat_in);
  EXPECT_FALSE(chat_in->sent);
  EXPECT_EQ(chat_in->text, "hello host");
  h.command(command::Chat{"hello viewer"});
  auto chat_out = control(viewer, "chat");
  ASSERT_TRUE(chat_out);
  EXPECT_NE(chat_out->find("hello viewer"), std::string::npos);

  // The clipboard both ways, through the X server's CLIPBOARD as other
  // programs see it. The poll runs on the engine's clock.
  input::test::XTestClient x_client(xvfb_.display());
  ASSERT_TRUE(x_client.ok());
  ASSERT_TRUE(viewer.send_text("control", R"({"type":"clipboard","text":"from the viewer \u00e9"})"));
  std::optional<std::string> pasted;
  EXPECT_TRUE(test::eventually([&] { return (pasted = x_client.read_clipboard()) == "from the viewer \xC3\xA9"; },
                               test::allowing(test::kSessionStart)))
      << pasted.value_or("(no text)");
  // Polls pass without sending the viewer's own text back; then another
  // program copies, and its text reaches the viewer.
  const auto no_echo = [](const std::string& m) {
    return m.find(R"("type":"clipboard")") == std::string::npos || m.find("from the viewer") == std::string::npos;
  };
  for (int i = 0; i < 5; ++i) {
    h.clock().advance(200ms);
    if (auto m = viewer.next_message("control", 100ms)) {
      EXPECT_TRUE(no_echo(*m)) << *m;
    }
  }
  std::atomic<bool> copied{false};
  std::thread owner([&] { x_client.own_clipboard("from the PC", [&] { return copied.load(); }); });
  std::optional<std::string> sent;
  EXPECT_TRUE(test::eventually(
      "the PC's clipboard text at the viewer",
      [&] {
        h.clock().advance(50ms);
        while (auto m = viewer.next_message("control", 10ms)) {
          EXPECT_TRUE(no_echo(*m)) << *m;
          if (m->find(R"("type":"clipboard")") != std::string::npos) sent = std::move(m);
        }
        return sent.has_value();
      },
      test::allowing(test::kSessionStart)));
  copied.store(true);
  owner.join();
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find(R"("text":"from the PC")"), std::string::npos) << *sent;

  // The PC's sound is heard: Opus decoded at the viewer, not silence.
  const auto sound = test::tone(440, 48000, 0.5);
  EXPECT_TRUE(test::eventually(
      [&] {
        pulse_.play(sound, 48000);
        const test::ViewerSeen seen = viewer.seen();
        return seen.audio_frames >= 25 && seen.audio_peak > 0.1F;
      },
      test::allowing(test::kSessionStart)))
      << test::describe(viewer.seen());

  // End: the summary, the journal and the broker's record.
  h.command(command::End{});
  auto ended = next_event<Event::Ended>();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->summary);
  EXPECT_EQ(ended->summary->peer, kViewerId);
  EXPECT_GT(ended->summary->frames, 0u);
  EXPECT_GT(ended->summary->bytes, 0u);
  EXPECT_TRUE(control(viewer, "end"));

  auto reply = h.ask(query::Journal{10});
  auto* reading = std::get_if<Reading>(&reply.value);
  ASSERT_NE(reading, nullptr);
  // The viewer's key was pinned when the host's user accepted it.
  ASSERT_EQ(reading->entries.size(), 3u);
  EXPECT_EQ(entry_kind_tag(reading->entries[2].entry.kind), "pinned");
  EXPECT_EQ(entry_kind_tag(reading->entries[1].entry.kind), "session_started");
  EXPECT_EQ(entry_kind_tag(reading->entries[0].entry.kind), "session_ended");
  EXPECT_EQ(reading->breaks, 0u);
  for (const auto& e : reading->entries) EXPECT_TRUE(e.intact);
  bool booked = false;
  for (auto& m : h.broker_received())
    if (auto* over = std::get_if<signal::to_broker::SessionEnded>(&m)) booked = over->peer == kViewerId && over->bytes > 0;
  EXPECT_TRUE(booked);
}

// The engine the desktop runs in its own process has no service to bring it
// back after a restart, also where it runs as root (as the tests do here):
// it offers the viewer none and takes none asked for.
TEST_F(HostedEndToEnd, TheDesktopsOwnEngineOffersNoRestartAndTakesNone) {
  test::WebrtcViewer viewer(attested_viewer_options());
  ASSERT_FALSE(start_through_road(viewer).empty());
  ASSERT_TRUE(next_event<Event::Hosting>());
  ASSERT_TRUE(viewer.wait_connected());
  auto capabilities = control(viewer, "capabilities");
  ASSERT_TRUE(capabilities);
  EXPECT_NE(capabilities->find(R"("restart":false)"), std::string::npos) << *capabilities;

  const auto restarts = system::win::restart_system_calls();
  ASSERT_TRUE(viewer.send_text("control", R"({"type":"restart"})"));
  // Read after the restart: once it is here the host has had the restart too.
  ASSERT_TRUE(viewer.send_text("control", R"({"type":"chat","text":"after the restart"})"));
  ASSERT_TRUE(next_event<Event::Chat>());
  h.command(command::End{});
  ASSERT_TRUE(next_event<Event::Ended>());
  // Everything the host said before its end.
  std::vector<std::string> said;
  while (auto m = viewer.next_message("control")) {
    said.push_back(*m);
    if (m->find(R"("type":"end")") != std::string::npos) break;
  }
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said.back().find(R"("type":"end")"), std::string::npos) << said.back();
  for (const auto& m : said) EXPECT_EQ(m.find(R"("type":"restarting")"), std::string::npos) << m;
  EXPECT_EQ(system::win::restart_system_calls(), restarts);
  const auto reading = std::get<Reading>(h.ask(query::Journal{10}).value);
  for (const auto& e : reading.entries) EXPECT_NE(entry_kind_tag(e.entry.kind), "restart_requested");
}

// A text copied before the engine started (a password copied hours ago)
// never reaches a viewer; a text copied during the session does.
TEST_F(HostedEndToEnd, OnlyTextCopiedDuringTheSessionReachesTheViewer) {
  input::test::XTestClient earlier_program(xvfb_.display());
  input::test::XTestClient later_program(xvfb_.display());
  ASSERT_TRUE(earlier_program.ok() && later_program.ok());
  std::atomic<bool> done{false};
  std::thread earlier([&] { earlier_program.own_clipboard("copied before the start", [&] { return done.load(); }); });
  std::optional<std::string> held;
  EXPECT_TRUE(test::eventually([&] { return (held = later_program.read_clipboard()) == "copied before the start"; },
                               test::allowing(test::kSessionStart)))
      << held.value_or("(no text)");

  test::WebrtcViewer viewer(attested_viewer_options());
  ASSERT_FALSE(start_through_road(viewer).empty());
  ASSERT_TRUE(next_event<Event::Hosting>());
  ASSERT_TRUE(viewer.wait_connected());
  ASSERT_TRUE(control(viewer, "grant"));

  // Clipboard messages until the one copied during the session; polls run
  // on the engine's clock, the first at once.
  std::vector<std::string> texts;
  const auto take = [&] {
    h.clock().advance(50ms);
    while (auto m = viewer.next_message("control", 10ms))
      if (m->find(R"("type":"clipboard")") != std::string::npos) texts.push_back(std::move(*m));
  };
  for (int i = 0; i < 10; ++i) take();
  std::thread later([&] { later_program.own_clipboard("copied during the session", [&] { return done.load(); }); });
  const auto arrived = test::eventually(
      "the text copied during the session at the viewer",
      [&] {
        take();
        return !texts.empty() && texts.back().find("copied during the session") != std::string::npos;
      },
      test::allowing(test::kSessionStart));
  done.store(true);
  earlier.join();
  later.join();
  EXPECT_TRUE(arrived);
  for (const std::string& text : texts) EXPECT_EQ(text.find("copied before the start"), std::string::npos) << text;
  h.command(command::End{});
  EXPECT_TRUE(next_event<Event::Ended>());
}

// The network under the viewer goes away during a session: the host finds
// the link lost, offers a new connection through the viewer's road, refuses
// an answer of another certificate put in through the broker, and takes the
// answer of a new test viewer that presents the attested certificate.
class LinkReplacementScene : public ChildScene {
 protected:
  void act(const WarnLines& warnings) override {
    auto first = std::make_unique<test::WebrtcViewer>(attested_viewer_options());
    const std::string id = start_through_road(*first);
    ASSERT_FALSE(id.empty());
    // The host's clock stands from here on: no attempt of the replacement
    // runs out while the machine is slow.
    ASSERT_TRUE(host_event<Event::Hosting>());
    ASSERT_TRUE(screen_arrives(*first, 1)) << test::describe(first->seen());

    // The streaming run finds the link gone when it has a frame to send.
    first->cut();
    std::optional<Event::Link> down;
    EXPECT_TRUE(test::eventually(
        "the host's link down once its connection was cut",
        [&] {
          change_screen();
          down = host_event<Event::Link>(100ms);
          return down.has_value();
        },
        test::allowing(test::kSessionStart)));
    ASSERT_TRUE(down);
    EXPECT_FALSE(down->up);
    // The new connection's offer, with relay servers, at the viewer's engine.
    auto restart = road_event<Event::Restart>();
    ASSERT_TRUE(restart);
    EXPECT_FALSE(restart->ice_servers.empty());

    const std::string other = std::string(transport::webrtc::testing::kOtherCertificatePem) + "\n" +
                              std::string(transport::webrtc::testing::kOtherKeyPem);
    test::WebrtcViewer impostor({.certificate_pem = other});
    auto forged = impostor.answer(restart->sdp);
    ASSERT_TRUE(forged) << forged.error().text();
    h.broker().send(id, signal::from_broker::Answer{std::string(kViewerId), std::move(*forged)});
    EXPECT_TRUE(test::eventually(
        [&] {
          return warnings.has({" WARN zelk_remote_app::session: replacement answer refused ",
                               "error=the viewer's session did not match its identity"});
        },
        test::allowing(test::kSessionStart)))
        << warnings.all();

    // The same certificate on a new connection: the link is up again.
    test::WebrtcViewer second(attested_viewer_options());
    auto sdp = second.answer(restart->sdp);
    ASSERT_TRUE(sdp) << sdp.error().text();
    road_->command(command::Answer{std::move(*sdp)});
    auto up = host_event<Event::Link>();
    ASSERT_TRUE(up);
    EXPECT_TRUE(up->up);
    ASSERT_TRUE(second.wait_connected(test::allowing(test::kSessionStart)));
    EXPECT_TRUE(control(second, "grant"));
    EXPECT_TRUE(control(second, "monitors"));
    EXPECT_TRUE(control(second, "capabilities"));
    EXPECT_TRUE(screen_arrives(second, 3)) << test::describe(second.seen());
    EXPECT_FALSE(impostor.seen().connected);
    // The refusal cost the attempt nothing: one offer for the new connection.
    std::size_t offers = 0;
    for (auto& m : h.broker_received()) offers += std::holds_alternative<signal::to_broker::Offer>(m) ? 1 : 0;
    EXPECT_EQ(offers, 2u);

    h.command(command::End{});
    auto ended = next_event<Event::Ended>();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->summary) << ended->reason;
    EXPECT_GT(ended->summary->frames, 0u);
  }
};

// The refusal is told by a log line: the scene runs in a child.
TEST(HostedLinkEndToEnd, ALostLinkIsReplacedForTheAttestedCertificateOnly) { play_in_child<LinkReplacementScene>("warn"); }

// The encoder for the first monitor is made from the accept on: with the
// relay credentials held back the host has no offer to send yet, yet its
// encoder is made, and nothing is captured before a connection.
class EarlyEncoderScene : public ChildScene {
 protected:
  void act(const WarnLines& lines) override {
    h.local_address = loopback;
    h.run();
    auto online = h.next_of<Presence>();
    ASSERT_TRUE(online && online->id);
    const std::string host = *online->id;
    h.broker().hold_turn_requests(host);
    BrokerPeer viewer(h.broker(), std::string(kViewerId));
    viewer.send(signal::to_broker::SessionRequest{host, viewer.attest(fingerprint_)});
    ASSERT_TRUE(host_event<Event::Incoming>());
    h.command(command::Decide{true, Grants{true, true, true, true}});
    EXPECT_TRUE(
        test::eventually([&] { return lines.has({"encoder made ahead"}); }, test::allowing(test::kSessionStart)));
    for (const auto& m : h.broker_received()) EXPECT_FALSE(std::holds_alternative<signal::to_broker::Offer>(m));
    EXPECT_FALSE(lines.has({"first picture captured"}));
    viewer.send(signal::to_broker::Cancel{host});
    EXPECT_TRUE(host_event<Event::Ended>());
  }
};

// The debug line is the sign: the scene runs in a child.
TEST(HostedEarlyEncoderEndToEnd, TheEncoderIsMadeFromTheAcceptOnWhileNothingIsCaptured) {
  play_in_child<EarlyEncoderScene>("off,zelk_remote_core::host=debug");
}

// On a 1080p screen, whose encoder alone takes well over a hundred MB.
class HostedEndToEndAt1080p : public HostedScene {
 protected:
  HostedEndToEndAt1080p() : HostedScene("1920x1080x24") {}
};

// Requests that end before a session (the viewer withdraws once the offer
// came), and whole sessions, give back every descriptor and thread their
// connection took, and the memory their encoders and connections took.
TEST_F(HostedEndToEndAt1080p, EndedRequestsAndSessionsGiveBackTheirDescriptorsThreadsAndMemory) {
  const std::string host = run_online();
  ASSERT_FALSE(host.empty());
  BrokerPeer viewer(h.broker(), std::string(kViewerId));
  const auto withdrawn_request = [&] {
    ASSERT_TRUE(accepted_offer(viewer, host));
    viewer.send(signal::to_broker::Cancel{host});
    auto ended = host_event<Event::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->reason.ends_with("withdrew the request")) << ended->reason;
  };
  const auto whole_session = [&] {
    test::WebrtcViewer screen;
    start_session(viewer, host, screen);
    if (::testing::Test::HasFatalFailure()) return;
    h.command(command::End{});
    auto ended = next_event<Event::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->summary) << ended->reason;
  };
  struct Case {
    std::string_view name;
    std::string_view property;  // the resident figures' name in the test's record
    std::function<void()> round;
    int rounds;
  };
  // Sessions first: what withdrawn requests leave held would hide what
  // sessions take.
  const Case cases[] = {
      {"whole sessions", "whole_sessions", whole_session, 10},
      {"withdrawn requests", "withdrawn_requests", withdrawn_request, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stack's process-wide threads start with the first connection.
    c.round();
    if (::testing::Test::HasFatalFailure()) return;
    const test::ProcessCounts before = test::settled_process_counts();
    const double resident_before = test::resident_mb();
    for (int round = 0; round < c.rounds; ++round) {
      c.round();
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(test::eventually([&] { return test::ProcessCounts::now().within(before); }))
        << test::ProcessCounts::now().versus(before);
    // Given back off the engine's thread once the last encoder and
    // connection went: a moment after the end.
    double resident_after = 0;
    EXPECT_TRUE(test::eventually([&] { return (resident_after = test::resident_mb()) <= resident_before + 50; }))
        << "resident " << resident_before << " MB before the rounds, " << resident_after << " MB after";
    RecordProperty(std::string(c.property) + "_mb_before", std::to_string(resident_before));
    RecordProperty(std::string(c.property) + "_mb_after", std::to_string(resident_after));
  }
}

// The failures of a start, each with its own text and no Hosting.
// Starts from here on may use relay servers only, or any path.
void use_relay_only(bool only) {
  if (only) {
    ::setenv("ZELK_ICE_POLICY", "relay", 1);
  } else {
    ::unsetenv("ZELK_ICE_POLICY");
  }
}

TEST_F(HostedEndToEnd, EachFailedStartEndsWithItsText) {
  using Address = Result<boost::asio::ip::address_v4, std::string>;
  struct Case {
    std::string_view name;
    std::function<Address()> local_address;
    bool relay_only = false;
    signal::from_broker::TurnCredentials credentials;
    bool attested = true;           // the viewer's real certificate was attested
    bool strip_candidates = false;  // the answer gives the host nothing to reach
    std::string_view reason_prefix;
  };
  const auto turn = test::TestBroker::default_turn_credentials();
  const signal::from_broker::TurnCredentials stun_only{{"stun:127.0.0.1:3478"}, "user", "password", 600};
  const std::vector<Case> cases = {
      {"no network", [] { return Address(fail(std::string("no route"))); }, false, turn, true, false,
       "no network: no route"},
      {"relay only without a relay server", loopback, true, stun_only, true, false, "transport failed: "},
      {"answer of another certificate", loopback, false, turn, false, false,
       "the viewer's session did not match its identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_relay_only(c.relay_only);
    Harness hh;
    hh.local_address = c.local_address;
    hh.run([&](Engine& e) {
      e.state = accepted_state(hh.clock().now_mono(), c.attested ? fingerprint_ : std::string(64, 'A'));
    });
    auto online = hh.next_of<Presence>();
    ASSERT_TRUE(online && online->id);
    const std::string id = *online->id;
    const auto reason = failed_start_reason(hh, id, c.credentials, [&](std::string sdp) {
      if (c.strip_candidates) sdp = std::regex_replace(sdp, std::regex("a=candidate:[^\r\n]*\r?\n"), "");
      return sdp;
    });
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with(c.reason_prefix)) << *reason;
    EXPECT_EQ(std::get<Snapshot>(hh.ask(query::Snapshot{}).value).phase.kind.index(), 0u);
  }
  ::unsetenv("ZELK_ICE_POLICY");
}

// The offer the host sent through the broker, or the reason its start ended,
// whichever comes first; `step` runs before each look.
std::pair<bool, std::optional<std::string>> offer_or_end(Harness& hh, const std::function<void()>& step = {}) {
  bool offered = false;
  std::optional<std::string> reason;
  test::eventually(
      [&] {
        if (step) step();
        for (auto& m : hh.broker_received()) offered = offered || std::holds_alternative<signal::to_broker::Offer>(m);
        while (auto m = hh.next(10ms))
          if (auto r = ended_reason(*m)) reason = r;
        return offered || reason.has_value();
      },
      60s);
  return {offered, reason};
}

// A relay server whose host name never resolves (a PC whose DNS is down) is
// given up at the lookup limit on the engine's clock, and the offer goes out
// without it.
TEST_F(HostedEndToEnd, ARelayNameThatNeverResolvesEndsTheOfferStepInTime) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> asked{0};
  };
  auto gate = std::make_shared<Gate>();
  use_relay_only(false);
  Harness hh;
  hh.local_address = loopback;
  hh.resolve_host = [gate](const std::string&) -> Result<boost::asio::ip::address, std::string> {
    ++gate->asked;
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
    return fail(std::string("the resolver gave up"));
  };
  // The resolver's thread is let go before the harness joins its pool.
  struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
      gate->opened.notify_all();
    }
  } open_on_exit{gate};
  hh.run([&](Engine& e) { e.state = accepted_state(hh.clock().now_mono(), fingerprint_); });
  auto online = hh.next_of<Presence>();
  ASSERT_TRUE(online && online->id);
  hh.broker().send(*online->id, signal::from_broker::TurnCredentials{
                                    {"turn:relay.example:3478?transport=udp"}, "user", "password", 600});
  ASSERT_TRUE(test::eventually([&] { return gate->asked.load() == 1; })) << "the relay name was never looked up";
  // One second at a time, and no further than the limit and a second, in
  // case the lookup's wait began a second late: the request's deadline stays
  // far.
  std::chrono::seconds advanced{0};
  const auto [offered, reason] = offer_or_end(hh, [&] {
    if (advanced > kRelayLookupLimit) return;
    hh.clock().advance(1s);
    advanced += 1s;
  });
  EXPECT_TRUE(offered) << reason.value_or("neither an offer nor an end");
  EXPECT_FALSE(reason) << *reason;
  EXPECT_GE(advanced, kRelayLookupLimit);
  EXPECT_EQ(gate->asked.load(), 1);
}

// A relay name that the resolver refuses at once is left out: the offer goes
// out on a network where the direct path works; a start that may only use a
// relay server ends when none is left.
TEST_F(HostedEndToEnd, ARelayNameThatDoesNotResolveIsLeftOutUnlessOnlyARelayMayBeUsed) {
  struct Case {
    std::string_view name;
    bool relay_only;
    std::optional<std::string_view> reason;  // none: the offer goes out
  };
  const Case cases[] = {
      {"direct paths allowed", false, std::nullopt},
      {"relay only", true, "offer failed: the relay server relay.example was not found: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_relay_only(c.relay_only);
    Harness hh;
    hh.local_address = loopback;
    hh.resolve_host = [](const std::string&) -> Result<boost::asio::ip::address, std::string> {
      return fail(std::string("no such host"));
    };
    hh.run([&](Engine& e) { e.state = accepted_state(hh.clock().now_mono(), fingerprint_); });
    auto online = hh.next_of<Presence>();
    ASSERT_TRUE(online && online->id);
    hh.broker().send(*online->id, signal::from_broker::TurnCredentials{
                                      {"turn:relay.example:3478?transport=udp"}, "user", "password", 600});
    const auto [offered, reason] = offer_or_end(hh);
    EXPECT_EQ(offered, !c.reason);
    EXPECT_EQ(reason, c.reason ? std::optional<std::string>(*c.reason) : std::nullopt);
    if (c.reason) {
      EXPECT_EQ(std::get<Snapshot>(hh.ask(query::Snapshot{}).value).phase.kind.index(), 0u);
    }
  }
  ::unsetenv("ZELK_ICE_POLICY");
}

// Hands the viewer's answer to the engine on its own task, then runs its loop.
boost::asio::awaitable<void> answer_then_run(Engine engine, std::string answer) {
  // Named: g++ 12 destroys a temporary of a co_await's operands badly.
  signal::from_broker::Answer message{std::string(kViewerId), std::move(answer)};
  co_await host_answer(engine, std::move(message));
  co_await run_engine(std::move(engine));
}

// A monitor finder for an encoder made ahead that names `monitor`.
host::MonitorFinder found(media::DisplayOutput monitor) {
  return [monitor]() -> std::optional<media::DisplayOutput> { return monitor; };
}

// The reason of the first Ended, or "hosting", within the limit.
std::optional<std::string> start_outcome(Harness& hh, std::chrono::milliseconds limit) {
  std::optional<std::string> outcome;
  test::eventually(
      [&] {
        while (auto m = hh.next(10ms)) {
          if (auto reason = ended_reason(*m)) outcome = reason;
          if (const auto* e = std::get_if<Event>(&m->value); e && std::holds_alternative<Event::Hosting>(e->kind))
            outcome = "hosting";
        }
        return outcome.has_value();
      },
      limit);
  return outcome;
}

// A viewer that stops half-way holds the start at most 30 s on the engine's
// clock: a connection that never comes up ends the start, and a grant that
// cannot go out is given up, the session starting without it.
TEST_F(HostedEndToEnd, AViewerThatStopsHalfWayHoldsTheStartAtMost30Seconds) {
  struct Case {
    std::string_view name;
    bool no_candidates;         // neither side can reach the other
    bool control_never_opens;   // the connection comes up, its control channel never opens
    std::string_view outcome;
  };
  const std::vector<Case> cases = {
      {"the connection never comes up", true, false, "handshake failed: the peer disconnected while connecting"},
      {"the control channel never opens", false, true, "hosting"},
  };
  const std::regex candidates("a=candidate:[^\r\n]*\r?\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness hh;
    hh.local_address = loopback;
    auto engine = hh.start();
    ASSERT_TRUE(engine) << engine.error().text();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(hh.next());  // the start-up messages

    // The accepted request as the offer left it.
    auto monitors = capture::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error().text();
    auto built = hh.runtime().block_on(transport::webrtc::build_peer_connection(
        engine->epoch, host_certificate(), {}, static_cast<std::uint32_t>(monitors->monitors.size()),
        boost::asio::ip::address_v4::loopback(), false));
    ASSERT_TRUE(built) << built.error().text();
    auto offer = hh.runtime().block_on(transport::webrtc::gather_offer(*built));
    ASSERT_TRUE(offer) << offer.error().text();
    test::WebrtcViewer viewer;
    auto sdp = viewer.answer(c.no_candidates ? std::regex_replace(*offer, candidates, "") : *offer);
    ASSERT_TRUE(sdp) << sdp.error().text();
    std::string answer = c.no_candidates ? std::regex_replace(*sdp, candidates, "") : *sdp;
    auto control = std::make_shared<RecordingChannel>();
    control->opening = true;
    if (c.control_never_opens) built->control = control;
    state::Accepted accepted = accepted_state(hh.clock().now_mono(), fingerprint_);
    accepted.monitors = monitors->monitors;
    accepted.link.emplace(std::move(*built));
    accepted.encoder = host::prepare_encoder(hh.blocking().get_executor(), found(monitors->monitors.front()),
                                             media::kBudgetBitrate);
    const std::weak_ptr<host::PreparedEncoder> prepared = accepted.encoder;
    engine->state = std::move(accepted);
    runtime::spawn(boost::asio::make_strand(hh.runtime().executor()),
                   [engine = std::move(*engine), answer = std::move(answer)]() mutable {
                     return answer_then_run(std::move(engine), std::move(answer));
                   });

    // The step waits on the engine's clock; a moment short of 30 s nothing
    // has happened, at 30 s the start goes on at once.
    ASSERT_TRUE(test::eventually(
        [&] { return hh.clock().waiting() >= 1 && (!c.control_never_opens || control->polled.load()); }, test::allowing(test::kSessionStart)));
    hh.clock().advance(30s - 1ms);
    EXPECT_FALSE(start_outcome(hh, 500ms));
    hh.clock().advance(1ms);
    // Well inside the 30 s that a real clock would take.
    auto outcome = start_outcome(hh, 20s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_TRUE(control->sent().empty());
    // The encoder made meanwhile went with the failed start, or to the
    // session's encoder thread.
    EXPECT_TRUE(test::eventually([&] { return prepared.expired(); }));
  }
}

// How a hosted session ends, for the sound thread's test.
struct SessionEnding {
  std::string_view name;
  std::function<void(Harness&)> end;
};

class SoundThreadEnd : public HostedScene, public ::testing::WithParamInterface<SessionEnding> {};

// The session's sound thread records only while the session runs: it ends
// with an orderly end, and with a runtime stopped mid-session (the desktop
// past its quit deadline, the agent on a stop signal), which never resumes
// the session to its orderly end. The thread's last act is to close its
// recording stream at the sound server.
TEST_P(SoundThreadEnd, TheSoundThreadEndsWithTheSessionHoweverItEnds) {
  test::WebrtcViewer viewer(attested_viewer_options());
  ASSERT_FALSE(start_through_road(viewer).empty());
  ASSERT_TRUE(next_event<Event::Hosting>());
  ASSERT_TRUE(viewer.wait_connected());
  ASSERT_TRUE(test::eventually([&] { return pulse_.recording_streams() == 1u; }, test::allowing(test::kProgramStart)))
      << "the host never recorded the PC's sound";
  GetParam().end(h);
  // An orderly end says farewell, takes the connection down and then raises
  // the thread's flag, which it looks at every 10 ms or packet: the winding
  // down after a session. The host's clock moves meanwhile, so that the
  // farewell's pause passes.
  const auto limit = test::allowing(test::kSessionStart);
  EXPECT_TRUE(test::eventually(
      [&] {
        h.clock().advance(50ms);
        return pulse_.recording_streams() == 0u;
      },
      limit))
      << "the sound thread still recorded " << limit.count() << " ms after the session's end";
}

INSTANTIATE_TEST_SUITE_P(
    HowTheSessionEnds, SoundThreadEnd,
    ::testing::Values(SessionEnding{"TheUserEndsIt", [](Harness& hh) { hh.command(command::End{}); }},
                      SessionEnding{"TheRuntimeStopsMidSession",
                                    [](Harness& hh) {
                                      hh.runtime().stop();
                                      hh.runtime().join();
                                    }}),
    [](const ::testing::TestParamInfo<SessionEnding>& info) { return std::string(info.param.name); });

// An encoder made while the connection comes up is released when the request
// ends before the viewer's answer: withdrawn, or past its deadline.
TEST_F(HostedEndToEnd, AnEncoderMadeAheadGoesWithARequestThatEnds) {
  struct Case {
    std::string_view name;
    std::function<void(Harness&, const std::string& host)> end;
    std::string_view reason_suffix;
  };
  const std::vector<Case> cases = {
      {"the viewer withdraws",
       [](Harness& hh, const std::string& host) {
         hh.broker().send(host, signal::from_broker::Cancel{std::string(kViewerId)});
       },
       "withdrew the request"},
      {"the request's deadline passes", [](Harness& hh, const std::string&) { hh.clock().advance(31s); },
       std::string_view(reason::kTimedOut)},
  };
  const media::DisplayOutput monitor{.name = "screen", .width = 640, .height = 480};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness hh;
    hh.local_address = loopback;
    std::weak_ptr<host::PreparedEncoder> prepared;
    hh.run([&](Engine& e) {
      state::Accepted accepted = accepted_state(hh.clock().now_mono(), fingerprint_);
      accepted.monitors = {monitor};
      accepted.encoder = host::prepare_encoder(hh.blocking().get_executor(), found(monitor), media::kBudgetBitrate);
      prepared = accepted.encoder;
      e.state = std::move(accepted);
    });
    auto online = hh.next_of<Presence>();
    ASSERT_TRUE(online && online->id);
    ASSERT_FALSE(prepared.expired());
    c.end(hh, *online->id);
    std::optional<std::string> reason;
    ASSERT_TRUE(test::eventually([&] {
      while (auto m = hh.next(10ms))
        if (auto r = ended_reason(*m)) reason = r;
      return reason.has_value();
    }));
    EXPECT_TRUE(reason->ends_with(c.reason_suffix)) << *reason;
    EXPECT_TRUE(test::eventually([&] { return prepared.expired(); }));
  }
}

}  // namespace
}  // namespace zelk::session
