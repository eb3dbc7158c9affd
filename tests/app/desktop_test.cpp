// The desktop interface through the recording toolkit: layouts at three
// DPIs, the start-up queries, the board, the indicator, the chat, the
// balloons, the safety warning, the set-up outcomes and quitting.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/toolkit_recording.hpp"
#include "pipe/request.hpp"
#include "runtime/runtime.hpp"
#include "support/scratch_dir.hpp"

namespace zelk::desktop {
namespace {

using namespace std::chrono_literals;

// Wraps a backend answer with the id of the query it answers, so that the interface can pair it
// with the request that is waiting for it.
session::Outgoing reply(std::uint64_t id, session::Reply r) {
  session::Outgoing out;
  out.value = session::Outgoing::Reply{id, std::move(r)};
  return out;
}

// Wraps an event the backend sends unasked; unlike a reply, it carries no query id.
session::Outgoing event(session::Event::Kind kind) {
  session::Outgoing out;
  out.value = session::Event{std::move(kind)};
  return out;
}

// Serialises a request the way the backend would read it off the channel, so tests can compare
// exact text. A failed write is only reported, and the test then goes on with whatever was
// written.
std::string line_of(const session::Request& request) {
  std::string line;
  EXPECT_TRUE(backend::write_request(line, request));
  return line;
}

// One interface with a backend the test plays: it reads the request channel
// and writes the outgoing one.
class DesktopTest : public ::testing::Test {
 public:
  // 96 is the default, so layouts written in plain pixels hold as they stand; the DPI tests pass
  // 120 or 144 to see them scaled.
  explicit DesktopTest(int dpi = 96) : toolkit_(dpi) {}

  void SetUp() override { build(); }

  // Fonts must exist before the App, because App::build takes them. Tests that need their own
  // hooks reset app_ and call this again with those hooks.
  void build(SystemHooks hooks = {}) {
    auto fonts = make_fonts(toolkit_);
    ASSERT_TRUE(fonts);
    fonts_ = *fonts;
    // Without a thread hook, each background job runs at once on the caller. Hook results then
    // arrive before click() returns, and only the post back to the UI thread still needs waiting
    // for.
    if (!hooks.spawn_thread) hooks.spawn_thread = [](std::function<void()> job) { job(); };
    // The final callback stands in for starting a real backend. It keeps the request receiver and
    // the outgoing sender, so the test reads what the interface asks and answers as the backend.
    // The link object it is given is ignored.
    auto app = App::build(
        toolkit_, fonts_, scratch_.path(), rt_.executor(), clock_, std::move(hooks),
        [this](runtime::Receiver<session::Request> rx, runtime::Sender<session::Outgoing> tx,
               std::shared_ptr<BackendLink>) {
          requests_ = std::move(rx);
          outgoing_ = std::move(tx);
        });
    ASSERT_TRUE(app) << app.error().text();
    app_ = *app;
    // Events are bound only after app_ holds the shared App, so handlers can refer back to it.
    App::bind_events(app_);
  }

  // The next request the interface sent (waits for the tasks that send them).
  std::optional<session::Request> next_request() {
    // Polls for up to 10,000 rounds of 1 ms, about ten seconds, because requests are sent from
    // runtime tasks rather than from the call that caused them.
    for (int i = 0; i < 10'000; ++i) {
      auto got = requests_.try_recv();
      if (got) return std::move(*got);
      // A closed channel cannot deliver anything later, so there is no point in waiting the rest
      // of the ten seconds.
      if (got.error().kind == runtime::TryRecvError::Kind::closed) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  // Checks only once without waiting, so it proves nothing was sent only when every send happens
  // before the call returns, as with the inline thread hook.
  bool no_request() { return !requests_.try_recv().has_value(); }

  // Sends messages as the backend and lets the UI thread take them in.
  void backend_says(std::vector<session::Outgoing> messages, std::size_t wakes) {
    // The wake count is read before sending; otherwise a fast UI wake-up could be counted as
    // already past, and the wait would stop too early or hang.
    const std::size_t before = toolkit_.wakes();
    for (auto& m : messages) ASSERT_TRUE(outgoing_.send(std::move(m)));
    // The caller must give the number of wakes the messages cause. Batching five replies that wake
    // five times lets the whole batch land before any check.
    ASSERT_TRUE(toolkit_.wait_for_wakes(before + wakes));
  }
  void backend_says(session::Outgoing message) {
    std::vector<session::Outgoing> one;
    one.push_back(std::move(message));
    backend_says(std::move(one), 1);
  }

  const std::string& text(Control c) const { return toolkit_.item(c).text; }

  // Trust defaults to "first", and the words are four fixed strings that the board tests expect as
  // displayed.
  void show_incoming(std::string trust = "first") {
    backend_says(event(session::Event::Incoming{"123456789", std::move(trust), {"apple", "river", "stone", "cloud"}}));
  }
  // Default grants leave files off, which the hosting test uses to check that the send-file button
  // starts disabled.
  void start_hosting(session::Grants grants = {true, true, true, false}) {
    backend_says(event(session::Event::Hosting{"123456789", {}, grants}));
  }

  // Members are destroyed in reverse order, so app_ goes first, while the toolkit, runtime, clock
  // and scratch folder it uses still exist.
  test::ScratchDir scratch_{"desktop"};
  // Time moves only through advance(), so timeouts, countdowns and the key guard are set by the
  // test and not by the machine's speed.
  runtime::ManualClock clock_;
  // Starting the runtime needs these two values; the tests do not depend on them.
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
  RecordingToolkit toolkit_;
  UiFonts fonts_;
  runtime::Receiver<session::Request> requests_;
  runtime::Sender<session::Outgoing> outgoing_;
  std::shared_ptr<App> app_;
};

// --- Layouts ---

struct DpiCase {
  int dpi;
  // Only width and height are compared for the window; its x and y are not checked.
  Rect window;  // client
  Rect id_label;
  Rect service_button;
  int default_font;
  int id_font;
};

class MainWindowLayout : public ::testing::TestWithParam<DpiCase> {};

// Every value follows scale(): at 120 DPI, 530 × 1.25 = 662.5 rounds up to 663 and 17 × 1.25 =
// 21.25 goes down to 21. At 144, the default font 17 × 1.5 = 25.5 becomes 26.
TEST_P(MainWindowLayout, ScalesEveryPlaceSizeAndFontHalfAwayFromZero) {
  const DpiCase c = GetParam();
  // DesktopTest takes the DPI through its constructor, and fixtures cannot receive parameters, so
  // a local subclass is built by hand. TestBody must be overridden because Test leaves it pure
  // virtual.
  struct AtDpi : DesktopTest {
    explicit AtDpi(int dpi) : DesktopTest(dpi) {}
    void TestBody() override {}
  } t(c.dpi);
  // SetUp is not run for a hand-made fixture, so it is called here to build the App.
  t.SetUp();
  const auto& tk = t.toolkit_;
  const MainWindow& m = t.app_->main();
  EXPECT_EQ(tk.item(m.window).rect.width, c.window.width);
  EXPECT_EQ(tk.item(m.window).rect.height, c.window.height);
  EXPECT_EQ(tk.item(m.id_label).rect, c.id_label);
  EXPECT_EQ(tk.item(m.service_button).rect, c.service_button);
  EXPECT_EQ(tk.font(tk.default_font()).height, c.default_font);
  EXPECT_EQ(tk.font(tk.item(m.id_label).control_spec.font), (FontSpec{"Consolas", c.id_font, 700}));
}

// Each row scales the 96-DPI row. For example, the service button's x 306 becomes 382.5 → 383 at
// 120 and 459 at 144, and the ID font 34 becomes 42.5 → 43 and 51.
INSTANTIATE_TEST_SUITE_P(Dpi, MainWindowLayout,
                         ::testing::Values(DpiCase{96, {0, 0, 440, 530}, {24, 18, 280, 46}, {306, 426, 110, 32}, 17, 34},
                                           DpiCase{120, {0, 0, 550, 663}, {30, 23, 350, 58}, {383, 533, 138, 40}, 21, 43},
                                           DpiCase{144, {0, 0, 660, 795}, {36, 27, 420, 69}, {459, 639, 165, 48}, 26, 51}));

// Before any backend reply, the window shows placeholders: dots for the ID, blank two-line labels,
// and disabled ID-copy, turn-on and install buttons.
TEST_F(DesktopTest, MainWindowStartsWithItsTextsFontsAndStates) {
  const MainWindow& m = app_->main();
  struct Row {
    Control control;
    std::string_view text;
    Rect rect;
    bool enabled;
    bool visible;
  };
  // Rects are in 96-DPI pixels. Turn-off and ask-anyway start hidden until the Unattended status
  // says that unattended access is on.
  const Row rows[] = {
      {m.id_label, "· · ·", {24, 18, 280, 46}, true, true},
      {m.copy_id_button, "Copy ID", {306, 26, 110, 32}, false, true},
      {m.status_label, "○ Offline, starting", {24, 70, 392, 22}, true, true},
      {m.unattended_heading, "Unattended access", {24, 118, 392, 26}, true, true},
      {m.password_box, "", {24, 152, 270, 28}, true, true},
      {m.turn_on_button, "Turn on", {306, 150, 110, 32}, false, true},
      {m.hint_label, "\n", {24, 188, 270, 40}, true, true},
      {m.turn_off_button, "Turn off", {306, 190, 110, 32}, true, false},
      {m.ask_anyway_box, "Ask on screen even when the password matches", {24, 232, 392, 24}, true, false},
      {m.note_label, "\n", {24, 264, 392, 40}, true, true},
      {m.this_pc_heading, "This PC", {24, 328, 392, 26}, true, true},
      {m.lock_on_end_box, "Lock this PC when a session ends", {24, 362, 392, 24}, true, true},
      {m.report_crashes_box, "Send crash reports to Zelk", {24, 390, 392, 24}, true, true},
      {m.service_label, "\n", {24, 424, 270, 40}, true, true},
      {m.service_button, "Install…", {306, 426, 110, 32}, false, true},
      // 20 high, so that it ends where the log line starts.
      {m.version_label, "Zelk Remote 0.2.10 · Windows 7 build", {24, 486, 392, 20}, true, true},
      {m.log_label, "", {24, 506, 392, 22}, true, true},
  };
  for (const Row& row : rows) {
    const auto& item = toolkit_.item(row.control);
    EXPECT_EQ(item.text, row.text);
    EXPECT_EQ(item.rect, row.rect) << row.text;
    EXPECT_EQ(item.enabled, row.enabled) << row.text;
    EXPECT_EQ(item.visible, row.visible) << row.text;
  }
  EXPECT_EQ(toolkit_.item(m.window).text, "Zelk Remote");
  // The main window is built hidden; the tray icon, checked below, is what the user sees first.
  EXPECT_FALSE(toolkit_.item(m.window).visible);
  EXPECT_TRUE(toolkit_.item(m.hint_label).control_spec.top_aligned);
  EXPECT_FALSE(toolkit_.item(m.status_label).control_spec.top_aligned);
  EXPECT_EQ(toolkit_.item(m.password_box).cue, "set a password to allow unattended access");
  EXPECT_TRUE(toolkit_.item(m.password_box).control_spec.password);
  EXPECT_EQ(toolkit_.item(m.top_line).control_spec.colour, (Colour{222, 220, 214}));
  EXPECT_EQ(toolkit_.font(toolkit_.item(m.version_label).control_spec.font), (FontSpec{"Segoe UI", 15, 400}));
  EXPECT_EQ(toolkit_.font(toolkit_.item(m.this_pc_heading).control_spec.font), (FontSpec{"Segoe UI", 19, 700}));
  EXPECT_TRUE(toolkit_.tray_visible());
  EXPECT_TRUE(toolkit_.item(app_->show_item()).enabled);
  // Sending a file from the tray stays disabled until a session is hosted.
  EXPECT_FALSE(toolkit_.item(app_->send_file_item()).enabled);
  EXPECT_EQ(text(app_->quit_item()), "Quit");
}

TEST_F(DesktopTest, BoardIndicatorAndChatAreLaidOut) {
  const Board& b = app_->board();
  EXPECT_EQ(toolkit_.item(b.window).rect.width, 460);
  EXPECT_EQ(toolkit_.item(b.window).rect.height, 432);
  EXPECT_TRUE(toolkit_.item(b.window).window_spec.topmost);
  // The doubled ampersand is the toolkit's escape for a literal '&'; a single one would mark a
  // mnemonic.
  EXPECT_EQ(text(b.input_box), "Keyboard && mouse: they control this PC");
  EXPECT_EQ(toolkit_.item(b.accept_button).rect, (Rect{246, 350, 190, 36}));
  // A one-second tick drives the board's countdown label.
  EXPECT_EQ(toolkit_.item(b.countdown_timer).interval, 1000ms);
  const Indicator& i = app_->indicator();
  // A 1920-wide work area at 96 DPI centres the 902-wide bar at x 509.
  EXPECT_EQ(toolkit_.item(i.window).rect, (Rect{509, 0, 902, 44}));
  EXPECT_EQ(text(i.collapse_button), "−");
  EXPECT_EQ(toolkit_.item(i.frame_right).control_spec.colour, (Colour{28, 28, 26}));
  const ChatWindow& c = app_->chat();
  EXPECT_EQ(toolkit_.item(c.message_box).control_spec.limit, 2000u);
  EXPECT_EQ(toolkit_.item(c.message_box).cue, "Write a message");
}

// x is (width − 902) / 2, truncated toward zero: 1919 gives 1017 / 2 = 508, and 800 gives −102 / 2
// = −51, so a narrow screen pushes the bar past its left edge.
TEST(IndicatorPlace, CentresOnTheWorkAreaTruncatingTheHalf) {
  EXPECT_EQ(indicator_place(Rect{0, 0, 1920, 1040}, 0, 96).x, 509);
  EXPECT_EQ(indicator_place(Rect{0, 0, 1919, 1040}, 0, 96).x, 508);
  EXPECT_EQ(indicator_place(Rect{0, 0, 1366, 700}, 0, 96).x, 232);
  EXPECT_EQ(indicator_place(Rect{0, 0, 800, 600}, 0, 96).x, -51);
  // y is the work area's top, so a bar placed on a screen whose work area starts lower starts at
  // that offset.
  EXPECT_EQ(indicator_place(Rect{0, 40, 1920, 1000}, 0, 96).y, 40);
  // A 2880-wide area at 144 DPI gives the same 509 as 1920 at 96, so the place is in 96-DPI units.
  // scale() then turns it into pixels: 509 × 1.5 = 763.5 → 764.
  const auto at144 = indicator_place(Rect{0, 0, 2880, 1600}, 0, 144);
  EXPECT_EQ(at144.x, 509);
  EXPECT_EQ(scale(at144.x, 144), 764);
  EXPECT_EQ(scale(902, 144), 1353);
  EXPECT_EQ(indicator_place(std::nullopt, 1366, 96).x, 232);  // the screen's width when the work area is unknown
}

// --- Start-up queries and relay ---

TEST_F(DesktopTest, TheFiveStartUpQueriesFillTheWindow) {
  // start_ui sends one query of each kind; ids are looked up by kind name because the order in
  // which runtime tasks send them is not fixed.
  app_->start_ui();
  std::map<std::string, std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    auto request = next_request();
    ASSERT_TRUE(request);
    const auto& query = std::get<session::QueryRequest>(*request);
    ids[std::string(session::kQueryNames[query.query.index()])] = query.id;
  }
  // Five distinct names show that no kind was asked twice.
  EXPECT_EQ(ids.size(), 5u);
  for (const char* name : {"Presence", "Unattended", "Settings", "Identity", "Snapshot"}) EXPECT_TRUE(ids.count(name));

  std::vector<session::Outgoing> replies;
  replies.push_back(reply(ids["Presence"], {session::Presence{"123456789", true, std::nullopt}}));
  replies.push_back(reply(ids["Unattended"], {session::UnattendedStatus{true, true, std::nullopt}}));
  replies.push_back(reply(ids["Settings"], {session::Settings{true, false}}));
  replies.push_back(reply(ids["Identity"], {session::AgentIdentity{"ab", "/d", "/d/zelk-remote.log", false}}));
  replies.push_back(reply(ids["Snapshot"], {session::Snapshot{session::Phase{session::Phase::Idle{}}}}));
  // All five replies go in one batch and each wakes the UI once, so every field below has been
  // filled before it is checked.
  backend_says(std::move(replies), 5);

  const MainWindow& m = app_->main();
  // The ID is grouped in threes for display, while the copy button below puts the raw digits on
  // the clipboard.
  EXPECT_EQ(text(m.id_label), "123 456 789");
  EXPECT_TRUE(toolkit_.item(m.copy_id_button).enabled);
  EXPECT_EQ(text(m.status_label), "● Online, ready for connections");
  // Because Unattended reports access is on, the button becomes "Change", the cue asks for a new
  // password, and turn-off appears.
  EXPECT_EQ(text(m.turn_on_button), "Change");
  EXPECT_EQ(toolkit_.item(m.password_box).cue, "new password");
  EXPECT_TRUE(toolkit_.item(m.turn_off_button).visible);
  EXPECT_TRUE(toolkit_.item(m.ask_anyway_box).checked);
  EXPECT_TRUE(toolkit_.item(m.lock_on_end_box).checked);
  EXPECT_FALSE(toolkit_.item(m.report_crashes_box).checked);
  EXPECT_EQ(text(m.service_label), "Host service not installed.\nSessions work while you are signed in.");
  EXPECT_EQ(text(m.service_button), "Install…");
  EXPECT_TRUE(toolkit_.item(m.service_button).enabled);
  EXPECT_EQ(text(m.log_label), "Log: /d/zelk-remote.log");

  toolkit_.click(m.copy_id_button);
  EXPECT_EQ(toolkit_.clipboard(), "123456789");  // raw, not grouped
}

// Each query gets five seconds of manual-clock time. 4.9 s wakes nothing; at 5 s, all five time
// out and wake once each.
TEST_F(DesktopTest, AQueryUnansweredForFiveSecondsSaysSoAndItsLateReplyIsDropped) {
  app_->start_ui();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(std::get<session::QueryRequest>(*next_request()).id);
  // Waits until all five timeouts are waiting on the clock. Advancing earlier would move time past
  // timers that are not yet set, and they would never fire.
  for (int i = 0; i < 10'000 && clock_.waiting() < 5; ++i) std::this_thread::sleep_for(1ms);
  clock_.advance(4900ms);
  EXPECT_EQ(toolkit_.wakes(), 0u);
  clock_.advance(100ms);
  ASSERT_TRUE(toolkit_.wait_for_wakes(5));
  EXPECT_EQ(text(app_->main().note_label), "the host backend did not answer");
  // The late reply finds no one waiting: nothing is pushed.
  ASSERT_TRUE(outgoing_.send(reply(ids[0], {session::Presence{"999", true, std::nullopt}})));
  backend_says(event(session::Event::Link{true}));
  // A dropped Presence reply would have shown "999 …"; the placeholder proves it was ignored.
  EXPECT_EQ(text(app_->main().id_label), "· · ·");
}

TEST_F(DesktopTest, AQueryAfterTheBackendIsGoneFailsAtOnce) {
  // Dropping the receiver closes the channel, so each of the five sends fails at once. The failure
  // reaches the window without any clock advance.
  requests_ = {};  // the backend's receiver goes, as after a failed start
  app_->start_ui();
  ASSERT_TRUE(toolkit_.wait_for_wakes(5));
  EXPECT_EQ(text(app_->main().note_label), "the host backend is gone");
}

// The engine answers the start-up's Presence query before it registers, then
// says that it registered: the window shows what came last, however the UI's
// tasks are scheduled. Rounds, since a late reply needed a busy machine.
TEST_F(DesktopTest, AReplyKeepsItsPlaceAmongTheBackendsEvents) {
  // Each round first sends an unasked offline Presence with a reason, then repeats start_ui, so
  // every round begins with a different status showing.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    backend_says([] {
      session::Outgoing out;
      out.value = session::Presence{std::nullopt, false, std::string("the broker is away")};
      return out;
    }());
    app_->start_ui();
    std::optional<std::uint64_t> presence;
    for (int i = 0; i < 5; ++i) {
      auto request = next_request();
      ASSERT_TRUE(request);
      const auto& query = std::get<session::QueryRequest>(*request);
      // Only the Presence query's id is kept; the other four stay unanswered in this test.
      if (std::holds_alternative<session::query::Presence>(query.query)) presence = query.id;
    }
    ASSERT_TRUE(presence);
    std::vector<session::Outgoing> messages;
    // The reply and the event that follows it go in one batch. The window must end on the online
    // event, so a reply handled late must not overwrite it.
    messages.push_back(reply(*presence, {session::Presence{std::nullopt, false, std::nullopt}}));
    messages.push_back([] {
      session::Outgoing out;
      out.value = session::Presence{"123456789", true, std::nullopt};
      return out;
    }());
    backend_says(std::move(messages), 2);
    EXPECT_EQ(text(app_->main().status_label), "● Online, ready for connections");
    EXPECT_EQ(text(app_->main().id_label), "123 456 789");
    // Stops at the first failing round instead of repeating the same failure up to 50 times.
    if (HasFailure()) return;
  }
}

TEST_F(DesktopTest, OfflinePresenceShowsItsReason) {
  backend_says([] {
    session::Outgoing out;
    out.value = session::Presence{std::nullopt, false, std::string("the host service pipe is not trustworthy")};
    return out;
  }());
  EXPECT_EQ(text(app_->main().status_label), "○ Offline, the host service pipe is not trustworthy");
  // With no ID known, there is nothing to copy, so the copy button stays disabled.
  EXPECT_FALSE(toolkit_.item(app_->main().copy_id_button).enabled);
}

// --- Board ---

TEST_F(DesktopTest, AnIncomingRequestShowsTheBoard) {
  show_incoming();
  const Board& b = app_->board();
  EXPECT_EQ(text(b.peer_label), "123 456 789");
  EXPECT_EQ(text(b.trust_label), "First time connecting from this device.\nVerify before accepting.");
  EXPECT_EQ(text(b.words_label), "apple  ·  river  ·  stone  ·  cloud");
  EXPECT_TRUE(toolkit_.item(b.window).visible);
  // The board is both shown and activated, and Accept gets focus; the indicator and chat later
  // show without activation.
  EXPECT_TRUE(toolkit_.item(b.window).activated);
  EXPECT_EQ(toolkit_.focused(), b.accept_button);
  // All four grants start ticked, so a plain Accept grants everything.
  for (Control box : {b.input_box, b.clipboard_box, b.audio_box, b.files_box}) EXPECT_TRUE(toolkit_.item(box).checked);
  // Some time always passes between the event and the first look.
  clock_.advance(1ms);
  // Refreshing by hand takes the first reading without waiting for the timer, 1 ms after the
  // event.
  app_->refresh_countdown();
  EXPECT_EQ(text(b.countdown_label), "auto-declines in 57 s · permissions adjustable during the session");
  clock_.advance(1s);
  toolkit_.tick(b.countdown_timer);
  EXPECT_EQ(text(b.countdown_label), "auto-declines in 56 s · permissions adjustable during the session");
  // 61 s after the event, the label reads 0 s and does not go below it.
  clock_.advance(60s);
  toolkit_.tick(b.countdown_timer);
  EXPECT_EQ(text(b.countdown_label), "auto-declines in 0 s · permissions adjustable during the session");
  EXPECT_TRUE(toolkit_.item(b.window).visible);  // the engine ends it, not the board
}

// Only the exact strings "first" and "pinned" get their own text; empty, unknown or
// differently-cased values all get the changed-key warning.
TEST_F(DesktopTest, TrustTextsOnlyVouchForTheExactKnownValue) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"first", "First time connecting from this device.\nVerify before accepting."},
      {"pinned", "Known device.\nThe key matches the one you accepted before."},
      {"changed", "This ID's device key changed since you last accepted it.\nVerify before accepting."},
      {"", "This ID's device key changed since you last accepted it.\nVerify before accepting."},
      {"Pinned", "This ID's device key changed since you last accepted it.\nVerify before accepting."},
  };
  // Each case shows a new request on the same board, so this also checks that the trust line is
  // rewritten each time.
  for (const auto& [trust, expected] : cases) {
    show_incoming(trust);
    EXPECT_EQ(text(app_->board().trust_label), expected) << trust;
  }
}

TEST_F(DesktopTest, UntickingFilesThenAcceptSendsTheExactDecide) {
  show_incoming();
  const Board& b = app_->board();
  // A click toggles the box, which started ticked, so files ends up false in the Decide.
  toolkit_.click(b.files_box);
  toolkit_.click(b.accept_button);
  auto request = next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(line_of(*request),
            R"({"Command":{"Decide":{"accept":true,"grants":{"input":true,"clipboard":true,"audio":true,"files":false}}}})");
  // Answering hides the board and stops the countdown timer, so no further ticks update a board
  // nobody sees.
  EXPECT_FALSE(toolkit_.item(b.window).visible);
  EXPECT_FALSE(toolkit_.item(b.countdown_timer).running);
}

TEST_F(DesktopTest, TheBoardIgnoresKeysForItsFirstSecond) {
  show_incoming();
  const Board& b = app_->board();
  // A keyboard Enter, a keyboard click on Accept and a keyboard tick on the audio box all fall
  // within the first second: none of them acts, and the box stays checked.
  toolkit_.key(b.window, EventKind::Enter);
  toolkit_.click(b.accept_button, /*by_keyboard=*/true);
  toolkit_.click(b.audio_box, /*by_keyboard=*/true);
  EXPECT_TRUE(toolkit_.item(b.window).visible);
  EXPECT_TRUE(toolkit_.item(b.audio_box).checked);
  EXPECT_TRUE(no_request());
  // After a full second, keys count again, and Escape declines while still reporting all four
  // grants as ticked.
  clock_.advance(1s);
  toolkit_.key(b.window, EventKind::Escape);
  auto request = next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(line_of(*request),
            R"({"Command":{"Decide":{"accept":false,"grants":{"input":true,"clipboard":true,"audio":true,"files":true}}}})");
}

// What counts is when the key went down, not when the toolkit acts on it
// (GTK clicks at the key's release, Win32 clicks a button at Space's).
TEST_F(DesktopTest, AKeyThatWentDownInsideTheGuardNeverAnswersTheBoard) {
  // Each action below is raised as keyboard input, so the key guard applies to it.
  enum class Then { EnterEvent, ClickAccept, ClickDecline, TickAudioBox, Escape };
  const struct {
    std::string_view name;
    std::optional<std::chrono::milliseconds> down;  // after the board shows; none: no key went down
    std::chrono::milliseconds then_at;
    Then then;
    std::optional<bool> accept;  // the decision, none for none
    bool audio_ticked;           // the audio box afterwards
  } cases[] = {
      {"no key seen going down, Accept clicked by the keyboard at 1 s", std::nullopt, 1000ms, Then::ClickAccept, true,
       true},
      {"Return down at 0.9 s, Enter at 1.2 s", 900ms, 1200ms, Then::EnterEvent, std::nullopt, true},
      {"Return down at 0.9 s, Accept clicked at its release at 1.2 s", 900ms, 1200ms, Then::ClickAccept, std::nullopt,
       true},
      {"Space down at 0.9 s, Decline clicked at its release at 1.2 s", 900ms, 1200ms, Then::ClickDecline,
       std::nullopt, true},
      {"Space down at 0.9 s, the audio box ticked at 1.2 s", 900ms, 1200ms, Then::TickAudioBox, std::nullopt, true},
      {"Return down while the request before showed, Accept clicked at 1.5 s", -100ms, 1500ms, Then::ClickAccept,
       std::nullopt, true},
      {"Return down at 1 s", 1000ms, 1000ms, Then::ClickAccept, true, true},
      {"Space down at 1.1 s, Decline clicked at 1.2 s", 1100ms, 1200ms, Then::ClickDecline, false, true},
      {"Space down at 1.1 s, the audio box ticked at 1.2 s", 1100ms, 1200ms, Then::TickAudioBox, std::nullopt, false},
      {"Return down at 0.9 s, Escape at 1.2 s", 900ms, 1200ms, Then::Escape, false, true},
  };
  // Cases run one after another on the same App. Each case that leaves the board unanswered is
  // followed by the next case's new request, which replaces it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Board& b = app_->board();
    // A negative time means the key went down before this board appeared: the key is pressed
    // first, then time moves on by that amount, so the board shows 100 ms after it.
    if (c.down && *c.down < 0ms) {
      toolkit_.key(b.window, EventKind::KeyDown);
      clock_.advance(-*c.down);
    }
    show_incoming();
    const auto shown = clock_.now_mono();
    if (c.down && *c.down >= 0ms) {
      clock_.advance(*c.down);
      toolkit_.key(b.window, EventKind::KeyDown);
    }
    // Moves to exactly then_at after the board showed, whatever the key step already advanced. For
    // example, down at 0.9 s and then at 1.2 s advances 0.3 s more.
    clock_.advance(shown + c.then_at - clock_.now_mono());
    switch (c.then) {
      case Then::EnterEvent: toolkit_.raise(b.window, ToolkitEvent{EventKind::Enter, b.window, true}); break;
      case Then::ClickAccept: toolkit_.click(b.accept_button, true); break;
      case Then::ClickDecline: toolkit_.click(b.decline_button, true); break;
      case Then::TickAudioBox: toolkit_.click(b.audio_box, true); break;
      case Then::Escape: toolkit_.raise(b.window, ToolkitEvent{EventKind::Escape, b.window, true}); break;
    }
    // A key held down inside the guard blocks the tick, so the box stays checked. A key that went
    // down at 1.1 s lets the tick through, and the box ends unticked.
    EXPECT_EQ(toolkit_.item(b.audio_box).checked, c.audio_ticked);
    if (c.accept) {
      auto request = next_request();
      ASSERT_TRUE(request);
      EXPECT_EQ(std::get<session::command::Decide>(std::get<session::Command>(*request)).accept, *c.accept);
    } else {
      EXPECT_TRUE(no_request());
      EXPECT_TRUE(toolkit_.item(b.window).visible);
    }
  }
}

// A busy program takes a key in late: the key counts from when it went down,
// as the input system stamped it, not from when the program saw it.
TEST_F(DesktopTest, AKeyTakenInLateCountsFromWhenItWentDown) {
  const struct {
    std::string_view name;
    std::chrono::milliseconds seen;  // after the board shows
    std::chrono::milliseconds age;   // how long before that it went down
    bool answers;
  } cases[] = {
      {"down at 0.8 s, seen at 1.1 s", 1100ms, 300ms, false},
      {"down and seen at 1.1 s", 1100ms, 0ms, true},
      {"an age no key waits counts from when it is seen", 1100ms, kLongestKeyAge + 1ms, true},
  };
  // The key's age moves its down time back from when it was seen. Seen at 1.1 s with an age of 0.3
  // s, it went down at 0.8 s, inside the guard.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Board& b = app_->board();
    show_incoming();
    const auto shown = clock_.now_mono();
    clock_.advance(c.seen);
    toolkit_.key(b.window, EventKind::KeyDown, c.age);
    // Accept is clicked by the keyboard at 1.2 s in every case, so only the key's down time
    // decides the result.
    clock_.advance(shown + 1200ms - clock_.now_mono());
    toolkit_.click(b.accept_button, true);
    if (c.answers) {
      auto request = next_request();
      ASSERT_TRUE(request);
      EXPECT_TRUE(std::get<session::command::Decide>(std::get<session::Command>(*request)).accept);
    } else {
      EXPECT_TRUE(no_request());
      EXPECT_TRUE(toolkit_.item(b.window).visible);
      // Declining clears the board, so the next case starts from a request that was answered.
      toolkit_.key(b.window, EventKind::Escape);
      ASSERT_TRUE(next_request());
    }
  }
}

TEST_F(DesktopTest, ClosingTheBoardDeclinesAndAMouseClickCountsAtOnce) {
  show_incoming();
  // Closing the window counts as Decline. It is raised as non-keyboard input, so the guard does
  // not apply.
  toolkit_.raise(app_->board().window, ToolkitEvent{EventKind::Close, app_->board().window, false});
  auto request = next_request();
  ASSERT_TRUE(request);
  EXPECT_FALSE(std::get<session::command::Decide>(std::get<session::Command>(*request)).accept);
  show_incoming();
  // A click by default comes from the mouse, and it counts even though no time has passed since
  // the board showed.
  toolkit_.click(app_->board().accept_button);
  EXPECT_TRUE(std::get<session::command::Decide>(std::get<session::Command>(*next_request())).accept);
}

TEST_F(DesktopTest, UnlockedChangesTheTrustLineOnlyForThePeerOnTheBoard) {
  show_incoming();
  // An unlock for a different ID leaves the trust line of the peer on the board as it was.
  backend_says(event(session::Event::Unlocked{"987654321"}));
  EXPECT_EQ(text(app_->board().trust_label), "First time connecting from this device.\nVerify before accepting.");
  backend_says(event(session::Event::Unlocked{"123456789"}));
  EXPECT_EQ(text(app_->board().trust_label), "They know the unattended password.\nAccept to let them in.");
}

// --- Hosting, indicator, chat ---

TEST_F(DesktopTest, HostingShowsTheIndicatorAndPreparesTheChat) {
  show_incoming();
  start_hosting();
  const Indicator& i = app_->indicator();
  // Hosting hides the board, which was still showing the request, and shows the indicator without
  // taking focus.
  EXPECT_FALSE(toolkit_.item(app_->board().window).visible);
  EXPECT_TRUE(toolkit_.item(i.window).visible);
  EXPECT_FALSE(toolkit_.item(i.window).activated);
  EXPECT_EQ(text(i.status_label), "● Connected · 123 456 789");
  // The default grants leave files off, so the indicator's send-file button is disabled.
  EXPECT_FALSE(toolkit_.item(i.send_file_button).enabled);
  EXPECT_TRUE(toolkit_.item(app_->send_file_item()).enabled);
  EXPECT_EQ(text(app_->chat().window), "Chat with 123 456 789 · Zelk Remote");

  // Toggling files sends the full new grant set with Allow and enables the send-file button right
  // away.
  toolkit_.click(i.files_toggle);
  EXPECT_TRUE(toolkit_.item(i.send_file_button).enabled);
  EXPECT_EQ(line_of(*next_request()),
            R"({"Command":{"Allow":{"input":true,"clipboard":true,"audio":true,"files":true}}})");

  // While the link is down, sending files or chat is disabled, and the peer ID stays in the
  // status.
  backend_says(event(session::Event::Link{false}));
  EXPECT_EQ(text(i.status_label), "○ Reconnecting · 123 456 789");
  EXPECT_FALSE(toolkit_.item(i.send_file_button).enabled);
  EXPECT_FALSE(toolkit_.item(app_->chat().send_button).enabled);

  toolkit_.click(i.end_button);
  EXPECT_EQ(line_of(*next_request()), R"({"Command":"End"})");
}

// The bar is moved to x 1700 on a 1920-wide monitor, so it reaches past the monitor's right edge.
TEST_F(DesktopTest, CollapsingKeepsTheLeftEdgeAndExpandingKeepsTheBarOnItsMonitor) {
  start_hosting();
  const Indicator& i = app_->indicator();
  toolkit_.move(i.window, Rect{1700, 0, 902, 44});
  toolkit_.set_monitor(Rect{0, 0, 1920, 1080});
  toolkit_.click(i.collapse_button);
  // Collapsed to 320 wide from x 1700, the bar would end at 2020, so it is pulled back to 1920 −
  // 320 = 1600. The right frame line sits at 319, the last column.
  EXPECT_EQ(toolkit_.item(i.window).rect, (Rect{1600, 0, 320, 44}));
  EXPECT_EQ(text(i.collapse_button), "+");
  EXPECT_FALSE(toolkit_.item(i.chat_button).visible);
  EXPECT_EQ(toolkit_.item(i.frame_right).rect.x, 319);
  toolkit_.click(i.collapse_button);
  // Expanded back to 902, the bar is clamped to 1920 − 902 = 1018, so it stays on its monitor.
  EXPECT_EQ(toolkit_.item(i.window).rect, (Rect{1018, 0, 902, 44}));
  EXPECT_EQ(text(i.collapse_button), "−");
}

TEST_F(DesktopTest, ChatRoundTripWithCrLf) {
  start_hosting();
  const ChatWindow& c = app_->chat();
  // Text made only of blanks is neither sent nor cleared.
  toolkit_.type(c.message_box, " \t ");
  toolkit_.click(c.send_button);
  EXPECT_TRUE(no_request());
  EXPECT_EQ(text(c.message_box), " \t ");

  // The text is trimmed at both ends before sending; Enter on the chat window sends it, and the
  // box is cleared.
  toolkit_.type(c.message_box, "  hello there \n");
  toolkit_.key(c.window, EventKind::Enter);
  EXPECT_EQ(line_of(*next_request()), R"({"Command":{"Chat":{"text":"hello there"}}})");
  EXPECT_EQ(text(c.message_box), "");
  EXPECT_EQ(text(c.history_box), "");  // only what the engine sends back shows

  backend_says(event(session::ChatLine{true, "hello there", 1}));
  // A line the host wrote itself is added to the history but does not open the window.
  EXPECT_FALSE(toolkit_.item(c.window).visible);  // an own line does not show the window
  backend_says(event(session::ChatLine{false, "two\nlines\r\nhere", 2}));
  // Each line is prefixed with "You" or the grouped peer ID. Bare "\n" becomes "\r\n", and an
  // existing "\r\n" is not doubled.
  EXPECT_EQ(text(c.history_box), "You: hello there\r\n123 456 789: two\r\nlines\r\nhere\r\n");
  EXPECT_TRUE(toolkit_.item(c.window).visible);
  // A peer's line shows the chat window but does not take focus from what the user is doing.
  EXPECT_FALSE(toolkit_.item(c.window).activated);
}

// Sizes round to whole kB below a million bytes: 2500 → 3 kB, and 999,999 → 1000 kB, not 1.0 MB.
// MB shows one decimal, and GB shows two.
TEST_F(DesktopTest, TransferBalloons) {
  const struct {
    bool sent;
    std::string path;
    std::uint64_t bytes;
    std::optional<std::string> error;
    RecordingToolkit::Balloon balloon;
  } cases[] = {
      {true, "C:\\Users\\a\\x.txt", 999, {}, {"File sent", "x.txt · 999 B · verified"}},
      {false, "/home/a/y.bin", 1000, {}, {"File received", "y.bin · 1 kB · verified"}},
      {true, "z", 2500, {}, {"File sent", "z · 3 kB · verified"}},
      {true, "a\\b/c.iso", 1'500'000, {}, {"File sent", "c.iso · 1.5 MB · verified"}},
      {true, "big", 2'000'000'000, {}, {"File sent", "big · 2.00 GB · verified"}},
      {true, "k", 999'999, {}, {"File sent", "k · 1000 kB · verified"}},
      {false, "C:\\q.doc", 5, std::string("the disk is full"), {"File not copied", "q.doc: the disk is full"}},
  };
  for (const auto& c : cases) {
    backend_says(event(session::Event::Transfer{c.sent, c.path, c.bytes, c.error}));
    EXPECT_EQ(toolkit_.balloons().back(), c.balloon);
  }
}

TEST_F(DesktopTest, EndedBalloonsDependOnTheSummaryAndTheBoard) {
  show_incoming();
  // A decline made on the board gets no balloon, because the user just answered it.
  backend_says(event(session::Event::Ended{"declined", std::nullopt}));
  EXPECT_TRUE(toolkit_.balloons().empty());
  show_incoming();
  // A request that ended without an answer while the board showed gets a "Connection request"
  // balloon.
  backend_says(event(session::Event::Ended{"nobody answered in time", std::nullopt}));
  EXPECT_EQ(toolkit_.balloons().back(), (RecordingToolkit::Balloon{"Connection request", "nobody answered in time"}));
  backend_says(event(session::Event::Ended{"the viewer left", session::Summary{}}));
  EXPECT_EQ(toolkit_.balloons().back(), (RecordingToolkit::Balloon{"Session ended", "the viewer left"}));
  // The host's own End has no reason: the balloon still says something.
  start_hosting();
  // An empty reason with a summary is replaced by a fixed sentence, so the balloon is never blank.
  backend_says(event(session::Event::Ended{"", session::Summary{}}));
  EXPECT_EQ(toolkit_.balloons().back(),
            (RecordingToolkit::Balloon{"Session ended", "The session was ended on this PC."}));
}

TEST_F(DesktopTest, ACallOfferIsEndedAsUnsupported) {
  backend_says(event(session::Call{session::CallOffer{7, "sdp", false}}));
  // The offer's id is echoed in the end command, so the engine can tell which offer was refused.
  EXPECT_EQ(line_of(*next_request()), R"({"Command":{"Call":{"call":"end","id":7,"why":"unsupported"}}})");
  backend_says(event(session::Call{session::CallEnd{7, session::CallEndReason::Hangup}}));
  // An end the engine sends is taken in silently, with nothing sent back.
  EXPECT_TRUE(no_request());
}

// --- Unattended password and the safety warning ---

TEST_F(DesktopTest, SevenCharactersKeepTurnOnDisabled) {
  const MainWindow& m = app_->main();
  // The minimum counts characters, not bytes: seven "é" are 14 bytes yet keep the button off, and
  // an eighth enables it.
  toolkit_.type(m.password_box, "ééééééé");  // 7 characters, 14 bytes
  EXPECT_FALSE(toolkit_.item(m.turn_on_button).enabled);
  // Enter in the window is also blocked while the password is too short.
  toolkit_.key(m.window, EventKind::Enter);
  EXPECT_TRUE(no_request());
  toolkit_.type(m.password_box, "éééééééé");
  EXPECT_TRUE(toolkit_.item(m.turn_on_button).enabled);
}

TEST_F(DesktopTest, AnsweringNoSendsThePasswordAndWipesTheBox) {
  const MainWindow& m = app_->main();
  // Every message box is answered with No, the answer that lets the password go through.
  toolkit_.answer_boxes_with(BoxAnswer::No);
  toolkit_.type(m.password_box, "correct horse");
  toolkit_.click(m.turn_on_button);
  auto request = next_request();
  ASSERT_TRUE(request);
  const auto& set = std::get<session::command::SetUnattended>(std::get<session::Command>(*request));
  // The password arrives as a secret value read through view(), not as a plain string.
  EXPECT_EQ(set.password.view(), "correct horse");
  EXPECT_EQ(text(m.password_box), "");
  // The box was read once, through the secret path that wipes it. Keystrokes only asked for the
  // length, so the plain text read stays at zero.
  EXPECT_EQ(toolkit_.secrets_taken(), 1u);
  // Keystrokes asked only for the length: the text left the box once, wiped.
  EXPECT_EQ(toolkit_.texts_read(m.password_box), 0u);
  // An empty box falls back below the minimum, so turn-on is disabled again.
  EXPECT_FALSE(toolkit_.item(m.turn_on_button).enabled);
  ASSERT_EQ(toolkit_.boxes().size(), 1u);
  EXPECT_EQ(toolkit_.boxes()[0].title, "Read before continuing");
  // Pinning the length makes any edit to the warning text show up here.
  EXPECT_EQ(kWarningText.size(), 348u);
  const auto record = load_safety(scratch_.path() / "safety.json");
  // No acknowledges the warning: the acknowledgement time in ms is saved, and there is no
  // cool-down.
  EXPECT_EQ(record.acknowledged_ms, unix_ms(clock_.now_wall()));
  EXPECT_FALSE(record.cool_down_until_ms);
  // Acknowledged: the next password goes through without a warning.
  toolkit_.type(m.password_box, "another secret");
  toolkit_.click(m.turn_on_button);
  EXPECT_TRUE(next_request());
  // Still one box: with the acknowledgement saved, the second password causes no warning.
  EXPECT_EQ(toolkit_.boxes().size(), 1u);
}

TEST_F(DesktopTest, AnsweringYesLocksForTenMinutes) {
  const MainWindow& m = app_->main();
  // Yes leads to a second box, titled "Hang up", and nothing is sent.
  toolkit_.answer_boxes_with(BoxAnswer::Yes);
  toolkit_.type(m.password_box, "correct horse");
  toolkit_.click(m.turn_on_button);
  EXPECT_TRUE(no_request());
  ASSERT_EQ(toolkit_.boxes().size(), 2u);
  EXPECT_EQ(toolkit_.boxes()[1].title, "Hang up");
  EXPECT_EQ(kHangUpText.size(), 265u);
  EXPECT_EQ(text(m.note_label), "unattended access can be switched on in 10 min");
  std::ifstream in(scratch_.path() / "safety.json");
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // The file is written with two-space indentation. acknowledgedMs is null, and the cool-down ends
  // at now + 600,000 ms, which is ten minutes.
  EXPECT_EQ(saved, fmt::format("{{\n  \"acknowledgedMs\": null,\n  \"coolDownUntilMs\": {}\n}}",
                               unix_ms(clock_.now_wall()) + 600'000));
  // 9 min 30 s later, 30 s are left, and the note rounds that up to 1 min. Trying again shows no
  // new box and sends nothing.
  clock_.advance(9min + 30s);
  toolkit_.type(m.password_box, "correct horse");
  toolkit_.click(m.turn_on_button);
  EXPECT_EQ(text(m.note_label), "unattended access can be switched on in 1 min");
  EXPECT_EQ(toolkit_.boxes().size(), 2u);
  EXPECT_TRUE(no_request());
}

TEST_F(DesktopTest, ClosingTheWarningAnyOtherWayAcknowledgesNothing) {
  const MainWindow& m = app_->main();
  // The warning is dismissed without Yes or No.
  toolkit_.answer_boxes_with(BoxAnswer::Closed);
  toolkit_.type(m.password_box, "correct horse");
  toolkit_.click(m.turn_on_button);
  EXPECT_TRUE(no_request());
  EXPECT_EQ(text(m.note_label), "read the warning before switching on unattended access");
  // No file is written, so nothing is acknowledged and no cool-down starts.
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "safety.json"));
  toolkit_.type(m.password_box, "correct horse");
  toolkit_.click(m.turn_on_button);
  // The second try shows the warning again, making two boxes in all.
  EXPECT_EQ(toolkit_.boxes().size(), 2u);  // asked again
}

TEST(SafetyFile, ReadsObjectsAndArraysAndRefusesRepeats) {
  // Unknown keys are ignored, and null leaves a field empty.
  EXPECT_EQ(parse_safety(R"({"acknowledgedMs":5,"coolDownUntilMs":null,"other":"x"})"), (SafetyRecord{5, {}}));
  // An array is read by position, as acknowledgement and then cool-down, and must have both
  // entries: "[1]" is refused.
  EXPECT_EQ(parse_safety("[null, 7]"), (SafetyRecord{{}, 7}));
  EXPECT_EQ(parse_safety("{}"), (SafetyRecord{}));
  // A repeated key is refused rather than resolved as first or last wins, and a negative time is
  // refused too.
  EXPECT_FALSE(parse_safety(R"({"acknowledgedMs":5,"acknowledgedMs":6})"));
  EXPECT_FALSE(parse_safety(R"({"acknowledgedMs":-5})"));
  EXPECT_FALSE(parse_safety("[1]"));
  EXPECT_FALSE(parse_safety("not json"));
  // Minutes left round up: 599,001 ms left shows 10 min, 1 ms left shows 1 min, and none left
  // gives no note.
  EXPECT_EQ(cool_down_note(SafetyRecord{{}, 1000 + 599'001}, 1000, false),
            "unattended access can be switched on in 10 min");
  EXPECT_EQ(cool_down_note(SafetyRecord{{}, 1001}, 1000, false), "unattended access can be switched on in 1 min");
  EXPECT_FALSE(cool_down_note(SafetyRecord{{}, 1000}, 1000, false));
}

// --- Service set-up and files ---

TEST_F(DesktopTest, ServiceSetUpOutcomesBecomeMessageBoxes) {
  // The set-up hook returns either an exit code or an error text. Both live in locals, so each
  // case can change them between clicks.
  std::variant<std::uint32_t, std::string> outcome = std::uint32_t{1};
  bool restarted = false;
  Result<void> restart_result;
  app_.reset();
  // Hooks are positional: no file picker, the set-up outcome, the restart, then two hooks this
  // test leaves unset.
  build(SystemHooks{nullptr, [&](bool) { return outcome; },
                    [&]() -> Result<void> {
                      restarted = true;
                      return restart_result;
                    },
                    nullptr, nullptr});
  const Control button = app_->main().service_button;
  // The button is enabled by hand, because it stays disabled until an Identity reply arrives, and
  // none is sent here.
  toolkit_.set_enabled(button, true);
  const std::pair<std::variant<std::uint32_t, std::string>, std::string> cases[] = {
      {std::uint32_t{1}, "The host service was not installed (exit code 1). See the log for details."},
      {std::string("The operation was canceled by the user. (0x800704C7)"),
       "The host service was not installed: The operation was canceled by the user. (0x800704C7)"},
  };
  // Even with the inline thread hook, each click's result is posted back to the UI thread once, so
  // each click is awaited as one more wake.
  std::size_t wakes = toolkit_.wakes();
  for (const auto& [given, box] : cases) {
    outcome = given;
    toolkit_.click(button);
    ASSERT_TRUE(toolkit_.wait_for_wakes(++wakes));
    EXPECT_EQ(toolkit_.boxes().back().text, box);
    EXPECT_EQ(toolkit_.boxes().back().title, "Zelk Remote");
  }
  // A failed set-up never restarts the program.
  EXPECT_FALSE(restarted);
  outcome = std::uint32_t{0};
  // Exit code 0 is success, so the restart runs; here it fails, and that failure is set before the
  // click.
  restart_result = fail(Error("no such file"));
  toolkit_.click(button);
  ASSERT_TRUE(toolkit_.wait_for_wakes(++wakes));
  EXPECT_EQ(toolkit_.boxes().back().text, "The host service is installed. Zelk Remote restarts now to use the new setup.");
  EXPECT_TRUE(restarted);
  // A failed restart is shown in the note, and the program keeps running.
  EXPECT_EQ(text(app_->main().note_label), "restart failed: no such file");
  EXPECT_FALSE(toolkit_.quit_called());
  restart_result = {};
  toolkit_.click(button);
  ASSERT_TRUE(toolkit_.wait_for_wakes(++wakes));
  // A successful restart quits the program and removes the tray icon.
  EXPECT_TRUE(toolkit_.quit_called());
  EXPECT_FALSE(toolkit_.tray_visible());
}

TEST_F(DesktopTest, PickedFilesBecomeOnePush) {
  std::vector<std::string> chosen{"/a/1", "/a/2", "/a/3"};
  app_.reset();
  // Only the file-picker hook is set, returning whatever chosen holds when it is called.
  build(SystemHooks{[&]() -> Result<std::vector<std::string>> { return chosen; }, nullptr, nullptr, nullptr,
                    nullptr});
  // Files are granted here, so the indicator's send-file button is enabled for the second pick.
  start_hosting({true, true, true, true});
  toolkit_.click(app_->send_file_item());
  ASSERT_TRUE(toolkit_.wait_for_wakes(toolkit_.wakes()));
  // All three picked paths go in one Push, in the order they were chosen.
  EXPECT_EQ(line_of(*next_request()), R"({"Command":{"Push":{"paths":["/a/1","/a/2","/a/3"]}}})");
  // An empty pick, as from a cancelled dialog, sends no Push at all.
  chosen.clear();  // cancelled: nothing
  toolkit_.click(app_->indicator().send_file_button);
  EXPECT_TRUE(no_request());
}

// --- Quit ---

TEST_F(DesktopTest, QuitWhileTheEngineHostsInProcessEndsTheSessionFirst) {
  // Marking the engine as hosting in this process makes quitting end the session and wait for the
  // engine.
  app_->link()->in_process = true;
  start_hosting();
  toolkit_.click(app_->quit_item());
  // The tray icon goes at once, but the quit waits for Ended.
  EXPECT_FALSE(toolkit_.tray_visible());
  EXPECT_EQ(line_of(*next_request()), R"({"Command":"End"})");
  EXPECT_FALSE(toolkit_.quit_called());
  backend_says(event(session::Event::Ended{"ended here", session::Summary{}}));
  EXPECT_TRUE(toolkit_.quit_called());
}

// The restart after a set-up takes the way of a quit: the session the
// engine hosts in this process is ended first, and the program starts again
// only then (or once the engine's five seconds are up).
TEST_F(DesktopTest, ASetUpWhileTheEngineHostsInProcessEndsTheSessionBeforeTheRestart) {
  // The set-up hook always reports exit code 0, so each click leads to the restart.
  bool restarted = false;
  app_.reset();
  build(SystemHooks{nullptr, [](bool) { return std::variant<std::uint32_t, std::string>(std::uint32_t{0}); },
                    [&]() -> Result<void> {
                      restarted = true;
                      return {};
                    },
                    nullptr, nullptr});
  app_->link()->in_process = true;
  start_hosting();
  const std::size_t wakes = toolkit_.wakes();
  toolkit_.set_enabled(app_->main().service_button, true);
  toolkit_.click(app_->main().service_button);
  ASSERT_TRUE(toolkit_.wait_for_wakes(wakes + 1));
  EXPECT_EQ(toolkit_.boxes().back().text, "The host service is installed. Zelk Remote restarts now to use the new setup.");
  const auto end = next_request();
  ASSERT_TRUE(end) << "the session was not ended first";
  EXPECT_EQ(line_of(*end), R"({"Command":"End"})");
  // Neither the restart nor the quit happens until the engine reports the session ended.
  EXPECT_FALSE(restarted);
  EXPECT_FALSE(toolkit_.quit_called());
  backend_says(event(session::Event::Ended{"", session::Summary{}}));
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(toolkit_.quit_called());
  EXPECT_FALSE(toolkit_.tray_visible());
}

// The engine gets up to five seconds to end the session before the quit goes ahead regardless.
TEST_F(DesktopTest, QuitGivesTheEngineFiveSecondsAtMost) {
  app_->link()->in_process = true;
  start_hosting();
  toolkit_.click(app_->quit_item());
  ASSERT_TRUE(next_request());
  clock_.advance(4900ms);
  // A timer event raised at 4.9 s is too early to quit.
  toolkit_.raise(app_->main().window, ToolkitEvent{EventKind::Timer, 0, false});
  EXPECT_FALSE(toolkit_.quit_called());
  clock_.advance(100ms);
  // The quit timer is the one timer of the main window.
  for (Control c = 1; c < 200; ++c) {
    try {
      if (toolkit_.item(c).timer && toolkit_.item(c).parent == app_->main().window) toolkit_.tick(c);
    } catch (const std::out_of_range&) {
    }
  }
  EXPECT_TRUE(toolkit_.quit_called());
}

// Where no tray exists, closing the main window and a stop signal are the
// ways to quit: both end a hosted session first, as the tray's "Quit" does.
class QuitWithoutATray : public DesktopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitWithoutATray, EndsTheHostedSessionFirst) {
  // The parameter picks the way to quit: true for the stop signal, false for closing the main
  // window.
  const bool by_signal = GetParam();
  // Without a tray, quitting cannot come from the tray menu; only the signal and the close are
  // left.
  toolkit_.set_no_tray();
  app_->link()->in_process = true;
  start_hosting();
  if (by_signal) {
    // From a thread of its own, as the stop-signal thread asks.
    const std::size_t before = toolkit_.wakes();
    // The requester runs on its own thread and is joined. Its quit reaches the UI thread as one
    // wake, which is awaited before checking.
    std::thread(app_->quit_requester()).join();
    ASSERT_TRUE(toolkit_.wait_for_wakes(before + 1));
  } else {
    toolkit_.raise(app_->main().window, ToolkitEvent{EventKind::Close, app_->main().window, false});
  }
  EXPECT_EQ(line_of(*next_request()), R"({"Command":"End"})");
  EXPECT_FALSE(toolkit_.quit_called());
  backend_says(event(session::Event::Ended{"", session::Summary{}}));
  EXPECT_TRUE(toolkit_.quit_called());
}

INSTANTIATE_TEST_SUITE_P(CloseOrStopSignal, QuitWithoutATray, ::testing::Bool());

// With a tray, Escape hides the main window, since the tray can show it again. Without one, Escape
// leaves it showing and does not quit.
TEST_F(DesktopTest, EscapeHidesTheMainWindowOnlyWhereATrayBringsItBack) {
  const Control window = app_->main().window;
  toolkit_.show_window(window, true);
  toolkit_.key(window, EventKind::Escape);
  EXPECT_FALSE(toolkit_.item(window).visible);
  toolkit_.set_no_tray();
  toolkit_.show_window(window, true);
  toolkit_.key(window, EventKind::Escape);
  EXPECT_TRUE(toolkit_.item(window).visible);
  EXPECT_FALSE(toolkit_.quit_called());
}

TEST_F(DesktopTest, QuitWithoutASessionOrWithTheAgentEndsAtOnce) {
  // in_process stays false, so the session is hosted by the agent, and quitting neither sends End
  // nor waits.
  start_hosting();  // hosted by the agent: the session goes on without us
  toolkit_.click(app_->quit_item());
  EXPECT_TRUE(toolkit_.quit_called());
  EXPECT_TRUE(no_request());
}

TEST(Texts, GroupingSizesAndLineBreaks) {
  EXPECT_EQ(group_id_in_threes("123456789"), "123 456 789");
  // A short last group stays at the end: "1234" becomes "123 4", and an empty ID stays empty.
  EXPECT_EQ(group_id_in_threes("1234"), "123 4");
  EXPECT_EQ(group_id_in_threes(""), "");
  EXPECT_EQ(size_text(0), "0 B");
  EXPECT_EQ(file_name_of("a\\b/c"), "c");
  EXPECT_EQ(file_name_of("a/b\\c"), "c");
  // Bare "\n" becomes "\r\n", while an existing "\r\n" is kept as one pair.
  EXPECT_EQ(with_crlf("a\nb\r\nc"), "a\r\nb\r\nc");
  // The scaling rounds half away from zero: 530 × 1.25 = 662.5 → 663, 17 × 1.25 = 21.25 → 21, and
  // 17 × 1.5 = 25.5 → 26.
  EXPECT_EQ(scale(530, 120), 663);
  EXPECT_EQ(scale(17, 120), 21);
  EXPECT_EQ(scale(17, 144), 26);
}

}  // namespace
}  // namespace zelk::desktop
