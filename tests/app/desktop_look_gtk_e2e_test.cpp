// The GTK side's look at 96, 120 and 144 DPI on a private X server: the main
// window, the board, the indicator and the chat as the interface fills them,
// where no two controls overlap by GTK's own rectangles, every control stays
// inside its window, every text fits its box (or, where it can be long, ends
// in an ellipsis) and each window is read back from its screenshot.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "desktop/app.hpp"
#include "desktop/layout.hpp"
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
constexpr std::string_view kLongLog =
    "/var/lib/zelk-remote/a folder with a rather long name/logs/zelk-remote-agent-2026-12-16.log";

struct Named {
  std::string_view name;
  Control control;
};

struct Shown {
  std::string_view file;  // the screenshot's name
  std::string title;
  Control window;
  std::function<void()> open;        // fills the window and shows it
  std::vector<Named> controls;       // lines and frame edges meet on purpose and are left out
  std::vector<std::string> texts;    // what a person reads on it
  std::set<std::string_view> long_texts;  // the controls whose text may end in an ellipsis
};

bool overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool inside(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string describe(const Rect& r) { return fmt::format("({}, {}, {}×{})", r.x, r.y, r.width, r.height); }

Rect allocation(GtkWidget* widget) {
  GtkAllocation at;
  gtk_widget_get_allocation(widget, &at);
  return Rect{at.x, at.y, at.width, at.height};
}

// Lets GTK lay out and draw what is pending.
void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The shown window's own widgets, as GTK holds them: the children of its
// fixed container.
std::vector<GtkWidget*> widgets_of(const std::string& title) {
  std::vector<GtkWidget*> out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    const char* shown = gtk_window_get_title(GTK_WINDOW(window));
    if (!gtk_widget_get_visible(window) || shown == nullptr || title != shown) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window))));
    for (GList* c = children; c != nullptr; c = c->next) out.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
  }
  g_list_free(windows);
  return out;
}

// The label that shows a widget's text: the widget itself, or a button's or
// check box's caption.
GtkLabel* text_of(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return GTK_LABEL(widget);
  if (GTK_IS_BUTTON(widget)) {
    GtkWidget* caption = gtk_bin_get_child(GTK_BIN(widget));
    if (caption != nullptr && GTK_IS_LABEL(caption)) return GTK_LABEL(caption);
  }
  return nullptr;
}

// How the label's box cuts its text, or nothing when all of it shows.
std::optional<std::string> cut(GtkLabel* label) {
  PangoLayout* layout = gtk_label_get_layout(label);
  if (pango_layout_is_ellipsized(layout)) return "ends in an ellipsis";
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  const Rect box = allocation(GTK_WIDGET(label));
  if (logical.width > box.width || logical.height > box.height) {
    return fmt::format("needs {}×{} in {}", logical.width, logical.height, describe(box));
  }
  return std::nullopt;
}

class GtkLook : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    // Wide enough for the indicator bar at 144 DPI, whose picture X cannot
    // take where it runs off the screen.
    xvfb_ = new test::Xvfb("1920x1200x24");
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

TEST_P(GtkLook, NoControlsOverlapNoTextIsCutAndEveryWindowReadsBack) {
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

  // The start-up queries, answered as the engine would, with the texts that
  // run longest: an offline reason and a log path.
  a.start_ui();
  std::size_t answered = 0;
  ASSERT_TRUE(test::eventually([&] {
    pump();
    for (auto got = requests.try_recv(); got; got = requests.try_recv()) {
      const auto* query = std::get_if<session::QueryRequest>(&*got);
      if (query == nullptr) continue;
      const auto& q = query->query;
      session::Reply reply{session::Snapshot{session::Phase{session::Phase::Idle{}}}};
      if (std::holds_alternative<session::query::Presence>(q)) {
        reply.value = session::Presence{std::string("123456789"), false, std::string(kLongReason)};
      } else if (std::holds_alternative<session::query::Unattended>(q)) {
        reply.value = session::UnattendedStatus{};
      } else if (std::holds_alternative<session::query::Settings>(q)) {
        reply.value = session::Settings{};
      } else if (std::holds_alternative<session::query::Identity>(q)) {
        reply.value = session::AgentIdentity{std::string(64, 'a'), "/var/lib/zelk-remote", std::string(kLongLog), false};
      }
      session::Outgoing out;
      out.value = session::Outgoing::Reply{query->id, std::move(reply)};
      EXPECT_TRUE(outgoing.send(std::move(out)));
      ++answered;
    }
    return answered == 5;
  }));
  const MainWindow& m = a.main();
  ASSERT_TRUE(test::eventually([&] {
    pump();
    return kit.text(m.status_label).find("refused") != std::string::npos &&
           kit.text(m.hint_label).find("8 characters") != std::string::npos &&
           kit.text(m.log_label).find("agent") != std::string::npos;
  }));
  // One window at a time: a screenshot shows only what no other window covers.
  const Board& b = a.board();
  const Indicator& i = a.indicator();
  const ChatWindow& c = a.chat();
  const std::vector<Shown> windows{
      {"main", "Zelk Remote",
       m.window,
       [&] { kit.show_window(m.window, true); },
       {{"id", m.id_label}, {"copy id", m.copy_id_button}, {"status", m.status_label},
        {"unattended", m.unattended_heading}, {"password", m.password_box}, {"turn on", m.turn_on_button},
        {"hint", m.hint_label}, {"note", m.note_label}, {"this pc", m.this_pc_heading},
        {"lock on end", m.lock_on_end_box}, {"crash reports", m.report_crashes_box}, {"service", m.service_label},
        {"service button", m.service_button}, {"version", m.version_label}, {"log", m.log_label}},
       {"123 456 789", "Copy ID", "Offline, the broker could not be reached", "Unattended access",
        "set a password to allow unattended access", "Turn on",
        "At least 8 characters. The password never leaves this PC.", "The other side proves it knows it.",
        "This PC", "Lock this PC when a session ends", "Send crash reports to Zelk", "Host service not installed.",
        "Sessions work while you are signed in.", "Install", "Windows 7 build", "a folder with a rather long name"},
       {"status", "note", "log"}},
      {"main-password-set", "Zelk Remote",
       m.window,
       [&] {
         session::Outgoing set;
         set.value = session::UnattendedStatus{true, false, std::nullopt};
         ASSERT_TRUE(outgoing.send(std::move(set)));
         ASSERT_TRUE(test::eventually([&] {
           pump();
           return kit.visible(m.turn_off_button);
         }));
         kit.show_window(m.window, true);
       },
       {{"id", m.id_label}, {"copy id", m.copy_id_button}, {"status", m.status_label},
        {"unattended", m.unattended_heading}, {"password", m.password_box}, {"change", m.turn_on_button},
        {"hint", m.hint_label}, {"turn off", m.turn_off_button}, {"ask anyway", m.ask_anyway_box},
        {"note", m.note_label}, {"this pc", m.this_pc_heading}, {"lock on end", m.lock_on_end_box},
        {"crash reports", m.report_crashes_box}, {"service", m.service_label}, {"service button", m.service_button},
        {"version", m.version_label}, {"log", m.log_label}},
       {"new password", "Change", "Turn off", "Password set. Proved on this device with OPAQUE,",
        "never sent and never stored anywhere else.", "Ask on screen even when the password matches"},
       {"status", "note", "log"}},
      {"board", "Incoming connection · Zelk Remote",
       b.window,
       [&] { a.show_request("987654321", "first", {"apple", "river", "stone", "cloud"}, false, 58); },
       {{"title", b.title_label}, {"peer", b.peer_label}, {"trust", b.trust_label}, {"verify", b.verify_label},
        {"words", b.words_label}, {"input", b.input_box}, {"clipboard", b.clipboard_box}, {"audio", b.audio_box},
        {"files", b.files_box}, {"decline", b.decline_button}, {"accept", b.accept_button},
        {"countdown", b.countdown_label}},
       {"Incoming connection", "987 654 321", "First time connecting from this device.", "Verify before accepting.",
        "Verify together: both screens must show", "apple", "river", "stone", "cloud",
        "Keyboard & mouse: they control this PC", "Clipboard: text both ways", "Audio: they hear this PC",
        "Files: they browse and copy files both ways", "Decline", "Accept", "auto-declines in 58 s"},
       {}},
      {"indicator", "Zelk Remote · connected",
       i.window,
       [&] { a.show_session("987654321", session::Grants{true, true, true, true}, true); },
       {{"status", i.status_label}, {"input", i.input_toggle}, {"clipboard", i.clipboard_toggle},
        {"audio", i.audio_toggle}, {"files", i.files_toggle}, {"send a file", i.send_file_button},
        {"chat", i.chat_button}, {"end", i.end_button}, {"collapse", i.collapse_button}},
       {"Connected", "987 654 321", "Keyboard & mouse", "Clipboard", "Audio", "Files", "Send a file", "Chat", "End"},
       {}},
      {"chat", "Chat with 987 654 321 · Zelk Remote",
       c.window,
       [&] {
         a.open_chat("987654321", {session::ChatLine{false, "the printer is on the second floor", 0}});
         kit.show_window(c.window, true);
       },
       {{"history", c.history_box}, {"message", c.message_box}, {"send", c.send_button}},
       {"987 654 321: the printer is on the second floor", "Write a message", "Send"},
       {}},
  };

  // Small text reads poorly: the picture for the OCR engine is enlarged to
  // about three times 96 DPI.
  const int magnify = (3 * kLogicalDpi + dpi - 1) / dpi;
  test::Screen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  for (const Shown& w : windows) {
    SCOPED_TRACE(w.title);
    w.open();
    ASSERT_TRUE(test::eventually([&] {
      pump();
      return screen.shown_window(w.title).has_value();
    }));
    // Read back first: once it reads, GTK has laid it out and drawn it.
    const std::string name = fmt::format("desktop-gtk-{}-{}dpi.png", w.file, dpi);
    const auto enlarged = tmp.path() / name;
    std::string read;
    std::vector<std::string> missing;
    EXPECT_TRUE(test::eventually([&] {
      pump();
      const auto shown = screen.shown_window(w.title);
      if (!shown || !screen.save(*shown, test::screenshot_dir() / name) || !screen.save(*shown, enlarged, magnify)) {
        return false;
      }
      read = test::read_text(enlarged, true);
      missing.clear();
      for (const auto& text : w.texts) {
        if (!test::reads_as(read, text)) missing.push_back(text);
      }
      return missing.empty();
    })) << "not read in " << name << ": " << fmt::format("\"{}\"", fmt::join(missing, "\", \"")) << "\nread:\n"
        << read;

    const Rect window = kit.rect(w.window);
    for (std::size_t x = 0; x < w.controls.size(); ++x) {
      const Named& one = w.controls[x];
      if (!kit.visible(one.control)) continue;
      const Rect r = kit.rect(one.control);
      EXPECT_TRUE(inside(r, Rect{0, 0, window.width, window.height}))
          << one.name << " " << describe(r) << " leaves the window " << describe(window);
      for (std::size_t y = x + 1; y < w.controls.size(); ++y) {
        const Named& other = w.controls[y];
        if (!kit.visible(other.control)) continue;
        EXPECT_FALSE(overlap(r, kit.rect(other.control)))
            << one.name << " " << describe(r) << " overlaps " << other.name << " " << describe(kit.rect(other.control));
      }
    }
    // Every text shown, the edit boxes' cues among them, fits its box.
    const auto widgets = widgets_of(w.title);
    ASSERT_FALSE(widgets.empty());
    for (GtkWidget* widget : widgets) {
      GtkLabel* label = text_of(widget);
      if (label == nullptr || !gtk_widget_get_mapped(widget)) continue;
      const Rect at = allocation(widget);
      std::string who = fmt::format("the control at {}", describe(at));
      bool may_cut = false;
      for (const Named& one : w.controls) {
        if (!kit.visible(one.control)) continue;
        if (kit.rect(one.control) == at) {
          who = one.name;
          may_cut = w.long_texts.contains(one.name);
        } else if (GTK_IS_LABEL(widget) && inside(at, kit.rect(one.control))) {
          who = fmt::format("the cue of {}", one.name);
        }
      }
      if (may_cut) continue;
      const auto how = cut(label);
      EXPECT_FALSE(how) << who << " \"" << gtk_label_get_text(label) << "\" " << how.value_or("");
    }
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
