// The built executable's GTK interface on a private X server, with an agent
// stand-in on the pipe: what a person sees of the main window and of the
// board for an incoming request, read back from screenshots (saved in the
// build folder's "screenshots" for people to look at) with an OCR engine.
// With the engine in the process and a local viewer in headless Chromium:
// quitting ends a hosted session first.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "support/agent_stand_in.hpp"
#include "support/chromium.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/local_session.hpp"
#include "support/png.hpp"
#include "support/process.hpp"
#include "support/test_broker.hpp"
#include "support/test_paths.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (Bool, Status, None) would clash with the names above.
#include "support/x_screen.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using test::lower;
using test::Screen;
using test::screenshot_dir;
using test::wait_for_texts;

constexpr std::string_view kDeviceId = "123456789";
const session::Event::Incoming kIncoming{"987654321", "first", {"apple", "river", "stone", "cloud"}};

// The built executable on a private X server, everything it writes in the
// test's folder.
class DesktopGtkProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(pipe_dir_);
    ::setenv("ZELK_PIPE_DIR", pipe_dir_.c_str(), 1);
  }

  // Everything the desktop writes stays in the test's folder.
  std::map<std::string, std::string> environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (tmp_.path() / "home").string()},
            {"XDG_DATA_HOME", (tmp_.path() / "xdg").string()},
            {"ZELK_DATA_DIR", (tmp_.path() / "data").string()},
            {"ZELK_PIPE_DIR", pipe_dir_.string()},
            {"DISPLAY", xvfb_.display()},
            {"NO_AT_BRIDGE", "1"}};
  }

  test::TempDir tmp_;
  test::Xvfb xvfb_;
  const fs::path pipe_dir_ = tmp_.path() / "pipe";
};

// What the program shows, read with an OCR engine.
class DesktopGtk : public DesktopGtkProgram {
 protected:
  void SetUp() override {
    if (test::detail::run_program({"tesseract", "--version"}) != 0) GTEST_SKIP() << "tesseract is not installed";
    DesktopGtkProgram::SetUp();
  }

  // The program with an agent stand-in on the pipe, once its main window
  // shows the agent's ID.
  void start_with_agent() {
    auto agent = test::AgentStandIn::start(std::string(kDeviceId));
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
    child_.emplace(ZELK_REMOTE_EXE, std::vector<std::string>{}, environment(), tmp_.path());
    screen_.emplace(xvfb_.display());
    ASSERT_TRUE(screen_->ok());
    wait_for_texts(*screen_, "Zelk Remote", {"123 456 789"}, screenshot_dir() / "desktop-gtk-main.png");
  }

  std::unique_ptr<test::AgentStandIn> agent_;
  std::optional<test::ChildProcess> child_;
  std::optional<Screen> screen_;
};

TEST_F(DesktopGtk, TheBuiltExecutableShowsTheMainWindowAndTheBoardForAnIncomingRequest) {
  auto agent = test::AgentStandIn::start(std::string(kDeviceId));
  ASSERT_TRUE(agent) << agent.error().text();
  test::ChildProcess child(ZELK_REMOTE_EXE, {}, environment(), tmp_.path());
  Screen screen(xvfb_.display());
  ASSERT_TRUE(screen.ok());

  // No tray on a bare X server: the main window opens in its place, and the
  // agent's device ID comes up in threes.
  const auto main_text =
      wait_for_texts(screen, "Zelk Remote", {"123 456 789", "Unattended access", "This PC"},
                     screenshot_dir() / "desktop-gtk-main.png");
  for (std::string_view text : {"123 456 789", "Unattended access", "This PC"}) {
    EXPECT_NE(main_text.find(lower(std::string(text))), std::string::npos)
        << text << " not read in:\n" << main_text << child.stderr_text();
  }

  (*agent)->send_event(session::Event{kIncoming});
  const std::vector<std::string> board_texts{"Incoming connection", "987 654 321", "apple", "river", "stone",
                                             "cloud", "Accept", "Decline"};
  const auto board_text = wait_for_texts(screen, "Incoming connection · Zelk Remote", board_texts,
                                         screenshot_dir() / "desktop-gtk-board.png");
  for (const auto& text : board_texts) {
    EXPECT_NE(board_text.find(lower(text)), std::string::npos) << text << " not read in:\n" << board_text;
  }

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// What `make run` shows where no agent serves the pipe: the engine runs in
// the process, registers, and its ID fills the window.
TEST_F(DesktopGtk, WithoutAnAgentTheWindowShowsTheIdTheEngineInTheProcessRegistered) {
  test::TestBroker broker;
  broker.assign_next_id("555666777");
  auto env = environment();
  env["ZELK_BROKER_URL"] = broker.url();
  test::ChildProcess child(ZELK_REMOTE_EXE, {}, env, tmp_.path());
  Screen screen(xvfb_.display());
  ASSERT_TRUE(screen.ok());

  const std::vector<std::string> texts{"555 666 777", "Online, ready for connections"};
  const auto seen = wait_for_texts(screen, "Zelk Remote", texts, screenshot_dir() / "desktop-gtk-main-in-process.png");
  for (const auto& text : texts) {
    EXPECT_NE(seen.find(lower(text)), std::string::npos) << text << " not read in:\n" << seen << child.stderr_text();
  }
  EXPECT_TRUE(broker.wait_registrations(1));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// Enter on the board goes to the focused button: a person who tabs to
// "Decline" and presses Enter declines; Enter with the focus on "Accept"
// accepts. Real key events, after the board's first second in which keys count
// for nothing.
TEST_F(DesktopGtk, EnterPressesTheFocusedButtonOfTheBoardAndClosingTheWindowQuits) {
  start_with_agent();
  if (HasFatalFailure()) return;
  auto& agent = agent_;
  auto& child = *child_;
  auto& screen = *screen_;

  const struct {
    std::string_view name;
    std::vector<Screen::Key> keys;
    bool accept;
  } cases[] = {
      {"shift-tab-to-decline", {{XK_Tab, true}, {XK_Return}}, false},
      {"enter-on-accept", {{XK_Return}}, true},
      {"tab-to-a-grant-box", {{XK_Tab}, {XK_Return}}, true},  // no button has the focus: Enter accepts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = agent->decisions().size();
    agent->send_event(session::Event{kIncoming});
    std::optional<Window> board;
    ASSERT_TRUE(test::eventually([&] { return (board = screen.shown_window("Incoming connection · Zelk Remote")); },
                                 test::allowing(test::kSessionStart)))
        << child.stderr_text();
    // The guard runs on the desktop's own clock from before the board showed:
    // past it, a key counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    screen.type(*board, c.keys);
    ASSERT_TRUE(test::eventually([&] { return agent->decisions().size() > before; }, test::allowing(test::kHandOff)))
        << child.stderr_text();
    const auto decisions = agent->decisions();
    EXPECT_EQ(decisions.size(), before + 1);
    EXPECT_EQ(decisions.back().accept, c.accept);
    EXPECT_TRUE(test::eventually([&] { return !screen.shown_window("Incoming connection · Zelk Remote"); }));
  }

  // Without a tray the main window is the program: closing it quits as the
  // tray's "Quit" does, rather than hiding it for good.
  const auto main_window = screen.shown_window("Zelk Remote");
  ASSERT_TRUE(main_window);
  screen.close(*main_window);
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

// A key that went down in the board's first second answers nothing, however
// late it comes up: GTK clicks the focused button at the key's release or
// 250 ms into the press, both past the guard here. Pressed afresh after the
// guard, the same key presses the focused button.
TEST_F(DesktopGtk, AKeyThatWentDownInTheBoardsFirstSecondAnswersNothingWhenItComesUp) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  start_with_agent();
  if (HasFatalFailure()) return;
  auto& agent = agent_;
  auto& child = *child_;
  auto& screen = *screen_;

  // The board shows after the request is sent, and its guard ends a second
  // after it shows: a press done within a second of the request went down
  // inside the guard, however slowly the program takes it in. A machine too
  // busy to show the board and press by then makes a round that proves
  // nothing, and the round is played again.
  constexpr int kRounds = 10;
  for (const KeySym key : {XK_Return, XK_space}) {
    SCOPED_TRACE(key == XK_Return ? "Return" : "Space");
    bool proved = false;
    for (int round = 0; round < kRounds && !proved; ++round) {
      const std::size_t before = agent->decisions().size();
      const auto asked = Clock::now();
      agent->send_event(session::Event{kIncoming});
      std::optional<Window> board;
      ASSERT_TRUE(test::eventually("the board",
                                   [&] { return (board = screen.shown_window("Incoming connection · Zelk Remote")); },
                                   test::allowing(test::kSessionStart)))
          << child.stderr_text();
      const auto seen = Clock::now();
      // Late in the guard, so that GTK's own click would come past it.
      std::this_thread::sleep_until(std::max(seen, asked + 850ms));
      screen.key(*board, key, true);
      proved = Clock::now() < asked + desktop::kBoardKeyGuard;
      std::this_thread::sleep_until(seen + 1200ms);
      screen.key(*board, key, false);
      // Shift+Tab moves the focus to "Decline": an answer from the first press
      // would be an Accept.
      std::this_thread::sleep_until(seen + 1500ms);
      screen.type(*board, {{XK_Tab, true}, {key}});
      ASSERT_TRUE(test::eventually("the board's answer", [&] { return agent->decisions().size() > before; },
                                   test::allowing(test::kHandOff)))
          << child.stderr_text();
      if (proved) {
        EXPECT_FALSE(agent->decisions().at(before).accept) << "the key pressed inside the guard answered the board";
      }
      EXPECT_TRUE(test::eventually("the board gone",
                                   [&] { return !screen.shown_window("Incoming connection · Zelk Remote"); },
                                   test::allowing(test::kHandOff)));
      EXPECT_EQ(agent->decisions().size(), before + 1);
    }
    EXPECT_TRUE(proved) << "in " << kRounds << " rounds the board never showed and took a key within a second";
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// The two ways to quit where there is no tray, and the service set-up, after
// which the program starts again.
enum class Quit { CloseTheMainWindow, Sigterm, ServiceSetUp };

std::string quit_name(const ::testing::TestParamInfo<Quit>& info) {
  switch (info.param) {
    case Quit::CloseTheMainWindow: return "CloseTheMainWindow";
    case Quit::Sigterm: return "Sigterm";
    case Quit::ServiceSetUp: return "ServiceSetUp";
  }
  return "?";
}

// Whether the process is gone: none by that number, or only its exit status
// left for a parent that is not this process.
bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto state = line.rfind(')');
  return state != std::string::npos && line.size() > state + 2 && line[state + 2] == 'Z';
}

// The journal's kinds in order, "?" for a line that is no JSON object.
std::vector<std::string> journal_kinds(const fs::path& log) {
  std::vector<std::string> kinds;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    kinds.push_back(entry.is_object() ? entry.value("kind", "?") : "?");
  }
  return kinds;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part + " ";
  return out;
}

// The program hosts a session for a local viewer, its engine in the process
// (no agent on the pipe), and is told to quit the way a person or the
// system can without a tray, or sets up the service (through a pkexec that
// stands in and succeeds) and so restarts: it ends the session first, as the
// tray's "Quit" does, so the journal, the broker and the viewer hear the end.
class DesktopGtkQuitWhileHosting : public DesktopGtkProgram, public ::testing::WithParamInterface<Quit> {
 protected:
  void SetUp() override {
    if (!test::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
    DesktopGtkProgram::SetUp();
  }
};

TEST_P(DesktopGtkQuitWhileHosting, EndsTheSessionFirst) {
  using namespace std::chrono_literals;
  constexpr std::string_view kHostId = "555666777";
  test::LocalViewer viewer(tmp_.path() / "viewer");
  // The viewer's engine takes the broker's first ID, the program the one
  // chosen here.
  const auto registered = [&](std::size_t count) {
    return viewer.broker().wait_until([&](const test::BrokerRecords& r) { return r.registrations.size() >= count; },
                                      test::allowing(test::kSessionStart));
  };
  ASSERT_TRUE(registered(1));
  viewer.broker().assign_next_id(std::string(kHostId));
  auto env = environment();
  env["ZELK_BROKER_URL"] = viewer.broker().url();
  if (GetParam() == Quit::ServiceSetUp) {
    const fs::path bin = tmp_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "pkexec") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    env["PATH"] = bin.string() + ":" + env["PATH"];
  }
  test::ChildProcess child(ZELK_REMOTE_EXE, {}, env, tmp_.path());
  Screen screen(xvfb_.display());
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(registered(2)) << child.stderr_text();

  viewer.bridge().set_host_id(std::string(kHostId));
  viewer.open_page("&connect");
  std::optional<Window> board;
  ASSERT_TRUE(test::eventually([&] { return (board = screen.shown_window("Incoming connection · Zelk Remote")); },
                               test::allowing(test::kSessionStart)))
      << child.stderr_text() << viewer.browser_log();
  // Keys count only once the board has shown for a second, on the
  // program's own clock.
  std::this_thread::sleep_for(1500ms);
  screen.type(*board, {{XK_Return}});

  std::optional<nlohmann::json> report;
  const auto report_shows = [&](auto done) {
    return test::eventually(
        [&] {
          report = viewer.report();
          return report && done(*report);
        },
        test::allowing(test::kSessionStart));
  };
  ASSERT_TRUE(report_shows([](const auto& r) { return r.value("framesDecoded", 0) > 0; }))
      << (report ? report->dump() : "the page never reported") << "\n"
      << child.stderr_text() << viewer.browser_log();

  const auto main_window = screen.shown_window("Zelk Remote");
  ASSERT_TRUE(main_window);
  if (GetParam() == Quit::CloseTheMainWindow) {
    screen.close(*main_window);
  } else if (GetParam() == Quit::Sigterm) {
    child.signal(SIGTERM);
  } else {
    // "Install…", laid out at (306, 426) and 110 x 32 at 96 DPI, the X
    // server's.
    screen.click(*main_window, 306 + 55, 426 + 16);
    // The set-up's message box is titled as the main window; its OK lets the
    // restart go on.
    std::optional<Window> box;
    ASSERT_TRUE(test::eventually(
        [&] {
          for (const Window w : screen.shown_windows("Zelk Remote")) {
            if (w != *main_window) box = w;
          }
          return box.has_value();
        },
        60s))
        << "no message box after the set-up\n" << child.stderr_text();
    screen.type(*box, {{XK_Return}});
    // The program starts again: a window of another process, stopped here
    // first, since it holds the first one's standard error open.
    std::optional<long> again;
    ASSERT_TRUE(test::eventually(
        [&] {
          for (const Window w : screen.shown_windows("Zelk Remote")) {
            if (const auto pid = screen.process_of(w); pid && *pid != child.pid()) again = pid;
          }
          return again.has_value();
        },
        60s))
        << "the program did not start again\n" << child.stderr_text();
    ::kill(static_cast<pid_t>(*again), SIGTERM);
    EXPECT_TRUE(test::eventually([&] { return process_gone(*again); }, 30s)) << "the restarted program did not stop";
  }
  EXPECT_EQ(child.wait(test::allowing(test::kProgramStart)), 0) << child.stderr_text();

  const auto kinds = journal_kinds(tmp_.path() / "data" / "sessions.log");
  const auto started = std::find(kinds.begin(), kinds.end(), "session_started");
  ASSERT_NE(started, kinds.end()) << joined(kinds);
  EXPECT_NE(std::find(started, kinds.end(), "session_ended"), kinds.end()) << joined(kinds);

  EXPECT_TRUE(viewer.broker().wait_until(
      [&](const test::BrokerRecords& records) {
        return std::any_of(records.received.begin(), records.received.end(), [&](const test::BrokerReceived& r) {
          return r.from == kHostId && std::holds_alternative<signal::to_broker::SessionEnded>(r.message);
        });
      },
      test::allowing(test::kProgramStart)))
      << "the program did not report the session's end to the broker";

  EXPECT_TRUE(report_shows([](const auto& r) { return r.value("state", "") == "ended: the host ended the session"; }))
      << (report ? report->dump() : "no report") << "\n"
      << viewer.browser_log();

}

INSTANTIATE_TEST_SUITE_P(WithoutATray, DesktopGtkQuitWhileHosting,
                         ::testing::Values(Quit::CloseTheMainWindow, Quit::Sigterm, Quit::ServiceSetUp), quit_name);

}  // namespace
}  // namespace zelk
