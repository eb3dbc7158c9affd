/*
 * Builds and runs the desktop interface. App::build makes the main window, tray icon and menu,
 * quit timer, safety record, UI queue and the two backend channels, starts the relay and the
 * backend, then builds the board, indicator and chat windows; any failing step ends the build with
 * its error. bind_events must come next so each window's events reach its handler, then start_ui
 * sends the start-up queries. Backend messages and worker-thread results come back through the
 * queue: a Wake on the main window drains it, and handle and the apply_ methods update the
 * controls. A quit may first wait for the engine to end a hosted session, and may restart the
 * program after a service set-up.
 */
#include "desktop/app.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/version.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zelk::desktop {
namespace {

using namespace std::chrono_literals;

// The status line for an online presence; offline text is built in apply_presence from the reason.
constexpr std::string_view kOnline = "● Online, ready for connections";
constexpr std::string_view kHintOn =
    "Password set. Proved on this device with OPAQUE,\nnever sent and never stored anywhere else.";
constexpr std::string_view kHintOff =
    "At least 8 characters. The password never leaves this PC.\nThe other side proves it knows it.";
// The password box's cue while unattended access is off; apply_unattended switches it to "new
// password" when it is on.
constexpr std::string_view kCueOff = "set a password to allow unattended access";
constexpr std::string_view kServiceOn = "Host service installed.\nReachable before anyone signs in.";
constexpr std::string_view kServiceOff = "Host service not installed.\nSessions work while you are signed in.";
constexpr std::string_view kSignatureNote =
    "Install KB4474419 from Windows Update, then Windows can check this signature.";
constexpr std::string_view kEndedHere = "The session was ended on this PC.";
// Both the TextChanged handler, which enables Turn on, and turn_on itself compare the box's length
// with this, so a 7-character password never leaves the box.
constexpr std::size_t kMinPassword = 8;
// How long a quit waits for the engine to end a hosted session: the engine
// itself may wait 3 s for the session's totals.
constexpr auto kQuitWait = 5s;
// Period of the quit timer: each tick compares the clock with quit_deadline_, so a quit can finish
// up to one period after the deadline.
constexpr auto kQuitPoll = 100ms;

// Keeps each built control in its slot until the first failure, whose error it keeps.
struct ControlTaker {
  // Set by the first failed build and never overwritten, since the && chain stops calling once a
  // call returns false.
  std::optional<Error> error;
  // Returns false on failure so the && chain in the builders stops there; earlier controls stay in
  // their slots and later slots keep 0.
  bool operator()(Control& slot, Result<Control> control) {
    if (!control) {
      error = control.error();
      return false;
    }
    slot = *control;
    return true;
  }
};

}  // namespace

std::string version_text() { return fmt::format("Zelk Remote {} · Windows 7 build", kVersion); }

// Decimal units with one rounding step each: 1'500'000 B gives 1.5 and prints "1.5 MB";
// 2'000'000'000 B prints "2.00 GB".
std::string size_text(std::uint64_t bytes) {
  // Halves round away from zero (2500 B reads 3 kB), as people round.
  const auto rounded = [](double value, int decimals) {
    const double factor = std::pow(10.0, decimals);
    return std::round(value * factor) / factor;
  };
  const double b = static_cast<double>(bytes);
  // Below 1000 the integer itself is printed, with no decimals: 999 gives "999 B".
  if (b < 1000) return fmt::format("{} B", bytes);
  if (b < 1'000'000) return fmt::format("{:.0f} kB", rounded(b / 1000, 0));
  if (b < 1'000'000'000) return fmt::format("{:.1f} MB", rounded(b / 1'000'000, 1));
  return fmt::format("{:.2f} GB", rounded(b / 1'000'000'000, 2));
}

std::string file_name_of(std::string_view path) {
  // Either separator counts, so mixed paths work; a path with none comes back whole, and one
  // ending in a separator gives an empty name.
  const auto at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string with_crlf(std::string_view text) {
  std::string out;
  // Eight extra bytes is only a first guess; more line feeds simply grow the string.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "a\nb\r\n" becomes "a\r\nb\r\n": only the bare feed gains a CR, and a feed at index 0 has no
    // predecessor, so it always gains one.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

App::App(Toolkit& toolkit, boost::asio::any_io_executor executor, runtime::Clock& clock, SystemHooks hooks)
    : toolkit_(toolkit), executor_(std::move(executor)), clock_(clock), hooks_(std::move(hooks)) {}

// tray_icon_ stays 0 unless build got as far as creating the tray, so an App dropped before that
// does not hide a tray it never made.
App::~App() {
  if (tray_icon_ != 0) toolkit_.hide_tray();
}

Result<std::shared_ptr<App>> App::build(Toolkit& toolkit, const UiFonts& fonts, std::filesystem::path data_dir,
                                        boost::asio::any_io_executor executor, runtime::Clock& clock,
                                        SystemHooks hooks, BackendStarter start_backend) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<App> app(new App(toolkit, executor, clock, std::move(hooks)));
  if (auto built = app->build_main(fonts); !built) return fail(built.error());
  auto tray = toolkit.create_tray(app->main_.window, kAppTitle);
  if (!tray) return fail(tray.error());
  app->tray_icon_ = *tray;
  // The send-file item starts disabled; hosting enables it and session_ended disables it again.
  for (auto [slot, text, enabled] :
       {std::tuple{&app->show_item_, std::string_view("Show Zelk Remote"), true},
        std::tuple{&app->send_file_item_, std::string_view("Send a file to the viewer…"), false},
        std::tuple{&app->quit_item_, std::string_view("Quit"), true}}) {
    auto item = toolkit.add_menu_item(text, enabled);
    if (!item) return fail(item.error());
    *slot = *item;
  }
  // Created here but started only by end_session_then_quit when a quit must wait for the engine.
  auto quit_timer = toolkit.create_timer(app->main_.window, kQuitPoll);
  if (!quit_timer) return fail(quit_timer.error());
  app->quit_timer_ = *quit_timer;
  app->safety_path_ = data_dir / kSafetyFileName;
  // The record read from the data folder drives check_unattended_safety; it is written back to the
  // same path when the warning is answered.
  app->safety_ = load_safety(app->safety_path_);
  // The waker posts a Wake to the main window, which on_main_event answers with drain(), so other
  // threads never touch the controls.
  app->queue_ = std::make_shared<UiQueue>(toolkit.waker(app->main_.window));

  auto [request_tx, request_rx] = runtime::unbounded_channel<session::Request>();
  auto [outgoing_tx, outgoing_rx] = runtime::unbounded_channel<session::Outgoing>();
  app->link_ = std::make_shared<BackendLink>(std::move(request_tx));
  // relay_events moves what the backend sends on the outgoing channel into the UI queue.
  runtime::spawn(executor, relay_events(app->link_, std::move(outgoing_rx), app->queue_));
  // The backend gets the request receiver and the outgoing sender; the link keeps the request
  // sender that send_command and the handlers use.
  start_backend(std::move(request_rx), std::move(outgoing_tx), app->link_);

  // These windows are built after the backend has started, so a failure here returns an error with
  // the backend already running.
  if (auto built = app->build_board(fonts); !built) return fail(built.error());
  if (auto built = app->build_indicator(); !built) return fail(built.error());
  if (auto built = app->build_chat(); !built) return fail(built.error());
  return app;
}

Result<void> App::build_main(const UiFonts& fonts) {
  auto& t = toolkit_;
  const int dpi = t.dpi();
  // Every rect is given at a fixed design size and passed through scale with the screen's dpi.
  auto window = t.create_window(WindowSpec{std::string(kAppTitle), scale(Rect{0, 0, 440, 530}, dpi), true, false,
                                           false, false, true, true});
  if (!window) return fail(window.error());
  MainWindow& m = main_;
  m.window = *window;
  const Control w = m.window;
  ControlTaker take;
  ControlSpec password;
  password.kind = ControlKind::Edit;
  password.rect = scale(Rect{24, 152, 270, 28}, dpi);
  password.cue = std::string(kCueOff);
  password.password = true;
  ControlSpec log_line;
  log_line.kind = ControlKind::Label;
  log_line.rect = scale(Rect{24, 506, 392, 22}, dpi);
  log_line.font = fonts.small;
  log_line.ellipsis = true;
  // Built top to bottom; the chain stops at the first failed control, and its error is returned.
  const bool ok =
      take(m.id_label, label_at(t, w, "· · ·", fonts.id, Rect{24, 18, 280, 46})) &&
      take(m.copy_id_button, button_at(t, w, "Copy ID", 306, 26, 110, 32)) &&
      take(m.status_label, label_at(t, w, "○ Offline, starting", 0, Rect{24, 70, 392, 22})) &&
      take(m.top_line, line_at(t, w, kLineColour, Rect{24, 104, 392, 1})) &&
      take(m.unattended_heading, heading_label(t, w, fonts.heading, "Unattended access", 118)) &&
      take(m.password_box, t.create_control(w, password)) &&
      take(m.turn_on_button, button_at(t, w, "Turn on", 306, 150, 110, 32)) &&
      take(m.hint_label, text_label(t, w, "\n", fonts.small, 188, 270, 40)) &&
      take(m.turn_off_button, button_at(t, w, "Turn off", 306, 190, 110, 32)) &&
      take(m.ask_anyway_box, option_box(t, w, "Ask on screen even when the password matches", 232)) &&
      take(m.note_label, text_label(t, w, "\n", fonts.small, 264, 392, 40)) &&
      take(m.middle_line, separator_line(t, w, 314, 392)) &&
      take(m.this_pc_heading, heading_label(t, w, fonts.heading, "This PC", 328)) &&
      take(m.lock_on_end_box, option_box(t, w, "Lock this PC when a session ends", 362)) &&
      take(m.report_crashes_box, option_box(t, w, "Send crash reports to Zelk", 390)) &&
      take(m.service_label, text_label(t, w, "\n", fonts.small, 424, 270, 40)) &&
      take(m.service_button, button_at(t, w, "Install…", 306, 426, 110, 32)) &&
      take(m.bottom_line, separator_line(t, w, 474, 392)) &&
      take(m.version_label, text_label(t, w, version_text(), fonts.small, 486, 392, 20)) &&
      take(m.log_label, t.create_control(w, log_line));
  if (!ok) return fail(*take.error);
  // Copy ID waits for an ID from apply_presence, Turn on for eight characters, the service button
  // for apply_identity.
  t.set_enabled(m.copy_id_button, false);
  t.set_enabled(m.turn_on_button, false);
  t.set_enabled(m.service_button, false);
  // Turn off and the ask-anyway box appear only when apply_unattended reports unattended access
  // on.
  t.set_visible(m.turn_off_button, false);
  t.set_visible(m.ask_anyway_box, false);
  return {};
}

Result<void> App::build_board(const UiFonts& fonts) {
  auto& t = toolkit_;
  const int dpi = t.dpi();
  auto window = t.create_window(WindowSpec{"Incoming connection · Zelk Remote", scale(Rect{0, 0, 460, 432}, dpi),
                                           true, true, false, false, false, true});
  if (!window) return fail(window.error());
  Board& b = board_;
  b.window = *window;
  const Control w = b.window;
  ControlTaker take;
  const bool ok = take(b.title_label, label_at(t, w, "Incoming connection", fonts.heading, Rect{24, 18, 412, 26})) &&
                  take(b.peer_label, label_at(t, w, "", fonts.id, Rect{24, 48, 412, 46})) &&
                  take(b.trust_label, label_at(t, w, "\n", 0, Rect{24, 100, 412, 44})) &&
                  take(b.verify_label, label_at(t, w, "Verify together: both screens must show", fonts.small,
                                                Rect{24, 150, 412, 22})) &&
                  take(b.words_label, label_at(t, w, "", fonts.words, Rect{24, 174, 412, 32})) &&
                  take(b.line, separator_line(t, w, 216, 412)) &&
                  take(b.input_box, grant_box(t, w, "Keyboard && mouse: they control this PC", 228)) &&
                  take(b.clipboard_box, grant_box(t, w, "Clipboard: text both ways", 256)) &&
                  take(b.audio_box, grant_box(t, w, "Audio: they hear this PC", 284)) &&
                  take(b.files_box, grant_box(t, w, "Files: they browse and copy files both ways", 312)) &&
                  take(b.decline_button, button_at(t, w, "Decline", 24, 350, 190, 36)) &&
                  take(b.accept_button, button_at(t, w, "Accept", 246, 350, 190, 36)) &&
                  take(b.countdown_label, text_label(t, w, "", fonts.small, 398, 412, 22)) &&
                  take(b.countdown_timer, t.create_timer(w, 1s));
  if (!ok) return fail(*take.error);
  return {};
}

Result<void> App::build_indicator() {
  auto& t = toolkit_;
  const int dpi = t.dpi();
  // The bar's position comes from the work area and screen width before the window is created at
  // that place.
  const BarPlace place = indicator_place(t.work_area(), t.screen_width(), dpi);
  auto window = t.create_window(WindowSpec{"Zelk Remote · connected", scale(Rect{place.x, place.y, 902, 44}, dpi),
                                           false, true, true, true, false, false});
  if (!window) return fail(window.error());
  Indicator& i = indicator_;
  i.window = *window;
  const Control w = i.window;
  ControlTaker take;
  const bool ok = take(i.status_label, label_at(t, w, "", 0, Rect{14, 11, 256, 22})) &&
                  take(i.input_toggle, check_box_at(t, w, "Keyboard && mouse", Rect{276, 11, 140, 22})) &&
                  take(i.clipboard_toggle, check_box_at(t, w, "Clipboard", Rect{420, 11, 84, 22})) &&
                  take(i.audio_toggle, check_box_at(t, w, "Audio", Rect{508, 11, 66, 22})) &&
                  take(i.files_toggle, check_box_at(t, w, "Files", Rect{578, 11, 60, 22})) &&
                  take(i.send_file_button, button_at(t, w, "Send a file…", 644, 8, 96, 28)) &&
                  take(i.chat_button, button_at(t, w, "Chat", 746, 8, 56, 28)) &&
                  take(i.end_button, button_at(t, w, "End", 808, 8, 44, 28)) &&
                  take(i.collapse_button, button_at(t, w, "−", 858, 8, 34, 28)) &&
                  take(i.frame_top, frame_edge(t, w, 0, 0, 902, 1)) &&
                  take(i.frame_bottom, frame_edge(t, w, 0, 43, 902, 1)) &&
                  take(i.frame_left, frame_edge(t, w, 0, 0, 1, 44)) &&
                  take(i.frame_right, frame_edge(t, w, 901, 0, 1, 44));
  if (!ok) return fail(*take.error);
  return {};
}

Result<void> App::build_chat() {
  auto& t = toolkit_;
  const int dpi = t.dpi();
  auto window = t.create_window(
      WindowSpec{"Chat · Zelk Remote", scale(Rect{0, 0, 380, 320}, dpi), true, true, false, false, false, true});
  if (!window) return fail(window.error());
  ChatWindow& c = chat_;
  c.window = *window;
  ControlSpec history;
  history.kind = ControlKind::History;
  history.rect = scale(Rect{12, 12, 356, 252}, dpi);
  // Built one control at a time rather than with ControlTaker, returning at the first failure.
  auto made = t.create_control(c.window, history);
  if (!made) return fail(made.error());
  c.history_box = *made;
  ControlSpec message;
  message.kind = ControlKind::Edit;
  message.rect = scale(Rect{12, 278, 272, 28}, dpi);
  message.cue = "Write a message";
  // The message box is given a limit of 2000.
  message.limit = 2000;
  made = t.create_control(c.window, message);
  if (!made) return fail(made.error());
  c.message_box = *made;
  ControlSpec send;
  send.kind = ControlKind::Button;
  send.text = "Send";
  send.rect = scale(Rect{296, 276, 72, 32}, dpi);
  made = t.create_control(c.window, send);
  if (!made) return fail(made.error());
  c.send_button = *made;
  return {};
}

void App::bind_events(const std::shared_ptr<App>& app) {
  // Handlers hold only a weak reference: once the App is gone, a late event finds nothing to lock
  // and is dropped.
  const std::weak_ptr<App> weak = app;
  using Method = void (App::*)(const ToolkitEvent&);
  for (auto [window, method] : {std::pair<Control, Method>{app->main_.window, &App::on_main_event},
                                std::pair<Control, Method>{app->board_.window, &App::on_board_event},
                                std::pair<Control, Method>{app->indicator_.window, &App::on_indicator_event},
                                std::pair<Control, Method>{app->chat_.window, &App::on_chat_event}}) {
    app->toolkit_.set_handler(window, [weak, method](const ToolkitEvent& event) {
      // Calls the member-function pointer chosen for that window on the locked App.
      if (auto strong = weak.lock()) ((*strong).*method)(event);
    });
  }
}

void App::start_ui() {
  // The hook may be unset, as in tests, and is then treated as false.
  if (hooks_.needs_signature_update && hooks_.needs_signature_update()) {
    // Kept as note_fallback so that show_note with empty text brings the notice back instead of
    // blanking the label.
    main_.note_fallback = std::string(kSignatureNote);
    toolkit_.set_text(main_.note_label, kSignatureNote);
    toolkit_.balloon("Windows 7 needs an update", kSignatureNote);
  }
  for (session::Query query : {session::Query(session::query::Presence{}), session::Query(session::query::Unattended{}),
                               session::Query(session::query::Settings{}), session::Query(session::query::Identity{}),
                               session::Query(session::query::Snapshot{})}) {
    // Each query runs as its own task; answers come back as Answered items through the queue in
    // whatever order they finish.
    runtime::spawn(executor_, ask_backend(std::move(query), queue_, link_, clock_));
  }
}

// --- Main window ---

void App::show_main_window() { toolkit_.show_window(main_.window, true); }

void App::show_note(std::string_view text) {
  // Empty text restores the fallback: the signature notice when one was set, otherwise an empty
  // label.
  toolkit_.set_text(main_.note_label, text.empty() ? std::string_view(main_.note_fallback) : text);
}

void App::on_main_event(const ToolkitEvent& event) {
  const MainWindow& m = main_;
  const Control c = event.control;
  switch (event.kind) {
    case EventKind::Wake:
      drain();
      return;
    case EventKind::Timer:
      // Only the quit timer acts, and only once the deadline has passed; earlier ticks and other
      // timers do nothing here.
      if (c == quit_timer_ && quit_deadline_ && clock_.now_mono() >= *quit_deadline_) finish_quit();
      return;
    case EventKind::TrayLeftUp:
      show_main_window();
      return;
    case EventKind::TrayMenu:
      toolkit_.popup_menu(m.window);
      return;
    case EventKind::MenuItem:
      if (c == show_item_) show_main_window();
      if (c == send_file_item_) start_picker();
      if (c == quit_item_) quit();
      return;
    case EventKind::Enter:
      // Enter on the window goes through turn_on, which repeats the enabled and length checks
      // itself.
      if (c == m.window) turn_on();
      return;
    case EventKind::Escape:
      // Without a tray nothing could bring a hidden main window back.
      if (c == m.window && toolkit_.has_tray()) toolkit_.set_visible(m.window, false);
      return;
    case EventKind::Close:
      if (c != m.window) return;
      if (toolkit_.has_tray()) {
        toolkit_.set_visible(m.window, false);
      } else {
        quit();  // the only way to quit there
      }
      return;
    case EventKind::TextChanged:
      if (c == m.password_box) {
        // Only the length: the text is taken once, when it is used.
        toolkit_.set_enabled(m.turn_on_button, toolkit_.text_length(m.password_box) >= kMinPassword);
      }
      return;
    case EventKind::KeyDown:
      return;
    // Clicks leave the switch and are matched against the controls below.
    case EventKind::Click:
      break;
  }
  if (c == m.copy_id_button) {
    copy_id();
  } else if (c == m.turn_on_button) {
    turn_on();
  } else if (c == m.turn_off_button) {
    send_command(*link_, session::command::ClearUnattended{});
  } else if (c == m.ask_anyway_box) {
    send_command(*link_, session::command::AskAnyway{toolkit_.checked(c)});
  } else if (c == m.lock_on_end_box) {
    send_command(*link_, session::command::SetLockOnEnd{toolkit_.checked(c)});
  } else if (c == m.report_crashes_box) {
    send_command(*link_, session::command::SetReportCrashes{toolkit_.checked(c)});
  } else if (c == m.service_button) {
    // The button's action follows the last identity reported: remove when installed, install when
    // not.
    start_setup(!m.service_installed);
  }
}

void App::turn_on() {
  // Counted without taking the text out of the box: a short password stays.
  if (!toolkit_.enabled(main_.turn_on_button)) return;
  if (toolkit_.text_length(main_.password_box) < kMinPassword) return;
  // Taken only after both checks pass, so a rejected attempt leaves the typed text in the box.
  SecretBuffer password = toolkit_.take_secret_text(main_.password_box);
  toolkit_.set_enabled(main_.turn_on_button, false);
  const bool ask_anyway = toolkit_.checked(main_.ask_anyway_box);
  if (!check_unattended_safety()) return;  // the buffer wipes itself
  send_command(*link_, session::command::SetUnattended{std::move(password), ask_anyway});
}

void App::copy_id() {
  if (!device_id_) return;
  if (auto copied = toolkit_.set_clipboard_text(*device_id_); !copied) {
    show_note(fmt::format("the ID was not copied: {}", copied.error().text()));
  }
}

bool App::check_unattended_safety() {
  // The wall clock is read once here, and the before-1970 flag from this reading is reused for
  // both cool-down checks.
  const auto wall = clock_.now_wall();
  const bool before_epoch = wall.time_since_epoch().count() < 0;
  std::uint64_t now = unix_ms(wall);
  // The warning is shown only when no cool-down is running and no answer has been recorded yet.
  const bool cooling = cool_down_note(safety_, now, before_epoch).has_value();
  if (!cooling && !safety_.acknowledged_ms) {
    const BoxAnswer answer =
        toolkit_.message_box(main_.window, kWarningTitle, kWarningText, BoxIcon::Warning, BoxButtons::YesNo);
    // Read again after the modal box, which may have stayed open a long time, so the stored stamps
    // mark when it was answered.
    now = unix_ms(clock_.now_wall());
    // Only an explicit answer counts: a box closed any other way asks again
    // next time.
    if (answer == BoxAnswer::Yes || answer == BoxAnswer::No) {
      if (answer == BoxAnswer::Yes) {
        // A Yes starts a cool-down of kCoolDownMs from the answer and records no acknowledgement;
        // a No records the acknowledgement.
        safety_.cool_down_until_ms = now + kCoolDownMs;
      } else {
        safety_.acknowledged_ms = now;
      }
      // A failed save is only logged; the record in memory still applies for this run.
      if (auto saved = store_safety(safety_path_, safety_); !saved) {
        log::warn(kSafetyTarget, "safety record not saved", {log::display("error", saved.error().text())});
      }
      if (answer == BoxAnswer::Yes) {
        toolkit_.message_box(main_.window, kHangUpTitle, kHangUpText, BoxIcon::Information, BoxButtons::Ok);
      }
    }
  }
  // Checked again at the current time: a Yes just given has started a cool-down, so this attempt
  // is refused with its note.
  if (auto note = cool_down_note(safety_, unix_ms(clock_.now_wall()), before_epoch)) {
    toolkit_.set_text(main_.note_label, *note);
    return false;
  }
  // With no cool-down, only a recorded No answer, from now or earlier, lets the password through.
  if (safety_.acknowledged_ms) return true;
  toolkit_.set_text(main_.note_label, kReadWarningNote);
  return false;
}

void App::start_picker() {
  // Without either hook the menu item does nothing.
  if (!hooks_.spawn_thread || !hooks_.pick_files) return;
  // The dialog blocks, so it runs on its own thread, capturing copies of the hook and the queue
  // rather than the App.
  hooks_.spawn_thread([pick = hooks_.pick_files, queue = queue_] {
    auto picked = pick();
    if (!picked) {
      log::warn(kTarget, "file picker failed", {log::display("error", picked.error().text())});
      return;
    }
    // A cancel yields an empty list and sends nothing.
    if (picked->empty()) return;
    queue->push(ui_event::FilesPicked{std::move(*picked)});
  });
}

void App::start_setup(bool install) {
  if (!hooks_.spawn_thread || !hooks_.run_setup) return;
  hooks_.spawn_thread([run = hooks_.run_setup, queue = queue_, install] {
    // The outcome is pushed whether it succeeded or not; handle(ServiceChanged) reports it on the
    // UI thread.
    queue->push(ui_event::ServiceChanged{install, run(install)});
  });
}

void App::quit() {
  restart_after_quit_ = false;  // a person's Quit wins over a restart under way
  // The tray goes at once, even when the quit still waits for a hosted session to end.
  toolkit_.hide_tray();
  end_session_then_quit();
}

void App::end_session_then_quit() {
  // An engine in this process ends with it: let it end a hosted session
  // properly (its journal line, the lock on end, the broker's report) first.
  if (hosting_ && link_->in_process.load()) {
    // A second quit while waiting neither sends End again nor moves the deadline.
    if (quit_deadline_) return;
    send_command(*link_, session::command::End{});
    // Whichever comes first finishes the quit: session_ended seeing the deadline set, or a timer
    // tick past it.
    quit_deadline_ = clock_.now_mono() + kQuitWait;
    toolkit_.start_timer(quit_timer_);
    return;
  }
  // Not hosting, or the engine runs in another process: nothing to wait for, so quit at once.
  finish_quit();
}

std::function<void()> App::quit_requester() const {
  // Captures only the queue, so it can be called from another thread; the quit itself runs on the
  // UI thread when the item is drained.
  return [queue = queue_] { queue->push(ui_event::QuitAsked{}); };
}

void App::finish_quit() {
  // Stopping the timer and clearing the deadline first means later ticks and a late session end do
  // not run this again.
  toolkit_.stop_timer(quit_timer_);
  quit_deadline_.reset();
  if (restart_after_quit_) {
    restart_after_quit_ = false;
    // Started only now: two engines on one data folder would share its stores.
    auto restarted = hooks_.restart_self ? hooks_.restart_self() : fail(Error("no way to start again"));
    // On failure the program stays up with the note and its tray, and does not quit.
    if (!restarted) {
      show_note(fmt::format("restart failed: {}", restarted.error().text()));
      return;
    }
    // The tray is hidden only after the new process has started, since a set-up path reaches here
    // without quit having hidden it.
    toolkit_.hide_tray();
  }
  toolkit_.quit();
}

// --- Drain ---

void App::drain() {
  for (auto& item : queue_->drain()) {
    // Each drained item goes to the handle overload for its type.
    std::visit([this](auto& event) { handle(event); }, item);
  }
}

// Pushed messages from the backend; types not listed here are ignored.
void App::handle(ui_event::Backend& item) {
  std::visit(
      [this](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, session::Event>) {
          apply_event(value);
        } else if constexpr (std::is_same_v<T, session::Presence>) {
          apply_presence(value);
        } else if constexpr (std::is_same_v<T, session::UnattendedStatus>) {
          apply_unattended(value);
        } else if constexpr (std::is_same_v<T, session::Settings>) {
          apply_settings(value);
        }
      },
      item.message.value);
}

void App::handle(ui_event::Answered& item) {
  // A query that failed arrives as text and only shows in the note.
  if (auto* error = std::get_if<std::string>(&item.outcome)) {
    show_note(*error);
    return;
  }
  std::visit(
      [this](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, session::Presence>) {
          apply_presence(value);
        } else if constexpr (std::is_same_v<T, session::UnattendedStatus>) {
          apply_unattended(value);
        } else if constexpr (std::is_same_v<T, session::Settings>) {
          apply_settings(value);
        } else if constexpr (std::is_same_v<T, session::AgentIdentity>) {
          apply_identity(value);
        } else if constexpr (std::is_same_v<T, session::Snapshot>) {
          apply_snapshot(value);
        }
      },
      std::get<session::Reply>(item.outcome).value);
}

void App::handle(ui_event::FilesPicked& item) {
  (void)link_->requests.send(session::Request(session::Command(session::command::Push{std::move(item.paths)})));
}

void App::handle(ui_event::ServiceChanged& item) {
  const std::string_view what = item.install ? "installed" : "removed";
  // A text outcome means the set-up could not be run at all; a number is its exit code.
  if (auto* error = std::get_if<std::string>(&item.outcome)) {
    toolkit_.message_box(main_.window, kAppTitle, fmt::format("The host service was not {}: {}", what, *error),
                         BoxIcon::Error, BoxButtons::Ok);
    return;
  }
  const std::uint32_t code = std::get<std::uint32_t>(item.outcome);
  // Any non-zero exit code counts as failure and leaves the program running as it was.
  if (code != 0) {
    toolkit_.message_box(main_.window, kAppTitle,
                         fmt::format("The host service was not {} (exit code {}). See the log for details.", what,
                                     code),
                         BoxIcon::Error, BoxButtons::Ok);
    return;
  }
  toolkit_.message_box(main_.window, kAppTitle,
                       fmt::format("The host service is {}. Zelk Remote restarts now to use the new setup.", what),
                       BoxIcon::Information, BoxButtons::Ok);
  // The way a quit goes, a hosted session ended first; the new process is
  // started at the end of it.
  restart_after_quit_ = true;
  end_session_then_quit();
}

void App::apply_presence(const session::Presence& presence) {
  // Kept for copy_id; a presence without an ID clears it, so Copy ID is disabled again.
  device_id_ = presence.id;
  toolkit_.set_text(main_.id_label, presence.id ? group_id_in_threes(*presence.id) : std::string("· · ·"));
  toolkit_.set_enabled(main_.copy_id_button, presence.id.has_value());
  toolkit_.set_text(main_.status_label,
                    presence.online ? std::string(kOnline)
                                    : fmt::format("○ Offline, {}", presence.reason.value_or("reconnecting")));
}

void App::apply_unattended(const session::UnattendedStatus& status) {
  toolkit_.set_text(main_.turn_on_button, status.enabled ? "Change" : "Turn on");
  toolkit_.set_cue(main_.password_box, status.enabled ? "new password" : kCueOff);
  toolkit_.set_text(main_.hint_label, status.enabled ? kHintOn : kHintOff);
  toolkit_.set_checked(main_.ask_anyway_box, status.ask_anyway);
  toolkit_.set_visible(main_.ask_anyway_box, status.enabled);
  toolkit_.set_visible(main_.turn_off_button, status.enabled);
  // An empty error restores the fallback note, so an earlier error does not linger.
  show_note(status.error.value_or(""));
}

void App::apply_settings(const session::Settings& settings) {
  toolkit_.set_checked(main_.lock_on_end_box, settings.lock_on_end);
  toolkit_.set_checked(main_.report_crashes_box, settings.report_crashes);
}

void App::apply_identity(const session::AgentIdentity& identity) {
  // Remembered so the service button knows whether the next click removes or installs.
  main_.service_installed = identity.service;
  toolkit_.set_text(main_.service_label, identity.service ? kServiceOn : kServiceOff);
  toolkit_.set_text(main_.service_button, identity.service ? "Remove…" : "Install…");
  toolkit_.set_enabled(main_.service_button, true);
  toolkit_.set_text(main_.log_label, fmt::format("Log: {}", identity.log_file));
}

void App::apply_snapshot(const session::Snapshot& snapshot) {
  // Restores a phase already under way when start_ui's Snapshot query is answered: a pending
  // request with its remaining seconds, or a hosted session with its chat history and link state;
  // other phases change nothing.
  if (const auto* incoming = std::get_if<session::Phase::Incoming>(&snapshot.phase.kind)) {
    show_request(incoming->peer, incoming->trust, incoming->words, incoming->unlocked, incoming->seconds_left);
  } else if (const auto* hosting = std::get_if<session::Phase::Hosting>(&snapshot.phase.kind)) {
    hosting_ = true;
    show_session(hosting->peer, hosting->grants, hosting->up);
    open_chat(hosting->peer, hosting->chat);
    toolkit_.set_enabled(chat_.message_box, hosting->up);
    toolkit_.set_enabled(chat_.send_button, hosting->up);
    toolkit_.set_enabled(send_file_item_, true);
  }
}

void App::apply_event(const session::Event& event) {
  std::visit(
      [this](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, session::Event::Incoming>) {
          show_request(kind.peer, kind.trust, kind.words, false, 58);
        } else if constexpr (std::is_same_v<T, session::Event::Hosting>) {
          hosting_ = true;
          // Accepting moves from the board to the indicator and chat, which starts with no lines.
          clear_board();
          show_session(kind.peer, kind.grants, true);
          open_chat(kind.peer, {});
          toolkit_.set_enabled(send_file_item_, true);
        } else if constexpr (std::is_same_v<T, session::Event::Unlocked>) {
          // Applied only while the board shows the same peer, so a late message for another
          // request changes nothing.
          if (board_.peer && *board_.peer == kind.peer) toolkit_.set_text(board_.trust_label, kUnlockedTrust);
        } else if constexpr (std::is_same_v<T, session::Event::Link>) {
          set_link(kind.up);
          toolkit_.set_enabled(chat_.message_box, kind.up);
          toolkit_.set_enabled(chat_.send_button, kind.up);
        } else if constexpr (std::is_same_v<T, session::Grants>) {
          toolkit_.set_checked(indicator_.input_toggle, kind.input);
          toolkit_.set_checked(indicator_.clipboard_toggle, kind.clipboard);
          toolkit_.set_checked(indicator_.audio_toggle, kind.audio);
          toolkit_.set_checked(indicator_.files_toggle, kind.files);
          // Send a file on the indicator follows the files grant.
          toolkit_.set_enabled(indicator_.send_file_button, kind.files);
        } else if constexpr (std::is_same_v<T, session::Event::Transfer>) {
          const std::string name = file_name_of(kind.path);
          if (kind.error) {
            toolkit_.balloon("File not copied", fmt::format("{}: {}", name, *kind.error));
          } else {
            toolkit_.balloon(kind.sent ? "File sent" : "File received",
                             fmt::format("{} · {} · verified", name, size_text(kind.bytes)));
          }
        } else if constexpr (std::is_same_v<T, session::ChatLine>) {
          append_chat_line(kind);
        } else if constexpr (std::is_same_v<T, session::Call>) {
          // Call offers are answered at once with an Unsupported end; other call messages are
          // ignored.
          if (const auto* offer = std::get_if<session::CallOffer>(&kind)) {
            (void)link_->requests.send(session::Request(session::Command(session::command::Call{
                session::Call{session::CallEnd{offer->id, session::CallEndReason::Unsupported}}})));
          }
        } else if constexpr (std::is_same_v<T, session::Event::Ended>) {
          session_ended(kind);
        }
      },
      event.kind);
}

void App::session_ended(const session::Event::Ended& ended) {
  // Read before the board is cleared, to tell whether a request was on screen when it ended.
  const bool board_was_visible = toolkit_.visible(board_.window);
  hosting_ = false;
  clear_board();
  toolkit_.set_visible(indicator_.window, false);
  toolkit_.set_visible(chat_.window, false);
  toolkit_.set_enabled(send_file_item_, false);
  // A summary marks a session that actually ran.
  if (ended.summary) {
    // The host's own End carries no reason; a balloon without text would not show.
    toolkit_.balloon("Session ended", ended.reason.empty() ? kEndedHere : std::string_view(ended.reason));
  } else if (board_was_visible && ended.reason != "declined") {
    toolkit_.balloon("Connection request", ended.reason);
  }
  // A quit waiting for this session's end finishes now instead of at its deadline.
  if (quit_deadline_) finish_quit();
}

}  // namespace zelk::desktop
