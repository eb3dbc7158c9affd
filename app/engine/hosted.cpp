// The hosted-session task: one per hosted session, owning the main
// connection and the viewer's stream, serving the viewer's control channel
// and telling the engine what happened through notes.
#include "engine/hosted.hpp"

#include <limits>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/engine.hpp"
#include "host/log_target.hpp"
#include "input/channel.hpp"
#include "input/ghost.hpp"
#include "input/owner.hpp"
#include "logging/log.hpp"
#include "logging/throttle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "system/named_event.hpp"
#include "system/win.hpp"

namespace zelk::session {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using transport::webrtc::ControlMessage;
using transport::webrtc::DataChannelHandle;

void TaskHandle::abort() { stop_.reset(); }

asio::awaitable<void> TaskHandle::stop() {
  abort();
  if (!gone_) co_return;
  // Completes with the end's signal, or when the runtime dropped the task.
  (void)co_await gone_->recv();
  gone_.reset();
}

bool TaskHandle::finished() const { return !done_ || done_->load(); }

TaskHandle spawn_abortable(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
  auto [gone_tx, gone_rx] = runtime::oneshot<std::monostate>();
  TaskHandle handle;
  handle.stop_.emplace(std::move(stop_tx));
  handle.done_ = std::make_shared<std::atomic<bool>>(false);
  handle.gone_.emplace(std::move(gone_rx));
  runtime::spawn(executor, [task = std::move(task), stop = std::move(stop_rx), done = handle.done_,
                            gone = std::move(gone_tx)]() mutable -> asio::awaitable<void> {
    // The stop's receiver completes when the handle sends or goes; the race
    // then cancels the task at its wait, and returns once its frame is gone.
    (void)co_await (std::move(task) || stop.recv());
    done->store(true);
    (void)gone.send(std::monostate{});
  });
  return handle;
}

std::pair<HostedChannels, EngineEnds> new_session_channels() {
  auto notes = runtime::bounded_channel<SessionNote>(kNoteCapacity);
  auto stop = runtime::bounded_channel<std::monostate>(1);
  auto relay = runtime::bounded_channel<std::vector<IceServerJson>>(1);
  auto answers = runtime::bounded_channel<std::string>(1);
  auto monitors = runtime::bounded_channel<capture::MonitorList>(1);
  auto reports = runtime::unbounded_channel<files::TransferReport>();
  auto open_views = runtime::bounded_channel<ViewRequest>(kViewQueueCapacity);
  auto view_answers = runtime::bounded_channel<ViewAnswer>(kViewQueueCapacity);
  auto watches = runtime::bounded_channel<std::vector<std::uint32_t>>(1);
  auto restarts = runtime::bounded_channel<std::monostate>(1);
  auto chat_calls = runtime::bounded_channel<SessionNote>(kChatCallCapacity);
  HostedChannels task{std::move(notes.first),       std::move(stop.second),         std::move(relay.second),
                      std::move(answers.second),    std::move(monitors.first),      std::move(monitors.second),
                      std::move(reports.first),     std::move(reports.second),      std::move(open_views.first),
                      std::move(open_views.second), std::move(view_answers.first),  std::move(view_answers.second),
                      std::move(watches.first),     std::move(watches.second),      std::move(restarts.first),
                      std::move(restarts.second),   std::move(chat_calls.first),    std::move(chat_calls.second)};
  EngineEnds engine{std::move(notes.second), std::move(stop.first), std::move(relay.first), std::move(answers.first)};
  return {std::move(task), std::move(engine)};
}

ControlMessage monitors_message(const host::ViewerStream& stream) {
  ControlMessage::Monitors monitors;
  monitors.list.reserve(stream.screens.size());
  for (std::size_t i = 0; i < stream.screens.size(); ++i) {
    const media::DisplayOutput& screen = stream.screens[i];
    const auto id = i > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                  : static_cast<std::uint32_t>(i);
    monitors.list.push_back({id, screen.name, screen.width, screen.height, screen.x, screen.y});
  }
  monitors.watching = host::watched_indices(stream.slots);
  return monitors;
}

ControlMessage grant_message(const InputShared& input) { return ControlMessage::Grant{input.grants()}; }

asio::awaitable<void> announce_host(const HostedSession& s, runtime::Clock& clock) {
  // Named: g++ 12 destroys a temporary of a co_await's operands badly.
  const ControlMessage monitors = monitors_message(s.stream);
  (void)co_await transport::webrtc::send_control(s.link.control, monitors, clock);
  ControlMessage::Capabilities capabilities;
  // Only a service holds the event; without it nobody sends the sequence.
  capabilities.sas = system::named_event::NamedEvent::open(system::win::kSasEventName).has_value();
  capabilities.restart = s.restartable;
  capabilities.chat = true;
  capabilities.call = true;
  const ControlMessage message = capabilities;
  (void)co_await transport::webrtc::send_control(s.link.control, message, clock);
}

void spawn_input_task(const asio::any_io_executor& executor, DataChannelHandle channel,
                      std::shared_ptr<InputShared> input) {
  if (!channel) return;
  // Once per process: the owner's own input takes precedence over the
  // viewer's, and the owner sees where the viewer points.
  input::owner::start_owner_watch();
  input::ghost::start_ghost_thread();
  runtime::spawn(executor, [channel = std::move(channel), input = std::move(input)]() mutable {
    return host::serve_input_channel(std::move(channel), host::InputThreadState(std::move(input)));
  });
}

void spawn_files_task(const asio::any_io_executor& executor, DataChannelHandle channel, const FilesState& files) {
  if (!channel || !files.context) return;
  runtime::spawn(executor, [channel = std::move(channel), files]() mutable {
    return files::serve_files_channel(std::move(channel), files.context, files.reports, files.outgoing);
  });
}

asio::awaitable<void> send_note(HostedSession& session, SessionNote note) {
  auto sent = co_await session.channels.notes.send(std::move(note));
  (void)sent;  // an engine that is gone hears nothing more
}

asio::awaitable<bool> runs_through_relay(const HostedSession& session) {
  if (session.route_relayed) co_return co_await session.route_relayed(session.link);
  if (!session.link.pc) co_return false;
  co_return co_await transport::webrtc::uses_relay(*session.link.pc);
}

asio::awaitable<void> read_control(ReaderInputs in) {
  // A viewer may send malformed messages at will.
  log::ThrottledWarning ignored(*in.clock, host::kHostLogTarget, "control message ignored");
  log::ThrottledWarning sas_failed(*in.clock, kEngineTarget, "secure attention sequence not requested");
  for (;;) {
    auto got = co_await transport::webrtc::recv_control(in.control);
    if (!got) {
      ignored.occurred({log::display("error", got.error().text())});
      continue;
    }
    ignored.write_due();
    sas_failed.write_due();
    if (!*got) co_return;
    ControlMessage& message = **got;
    if (const auto* ping = message.get_if<ControlMessage::Ping>()) {
      const ControlMessage pong = transport::webrtc::answer_ping(*ping, *in.clock, in.epoch);
      if (!co_await transport::webrtc::send_control(in.control, pong)) co_return;
    } else if (auto* clipboard = std::get_if<ControlMessage::Clipboard>(&message.value)) {
      if (in.apply_clipboard) in.apply_clipboard(std::move(clipboard->text));
    } else if (auto* watch = std::get_if<ControlMessage::Watch>(&message.value)) {
      (void)in.watch.try_send(std::move(watch->ids));
    } else if (message.get_if<ControlMessage::Sas>() != nullptr) {
      // The secure attention sequence is input: it needs the input grant.
      if (!in.input->input_allowed()) continue;
      if (auto sent = system::win::signal_sas_event(); !sent) {
        sas_failed.occurred({log::display("error", sent.error())});
      }
    } else if (message.get_if<ControlMessage::Restart>() != nullptr) {
      if (in.input->input_allowed()) (void)in.restart.try_send(std::monostate{});
    } else if (const auto* open = message.get_if<ControlMessage::OpenView>()) {
      (void)in.open_view.try_send(ViewRequest{open->view, open->screen});
    } else if (auto* answer = std::get_if<ControlMessage::ViewAnswer>(&message.value)) {
      (void)in.view_answer.try_send(ViewAnswer{answer->view, std::move(answer->sdp)});
    } else if (const auto* chat = message.get_if<ControlMessage::Chat>()) {
      std::string text = clean_chat_text(chat->text);
      if (!text.empty()) (void)in.chat_call.try_send(note::ChatReceived{std::move(text)});
    } else if (auto* call = std::get_if<ControlMessage::Call>(&message.value)) {
      (void)in.chat_call.try_send(note::CallReceived{std::move(call->call)});
    } else if (message.get_if<ControlMessage::End>() != nullptr) {
      co_return;
    }
    // pong, grant, monitors, capabilities, restarting, view_offer, owner: not for the host.
  }
}

namespace {

// The running control reader of the main connection: its task, and the
// one-shot that fires when it ends.
struct Reader {
  TaskHandle task;
  runtime::OneshotReceiver<std::monostate> ended;
};

Reader start_reader(HostedSession& s, const asio::any_io_executor& executor) {
  ReaderInputs in{s.link.control,
                  s.epoch,
                  s.apply_clipboard,
                  s.input,
                  s.channels.watch_sender,
                  s.channels.open_view_sender,
                  s.channels.view_answer_sender,
                  s.channels.restart_sender,
                  s.channels.chat_call_sender,
                  s.clock};
  auto [ended_tx, ended_rx] = runtime::oneshot<std::monostate>();
  auto body = [](ReaderInputs in, runtime::OneshotSender<std::monostate> ended) -> asio::awaitable<void> {
    co_await read_control(std::move(in));
    (void)ended.send(std::monostate{});
  };
  return Reader{spawn_abortable(executor, body(std::move(in), std::move(ended_tx))), std::move(ended_rx)};
}

std::uint64_t link_bytes(const transport::webrtc::PeerLink& link) {
  std::uint64_t bytes = link.audio_bytes_sent;
  for (const auto& track : link.video) bytes += track.bytes_sent;
  return bytes;
}

std::uint64_t link_frames(const transport::webrtc::PeerLink& link) {
  std::uint64_t frames = 0;
  for (const auto& track : link.video) frames += track.frames_sent;
  return frames;
}

// The viewer's screens follow a new monitor list: every watched monitor that
// is still there stays watched at its new place, the input mapping moves with
// the rectangles, and the viewer hears of it (or, with more monitors than the
// connection has tracks, the connection is offered anew).
asio::awaitable<bool> monitors_changed(HostedSession& s, capture::MonitorList list) {
  log::info(kEngineTarget, "the monitors changed", {log::value("outputs", list.monitors.size())});
  host::ViewerStream& stream = s.stream;
  std::vector<bool> taken(stream.slots.size(), false);
  std::vector<std::uint32_t> keep;
  for (std::size_t i = 0; i < list.monitors.size(); ++i) {
    const media::DisplayOutput& entry = list.monitors[i];
    for (std::size_t old = 0; old < stream.slots.size() && old < stream.screens.size(); ++old) {
      const media::DisplayOutput& was = stream.screens[old];
      if (taken[old] || !stream.slots[old].active()) continue;
      if (was.name == entry.name && was.x == entry.x && was.y == entry.y && was.width == entry.width &&
          was.height == entry.height) {
        taken[old] = true;
        keep.push_back(static_cast<std::uint32_t>(i));
        break;
      }
    }
  }
  // The pipelines that stay watched are held across the re-subscription, so
  // that their capture goes on without a restart.
  std::vector<std::shared_ptr<host::MonitorPipeline>> held;
  for (std::size_t old = 0; old < stream.slots.size(); ++old)
    if (taken[old] && stream.slots[old].pipeline) held.push_back(stream.slots[old].pipeline);
  (void)co_await host::set_watched_monitors(stream, {});
  stream.screens = list.monitors;
  stream.slots = std::vector<host::RateSlot>(list.monitors.size());
  if (keep.empty() && !list.monitors.empty()) keep.push_back(0);
  (void)co_await host::set_watched_monitors(stream, std::move(keep));
  held.clear();

  std::vector<input::PixelRect> rects;
  rects.reserve(list.monitors.size());
  for (const auto& m : list.monitors) rects.push_back({m.x, m.y, m.width, m.height});
  s.input->set_monitors(std::move(rects), list.bounds);

  if (list.monitors.size() > s.link.video.size()) co_return true;  // needs a connection with more tracks
  co_await announce_host(s, runtime::default_clock());
  co_return false;
}

// A service-run host restarts on the viewer's request; any other would not
// come back by itself.
asio::awaitable<void> restart_requested(HostedSession& s) {
  if (!s.restartable) {
    log::warn(kEngineTarget, "restart refused: only a service-run host comes back on its own");
    co_return;
  }
  const ControlMessage restarting = ControlMessage::Restarting{};
  (void)co_await transport::webrtc::send_control(s.link.control, restarting);
  co_await s.clock->sleep_for(kFarewellPause);
  SessionNote restart = note::RestartRequested{};  // named: g++ 12 mishandles temporaries in a co_await
  co_await send_note(s, std::move(restart));
}

// The session's end, told to the viewer. A transfer can keep the
// connection's room filled for as long as it lasts, and `end` would wait
// behind it until the close dropped it: the files channel ends first, as it
// would at the close, so that `end` follows what the stack already holds of
// it. The viewer hangs up once it reads `end`, or is given up.
asio::awaitable<void> say_end(HostedSession& s, Reader& reader) {
  if (s.link.pc && s.link.files) transport::webrtc::end_channel_early(*s.link.pc, *s.link.files);
  const ControlMessage end = ControlMessage::End{};
  (void)co_await transport::webrtc::send_control(s.link.control, end);
  (void)co_await runtime::select(reader.ended, s.clock->sleep_for(kFarewellLimit));
}

// After a replacement: the new connection gets its reader, the grants, its
// input and files tasks and the announcement; the engine moves the clipboard
// poll to it and hears that the link is up.
asio::awaitable<Reader> serve_new_link(HostedSession& s, const asio::any_io_executor& executor) {
  Reader reader = start_reader(s, executor);
  const ControlMessage grant = grant_message(*s.input);
  (void)co_await transport::webrtc::send_control(s.link.control, grant);
  spawn_input_task(executor, s.link.input, s.input);
  spawn_files_task(executor, s.link.files, s.files);
  co_await announce_host(s, runtime::default_clock());
  SessionNote ready = note::ControlReady{s.link.control};
  co_await send_note(s, std::move(ready));
  SessionNote up = note::Link{true};
  co_await send_note(s, std::move(up));
  if (co_await runs_through_relay(s)) s.relayed = true;
  co_return reader;
}

// Everything but the streaming run, as one wait.
using Branch = runtime::SelectResult<runtime::OneshotReceiver<std::monostate>&, runtime::Receiver<capture::MonitorList>&,
                                     runtime::Receiver<ViewRequest>&, runtime::Receiver<ViewAnswer>&,
                                     runtime::Receiver<std::vector<std::uint32_t>>&,
                                     runtime::Receiver<files::TransferReport>&, runtime::Receiver<SessionNote>&,
                                     runtime::Receiver<std::monostate>&, runtime::Receiver<std::monostate>&>;

asio::awaitable<Branch> next_branch(HostedSession& s, Reader& reader) {
  HostedChannels& c = s.channels;
  co_return co_await runtime::select(reader.ended, c.monitor_lists, c.open_views, c.view_answers, c.watches,
                                     c.reports, c.chat_calls, c.restarts, c.stop);
}

}  // namespace

asio::awaitable<void> run_host_session(HostedSession s) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await announce_host(s, runtime::default_clock());
  Reader reader = start_reader(s, executor);
  // The first connection counts too: the broker is told whether any part of
  // the session went through a relay.
  if (co_await runs_through_relay(s)) s.relayed = true;

  std::string ended;
  // The streaming run goes on across the rounds whose event leaves the stream
  // as it was: a new run asks every screen for a key frame and resets its rate.
  // A new connection or a change of the watched screens or monitors makes one.
  std::optional<host::StreamRun> run;
  while (ended.empty()) {
    if (!run) run.emplace(s.stream, s.link, s.audio, runtime::default_clock());
    auto got = co_await (run->serve() || next_branch(s, reader));
    bool replace = false;
    bool link_lost = false;
    if (got.index() == 0) {
      run.reset();
      auto& outcome = std::get<0>(got);
      if (!outcome) {
        ended = fmt::format("streaming failed: {}", outcome.error().text());
      } else if (*outcome == host::StreamEnd::LinkLost) {
        replace = link_lost = true;
      } else {
        ended = reason::kViewerLeft;
      }
    } else {
      Branch& branch = std::get<1>(got);
      switch (branch.index()) {
        case 0:  // the control reader ended
          ended = reason::kViewerLeft;
          break;
        case 1:
          if (auto& list = std::get<1>(branch)) {
            run.reset();
            replace = co_await monitors_changed(s, std::move(*list));
          }
          break;
        case 2:
          if (auto& request = std::get<2>(branch)) co_await open_view(s, *request);
          break;
        case 3:
          if (auto& answer = std::get<3>(branch)) deliver_view_answer(s, std::move(*answer));
          break;
        case 4:
          if (auto& ids = std::get<4>(branch); ids && !ids->empty()) {
            if (co_await host::set_watched_monitors(s.stream, std::move(*ids))) {
              run.reset();
              co_await announce_host(s, runtime::default_clock());
            }
          }
          break;
        case 5:
          if (auto& report = std::get<5>(branch)) {
            SessionNote finished = note::TransferFinished{std::move(*report)};
            co_await send_note(s, std::move(finished));
          }
          break;
        case 6:
          if (auto& note = std::get<6>(branch)) {
            SessionNote line = std::move(*note);
            co_await send_note(s, std::move(line));
          }
          break;
        case 7:
          if (std::get<7>(branch)) co_await restart_requested(s);
          break;
        case 8:  // the engine asks to stop, or went away
          co_await say_end(s, reader);
          ended = reason::kEndedHere;
          break;
      }
    }
    if (!replace) continue;
    run.reset();
    if (link_lost) {
      SessionNote down = note::Link{false};
      co_await send_note(s, std::move(down));
    }
    // While the link is replaced only the stop is heard; a stop abandons it.
    auto replaced = co_await (replace_link(s) || s.channels.stop.recv());
    if (replaced.index() == 0 && std::get<0>(replaced)) {
      co_await reader.task.stop();
      reader = co_await serve_new_link(s, executor);
    } else {
      if (replaced.index() == 0) {
        log::info(kEngineTarget, "link not replaced", {log::display("error", std::get<0>(replaced).error())});
      }
      ended = reason::kConnectionLost;
    }
  }

  // Ending: stream, sound, monitor watch, views and reader stop; the connection closes.
  run.reset();
  s.audio_stop.set();
  s.monitor_watch.abort();
  for (auto& [view, entry] : s.views) {
    entry.task.abort();
    entry.answer.reset();
  }
  reader.task.abort();
  // The tasks use the clock and the session's state: they are gone before the
  // engine hears the last note and may release them.
  co_await s.monitor_watch.stop();
  for (auto& [view, entry] : s.views) co_await entry.task.stop();
  s.views.clear();
  co_await reader.task.stop();
  if (s.link.pc) co_await transport::webrtc::close_peer_and_wait(*s.link.pc);
  const std::uint64_t bytes = s.carried_bytes + link_bytes(s.link);
  const std::uint64_t frames = s.carried_frames + link_frames(s.link);
  log::info(kEngineTarget, "hosted session over", {log::display("reason", ended), log::value("frames", frames)});
  SessionNote over = note::SessionOver{std::move(ended), bytes, frames, s.relayed};
  co_await send_note(s, std::move(over));
}

}  // namespace zelk::session
