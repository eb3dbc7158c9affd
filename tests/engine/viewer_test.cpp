// The viewer's road, with the host played by the test: every ending of the
// road with its text, what the host hears and what the journal keeps, and
// the road's own steps (offers in either order, restarts, passwords).
#include <gtest/gtest.h>

#include "engine/scene.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using testing::BrokerPeer;
using testing::Harness;
using testing::event_text;
using Strings = std::vector<std::string>;

// The ID the test's BrokerPeer claims as the host: connect() and every decision, introduction and
// offer below use it, while the "nobody holds the ID" case connects to "999", which no peer holds,
// so the host hears no Cancel.
constexpr std::string_view kHostId = "555000111";
// The fingerprint the host attests in seen() and accept() and puts in good_offer(); with the
// viewer's fingerprint it also gives the expected words.
constexpr std::string_view kHostFingerprint =
    "11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00";
// Differs from kHostFingerprint, so any introduction, accept or offer naming it disagrees with
// what the host attested elsewhere.
constexpr std::string_view kOtherFingerprint =
    "FF:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00";

// A minimal SDP: the version line and one fingerprint line, each ended by CRLF; the cases pass
// another algorithm or append a second fingerprint line to it.
std::string offer_sdp(std::string_view line) { return fmt::format("v=0\r\na=fingerprint:{}\r\n", line); }
std::string good_offer() { return offer_sdp(fmt::format("sha-256 {}", kHostFingerprint)); }

// The engine under test plays the viewer; the host is a BrokerPeer on the same test broker.
// `events` keeps every event read, in order, so a test can compare the whole sequence afterwards.
struct ViewerScene {
  Harness h;
  std::string viewer_id;
  std::unique_ptr<BrokerPeer> host;
  std::vector<Event> events;

  // `prepare` runs before the engine starts, so a case can seed its pins; the viewer's ID is only
  // known from the first Presence.
  void start(const std::function<void(Engine&)>& prepare) {
    h.run(prepare);
    auto presence = h.next_of<Presence>();
    ASSERT_TRUE(presence && presence->id);
    viewer_id = *presence->id;
    host = std::make_unique<BrokerPeer>(h.broker(), std::string(kHostId));
  }
  // Sends the viewer's fingerprint from testing::kViewerFingerprint, the same one words_for and
  // login_binding use below.
  void connect(std::string_view to = kHostId) {
    h.command(command::Connect{std::string(to), std::string(testing::kViewerFingerprint)});
  }
  // Events until one that `done` holds for; that one is returned.
  Event event_until(const std::function<bool(const Event&)>& done) {
    while (auto event = h.next_of<Event>()) {
      events.push_back(*event);
      if (done(*event)) return *event;
    }
    ADD_FAILURE() << "the awaited event did not come";
    return Event{Event::Link{}};
  }
  Event event_of(std::string_view tag) {
    return event_until([tag](const Event& e) { return e.tag() == tag; });
  }
  // The host's introduction, signed by the host peer's key; the fingerprint it names is what a
  // later accept and offer must agree with.
  void seen(std::string_view fingerprint = kHostFingerprint) {
    host->send(signal::to_broker::SessionSeen{viewer_id, host->attest(std::string(fingerprint))});
  }
  // The host's decision on the request; accept() wraps an attestation by the host peer's key.
  void answer(signal::Decision decision) { host->send(signal::to_broker::SessionAnswer{viewer_id, std::move(decision)}); }
  void accept(std::string_view fingerprint = kHostFingerprint) {
    answer(signal::decision::Accept{host->attest(std::string(fingerprint))});
  }
  void offer(std::string sdp) { host->send(signal::to_broker::Offer{viewer_id, std::move(sdp)}); }
  // Through the host's introduction, its accept and its offer to Viewing.
  void to_viewing() {
    connect();
    seen();
    accept();
    offer(good_offer());
    (void)event_of("offer");
  }
};

// One way the road ends: `reason` must equal the Ended reason exactly, `host_hears_cancel` says
// whether the host peer gets a Cancel, and `journal` must equal the journal kinds afterwards.
struct Ending {
  std::string_view name;
  std::function<void(Engine&)> prepare;
  std::function<void(ViewerScene&)> act;  // Connect is left to the act
  std::string_view reason;
  bool host_hears_cancel;
  Strings journal;
};

TEST(ViewerRoad, EveryEndingHasItsText) {
  // The host decides with no introduction before it; the engine must still end with the decision's
  // own text.
  const auto decided = [](signal::Decision decision) {
    return [decision](ViewerScene& s) {
      s.connect();
      s.answer(decision);
    };
  };
  // "locked for 61 s" shows a count of seconds rounded up to whole minutes: 61 s is shown as 2
  // minutes.
  const std::vector<Ending> cases = {
      {"decline", {}, decided(signal::decision::Decline{}), "the person at that PC declined", true, {}},
      {"locked for 61 s", {}, decided(signal::decision::Locked{61}),
       "too many wrong passwords. That PC is locked for 2 minutes", true, {}},
      {"busy", {}, decided(signal::decision::Busy{}), "that PC is already in a session", true, {}},
      {"unanswered", {}, decided(signal::decision::Unanswered{}), "nobody answered at that PC", true, {}},
      {"nobody holds the ID", {}, [](ViewerScene& s) { s.connect("999"); }, "that ID is not reachable", false, {}},
      {"the introduction is signed by another key",
       {},
       [](ViewerScene& s) {
         s.connect();
         // A peer with its own key signs the host's fingerprint while the message still comes from
         // kHostId, so only the signature is wrong.
         BrokerPeer other(s.h.broker());
         s.host->send(signal::to_broker::SessionSeen{s.viewer_id, other.attest(std::string(kHostFingerprint))});
       },
       "the host's identity could not be verified",
       true,
       {}},
      {"the host's key differs from its pin",
       [](Engine& e) { e.pins.pins[std::string(kHostId)] = std::string(64, 'a'); },
       [](ViewerScene& s) {
         // The prepared pin for kHostId is 64 'a' characters, which never equals the attested
         // fingerprint, so the introduction itself ends the road and the journal gets
         // "key_changed".
         s.connect();
         s.seen();
       },
       "the host's key changed since you last connected",
       true,
       {"key_changed"}},
      {"the accept names another certificate than the introduction",
       {},
       [](ViewerScene& s) {
         s.connect();
         s.seen();
         // The introduction and the accept agree on who signed but name different certificates.
         s.accept(kOtherFingerprint);
       },
       "the host's session did not match its identity",
       true,
       {}},
      {"an accept without introduction, signed by another key",
       {},
       [](ViewerScene& s) {
         s.connect();
         BrokerPeer other(s.h.broker());
         s.answer(signal::decision::Accept{other.attest(std::string(kHostFingerprint))});
       },
       "the host's identity could not be verified",
       true,
       {}},
      {"an offer with a sha-1 fingerprint",
       {},
       [](ViewerScene& s) {
         s.connect();
         // An accept with no introduction before it still pins the host, hence "pinned"; the offer
         // then fails on its sha-1 line although its hex is the host's.
         s.accept();
         s.offer(offer_sdp(fmt::format("sha-1 {}", kHostFingerprint)));
       },
       "the host's session did not match its identity",
       true,
       {"pinned"}},
      {"an offer with a second, other fingerprint",
       {},
       [](ViewerScene& s) {
         s.connect();
         s.accept();
         // The expected fingerprint is there, but a second sha-256 line naming another certificate
         // is enough to end the road.
         s.offer(good_offer() + fmt::format("a=fingerprint:sha-256 {}\r\n", kOtherFingerprint));
       },
       "the host's session did not match its identity",
       true,
       {"pinned"}},
      {"the host's login answer is not readable",
       {},
       [](ViewerScene& s) {
         s.connect();
         s.seen();
         // Waiting for "words" before Unlock makes sure the engine has taken the NeedPassword
         // before the password goes in.
         s.answer(signal::decision::NeedPassword{});
         (void)s.event_of("words");
         s.h.command(command::Unlock{SecretBuffer(testing::kPassword)});
         auto request = s.host->next_of<signal::from_broker::Auth>();
         ASSERT_TRUE(request);
         // Three bytes that are not a login message: the viewer must end with "malformed login
         // message" rather than wait.
         s.host->send(signal::to_broker::Auth{s.viewer_id, signal::AuthStage::Response, {1, 2, 3}});
       },
       "unlock failed: malformed login message",
       true,
       {}},
      {"the broker refuses a message",
       {},
       [](ViewerScene& s) {
         s.connect();
         (void)s.event_of("stage");
         s.h.broker().send(s.viewer_id, signal::from_broker::Rejected{"nope"});
       },
       "the server refused: nope",
       true,
       {}},
      {"no answer within 60 s",
       {},
       [](ViewerScene& s) {
         s.connect();
         (void)s.event_of("stage");
         // At 59 s nothing but presence may have come; one more second reaches the 60 s limit and
         // ends the road.
         s.h.pass(59s);
         EXPECT_TRUE(s.h.until_marker_but_presence().empty());
         s.h.pass(1s);
       },
       "that PC did not answer",
       true,
       {}},
      {"no offer within 30 s of the accept",
       {},
       [](ViewerScene& s) {
         s.connect();
         s.accept();
         (void)s.event_until([](const Event& e) { return e.tag() == "stage" && event_text(e) == "stage:Verifying identity"; });
         s.h.pass(30s);
       },
       "timed out",
       true,
       {"pinned"}},
      {"while viewing, the broker refuses a message",
       {},
       [](ViewerScene& s) {
         s.to_viewing();
         // While viewing the host hears no Cancel, and the journal closes the session with
         // "session_ended".
         s.h.broker().send(s.viewer_id, signal::from_broker::Rejected{"nope"});
       },
       "the server refused: nope",
       false,
       {"pinned", "session_started", "session_ended"}},
      {"while viewing, the broker link is lost",
       {},
       [](ViewerScene& s) {
         s.to_viewing();
         s.h.broker().drop(s.viewer_id);
       },
       "lost the connection to the server",
       false,
       {"pinned", "session_started", "session_ended"}},
      {"while viewing, a later offer with another certificate",
       {},
       [](ViewerScene& s) {
         s.to_viewing();
         // A later offer with the same fingerprint is a restart (see the next test); only another
         // certificate ends the session.
         s.offer(offer_sdp(fmt::format("sha-256 {}", kOtherFingerprint)));
       },
       "the host's session did not match its identity",
       false,
       {"pinned", "session_started", "session_ended"}},
  };
  // Each case gets a fresh ViewerScene, so pins, journal and broker state never carry over from
  // one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerScene s;
    s.start(c.prepare);
    c.act(s);
    const auto ended = s.event_of("ended");
    EXPECT_EQ(std::get<Event::Ended>(ended.kind).reason, c.reason);
    // None of these endings carries a summary.
    EXPECT_FALSE(std::get<Event::Ended>(ended.kind).summary);
    // Nothing but presence may follow the Ended before the marker: a second Ended or stray event
    // fails here.
    const auto more = s.h.until_marker_but_presence();
    EXPECT_TRUE(more.empty()) << testing::describe(more);
    if (c.host_hears_cancel) {
      EXPECT_TRUE(s.host->next_of<signal::from_broker::Cancel>());
    }
    EXPECT_EQ(testing::journal_kinds(s.h), c.journal);
    // Idle again: a new Connect is taken.
    s.connect();
    (void)s.event_of("requested");
  }
}

// The road's steps: the stages in order, words and trust, the offer with
// the relay servers, the answer, and a restart.
TEST(ViewerRoad, TheOfferIsHandedOverWithTheRelayServers) {
  {
    ViewerScene s;
    s.start({});
    s.connect();
    s.seen();
    // Only the first introduction counts: the later one naming another certificate ends nothing.
    s.seen(kOtherFingerprint);  // a second introduction is ignored
    s.accept();
    // The relay credentials come first: the broker answered the viewer's
    // turn_request before it relays the offer sent after it.
    ASSERT_TRUE(s.h.broker().wait_until([&](const test::BrokerRecords& r) {
      return std::ranges::any_of(r.received, [&](const test::BrokerReceived& m) {
        return m.from == s.viewer_id && std::holds_alternative<signal::to_broker::TurnRequest>(m.message);
      });
    }));
    s.offer(good_offer());
    const auto offer = std::get<Event::Offer>(s.event_of("offer").kind);
    EXPECT_EQ(offer.peer, kHostId);
    EXPECT_EQ(offer.trust, "first");
    EXPECT_EQ(offer.words, words_for(testing::kViewerFingerprint, kHostFingerprint));
    ASSERT_EQ(offer.ice_servers.size(), 1u);
    Strings texts;
    for (const auto& e : s.events) texts.push_back(event_text(e));
    // The exact order of the road's stages up to the offer; "Route found" comes after it, read on
    // the next line.
    EXPECT_EQ(texts, (Strings{"requested", "stage:Reached rendezvous", "words:first",
                              "stage:Host is looking at the request", "stage:Verifying identity", "offer"}));
    EXPECT_EQ(std::get<Event::Stage>(s.event_of("stage").kind).label, "Route found");
    EXPECT_TRUE(s.h.until_marker_but_presence().empty());

    // The engine's answer goes to the host unchanged and moves the road to "Streaming begins".
    s.h.command(command::Answer{"v=0 answer"});
    EXPECT_EQ(std::get<Event::Stage>(s.event_of("stage").kind).label, "Streaming begins");
    auto answer = s.host->next_of<signal::from_broker::Answer>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sdp, "v=0 answer");

    // The host replaced its link: the new offer waits for relay servers.
    s.offer(good_offer() + "a=mid:1\r\n");
    // The second offer carries the same fingerprint, so it is a restart that passes its SDP on
    // unchanged, again with one relay server.
    const auto restart = std::get<Event::Restart>(s.event_of("restart").kind);
    EXPECT_EQ(restart.sdp, good_offer() + "a=mid:1\r\n");
    EXPECT_EQ(restart.ice_servers.size(), 1u);
  }
}

TEST(ViewerRoad, PasswordPromptsAndAWrongPassword) {
  ViewerScene s;
  s.start({});
  s.connect();
  s.h.command(command::Unlock{SecretBuffer(testing::kPassword)});
  // Unlock before any introduction is refused with a text, and the road goes on.
  EXPECT_EQ(event_text(s.event_of("password")), "password:the host has not introduced itself yet");
  s.seen();
  s.answer(signal::decision::NeedPassword{});
  EXPECT_EQ(event_text(s.event_of("password")), "password:");
  // "short" has 5 characters, below the minimum of 8, so it is refused before any login message
  // goes out.
  s.h.command(command::Unlock{SecretBuffer(std::string_view("short"))});
  EXPECT_EQ(event_text(s.event_of("password")), "password:the password needs at least 8 characters");

  // A host with another password: the proof fails on the viewer's side, and
  // an empty finish still goes so that the host counts it.
  auto other = unattended::register_password(SecretBuffer(std::string_view("another password")), false);
  ASSERT_TRUE(other);
  s.h.command(command::Unlock{SecretBuffer(testing::kPassword)});
  auto request = s.host->next_of<signal::from_broker::Auth>();
  ASSERT_TRUE(request);
  const auto binding = identity::login_binding(testing::kViewerFingerprint, kHostFingerprint);
  // The host's side of the login, run with another password on the viewer's request and the
  // binding of both fingerprints, so the viewer's proof cannot match.
  auto started = unattended::login_start(*other, request->data, binding);
  ASSERT_TRUE(started);
  s.host->send(signal::to_broker::Auth{s.viewer_id, signal::AuthStage::Response,
                                       std::vector<std::uint8_t>(started->response.begin(), started->response.end())});
  EXPECT_EQ(event_text(s.event_of("password")), "password:wrong password");
  auto finish = s.host->next_of<signal::from_broker::Auth>();
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->stage, signal::AuthStage::Finish);
  // After a wrong proof the viewer still sends a Finish, with no data, so that the host can count
  // the failure.
  EXPECT_TRUE(finish->data.empty());
  // Still requesting: the road goes on.
  EXPECT_TRUE(s.h.until_marker_but_presence().empty());
  // Closing a request that is still going ends it with an empty reason.
  s.h.command(command::Closed{});
  EXPECT_EQ(event_text(s.event_of("ended")), "ended:");
}

// A proof whose request has gone by the time its hash is done is dropped.
TEST(ViewerRoad, AProofForARequestThatEndedIsDropped) {
  ViewerScene s;
  // The gate holds the viewer's password hash, so the request can end while its proof is still
  // being made.
  testing::HashGate gate;
  s.h.hash_gate = gate.hook();
  s.start({});
  s.connect();
  s.seen();
  (void)s.event_of("words");
  s.h.command(command::Unlock{SecretBuffer(testing::kPassword)});
  auto request = s.host->next_of<signal::from_broker::Auth>();
  ASSERT_TRUE(request);
  const auto binding = identity::login_binding(testing::kViewerFingerprint, kHostFingerprint);
  auto started = unattended::login_start(testing::registered_password(), request->data, binding);
  ASSERT_TRUE(started);
  s.host->send(signal::to_broker::Auth{s.viewer_id, signal::AuthStage::Response,
                                       std::vector<std::uint8_t>(started->response.begin(), started->response.end())});
  // The hash is held while the request closes and a new one to the same
  // host takes its place.
  ASSERT_TRUE(gate.wait_started());
  // The first request ends while its hash is held.
  s.h.command(command::Closed{});
  (void)s.event_of("ended");
  s.connect();
  (void)s.event_of("requested");
  (void)s.host->next_of<signal::from_broker::Cancel>();
  // The host hears the Cancel of the first request, then the new session_request, before the old
  // hash is released.
  auto next = s.host->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(testing::heard_text(*next), "session_request");
  gate.release();
  // The old proof reaches the point of sending, yet nothing reaches the host within 500 ms: it is
  // dropped, not sent on the new request.
  ASSERT_TRUE(gate.wait_sent());
  // The old proof reaches the new request and never goes out.
  EXPECT_FALSE(s.host->next(500ms));
}

}  // namespace
}  // namespace zelk::session
