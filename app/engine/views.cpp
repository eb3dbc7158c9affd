// Extra views: the view table, the opening of a view in the hosted-session
// task, and the view task that streams one screen on a connection of its own.
#include "engine/views.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "host/log_target.hpp"
#include "logging/log.hpp"
#include "logging/throttle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace zelk::session {

namespace asio = boost::asio;
namespace webrtc = transport::webrtc;
using namespace asio::experimental::awaitable_operators;
using webrtc::ControlMessage;

// --- The view table ---

bool view_has_room(const ViewTable& views, std::uint32_t view, std::size_t limit) {
  std::size_t open = 0;
  for (const auto& [id, entry] : views) {
    if (id != view && !entry.task.finished()) ++open;
  }
  return open < limit;
}

void insert_view(ViewTable& views, std::uint32_t view, ViewEntry entry) {
  auto [it, added] = views.try_emplace(view);
  if (!added) it->second.task.abort();
  // The replaced answer slot closes as it is overwritten.
  it->second = std::move(entry);
}

bool deliver_to_view(ViewTable& views, std::uint32_t view, std::string sdp) {
  auto it = views.find(view);
  if (it == views.end() || !it->second.answer) return false;
  auto slot = std::exchange(it->second.answer, std::nullopt);
  return slot->send(std::move(sdp)).has_value();
}

std::size_t open_view_count(const ViewTable& views) {
  std::size_t open = 0;
  for (const auto& [id, entry] : views) open += entry.task.finished() ? 0 : 1;
  return open;
}

// --- Opening ---

asio::awaitable<void> open_view(HostedSession& s, ViewRequest request) {
  // More views than monitors show nothing new, and each costs a connection
  // and an encoder's share: a viewer must not be able to open them without end.
  const std::size_t limit = s.stream.screens.size();
  if (!view_has_room(s.views, request.view, limit)) {
    log::warn(kEngineTarget, "extra view refused: as many views are open as there are monitors",
              {log::value("view", request.view), log::value("monitors", limit)});
    co_return;
  }
  runtime::Clock& clock = *s.clock;
  const MonoTime deadline = clock.now_mono() + kViewCredentialsWait;
  co_await send_note(s, note::RelayWanted{});
  auto servers = co_await runtime::select(s.channels.relay_servers, clock.sleep_until(deadline));
  if (servers.index() != 0 || !std::get<0>(servers)) {
    log::info(kEngineTarget, "no relay credentials for the view in time", {log::value("view", request.view)});
    co_return;
  }
  auto [answer_tx, answer_rx] = runtime::oneshot<std::string>();
  ViewStart start{request.view,  request.screen, std::move(*std::get<0>(servers)), s.certificate, s.local_ip,
                  s.relay_only,  s.epoch,        s.input,                         s.hub,         s.stream.screens,
                  s.link.control, std::move(answer_rx), &clock};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A view reopened under the same id: the old one's task is gone before its
  // entry is, as the session waits only for the tasks it holds.
  if (auto old = s.views.find(request.view); old != s.views.end()) co_await old->second.task.stop();
  insert_view(s.views, request.view,
              ViewEntry{spawn_abortable(executor, serve_view(std::move(start))), std::move(answer_tx)});
}

void deliver_view_answer(HostedSession& s, ViewAnswer answer) {
  (void)deliver_to_view(s.views, answer.view, std::move(answer.sdp));
}

// --- The view task ---

namespace {

// Reads one view's control channel until it closes, the viewer sends `end`
// or a pong cannot be sent; watches are try-sent to the view task.
asio::awaitable<void> read_view_control(webrtc::DataChannelHandle control,
                                        runtime::BoundedSender<std::vector<std::uint32_t>> watch, MonoTime epoch,
                                        runtime::Clock& clock) {
  // A viewer may send malformed messages at will.
  log::ThrottledWarning ignored(clock, host::kHostLogTarget, "control message ignored");
  for (;;) {
    auto got = co_await webrtc::recv_control(control);
    if (!got) {
      ignored.occurred({log::display("error", got.error().text())});
      continue;
    }
    ignored.write_due();
    if (!*got) break;
    const ControlMessage& message = **got;
    if (const auto* ping = message.get_if<ControlMessage::Ping>()) {
      const ControlMessage pong = webrtc::answer_ping(*ping, clock, epoch);
      if (!co_await webrtc::send_control(control, pong, clock)) break;
    } else if (const auto* ids = message.get_if<ControlMessage::Watch>()) {
      (void)watch.try_send(ids->ids);
    } else if (message.get_if<ControlMessage::End>() != nullptr) {
      break;
    }
  }
}

// Streams the view's screen and follows the viewer's watches until the
// stream ends.
asio::awaitable<Result<void, std::string>> stream_view(host::ViewerStream& stream, webrtc::PeerLink& link,
                                                        runtime::Receiver<std::vector<std::uint32_t>>& watches,
                                                        runtime::Clock& clock) {
  // A view carries no sound: its audio channel is closed from the start.
  auto [silent_tx, silent] = runtime::unbounded_channel<audio::AudioPacket>();
  silent_tx.close();
  for (;;) {
    auto got = co_await (host::stream_to_viewer(stream, link, silent, runtime::default_clock()) || watches.recv());
    if (got.index() == 0) {
      if (auto& run = std::get<0>(got); !run) co_return fail(run.error().text());
      co_return Result<void, std::string>{};
    }
    auto& ids = std::get<1>(got);
    if (!ids || ids->empty()) continue;
    if (co_await host::set_watched_monitors(stream, std::move(*ids))) {
      const ControlMessage changed = monitors_message(stream);
      (void)co_await webrtc::send_control(link.control, changed, clock);
    }
  }
}

// What a view's wait for its answer ends with when none comes.
constexpr std::string_view kAnswerAwaited = "waiting for the view's answer";
constexpr std::string_view kAbandoned = "the view was abandoned";

std::string abandoned(std::string_view step) {
  return webrtc::TransportError(webrtc::TransportError::PeerDisconnected{std::string(step)}).text();
}

// The view's life from its offer to its end; an error is its outcome.
asio::awaitable<Result<void, std::string>> run_view(ViewStart& v) {
  runtime::Clock& clock = *v.clock;
  auto built = co_await webrtc::build_peer_connection(v.epoch, *v.certificate, v.ice_servers,
                                                      static_cast<std::uint32_t>(v.monitors.size()), v.local_ip,
                                                      v.relay_only, clock);
  if (!built) co_return fail(built.error().text());
  webrtc::PeerLink link = std::move(*built);
  auto offer = co_await webrtc::gather_offer(link);
  if (!offer) co_return fail(offer.error().text());
  const ControlMessage view_offer = ControlMessage::ViewOffer{v.view, std::move(*offer)};
  if (auto sent = co_await webrtc::send_control(v.main_control, view_offer, clock); !sent)
    co_return fail(sent.error().text());

  const MonoTime deadline = clock.now_mono() + kViewAnswerWait;
  auto answered = co_await runtime::select(v.answer, clock.sleep_until(deadline));
  if (answered.index() != 0) co_return fail(abandoned(kAnswerAwaited));
  if (!std::get<0>(answered)) co_return fail(abandoned(kAbandoned));
  if (auto connected = co_await webrtc::connect_peer(link, std::move(*std::get<0>(answered))); !connected)
    co_return fail(connected.error().text());

  host::ViewerStream stream = host::new_viewer_stream(v.monitors, v.hub);
  // A screen beyond the list leaves the view showing nothing.
  std::vector<std::uint32_t> shown(1, v.screen);
  (void)co_await host::set_watched_monitors(stream, std::move(shown));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  spawn_input_task(executor, link.input, v.input);
  const ControlMessage grant = grant_message(*v.input);
  (void)co_await webrtc::send_control(link.control, grant, clock);
  const ControlMessage monitors = monitors_message(stream);
  (void)co_await webrtc::send_control(link.control, monitors, clock);

  auto [watch_tx, watch_rx] = runtime::bounded_channel<std::vector<std::uint32_t>>(1);
  // The view's control reader runs inside the view's own wait, not as a task
  // of its own: it uses the clock, so it must not outlive the view task.
  auto ran = co_await (read_view_control(link.control, watch_tx, v.epoch, clock) ||
                       stream_view(stream, link, watch_rx, clock));
  Result<void, std::string> outcome;
  if (ran.index() == 1) outcome = std::move(std::get<1>(ran));  // the reader's end ends the view quietly
  if (link.pc) co_await webrtc::close_peer_and_wait(*link.pc);
  co_return outcome;
}

}  // namespace

asio::awaitable<void> serve_view(ViewStart start) {
  const std::uint32_t view = start.view;
  auto outcome = co_await run_view(start);
  if (!outcome) {
    log::info(kEngineTarget, "view window closed", {log::value("view", view), log::display("error", outcome.error())});
  }
}

}  // namespace zelk::session
