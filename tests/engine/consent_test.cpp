// The host's side of a request: consent by the local user, the unattended
// password proof, and the ways a request ends, each case with what the
// viewer heard, what the user interface saw, the journal and the final state.
#include <gtest/gtest.h>

#include "engine/scene.hpp"
#include "support/xvfb.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using testing::BrokerPeer;
using testing::Harness;
using testing::HostScene;
using testing::kPeer;
using Strings = std::vector<std::string>;

// One way a request can go. The expectations are compared whole, so every line the viewer hears,
// every event and every journal entry must be listed in order.
struct Case {
  std::string_view name;
  std::function<void(Engine&)> prepare;  // before the loop runs
  std::function<void(HostScene&)> act;   // after the request went out
  Strings heard;                         // by the viewer, in order
  Strings events;
  Strings journal;  // oldest first
  // The phase name the scene reports once the case is done, such as Idle, Incoming or Accepted.
  std::string_view final_state;
};

// Installs a copy of the registered password as the unattended setting. With ask_anyway set, a
// right proof only unlocks the request and the local user must still decide, as the ask-anyway
// case shows.
void with_password(Engine& e, bool ask_anyway = false) {
  e.unattended = testing::registered_password().duplicate();
  e.unattended->ask_anyway = ask_anyway;
}

// The introduction and, with a password, the gate's answer.
void introduced(HostScene& s, bool password) { s.hear_until(password ? 2 : 1); }

// Waits only for as many heard lines and events as the case lists, then checks that nothing else
// reached the user interface before the marker. Pins messages are dropped from that rest because
// an accept sends one.
void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  HostScene s;
  s.start(c.prepare);
  s.request();
  c.act(s);
  s.hear_until(c.heard.size());
  s.events_until(c.events.size());
  EXPECT_EQ(s.heard, c.heard);
  EXPECT_EQ(s.events, c.events);
  // Nothing further reached the user interface.
  auto more = s.h.until_marker_but_presence();
  std::erase_if(more, [](const Outgoing& m) { return std::holds_alternative<Pins>(m.value); });  // after a pin
  EXPECT_TRUE(more.empty()) << testing::describe(more);
  EXPECT_EQ(testing::journal_kinds(s.h), c.journal);
  EXPECT_EQ(s.final_state(), c.final_state);
}

// Each case builds a fresh scene. Without a password, a request is introduced with the single line
// session_seen before the user decides.
TEST(Consent, EachWayARequestGoes) {
  const std::vector<Case> cases = {
      {"decline",
       {},
       [](HostScene& s) {
         introduced(s, false);
         s.events_until(1);
         s.h.command(command::Decide{false, {}});
       },
       {"session_seen", "session_answer:decline"},
       {"incoming:first", "ended:declined"},
       {"request_declined"},
       "Idle"},
      {"accept",
       {},
       [](HostScene& s) {
         introduced(s, false);
         s.events_until(1);
         // This first accept pins the viewer's key, so the journal gets one pinned entry and the
         // phase stays Accepted.
         s.h.command(command::Decide{true, Grants{true, false, true, false}});
       },
       {"session_seen", "session_answer:accept"},
       {"incoming:first"},
       {"pinned"},
       "Accepted"},
      {"accepting a viewer whose key changed replaces its pin",
       [](Engine& e) { e.pins.pins[std::string(kPeer)] = std::string(64, 'a'); },
       [](HostScene& s) {
         // The 64 'a' pin set up beforehand stands for an earlier key of this viewer. So the
         // request is shown as changed, and accepting it journals key_changed instead of pinned.
         introduced(s, false);
         s.events_until(1);
         s.h.command(command::Decide{true, {}});
       },
       {"session_seen", "session_answer:accept"},
       {"incoming:changed"},
       {"key_changed"},
       "Accepted"},
      {"nobody decides within 58 s",
       {},
       [](HostScene& s) {
         introduced(s, false);
         s.events_until(1);
         // After 57 s nothing has reached the user interface yet. The one further second crosses
         // the 58 s limit, and the request ends unanswered.
         s.h.pass(57s);
         EXPECT_TRUE(s.h.until_marker_but_presence().empty());
         s.h.pass(1s);
       },
       {"session_seen", "session_answer:unanswered"},
       {"incoming:first", "ended:nobody answered in time"},
       {},
       "Idle"},
      {"the viewer withdraws; a cancel from another ID changes nothing",
       {},
       [](HostScene& s) {
         introduced(s, false);
         s.events_until(1);
         // A second device on the same broker. Its cancel names the host but comes from another
         // ID, so the first request must stand, and its own request is answered busy.
         testing::BrokerPeer other(s.h.broker());
         other.send(signal::to_broker::Cancel{s.host_id});
         // Busy while the first request stands: answered, the first untouched.
         other.send(signal::to_broker::SessionRequest{s.host_id, other.attest("AB")});
         auto busy = other.next();
         ASSERT_TRUE(busy);
         EXPECT_EQ(testing::heard_text(*busy), "session_answer:busy");
         // Only the viewer's own cancel ends the request. The viewer then hears unanswered, and
         // the user sees that the ID, in groups of three, withdrew.
         s.viewer->send(signal::to_broker::Cancel{s.host_id});
       },
       {"session_seen", "session_answer:unanswered"},
       {"incoming:first", "ended:123 456 789 withdrew the request"},
       {},
       "Idle"},
      {"with a password set the viewer may prove it",
       [](Engine& e) { with_password(e); },
       [](HostScene& s) { introduced(s, true); },
       {"session_seen", "session_answer:need_password"},
       {"incoming:first"},
       {},
       "Incoming"},
      {"a locked ID is told how long and never shown",
       [](Engine& e) {
         with_password(e);
         // Five failures recorded 100 s ago lock this ID. The time left is reported as 1700 s, the
         // 1800 s lock less those 100 s, and no event reaches the user interface.
         for (int i = 0; i < 5; ++i) (void)lockout::record_failure(e.lockout, kPeer, e.clock->now_mono() - 100s);
       },
       [](HostScene&) {},
       {"session_seen", "session_answer:locked:1700"},
       {},
       {},
       "Idle"},
      {"during the global lock the request is shown without the password offer",
       [](Engine& e) {
         with_password(e);
         // Twenty failures from twenty different IDs set off the lock on every login. The viewer
         // hears only session_seen, with no need_password, and the request waits for the user.
         for (int i = 0; i < 20; ++i) {
           (void)lockout::record_failure(e.lockout, fmt::format("x{}", i), e.clock->now_mono());
         }
       },
       [](HostScene&) {},
       {"session_seen"},
       {"incoming:first"},
       {},
       "Incoming"},
  };
  for (const auto& c : cases) run_case(c);
}

// A bad attestation on its own: declined, and nothing shows.
TEST(Consent, ABadAttestationIsDeclinedSilently) {
  // The viewer sends an attestation made with the other peer's key over fingerprint 0A1B. The host
  // answers decline alone, with no session_seen before it.
  HostScene s;
  s.start({});
  testing::BrokerPeer other(s.h.broker());
  s.viewer->send(signal::to_broker::SessionRequest{s.host_id, other.attest("0A1B")});
  s.hear_until(1);
  EXPECT_EQ(s.heard, Strings{"session_answer:decline"});
  EXPECT_TRUE(s.h.until_marker_but_presence().empty());
  EXPECT_TRUE(testing::journal_kinds(s.h).empty());
}

TEST(Login, EachWayAPasswordProofGoes) {
  // Returns an act that introduces the request with its password offer and then runs a full proof
  // of the given password.
  const auto proof = [](std::string_view password) {
    return [password](HostScene& s) {
      introduced(s, true);
      s.prove(password);
    };
  };
  const std::vector<Case> cases = {
      {"the right password lets the viewer in with every grant",
       [](Engine& e) {
         with_password(e);
         // Its earlier failures are forgotten; a fifth failure would lock.
         for (int i = 0; i < 4; ++i) (void)lockout::record_failure(e.lockout, kPeer, e.clock->now_mono());
       },
       [proof](HostScene& s) {
         proof(testing::kPassword)(s);
         // A right proof brings four lines: the introduction, need_password, the host's auth
         // response and the accept.
         s.hear_until(4);
       },
       {"session_seen", "session_answer:need_password", "auth:response", "session_answer:accept"},
       {"incoming:first"},
       {"pinned"},
       "Accepted"},
      {"with ask-anyway the right password only unlocks the request",
       [](Engine& e) { with_password(e, true); },
       [proof](HostScene& s) {
         proof(testing::kPassword)(s);
         s.events_until(2);
         // The request stays Incoming and the snapshot shows it unlocked. No accept is heard and
         // nothing is journaled.
         const auto phase = std::get<Snapshot>(s.h.ask(query::Snapshot{}).value).phase;
         EXPECT_TRUE(std::get<Phase::Incoming>(phase.kind).unlocked);
       },
       {"session_seen", "session_answer:need_password", "auth:response"},
       {"incoming:first", "unlocked"},
       {},
       "Incoming"},
      {"a wrong password is counted",
       [](Engine& e) { with_password(e); },
       [proof](HostScene& s) {
         // The failed finish draws no line of its own. After auth:response to the request stage,
         // the next thing heard is the cancel's unanswered.
         proof("wrong horse")(s);
         // The host took the finish once a later message is answered.
         s.viewer->send(signal::to_broker::Cancel{s.host_id});
       },
       {"session_seen", "session_answer:need_password", "auth:response", "session_answer:unanswered"},
       {"incoming:first", "ended:123 456 789 withdrew the request"},
       {"login_failed"},
       "Idle"},
      {"a finish with no request before it is a failure",
       [](Engine& e) { with_password(e); },
       [](HostScene& s) {
         introduced(s, true);
         // A finish stage of 64 bytes of 1 with no request stage before it gets no auth:response
         // and counts as one failure.
         s.auth(signal::AuthStage::Finish, std::vector<std::uint8_t>(64, 1));
         s.viewer->send(signal::to_broker::Cancel{s.host_id});
       },
       {"session_seen", "session_answer:need_password", "session_answer:unanswered"},
       {"incoming:first", "ended:123 456 789 withdrew the request"},
       {"login_failed"},
       "Idle"},
      {"a second request stage abandons the first; a decline abandons the second",
       [](Engine& e) { with_password(e); },
       [](HostScene& s) {
         introduced(s, true);
         auto first = unattended::client_login_start(SecretBuffer(testing::kPassword));
         ASSERT_TRUE(first);
         s.auth(signal::AuthStage::Request, first->request);
         // The same request stage is sent twice and each draws an auth:response. The second
         // abandons the first as a failure and the decline abandons the second, so two
         // login_failed entries come before request_declined.
         s.auth(signal::AuthStage::Request, first->request);
         s.hear_until(4);
         s.h.command(command::Decide{false, {}});
       },
       {"session_seen", "session_answer:need_password", "auth:response", "auth:response", "session_answer:decline"},
       {"incoming:first", "ended:declined"},
       {"login_failed", "login_failed", "request_declined"},
       "Idle"},
      {"a proof under way when the 58 s pass is counted",
       [](Engine& e) { with_password(e); },
       [](HostScene& s) {
         introduced(s, true);
         auto first = unattended::client_login_start(SecretBuffer(testing::kPassword));
         ASSERT_TRUE(first);
         s.auth(signal::AuthStage::Request, first->request);
         s.hear_until(3);
         // The request stage is answered but never finished. When the 58 s run out, the proof
         // under way is journaled as a failure and the viewer hears unanswered.
         s.h.pass(58s);
       },
       {"session_seen", "session_answer:need_password", "auth:response", "session_answer:unanswered"},
       {"incoming:first", "ended:nobody answered in time"},
       {"login_failed"},
       "Idle"},
      {"the fifth failure locks the ID for 30 minutes",
       [](Engine& e) {
         with_password(e);
         // Four earlier failures plus this finish make five. So the answer is locked:1800, and the
         // request ends with the lockout message, journaled as login_failed then locked_out.
         for (int i = 0; i < 4; ++i) (void)lockout::record_failure(e.lockout, kPeer, e.clock->now_mono());
       },
       [](HostScene& s) {
         introduced(s, true);
         s.auth(signal::AuthStage::Finish, std::vector<std::uint8_t>(64, 1));
       },
       {"session_seen", "session_answer:need_password", "session_answer:locked:1800"},
       {"incoming:first", "ended:five wrong passwords from 123 456 789. That ID is locked out for 30 minutes"},
       {"login_failed", "locked_out"},
       "Idle"},
      {"the twentieth failure overall locks every login; later requests get no password offer",
       [](Engine& e) {
         with_password(e);
         // Nineteen failures come from other IDs, so the viewer's bad finish below is the
         // twentieth and sets off the lock on every login.
         for (int i = 0; i < 19; ++i) {
           (void)lockout::record_failure(e.lockout, fmt::format("x{}", i), e.clock->now_mono());
         }
       },
       [](HostScene& s) {
         introduced(s, true);
         s.auth(signal::AuthStage::Finish, std::vector<std::uint8_t>(64, 1));  // the twentieth
         auto again = unattended::client_login_start(SecretBuffer(testing::kPassword));
         ASSERT_TRUE(again);
         s.auth(signal::AuthStage::Request, again->request);  // ignored: no response
         s.viewer->send(signal::to_broker::Cancel{s.host_id});
         s.hear_until(3);
         s.events_until(2);
         // A fresh request after the lock is shown with session_seen only and stays Incoming. Only
         // one login_failed is journaled for the whole case.
         s.request();
       },
       {"session_seen", "session_answer:need_password", "session_answer:unanswered", "session_seen"},
       {"incoming:first", "ended:123 456 789 withdrew the request", "incoming:first"},
       {"login_failed"},
       "Incoming"},
  };
  for (const auto& c : cases) run_case(c);
}

// A key the pin store has no room for is not kept, in memory or on disk (a
// replaced pin comes back), the session goes on, and the local user reads why
// in the note the main window shows.
TEST(Consent, AKeyThePinStoreHasNoRoomForIsRolledBackAndTheUserTold) {
  // A single pin whose ID alone is kMaxPinsFileBytes long leaves the pins file no room for the
  // viewer's key.
  const std::string filler(pins::kMaxPinsFileBytes, '9');
  const std::string old_key(64, 'a');
  const struct {
    std::string_view name;
    std::optional<std::string> pinned_before;
    std::string_view trust;
  } cases[] = {{"a first key", std::nullopt, "incoming:first"}, {"a changed key", old_key, "incoming:changed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostScene s;
    s.start([&](Engine& e) {
      e.pins.pins[filler] = old_key;
      // In the changed-key case the viewer already has a pin, which must still be there after the
      // failed accept.
      if (c.pinned_before) e.pins.pins[std::string(kPeer)] = *c.pinned_before;
    });
    s.request();
    s.hear_until(1);
    s.events_until(1);
    EXPECT_EQ(s.events, Strings{std::string(c.trust)});
    s.h.command(command::Decide{true, {}});
    s.hear_until(2);
    EXPECT_EQ(s.heard, (Strings{"session_seen", "session_answer:accept"}));
    const auto shown = s.h.until_marker_but_presence();
    std::vector<std::string> notes;
    for (const auto& m : shown) {
      EXPECT_FALSE(std::holds_alternative<Pins>(m.value)) << testing::describe(m);
      // Each UnattendedStatus shown adds its error text, or an empty string when it has none, so
      // exactly one note with the full-store message is expected.
      if (const auto* status = std::get_if<UnattendedStatus>(&m.value)) notes.push_back(status->error.value_or(""));
    }
    EXPECT_EQ(notes, Strings{"the key of 123 456 789 was not remembered: the store of remembered keys is full; "
                             "forget some to make room"})
        << testing::describe(shown);
    // Nothing was written to disk, and the viewer's ID is pinned afterwards only if it was pinned
    // before.
    EXPECT_FALSE(std::filesystem::exists(s.h.data_dir() / "pins.json"));
    const auto ids = std::get<Pins>(s.h.ask(query::Pins{}).value).ids;
    EXPECT_EQ(std::ranges::count(ids, std::string(kPeer)), c.pinned_before ? 1 : 0);
    EXPECT_TRUE(testing::journal_kinds(s.h).empty());
    EXPECT_EQ(s.final_state(), "Accepted");
  }
}

// The local user's decision only decides an incoming request: a late one
// leaves whatever runs alone.
TEST(Consent, DecideOutsideAnIncomingRequestChangesNothing) {
  {
    HostScene s;
    s.start({});
    // In Idle a decision reaches nothing, so no message arrives before the marker.
    s.h.command(command::Decide{true, {}});
    EXPECT_TRUE(s.h.until_marker_but_presence().empty());
    s.request();
    s.hear_until(1);
    s.events_until(1);
    s.h.command(command::Decide{true, {}});
    s.hear_until(2);
    (void)s.h.until_marker();                 // the accept's Pins
    s.h.command(command::Decide{false, {}});  // Accepted now: no second decision
    EXPECT_TRUE(s.h.until_marker_but_presence().empty());
    EXPECT_EQ(s.final_state(), "Accepted");
    EXPECT_EQ(testing::journal_kinds(s.h), Strings{"pinned"});
  }
  // A harness whose state already hosts a session, set up before the loop runs. ends keeps that
  // session's end channels, so the test can see whether a stop was sent.
  testing::Harness h;
  testing::SessionEnds ends;
  h.run([&](Engine& e) {
    auto made = testing::hosting_state(h.clock().now_wall());
    e.state = std::move(made.first);
    ends = std::move(made.second);
  });
  h.command(command::Decide{false, {}});
  EXPECT_TRUE(h.until_marker_but_presence().empty());
  EXPECT_TRUE(std::holds_alternative<Phase::Hosting>(std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase.kind));
  // A decline while hosting must not send the running session a stop.
  EXPECT_FALSE(ends.stop.try_recv());
}

// Grouping counts characters, not bytes: four multi-byte letters split as three and one. A short
// tail stays as it is, and an empty ID stays empty.
TEST(Consent, IdsAreShownInGroupsOfThree) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"123456789", "123 456 789"}, {"1234", "123 4"}, {"", ""}, {"äöüß", "äöü ß"}};
  for (const auto& [id, shown] : cases) EXPECT_EQ(group_id_in_threes(id), shown);
}

// Requests the host's user accepts and the viewer withdraws once the offer
// came, round after round, on a 1080p screen: each round the engine's thread
// builds a connection while the blocking pool lists the monitors for it and
// makes the encoder ahead, and the withdrawal drops both.
class WithdrawnRequests : public ::testing::Test {
 protected:
  // Each test gets its own 1920x1080 X server, and the harness is given the loopback address as
  // its local one. The first Presence must carry an ID, which becomes the host the viewer
  // addresses.
  void SetUp() override {
    xvfb_.make_current();
    h.local_address = [] {
      return Result<boost::asio::ip::address_v4, std::string>(boost::asio::ip::address_v4::loopback());
    };
    h.run();
    auto online = h.next_of<Presence>();
    ASSERT_TRUE(online && online->id);
    host_ = *online->id;
    viewer_.emplace(h.broker());
  }

  // One round: the request, the user's accept, the host's offer, the
  // withdrawal and the engine's end of the request.
  void withdrawn_request() {
    viewer_->send(
        signal::to_broker::SessionRequest{host_, viewer_->attest(std::string(testing::kViewerFingerprint))});
    ASSERT_TRUE(next_event<Event::Incoming>()) << "no incoming request at the host";
    h.command(command::Decide{true, Grants{true, true, true, true}});
    // The offer gets the session-start allowance. If it is missing, the events the engine sent
    // meanwhile are printed with the failure.
    ASSERT_TRUE(viewer_->next_offer())
        << "the host sent no offer; the engine said meanwhile: " << testing::describe(h.take_waiting());
    viewer_->send(signal::to_broker::Cancel{host_});
    auto ended = next_event<Event::Ended>();
    ASSERT_TRUE(ended) << "the withdrawn request did not end";
    // The end must name a withdrawal, which rules out a round that ended some other way.
    EXPECT_TRUE(ended->reason.ends_with("withdrew the request")) << ended->reason;
  }

  // The next Event of one kind, the others skipped.
  template <class K>
  std::optional<K> next_event() {
    // Reads Events until one of kind K appears, and gives nothing once h.next_of returns nothing.
    while (auto event = h.next_of<Event>()) {
      if (auto* k = std::get_if<K>(&event->kind)) return std::move(*k);
    }
    return std::nullopt;
  }

  test::Xvfb xvfb_{"1920x1080x24"};
  Harness h;
  std::string host_;
  // Made in SetUp once the host's ID is known, so it is optional.
  std::optional<BrokerPeer> viewer_;
};

// The engine's thread and the blocking pool work side by side on every
// round; a heap that one of them damaged ends the process within a few dozen.
TEST_F(WithdrawnRequests, RoundAfterRoundEachEndsAsWithdrawn) {
  // An ASSERT inside withdrawn_request only leaves that helper, so the loop checks HasFatalFailure
  // itself to stop at the first broken round.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    withdrawn_request();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zelk::session
