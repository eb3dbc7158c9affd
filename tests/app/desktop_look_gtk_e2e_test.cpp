// The GTK side's look at 96, 120 and 144 DPI on a private X server: the main
// window, the board, the indicator and the chat as the interface fills them,
// where no two controls overlap by GTK's own rectangles and every control
// stays inside its window; each window is read back from its screenshot.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/run.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (Bool, Status, None) would clash with the names above.
#include "support/x_screen.hpp"

namespace zelk::desktop {
namespace {

using namespace std::chrono_literals;

// A reason far wider than the status line.
constexpr std::string_view kLongReason =
    "the broker could not be reached: connection refused by every address the name resolved to";

struct Named {
  std::string_view name;
  Control control;
};

struct Shown {
  std::string_view file;  // the screenshot's name
  std::string title;
  Control window;
  std::vector<Named> controls;       // lines and frame edges meet on purpose and are left out
  std::vector<std::string> texts;    // what a person reads on it
};

bool overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::string describe(const Rect& r) { return fmt::format("({}, {}, {}×{})", r.x, r.y, r.width, r.height); }

// Lets GTK lay out and draw what is pending.
void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

class GtkLook : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb();
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static test::Xvfb* xvfb_;
};
test::Xvfb* GtkLook::xvfb_ = nullptr;

TEST_P(GtkLook, DISABLED_NoControlsOverlapAndEveryWindowReadsBack) {
  if (test::detail::run_program({"tesseract", "--version"}) != 0) GTEST_SKIP() << "tesseract is not installed";
  const int dpi = GetParam();
  auto toolkit = make_system_toolkit();
  ASSERT_TRUE(toolkit) << toolkit.error().text();
  gdk_screen_set_resolution(gdk_screen_get_default(), dpi);
  ASSERT_EQ((*toolkit)->dpi(), dpi);
  auto fonts = make_fonts(**toolkit);
  ASSERT_TRUE(fonts);

  test::TempDir tmp;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  runtime::ManualClock clock;
  runtime::Receiver<session::Request> requests;
  runtime::Sender<session::Outgoing> outgoing;
  auto app = App::build(**toolkit, *fonts, tmp.path(), rt.executor(), clock, SystemHooks{},
                        [&](runtime::Receiver<session::Request> rx, runtime::Sender<session::Outgoing> tx,
                            std::shared_ptr<BackendLink>) {
                          requests = std::move(rx);
                          outgoing = std::move(tx);
                        });
  ASSERT_TRUE(app) << app.error().text();
  App::bind_events(*app);
  Toolkit& kit = **toolkit;
  App& a = **app;

  // The texts the engine fills in: a long offline reason and the password hint.
  session::Outgoing offline;
  offline.value = session::Presence{std::string("123456789"), false, std::string(kLongReason)};
  ASSERT_TRUE(outgoing.send(std::move(offline)));
  session::Outgoing unattended;
  unattended.value = session::UnattendedStatus{};
  ASSERT_TRUE(outgoing.send(std::move(unattended)));
  const MainWindow& m = a.main();
  ASSERT_TRUE(test::eventually([&] {
    pump();
    return kit.text(m.status_label).find("refused") != std::string::npos &&
           kit.text(m.hint_label).find("8 characters") != std::string::npos;
  }));
  // One window at a time: a screenshot shows only what no other window covers.
  const auto show = [&](Control window) {
    if (window == m.window) kit.show_window(m.window, true);
    if (window == a.board().window) {
      a.show_request("987654321", "first", {"apple", "river", "stone", "cloud"}, false, 58);
    }
    if (window == a.indicator().window) a.show_session("987654321", session::Grants{true, true, true, true}, true);
    if (window == a.chat().window) {
      a.open_chat("987654321", {});
      kit.show_window(a.chat().window, true);
    }
  };

  const Board& b = a.board();
  const Indicator& i = a.indicator();
  const ChatWindow& c = a.chat();
  const std::vector<Shown> windows{
      {"main", "Zelk Remote",
       m.window,
       {{"id", m.id_label}, {"copy id", m.copy_id_button}, {"status", m.status_label},
        {"unattended", m.unattended_heading}, {"password", m.password_box}, {"turn on", m.turn_on_button},
        {"hint", m.hint_label}, {"note", m.note_label}, {"this pc", m.this_pc_heading},
        {"lock on end", m.lock_on_end_box}, {"crash reports", m.report_crashes_box}, {"service", m.service_label},
        {"service button", m.service_button}, {"version", m.version_label}, {"log", m.log_label}},
       {"Unattended access", "8 characters", "This PC", "Turn on", "Lock this PC"}},
      {"board", "Incoming connection · Zelk Remote",
       b.window,
       {{"title", b.title_label}, {"peer", b.peer_label}, {"trust", b.trust_label}, {"verify", b.verify_label},
        {"words", b.words_label}, {"input", b.input_box}, {"clipboard", b.clipboard_box}, {"audio", b.audio_box},
        {"files", b.files_box}, {"decline", b.decline_button}, {"accept", b.accept_button},
        {"countdown", b.countdown_label}},
       {"Incoming connection", "Decline", "Accept", "Clipboard"}},
      {"indicator", "Zelk Remote · connected",
       i.window,
       {{"status", i.status_label}, {"input", i.input_toggle}, {"clipboard", i.clipboard_toggle},
        {"audio", i.audio_toggle}, {"files", i.files_toggle}, {"send a file", i.send_file_button},
        {"chat", i.chat_button}, {"end", i.end_button}, {"collapse", i.collapse_button}},
       {"Connected", "Clipboard", "Audio", "Send a file", "Chat"}},
      {"chat", "Chat · Zelk Remote",
       c.window,
       {{"history", c.history_box}, {"message", c.message_box}, {"send", c.send_button}},
       {"Send"}},
  };

  test::Screen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  for (const Shown& w : windows) {
    SCOPED_TRACE(w.title);
    show(w.window);
    ASSERT_TRUE(test::eventually([&] {
      pump();
      return screen.shown_window(w.title).has_value();
    }));
    pump();
    const Rect window = kit.rect(w.window);
    for (std::size_t x = 0; x < w.controls.size(); ++x) {
      const Named& one = w.controls[x];
      if (!kit.visible(one.control)) continue;
      const Rect r = kit.rect(one.control);
      EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= window.width && r.y + r.height <= window.height)
          << one.name << " " << describe(r) << " leaves the window " << describe(window);
      for (std::size_t y = x + 1; y < w.controls.size(); ++y) {
        const Named& other = w.controls[y];
        if (!kit.visible(other.control)) continue;
        EXPECT_FALSE(overlap(r, kit.rect(other.control)))
            << one.name << " " << describe(r) << " overlaps " << other.name << " " << describe(kit.rect(other.control));
      }
    }
    const std::string name = fmt::format("desktop-gtk-{}-{}dpi.png", w.file, dpi);
    std::string read;
    EXPECT_TRUE(test::eventually(
        [&] {
          pump();
          const auto shown = screen.shown_window(w.title);
          if (!shown || !screen.save(*shown, test::screenshot_dir() / name)) return false;
          read = test::read_text(test::screenshot_dir() / name);
          for (const auto& text : w.texts) {
            if (read.find(test::lower(text)) == std::string::npos) return false;
          }
          return true;
        },
        60s))
        << "read in " << name << ":\n"
        << read;
    kit.set_visible(w.window, false);
    ASSERT_TRUE(test::eventually([&] {
      pump();
      return !screen.shown_window(w.title).has_value();
    }));
  }
  app->reset();
  rt.stop();
  rt.join();
}

INSTANTIATE_TEST_SUITE_P(Dpi, GtkLook, ::testing::Values(96, 120, 144));

}  // namespace
}  // namespace zelk::desktop
