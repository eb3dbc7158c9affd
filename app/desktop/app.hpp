// The whole desktop interface: the main window with its tray icon and menu,
// the incoming-connection board, the connection indicator and the chat
// window, and the handlers that keep them in step with the engine.
//
// Lives on the UI thread: every member is touched only there. Other threads
// reach it only through `queue` and its wake-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/layout.hpp"
#include "engine/device_id.hpp"
#include "desktop/link.hpp"
#include "desktop/safety.hpp"
#include "desktop/toolkit.hpp"
#include "desktop/ui_queue.hpp"
#include "pipe/outgoing.hpp"
#include "runtime/clock.hpp"

namespace zelk::desktop {

inline constexpr std::string_view kTarget = "zelk_remote_app::legacy";
inline constexpr std::string_view kAppTitle = "Zelk Remote";
// The trust line of a viewer that proved the unattended password.
inline constexpr std::string_view kUnlockedTrust = "They know the unattended password.\nAccept to let them in.";

// "Zelk Remote 0.2.10 · Windows 7 build".
std::string version_text();
// The ID's characters in groups of three, as the engine shows them.
using session::group_id_in_threes;
// "999 B", "1 kB", "1.5 MB", "2.00 GB": decimal thresholds, nearest rounding.
std::string size_text(std::uint64_t bytes);
// The part of a path after its last "\" or "/".
std::string file_name_of(std::string_view path);
// Line feeds not already after a carriage return become CR LF.
std::string with_crlf(std::string_view text);

struct MainWindow {
  Control window = 0, id_label = 0, copy_id_button = 0, status_label = 0, top_line = 0, unattended_heading = 0,
          password_box = 0, turn_on_button = 0, hint_label = 0, turn_off_button = 0, ask_anyway_box = 0,
          note_label = 0, middle_line = 0, this_pc_heading = 0, lock_on_end_box = 0, report_crashes_box = 0,
          service_label = 0, service_button = 0, bottom_line = 0, version_label = 0, log_label = 0;
  std::string note_fallback;
  bool service_installed = false;
};

// How long after the board shows its keys count for nothing.
inline constexpr std::chrono::milliseconds kBoardKeyGuard{1000};
// A key's age past this is not a key that waited but a time stamp gone
// wrong: such a key counts from when the program took it in.
inline constexpr std::chrono::milliseconds kLongestKeyAge{10'000};

struct Board {
  Control window = 0, title_label = 0, peer_label = 0, trust_label = 0, verify_label = 0, words_label = 0,
          line = 0, input_box = 0, clipboard_box = 0, audio_box = 0, files_box = 0, decline_button = 0,
          accept_button = 0, countdown_label = 0, countdown_timer = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::string> peer;
  // Keys are ignored until kBoardKeyGuard after the board shows: it takes the
  // foreground, and a person typing elsewhere must not answer it by accident.
  // A key that went down before then counts for nothing either, however late
  // it is released: a toolkit may click at the release.
  std::chrono::steady_clock::time_point keys_from{};
  std::optional<std::chrono::steady_clock::time_point> key_down_at;  // Enter or Space, last went down
};

struct Indicator {
  Control window = 0, status_label = 0, input_toggle = 0, clipboard_toggle = 0, audio_toggle = 0, files_toggle = 0,
          send_file_button = 0, chat_button = 0, end_button = 0, collapse_button = 0, frame_top = 0,
          frame_bottom = 0, frame_left = 0, frame_right = 0;
  std::string peer;  // grouped
  bool collapsed = false;
};

struct ChatWindow {
  Control window = 0, history_box = 0, message_box = 0, send_button = 0;
  std::string peer;  // grouped
};

// What the interface asks of the system beyond the window toolkit; each has
// a real side for the product and a stand-in in tests.
struct SystemHooks {
  // The common file-open dialog: the chosen paths (empty when cancelled) or the error.
  std::function<Result<std::vector<std::string>>()> pick_files;
  // Runs the set-up role elevated and waits: its exit code or the failure's text.
  std::function<std::variant<std::uint32_t, std::string>(bool install)> run_setup;
  // Starts this executable again with no arguments.
  std::function<Result<void>()> restart_self;
  // Whether this system needs the code-signing update (Windows 7 without it).
  std::function<bool()> needs_signature_update;
  // Starts a detached thread.
  std::function<void(std::function<void()>)> spawn_thread;
};

// Starts the backend on the runtime with the request receiver and the
// outgoing sender.
using BackendStarter =
    std::function<void(runtime::Receiver<session::Request>, runtime::Sender<session::Outgoing>,
                       std::shared_ptr<BackendLink>)>;

class App {
 public:
  // Builds every window (hidden), the tray icon and menu, the queue, and
  // starts the relay and then the backend on `executor`.
  static Result<std::shared_ptr<App>> build(Toolkit& toolkit, const UiFonts& fonts,
                                            std::filesystem::path data_dir, boost::asio::any_io_executor executor,
                                            runtime::Clock& clock, SystemHooks hooks, BackendStarter start_backend);
  ~App();

  // Binds the four windows' handlers (weak references to the app).
  static void bind_events(const std::shared_ptr<App>& app);
  // The signature notice, then the five start-up queries.
  void start_ui();

  // The handlers.
  void on_main_event(const ToolkitEvent& event);
  void on_board_event(const ToolkitEvent& event);
  void on_indicator_event(const ToolkitEvent& event);
  void on_chat_event(const ToolkitEvent& event);

  // Board, indicator and chat operations (also used by the drain).
  void show_request(std::string_view peer, std::string_view trust, const session::WordList& words, bool unlocked,
                    std::uint64_t seconds_left);
  void refresh_countdown();
  void show_session(std::string_view peer, const session::Grants& grants, bool up);
  void set_link(bool up);
  void set_collapsed(bool collapsed);
  void open_chat(std::string_view peer, const std::vector<session::ChatLine>& lines);
  void append_chat_line(const session::ChatLine& line);
  // Whether a new unattended password may go to the engine.
  bool check_unattended_safety();

  const MainWindow& main() const { return main_; }
  const Board& board() const { return board_; }
  const Indicator& indicator() const { return indicator_; }
  const ChatWindow& chat() const { return chat_; }
  Control show_item() const { return show_item_; }
  Control send_file_item() const { return send_file_item_; }
  Control quit_item() const { return quit_item_; }
  const SafetyRecord& safety() const { return safety_; }
  const std::shared_ptr<BackendLink>& link() const { return link_; }
  // Any thread: asks the UI thread to quit as the tray's "Quit" does.
  std::function<void()> quit_requester() const;
  // Whether a quit waits for the engine to end a hosted session.
  bool quitting() const { return quit_deadline_.has_value(); }

 private:
  App(Toolkit& toolkit, boost::asio::any_io_executor executor, runtime::Clock& clock, SystemHooks hooks);

  Result<void> build_main(const UiFonts& fonts);
  Result<void> build_board(const UiFonts& fonts);
  Result<void> build_indicator();
  Result<void> build_chat();

  void drain();
  void handle(ui_event::Backend& item);
  void handle(ui_event::Answered& item);
  void handle(ui_event::FilesPicked& item);
  void handle(ui_event::ServiceChanged& item);
  void handle(ui_event::QuitAsked&) { quit(); }
  void apply_presence(const session::Presence& presence);
  void apply_unattended(const session::UnattendedStatus& status);
  void apply_settings(const session::Settings& settings);
  void apply_identity(const session::AgentIdentity& identity);
  void apply_snapshot(const session::Snapshot& snapshot);
  void apply_event(const session::Event& event);
  void session_ended(const session::Event::Ended& ended);
  void show_note(std::string_view text);
  void show_main_window();
  void turn_on();
  void copy_id();
  void decide(bool accept);
  void clear_board();
  void send_chat();
  void start_picker();
  void start_setup(bool install);
  void quit();
  void end_session_then_quit();
  // Quits, or restarts when a set-up asked for it: the process starts again
  // first, and stays (saying why) when it cannot.
  void finish_quit();

  Toolkit& toolkit_;
  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  SystemHooks hooks_;
  std::shared_ptr<BackendLink> link_;
  std::shared_ptr<UiQueue> queue_;
  MainWindow main_;
  std::filesystem::path safety_path_;
  SafetyRecord safety_;
  Board board_;
  Indicator indicator_;
  ChatWindow chat_;
  Control tray_icon_ = 0;
  Control show_item_ = 0, send_file_item_ = 0, quit_item_ = 0;
  Control quit_timer_ = 0;
  std::optional<std::string> device_id_;
  bool hosting_ = false;
  std::optional<std::chrono::steady_clock::time_point> quit_deadline_;
  bool restart_after_quit_ = false;  // a set-up succeeded: the quit under way starts the program again
};

}  // namespace zelk::desktop
