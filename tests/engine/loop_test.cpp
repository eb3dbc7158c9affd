// The engine loop's state rules: which command fits which state, how each
// state ends, deadlines, the broker link, and a hosted session's commands and
// notes.
#include <atomic>

#include <gtest/gtest.h>

#include "engine/harness.hpp"
#include "journal/journal_file.hpp"
#include "pipe/request.hpp"
#include "system/win.hpp"
#include "system/win_linux.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::kPeer;

// Every state but Hosting, as the steps that lead there leave it, with its
// deadline one minute from the manual clock's now.
SessionState make_state(std::string_view name, MonoTime now, WallTime wall) {
  // Each state gets a deadline 60 s past the manual clock's now, so passing 59 s is still short of
  // it and one more second reaches it. Viewing is built with no deadline value and a start five
  // seconds before wall now; that gap is the 5000 ms duration the End test expects in the journal.
  const std::string peer(kPeer);
  const MonoTime deadline = now + 60s;
  if (name == "Requesting") return state::Requesting{peer, "AA", std::nullopt, std::nullopt, deadline, std::nullopt};
  if (name == "Verified") return state::Verified{peer, "AA", {}, {}, std::nullopt, pins::PinCheck::Absent, deadline};
  if (name == "Viewing") return state::Viewing{peer, wall - 5s, std::nullopt, false, "AA"};
  // Incoming and Accepted are filled field by field. Only the peer, the fingerprints and the
  // deadline are set; every other field keeps its default.
  if (name == "Incoming") {
    state::Incoming incoming;
    incoming.peer = peer;
    incoming.attestation.fingerprint = "AB:CD";
    incoming.host_fingerprint = "EF01";
    incoming.deadline = deadline;
    return incoming;
  }
  if (name == "Accepted") {
    state::Accepted accepted;
    accepted.peer = peer;
    accepted.deadline = deadline;
    return accepted;
  }
  // Any name not matched above, "Idle" among them, yields Idle.
  return state::Idle{};
}

// With true this gives Unlock carrying a password; with false it gives SetUnattended with a short
// secret and false.
Command with_password(bool unlock) {
  if (unlock) return command::Unlock{SecretBuffer(std::string_view("password1"))};
  return command::SetUnattended{SecretBuffer(std::string_view("short")), false};
}

// The commands that fit nowhere but in their own states.
Command misfit(std::string_view name) {
  // Each name maps to one fixed command. An unknown name falls through to CallIce, which is also
  // the command for "CallIce". Call carries answer id 7, the same id the call test uses.
  if (name == "Decide") return command::Decide{true, Grants{true, true, true, true}};
  if (name == "Allow") return command::Allow{Grants{true, false, false, false}};
  if (name == "Unlock") return with_password(true);
  if (name == "Answer") return command::Answer{"v=0"};
  if (name == "Closed") return command::Closed{};
  if (name == "Push") return command::Push{{"/tmp/a"}};
  if (name == "Chat") return command::Chat{"hello"};
  if (name == "Call") return command::Call{CallAnswer{7, "v=0"}};
  return command::CallIce{};
}

// Whether `command` fits `state` (the rows of the dispatch table).
bool fits(std::string_view command, std::string_view state) {
  // These rows mirror the dispatch table. For example, ("Closed", "Idle") is false, so the drop
  // test sends Closed in Idle and expects silence. ("CallIce", "Viewing") is true, so that pair is
  // skipped.
  if (command == "Decide") return state == "Incoming";
  if (command == "Unlock") return state == "Requesting";
  if (command == "Answer") return state == "Viewing";
  if (command == "Closed") return state == "Requesting" || state == "Verified" || state == "Viewing";
  if (command == "CallIce") return state == "Viewing" || state == "Hosting";
  // Allow, Push, Chat and Call fit only Hosting. make_state never builds Hosting, so the drop test
  // sends these four in all six of its states.
  return state == "Hosting";  // Allow, Push, Chat, Call
}

// True only when the message is an Event of kind Ended whose reason equals `reason` exactly. An
// empty reason matches End's own ending, which carries no text.
bool is_ended(const Outgoing& m, std::string_view reason) {
  const auto* event = std::get_if<Event>(&m.value);
  if (event == nullptr) return false;
  const auto* ended = std::get_if<Event::Ended>(&event->kind);
  return ended != nullptr && ended->reason == reason;
}

// A command that does not fit its state leaves no trace: no message, nothing
// to the broker, and the state is the same afterwards (End still ends it as
// that state ends).
TEST(EngineLoop, ACommandThatDoesNotFitItsStateIsDropped) {
  // Six states by nine commands. Each pair that `fits` rejects is sent once, all in the same
  // harness, so a dropped command must not disturb the ones that follow.
  const std::array<std::string_view, 6> states = {"Idle", "Requesting", "Verified", "Viewing", "Incoming", "Accepted"};
  const std::array<std::string_view, 9> commands = {"Decide", "Allow", "Unlock", "Answer", "Closed",
                                                    "Push",   "Chat",  "Call",   "CallIce"};
  for (const auto state_name : states) {
    // A fresh harness for each state keeps one state's traffic out of the next state's checks.
    Harness h;
    h.run([&](Engine& e) { e.state = make_state(state_name, h.clock().now_mono(), h.clock().now_wall()); });
    // The broker must have registered this engine before the received count is taken. Otherwise a
    // late registration could look like traffic caused by a command.
    ASSERT_TRUE(h.broker().wait_registrations(1));
    for (const auto command_name : commands) {
      if (fits(command_name, state_name)) continue;
      SCOPED_TRACE(std::string(command_name) + " in " + std::string(state_name));
      // The broker's received count before the command; if it is unchanged afterwards, nothing
      // reached the broker.
      const auto before = h.broker().records().received.size();
      h.command(misfit(command_name));
      // Presence messages are excluded because they follow the broker link, not the command.
      const auto seen = h.until_marker_but_presence();
      EXPECT_TRUE(seen.empty()) << testing::describe(seen);
      EXPECT_EQ(h.broker().records().received.size(), before);
    }
    SCOPED_TRACE(state_name);
    // Still the same state: End ends it the way that state ends.
    h.command(command::End{});
    const auto seen = h.until_marker_but_presence();
    // Idle and Viewing end silently. Every other state here answers End with exactly one Ended
    // that has an empty reason.
    if (state_name == "Idle" || state_name == "Viewing") {
      EXPECT_TRUE(seen.empty()) << testing::describe(seen);
    } else {
      ASSERT_EQ(seen.size(), 1u) << testing::describe(seen);
      EXPECT_TRUE(is_ended(seen[0], "")) << testing::describe(seen);
    }
  }
}

// End in every state: what the broker hears and what the journal keeps.
TEST(EngineLoop, EndClosesEveryStateItsOwnWay) {
  // `to_broker` holds the variant index of the one ToBroker message End should send, or nothing if
  // End sends none. `journal_kind` is non-null only where a journal line is expected.
  struct Case {
    std::string_view state;
    std::optional<std::size_t> to_broker;  // the ToBroker index sent, if any
    const char* journal_kind;
  };
  const Case cases[] = {
      {"Idle", std::nullopt, nullptr},
      {"Requesting", 5, nullptr},  // cancel
      {"Verified", 5, nullptr},
      {"Viewing", std::nullopt, "session_ended"},
      {"Incoming", 3, nullptr},  // session_answer
      {"Accepted", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Harness h;
    h.run([&](Engine& e) { e.state = make_state(c.state, h.clock().now_mono(), h.clock().now_wall()); });
    ASSERT_TRUE(h.broker().wait_registrations(1));
    h.command(command::End{});
    (void)h.until_marker();
    if (c.to_broker) {
      ASSERT_TRUE(h.broker().wait_received(1));
      const auto got = h.broker_received();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].index(), *c.to_broker);
      // Only Incoming sends a SessionAnswer. Ending there answers the peer with an Unanswered
      // decision.
      if (const auto* answer = std::get_if<signal::to_broker::SessionAnswer>(&got[0])) {
        EXPECT_TRUE(std::holds_alternative<signal::decision::Unanswered>(answer->decision));
        EXPECT_EQ(answer->to, kPeer);
      }
    } else {
      EXPECT_TRUE(h.broker_received().empty());
    }
    const auto reading = std::get<Reading>(h.ask(query::Journal{10}).value);
    // Only Viewing writes a SessionEnded line. Its role is Viewer, and its 5000 ms duration comes
    // from make_state's start five seconds back on the wall clock.
    if (c.journal_kind != nullptr) {
      ASSERT_EQ(reading.entries.size(), 1u);
      const auto& ended = std::get<entry::SessionEnded>(reading.entries[0].entry.kind);
      EXPECT_EQ(ended.role, SessionRole::Viewer);
      EXPECT_EQ(ended.duration_ms, 5000u);
      EXPECT_EQ(ended.bytes, 0u);
    } else {
      EXPECT_TRUE(reading.entries.empty());
    }
  }
}

TEST(EngineLoop, ADeadlineEndsTheStepWithItsOwnText) {
  // Each state that has a deadline pairs with the reason its timeout reports.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Requesting", "that PC did not answer"},
      {"Incoming", "nobody answered in time"},
      {"Verified", "timed out"},
      {"Accepted", "timed out"},
  };
  for (const auto& [state_name, text] : cases) {
    SCOPED_TRACE(state_name);
    Harness h;
    h.run([&](Engine& e) { e.state = make_state(state_name, h.clock().now_mono(), h.clock().now_wall()); });
    // A second short of the deadline nothing happens.
    h.pass(59s);
    EXPECT_TRUE(h.until_marker_but_presence().empty());
    h.pass(1s);
    // The timeout's Event is wrapped in an Outgoing so that is_ended can match its reason.
    const auto ended = h.next_of<Event>();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(is_ended(Outgoing{*ended}, text)) << testing::describe(Outgoing{*ended});
    // Idle now: End does nothing more.
    h.command(command::End{});
    EXPECT_TRUE(h.until_marker_but_presence().empty());
  }
}

TEST(EngineLoop, ViewingHasNoDeadline) {
  Harness h;
  h.run([&](Engine& e) { e.state = make_state("Viewing", h.clock().now_mono(), h.clock().now_wall()); });
  // A whole day of manual time passes with nothing sent, and the snapshot's phase reads Idle.
  h.pass(24h);
  EXPECT_TRUE(h.until_marker_but_presence().empty());
  EXPECT_EQ(std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase, Phase{Phase::Idle{}});
}

TEST(EngineLoop, ConnectOutsideIdleSaysThePcIsBusy) {
  Harness h;
  h.run([&](Engine& e) { e.state = make_state("Accepted", h.clock().now_mono(), h.clock().now_wall()); });
  // Connect here is not silently dropped like the misfits. It is refused with an Ended that gives
  // the busy text, and the Accepted step is left alone.
  h.command(command::Connect{"987654321", "AA"});
  const auto seen = h.until_marker_but_presence();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(is_ended(seen[0], "this PC is already in a session"));
}

// The broker link: Registered and Disconnected become Presence; a step
// half-way ends with the lost link, a running session does not.
TEST(EngineLoop, TheBrokerLinkIsPresenceAndEndsAStepHalfWay) {
  // Idle is included to show that outside a step, the lost link appears only as Presence.
  for (const std::string_view state_name : {"Requesting", "Verified", "Idle"}) {
    SCOPED_TRACE(state_name);
    Harness h;
    h.run([&](Engine& e) { e.state = make_state(state_name, h.clock().now_mono(), h.clock().now_wall()); });
    auto online = h.next_of<Presence>();
    ASSERT_TRUE(online);
    ASSERT_TRUE(online->online);
    ASSERT_TRUE(online->id);
    EXPECT_FALSE(online->reason);
    // Drops the broker connection registered under the ID that the online Presence reported.
    h.broker().drop(*online->id);
    auto offline = h.next_of<Presence>();
    ASSERT_TRUE(offline);
    EXPECT_FALSE(offline->online);
    EXPECT_EQ(offline->id, online->id);  // the ID is kept while offline
    // Going offline carries a reason, while coming online carried none.
    EXPECT_TRUE(offline->reason);
    const auto seen = h.until_marker_but_presence();
    if (state_name == "Idle") {
      EXPECT_TRUE(seen.empty()) << testing::describe(seen);
    } else {
      ASSERT_EQ(seen.size(), 1u) << testing::describe(seen);
      EXPECT_TRUE(is_ended(seen[0], "lost the connection to the server"));
    }
  }
}

// --- A hosted session ---

class HostedSession : public ::testing::Test {
 protected:
  // The session started 90 s before wall now. That start is the source of the 90,000 ms summary
  // and the 90 in the broker report below. The grants enable input, clipboard and audio, with
  // files off, following the field order of the grant JSON.
  void SetUp() override {
    h.run([&](Engine& e) {
      auto made = testing::hosting_state(h.clock().now_wall() - 90s, Grants{true, true, true, false});
      e.state = std::move(made.first);
      // `ends` holds the test's side of the session's channels (control, input, files, notes,
      // stop), through which each test drives the session and reads what it did.
      ends = std::move(made.second);
    });
  }
  std::vector<std::string> control_sent() const { return ends.control->sent(); }

  Harness h;
  testing::SessionEnds ends;
};

TEST_F(HostedSession, AllowChangesTheGrantsTellsTheViewerAndIsJournalled) {
  // A single Allow has four results: one Grants event, new grants on the input end, one grant
  // message on control, and one GrantsChanged journal line.
  h.command(command::Allow{Grants{false, true, false, true}});
  const auto seen = h.until_marker_but_presence();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Grants>(std::get<Event>(seen[0].value).kind), (Grants{false, true, false, true}));
  EXPECT_EQ(ends.input->grants(), (Grants{false, true, false, true}));
  // Audio follows the audio grant, which this Allow turns off.
  EXPECT_FALSE(ends.input->audio_enabled);
  ASSERT_EQ(control_sent().size(), 1u);
  EXPECT_EQ(control_sent()[0], R"({"type":"grant","input":false,"clipboard":true,"audio":false,"files":true})");
  const auto reading = std::get<Reading>(h.ask(query::Journal{5}).value);
  ASSERT_EQ(reading.entries.size(), 1u);
  EXPECT_EQ(std::get<entry::GrantsChanged>(reading.entries[0].entry.kind).grants, (Grants{false, true, false, true}));
}

TEST_F(HostedSession, ChatIsCleanedSentAndKeptNewestTwoHundred) {
  // A chat that is all whitespace trims to nothing and yields no event or send. The padded
  // 3000-character line trims and is cut to 2000 characters.
  h.command(command::Chat{"   \t "});  // nothing left: nothing sent
  h.command(command::Chat{"  " + std::string(3000, 'x') + "  "});
  const auto seen = h.until_marker_but_presence();
  ASSERT_EQ(seen.size(), 1u);
  const auto& line = std::get<ChatLine>(std::get<Event>(seen[0].value).kind);
  EXPECT_TRUE(line.sent);
  EXPECT_EQ(line.text, std::string(2000, 'x'));
  EXPECT_EQ(control_sent().size(), 1u);

  // With the sent line, the chat holds 201 lines. The oldest, the long sent line, is dropped to
  // keep 200, leaving received lines "0" through "199".
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(ends.notes.send(note::ChatReceived{std::to_string(i)}));
  // Waiting for all 200 events ensures every note has been handled before the snapshot is read.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(h.next_of<Event>());
  const auto phase = std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase;
  const auto& chat = std::get<Phase::Hosting>(phase.kind).chat;
  ASSERT_EQ(chat.size(), 200u);
  EXPECT_EQ(chat.front().text, "0");  // the long line was the oldest and went
  EXPECT_FALSE(chat.front().sent);
  EXPECT_EQ(chat.back().text, "199");
}

TEST_F(HostedSession, AFailedChatSendLeavesNoLine) {
  // When the control channel fails to send, no ChatLine event is produced.
  ends.control->failing = true;
  h.command(command::Chat{"hello"});
  EXPECT_TRUE(h.until_marker_but_presence().empty());
}

TEST_F(HostedSession, ACallKeepsTheSoundOffUntilItEnds) {
  // Audio starts on from SetUp's grants. Call 7 turns it off, and an Allow that keeps audio
  // granted does not turn it back on.
  ASSERT_TRUE(ends.input->audio_enabled);
  h.command(command::Call{CallAnswer{7, "v=0"}});
  (void)h.until_marker();
  EXPECT_FALSE(ends.input->audio_enabled);
  h.command(command::Allow{Grants{true, true, true, false}});
  (void)h.until_marker();
  EXPECT_FALSE(ends.input->audio_enabled);
  // Each call note from the viewer shows as an event once it is handled.
  ASSERT_TRUE(ends.notes.send(note::CallReceived{CallEnd{8, CallEndReason::Hangup}}));  // another call's end
  ASSERT_TRUE(h.next_of<Event>());
  EXPECT_FALSE(ends.input->audio_enabled);
  ASSERT_TRUE(ends.notes.send(note::CallReceived{CallEnd{7, CallEndReason::Hangup}}));
  ASSERT_TRUE(h.next_of<Event>());
  EXPECT_TRUE(ends.input->audio_enabled);
}

TEST_F(HostedSession, EachPushedPathGetsItsOwnId) {
  // IDs step by two. If the first path gets n, the others get n+2 and n+4, in the order pushed.
  h.command(command::Push{{"/a", "/b", "/c"}});
  (void)h.until_marker();
  const auto records = ends.files->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].id, records[0].id + 2);
  EXPECT_EQ(records[2].id, records[1].id + 2);
  EXPECT_EQ(records[2].path, "/c");
}

TEST_F(HostedSession, NotesBecomeEventsAndJournalLines) {
  // Four notes are sent, and only the first three events are read: the link state, then the two
  // transfers. The journal keeps the two transfers and the restart request, but not the link.
  ASSERT_TRUE(ends.notes.send(note::Link{true}));
  ASSERT_TRUE(ends.notes.send(note::TransferFinished{{false, "/x", 10, std::nullopt}}));  // sent to the viewer
  ASSERT_TRUE(ends.notes.send(note::TransferFinished{{true, "/y", 0, "disk full"}}));
  ASSERT_TRUE(ends.notes.send(note::RestartRequested{}));
  const auto restarts = system::win::restart_system_calls();
  std::vector<Event> events;
  for (int i = 0; i < 3; ++i) {
    auto event = h.next_of<Event>();
    ASSERT_TRUE(event);
    events.push_back(std::move(*event));
  }
  EXPECT_EQ(std::get<Event::Link>(events[0].kind).up, true);
  EXPECT_EQ(std::get<Event::Transfer>(events[2].kind).error, "disk full");
  ASSERT_TRUE(test::eventually([&] { return system::win::restart_system_calls() == restarts + 1; }));
  const auto reading = std::get<Reading>(h.ask(query::Journal{5}).value);
  // The journal lists newest first. The restart note was sent last, so it reads first, before the
  // failed and the sent file.
  ASSERT_EQ(reading.entries.size(), 3u);
  EXPECT_EQ(entry_kind_tag(reading.entries[0].entry.kind), "restart_requested");
  EXPECT_EQ(entry_kind_tag(reading.entries[1].entry.kind), "file_failed");
  EXPECT_EQ(entry_kind_tag(reading.entries[2].entry.kind), "file_sent");
  EXPECT_EQ(reading.breaks, 0u);
  // The session's link state shows in the snapshot.
  const auto phase = std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase;
  EXPECT_TRUE(std::get<Phase::Hosting>(phase.kind).up);
}

TEST_F(HostedSession, EndStopsTheSessionAndBooksItsTotals) {
  // End only asks the session task to stop. The totals come from its SessionOver note: 4096 bytes
  // and 30 frames, over the 90 s since SetUp's start.
  h.command(command::End{});
  ASSERT_TRUE(test::eventually([&] { return ends.stop.try_recv().has_value(); }));
  ASSERT_TRUE(ends.notes.send(note::SessionOver{"the viewer left", 4096, 30, true}));
  auto ended = h.next_of<Event>();
  ASSERT_TRUE(ended);
  const auto& end = std::get<Event::Ended>(ended->kind);
  EXPECT_EQ(end.reason, "");  // the note's own reason is not the user's
  ASSERT_TRUE(end.summary);
  EXPECT_EQ(end.summary->peer, kPeer);
  EXPECT_EQ(end.summary->bytes, 4096u);
  EXPECT_EQ(end.summary->frames, 30u);
  EXPECT_EQ(end.summary->ended_ms - end.summary->started_ms, 90'000u);
  ASSERT_TRUE(h.broker().wait_received(1));
  const auto received = h.broker_received();
  const auto& report = std::get<signal::to_broker::SessionEnded>(received.at(0));
  // The broker report gives the duration as 90, the whole seconds of the 90,000 ms span.
  EXPECT_EQ(report, (signal::to_broker::SessionEnded{std::string(kPeer), 90, true, 4096}));
  const auto reading = std::get<Reading>(h.ask(query::Journal{5}).value);
  ASSERT_EQ(reading.entries.size(), 1u);
  EXPECT_EQ(std::get<entry::SessionEnded>(reading.entries[0].entry.kind).duration_ms, 90'000u);
  // The host's own End keeps its empty reason in the journal too: only the
  // desktop's balloon gives it words.
  EXPECT_EQ(std::get<entry::SessionEnded>(reading.entries[0].entry.kind).reason, "");
  EXPECT_EQ(std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase, Phase{Phase::Idle{}});
}

TEST_F(HostedSession, ASessionTaskThatNeverAnswersCostsOnlyItsTotals) {
  h.command(command::End{});
  ASSERT_TRUE(test::eventually([&] { return ends.stop.try_recv().has_value(); }));
  // No SessionOver arrives, yet within three manual seconds the session ends anyway, with zero
  // bytes and frames.
  h.pass(3s);
  auto ended = h.next_of<Event>();
  ASSERT_TRUE(ended);
  const auto& end = std::get<Event::Ended>(ended->kind);
  ASSERT_TRUE(end.summary);
  EXPECT_EQ(end.summary->bytes, 0u);
  EXPECT_EQ(end.summary->frames, 0u);
}

TEST_F(HostedSession, ATaskEndingWithoutAWordEndsTheSession) {
  { auto gone = std::move(ends.notes); }  // the task's end of the note channel goes
  auto ended = h.next_of<Event>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(std::get<Event::Ended>(ended->kind).reason, "the session ended");
}

TEST_F(HostedSession, ABrokerLossLeavesTheSessionRunning) {
  // The Presence from registration supplies the ID to drop. Unlike a step half-way, Hosting
  // survives the loss and no Ended is sent.
  auto online = h.next_of<Presence>();
  ASSERT_TRUE(online && online->id);
  h.broker().drop(*online->id);
  auto offline = h.next_of<Presence>();
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->online);
  EXPECT_TRUE(h.until_marker_but_presence().empty());
  EXPECT_TRUE(std::holds_alternative<Phase::Hosting>(std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase.kind));
}

TEST_F(HostedSession, LockOnEndLocksAfterTheJournalLineAndBeforeTheEvent) {
  // Turns on lock-on-end before the session finishes.
  h.command(command::SetLockOnEnd{true});
  (void)h.until_marker();
  const auto locks = system::win::lock_workstation_calls();
  // What had happened when the lock came, seen from inside the call on the
  // engine's thread; this thread reads nothing meanwhile.
  std::vector<std::string> journal_at_lock;
  std::vector<std::string> events_before_lock;
  std::atomic<bool> locked{false};
  // Runs inside the lock call on the engine's thread. It reads the journal from disk and drains
  // the queued outgoing messages, capturing exactly what existed at the moment of locking.
  system::win::observe_lock_workstation([&] {
    const auto reading = Journal(h.data_dir()).read(100);
    for (const auto& line : reading.entries) journal_at_lock.emplace_back(entry_kind_tag(line.entry.kind));
    for (const auto& sent : h.take_waiting()) {
      if (const auto* event = std::get_if<Event>(&sent.value)) events_before_lock.emplace_back(event->tag());
    }
    locked.store(true);
  });
  // A SessionOver with an empty reason and zero totals ends the session, which triggers the lock.
  ASSERT_TRUE(ends.notes.send(note::SessionOver{"", 0, 0, false}));
  const bool seen = test::eventually([&] { return locked.load(); });
  // The observer captures this test's locals by reference, so it is cleared before they go out of
  // scope.
  system::win::observe_lock_workstation({});
  ASSERT_TRUE(seen);
  EXPECT_EQ(journal_at_lock, (std::vector<std::string>{"session_ended"}));
  // No event had been queued when the lock ran. The Ended event comes only afterwards, so the
  // order is journal line, then lock, then event.
  EXPECT_EQ(events_before_lock, (std::vector<std::string>{}));
  auto ended = h.next_of<Event>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->tag(), "ended");
  EXPECT_EQ(system::win::lock_workstation_calls(), locks + 1);
}

}  // namespace
}  // namespace zelk::session
