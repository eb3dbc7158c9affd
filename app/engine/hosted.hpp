// A hosted session once its main connection is up: the task that owns the
// connection and the viewer's stream, what the session start hands it, and
// the pieces it shares with the link replacement and the extra views.
//
// The task reaches the engine only through `SessionNote`s; the engine reaches
// it only through the stop, relay-server and answer channels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "audio/wasapi.hpp"
#include "base/error.hpp"
#include "capture/monitors.hpp"
#include "engine/state.hpp"
#include "files/fs_win.hpp"
#include "files/report.hpp"
#include "files/xfer.hpp"
#include "host/hub.hpp"
#include "host/stream.hpp"
#include "input/clipboard.hpp"
#include "records/ice_server.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "transport/control.hpp"
#include "transport/peer.hpp"

namespace zelk::session {

class LinkSteps;  // engine/replace.hpp

// The stop flag of a session's sound thread, owned by the session's state and
// moved with it: set when the session ends in order, when the state is
// destroyed however the session went, and when the runtime's stop is
// requested, so that the thread never outlives its session.
class AudioStop {
 public:
  AudioStop() = default;
  AudioStop(std::shared_ptr<std::atomic<bool>> flag, std::stop_token runtime_stopping);
  AudioStop(AudioStop&&) noexcept = default;
  AudioStop& operator=(AudioStop&& other) noexcept;
  AudioStop(const AudioStop&) = delete;
  AudioStop& operator=(const AudioStop&) = delete;
  ~AudioStop() { set(); }

  void set() const {
    if (flag_) flag_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  // Called on the thread that requests the stop; not movable, hence held apart.
  std::unique_ptr<std::stop_callback<media::RaiseFlag>> on_runtime_stop_;
};

// Room of the channels between the task, its control reader, the engine and
// the monitor watch.
inline constexpr std::size_t kNoteCapacity = 4;
inline constexpr std::size_t kViewQueueCapacity = 4;
inline constexpr std::size_t kChatCallCapacity = 32;

// How long the viewer is given to read `restarting` before the session goes on.
inline constexpr std::chrono::milliseconds kFarewellPause{250};
// How long the viewer is given to hang up once it was sent `end`: it hangs
// up as soon as the message arrives, which can be behind up to a few
// megabytes of a transfer the stack already holds.
inline constexpr std::chrono::milliseconds kFarewellLimit{1000};

// Link replacement: the whole attempt, and each try up to its answer.
inline constexpr std::chrono::seconds kReplacementWindow{120};
inline constexpr std::chrono::seconds kReplacementAttempt{10};
// Extra views: relay credentials, then the viewer's answer.
inline constexpr std::chrono::seconds kViewCredentialsWait{10};
inline constexpr std::chrono::seconds kViewAnswerWait{30};

namespace reason {
inline constexpr std::string_view kViewerLeft = "the viewer left";
inline constexpr std::string_view kConnectionLost = "the connection was lost";
// The engine stopped the session: the local user's End, a quit, a service stop.
inline constexpr std::string_view kEndedHere = "ended on this PC";
}  // namespace reason

// The viewer asks for an extra view of `screen`.
struct ViewRequest {
  std::uint32_t view = 0;
  std::uint32_t screen = 0;
};

// The viewer's answer to an extra view's offer.
struct ViewAnswer {
  std::uint32_t view = 0;
  std::string sdp;
};

// A task spawned so that its owner can stop it: aborting the handle, or
// dropping it, cancels the task at its next wait. Owned by one task.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  ~TaskHandle() = default;

  // Cancels the task; does nothing after the first time.
  void abort();
  // Cancels the task and waits until it has ended, its frame and what it
  // held gone: for an owner about to release what the task points to.
  boost::asio::awaitable<void> stop();
  // Whether the task has ended (by itself or aborted).
  bool finished() const;

 private:
  friend TaskHandle spawn_abortable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  std::optional<runtime::OneshotSender<std::monostate>> stop_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::optional<runtime::OneshotReceiver<std::monostate>> gone_;  // completes once the task has ended
};

// Starts `task` on `executor`; the handle cancels it.
TaskHandle spawn_abortable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

// The files task's shared state, handed to each files task of the session.
struct FilesState {
  files::FilesContextHandle context;  // holds the files-enabled flag
  files::OutgoingListHandle outgoing;
  files::ReportSender reports;
};

// One entry of the view table: the view's task and the slot its answer goes
// into, present until used.
struct ViewEntry {
  TaskHandle task;
  std::optional<runtime::OneshotSender<std::string>> answer;
};

// The channels of a hosted session as the task holds them: the receiving
// ends, and a sending end of each channel that the control reader, the
// monitor watch and the files task feed, so that none closes while the task
// runs.
struct HostedChannels {
  runtime::BoundedSender<SessionNote> notes;                      // towards the engine, 4 items
  runtime::Receiver<std::monostate> stop;                         // from the engine, 1 item
  runtime::Receiver<std::vector<IceServerJson>> relay_servers;    // from the engine, 1 item
  runtime::Receiver<std::string> answers;                         // from the engine, 1 item
  runtime::BoundedSender<capture::MonitorList> monitor_list_sender;  // the monitor watch, 1 item
  runtime::Receiver<capture::MonitorList> monitor_lists;
  files::ReportSender report_sender;  // the files tasks, unbounded
  runtime::Receiver<files::TransferReport> reports;
  runtime::BoundedSender<ViewRequest> open_view_sender;  // the control reader, 4 items
  runtime::Receiver<ViewRequest> open_views;
  runtime::BoundedSender<ViewAnswer> view_answer_sender;  // the control reader, 4 items
  runtime::Receiver<ViewAnswer> view_answers;
  runtime::BoundedSender<std::vector<std::uint32_t>> watch_sender;  // the control reader, 1 item
  runtime::Receiver<std::vector<std::uint32_t>> watches;
  runtime::BoundedSender<std::monostate> restart_sender;  // the control reader, 1 item
  runtime::Receiver<std::monostate> restarts;
  runtime::BoundedSender<SessionNote> chat_call_sender;  // the control reader, 32 items (Chat or Call)
  runtime::Receiver<SessionNote> chat_calls;
};

// The engine's ends of the same session: what `Hosting` keeps.
struct EngineEnds {
  runtime::Receiver<SessionNote> notes;
  runtime::BoundedSender<std::monostate> stop;
  runtime::BoundedSender<std::vector<IceServerJson>> relay_servers;
  runtime::BoundedSender<std::string> answers;
};

// Creates every channel of one hosted session: the task's ends and the engine's.
std::pair<HostedChannels, EngineEnds> new_session_channels();

// The task's context: everything the session start hands over, owned by the
// task alone (it needs no lock). The link replacement and the view opening
// work on it from inside the task.
struct HostedSession {
  host::ViewerStream stream;  // screens: the current monitor list
  transport::webrtc::PeerLink link;  // the main connection
  runtime::Receiver<audio::AudioPacket> audio;
  AudioStop audio_stop;  // empty when no sound is captured
  MonoTime epoch;                                 // the engine's, shared with the hub
  std::shared_ptr<InputShared> input;
  std::function<void(std::string)> apply_clipboard;
  std::shared_ptr<host::MediaHub> hub;
  std::shared_ptr<const transport::webrtc::DtlsCertificate> certificate;  // every connection of the session
  boost::asio::ip::address_v4 local_ip;
  bool relay_only = false;  // as read when the session started
  // A restart brings the host back only where a service runs it: the
  // viewer is offered one, and its request taken, only then.
  bool restartable = false;
  std::string viewer_fingerprint;  // attested, normalised: every answer must carry it
  FilesState files;
  TaskHandle monitor_watch;
  std::uint64_t carried_bytes = 0;  // of connections already replaced
  std::uint64_t carried_frames = 0;
  bool relayed = false;  // some connection of the session ran through a relay
  std::map<std::uint32_t, ViewEntry> views;
  HostedChannels channels;
  runtime::Clock* clock = nullptr;  // never null once started
  // How a replacement connection is brought up and how a connection's route
  // is told; the WebRTC stack's when empty (tests put their own in).
  std::shared_ptr<LinkSteps> replacement_steps;
  std::function<boost::asio::awaitable<bool>(const transport::webrtc::PeerLink&)> route_relayed;
};

// --- The task ---

// The hosted-session task: announces the host, serves the control channel,
// streams, follows monitor changes, opens views, replaces a lost link, and
// ends with the `SessionOver` note, always its last.
boost::asio::awaitable<void> run_host_session(HostedSession session);

// `monitors{list, watching}`, then `capabilities{sas, restart, chat, call}`,
// each send's result ignored.
boost::asio::awaitable<void> announce_host(const HostedSession& session, runtime::Clock& clock);

// `monitors{list, watching}` for a stream: one entry per screen, ids by position.
transport::webrtc::ControlMessage monitors_message(const host::ViewerStream& stream);
// `grant{input, clipboard, audio, files}` with the session's grants now.
transport::webrtc::ControlMessage grant_message(const InputShared& input);

// Starts an input task on `channel` with the session's shared input state,
// after the owner-input watch and the ghost pointer (both once per process;
// the ghost's start waits until its thread has set itself up).
void spawn_input_task(const boost::asio::any_io_executor& executor, transport::webrtc::DataChannelHandle channel,
                      std::shared_ptr<InputShared> input);
// Starts a files task on `channel` with the session's files state.
void spawn_files_task(const boost::asio::any_io_executor& executor, transport::webrtc::DataChannelHandle channel,
                      const FilesState& files);

// Sends a note, waiting for room; an engine that is gone is ignored.
boost::asio::awaitable<void> send_note(HostedSession& session, SessionNote note);

// Whether the session's main connection runs through a relay candidate at
// either end, by the stack's statistics; false when the stack cannot tell.
boost::asio::awaitable<bool> runs_through_relay(const HostedSession& session);

// What a control reader works with; it only try-sends towards the task, so
// it keeps reading however busy the task is.
struct ReaderInputs {
  transport::webrtc::DataChannelHandle control;
  MonoTime epoch;
  std::function<void(std::string)> apply_clipboard;
  std::shared_ptr<InputShared> input;
  runtime::BoundedSender<std::vector<std::uint32_t>> watch;
  runtime::BoundedSender<ViewRequest> open_view;
  runtime::BoundedSender<ViewAnswer> view_answer;
  runtime::BoundedSender<std::monostate> restart;
  runtime::BoundedSender<SessionNote> chat_call;
  runtime::Clock* clock = nullptr;  // for the pong times, with `epoch`
};

// The main control reader: reads the viewer's control messages until the
// channel closes, the viewer sends `end` or a pong cannot be sent.
boost::asio::awaitable<void> read_control(ReaderInputs in);

// --- Session start ---

// The viewer's first picture: its stream watching the first monitor, the
// virtual desktop, and the local address further connections bind to.
struct CaptureStart {
  host::ViewerStream stream;
  media::DesktopRect virtual_desktop;
  boost::asio::ip::address_v4 local_ip;
};
using LocalAddress = std::function<Result<boost::asio::ip::address_v4, std::string>()>;
// "no monitor: none attached", "capture failed: the first monitor could not
// be captured" or "no network: {}".
boost::asio::awaitable<Result<CaptureStart, std::string>> start_capture(
    const std::vector<media::DisplayOutput>& monitors, std::shared_ptr<host::MediaHub> hub,
    const LocalAddress& local_address);

// The session's sound: packets, and the owner of the capture thread's stop
// flag (empty when the encoder could not be made: the session runs without
// sound). The thread starts on `threads`, and the flag is also set by their
// stop: a runtime stopped mid-session never resumes the session to its
// orderly end.
struct AudioStart {
  runtime::Receiver<audio::AudioPacket> packets;
  AudioStop stop;
};
AudioStart start_audio(MonoTime epoch, std::shared_ptr<const std::atomic<bool>> enabled,
                       const runtime::OwnThreads& threads);

// The shared input state of a new session.
std::shared_ptr<InputShared> new_input_shared(const Grants& grants, const std::vector<media::DisplayOutput>& monitors,
                                              media::DesktopRect virtual_desktop);

// --- Clipboard ---

// The clipboard poll of one control channel: every 200 ms (the first at
// once), a new clipboard text goes to the viewer when the clipboard grant is
// on, and a change of the owner-busy flag as `owner{busy}`. Ends when `stop`
// is requested.
boost::asio::awaitable<void> poll_clipboard(std::shared_ptr<clipboard::ClipboardShared> record,
                                            transport::webrtc::DataChannelHandle control,
                                            std::shared_ptr<InputShared> input, runtime::Clock& clock,
                                            std::stop_token stop);
// A text from the viewer onto the clipboard, when the clipboard grant is on;
// a failure is logged ("clipboard not applied").
void apply_clipboard(const InputShared& input, clipboard::ClipboardShared& record, std::string text);

// --- Monitor watch ---

using MonitorLister = std::function<Result<capture::MonitorList, capture::CaptureError>()>;
// Every 2 s lists the monitors on the blocking pool and sends a list that
// differs from the last one reported; ends when the receiver is gone.
boost::asio::awaitable<void> watch_monitors(std::vector<media::DisplayOutput> initial,
                                            runtime::BoundedSender<capture::MonitorList> lists,
                                            runtime::BlockingPool blocking, runtime::Clock& clock,
                                            MonitorLister lister);
// Same count, and per position the same name, x, y, width and height.
bool same_monitors(const std::vector<media::DisplayOutput>& a, const std::vector<media::DisplayOutput>& b);

// --- Link replacement ---

// Brings up a fresh main connection: relay credentials, build, offer, the
// viewer's answer (checked against `viewer_fingerprint`), connect, within
// the replacement window; on success the new link is the session's main one,
// the old one's totals are carried and the old connection is closed. The
// task then serves the new connection (control reader, grant, input and
// files tasks, announcement, notes, relay check). The failure's text is for
// the log; the session then ends with "the connection was lost". The task
// races this against its stop channel, so it need not watch that.
boost::asio::awaitable<Result<void, std::string>> replace_link(HostedSession& session);

// --- Extra views ---

// What a view's task is given when it starts.
struct ViewStart {
  std::uint32_t view = 0;
  std::uint32_t screen = 0;
  std::vector<IceServerJson> ice_servers;
  std::shared_ptr<const transport::webrtc::DtlsCertificate> certificate;
  boost::asio::ip::address_v4 local_ip;
  bool relay_only = false;
  MonoTime epoch;
  std::shared_ptr<InputShared> input;
  std::shared_ptr<host::MediaHub> hub;
  std::vector<media::DisplayOutput> monitors;  // the main stream's list now
  transport::webrtc::DataChannelHandle main_control;  // where the view's offer goes
  runtime::OneshotReceiver<std::string> answer;
  runtime::Clock* clock = nullptr;
};

// Opens the view an open-view item asks for (relay credentials first, at
// most 10 s), capped at one open view per monitor; occupies the task meanwhile.
boost::asio::awaitable<void> open_view(HostedSession& session, ViewRequest request);
// Puts the answer into its view's empty slot; otherwise drops it.
void deliver_view_answer(HostedSession& session, ViewAnswer answer);
// The view's task; its outcome is only logged.
boost::asio::awaitable<void> serve_view(ViewStart start);

}  // namespace zelk::session
