// The host's way from an accepted request to a hosted session: the offer once
// relay servers are known, then, with the viewer's answer, the connection,
// capture, sound, the shared state, the session's tasks and Hosting.
#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "audio/opus.hpp"
#include "engine/engine.hpp"
#include "engine/hosted.hpp"
#include "identity/trust.hpp"
#include "logging/log.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "system/env.hpp"
#include "system/service_account.hpp"

namespace zelk::session {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// How long a viewer that stops half-way may hold the engine in a start step.
inline constexpr std::chrono::seconds kStartStepLimit{30};

namespace start_text {
// Returned by start_capture when the accepted monitor list is empty, before any stream is made.
inline constexpr std::string_view kNoMonitorAttached = "no monitor: none attached";
inline constexpr std::string_view kFirstMonitor = "capture failed: the first monitor could not be captured";
}  // namespace start_text

// True only when ZELK_ICE_POLICY is present and reads exactly "relay"; absent or any other value
// gives false. The variable is read afresh on each call, so negotiate_media, start_session and
// host_turn_credentials each read it again.
bool relay_only_from_env() {
  return system::env::var_unicode("ZELK_ICE_POLICY") == std::optional<std::string>("relay");
}

// Fails at once on an empty list. Otherwise it takes the bounding rectangle of all monitors,
// builds a viewer stream over them, watches index 0 only, and reads the local address last. Each
// failure text is ready to become the reason of an Ended event.
asio::awaitable<Result<CaptureStart, std::string>> start_capture(const std::vector<media::DisplayOutput>& monitors,
                                                                 std::shared_ptr<host::MediaHub> hub,
                                                                 const LocalAddress& local_address) {
  if (monitors.empty()) co_return fail(std::string(start_text::kNoMonitorAttached));
  const media::DesktopRect virtual_desktop = media::bounding_rect(monitors);
  host::ViewerStream stream = host::new_viewer_stream(monitors, std::move(hub));
  std::vector<std::uint32_t> first{0};  // named: g++ 12 mishandles a braced list in a co_await
  // The stream starts watching only the first monitor; a false result from set_watched_monitors
  // becomes kFirstMonitor.
  if (!co_await host::set_watched_monitors(stream, std::move(first))) {
    co_return fail(std::string(start_text::kFirstMonitor));
  }
  // A missing address returns failure, and the stream already built is dropped with this frame.
  auto address = local_address();
  if (!address) co_return fail(fmt::format("no network: {}", address.error()));
  co_return CaptureStart{std::move(stream), virtual_desktop, *address};
}

// The runtime's stop token gets a callback that raises the same flag the loopback thread was
// given. A stopping runtime therefore ends the audio thread even when the session never stops it.
AudioStop::AudioStop(std::shared_ptr<std::atomic<bool>> flag, std::stop_token runtime_stopping)
    : flag_(std::move(flag)),
      on_runtime_stop_(std::make_unique<std::stop_callback<media::RaiseFlag>>(std::move(runtime_stopping),
                                                                               media::RaiseFlag{flag_})) {}

// Calls set() on what this object holds before taking over the other's callback and flag, so the
// old state is acted on first. Self-assignment is skipped so nothing is handed to itself.
AudioStop& AudioStop::operator=(AudioStop&& other) noexcept {
  if (this != &other) {
    set();
    on_runtime_stop_ = std::move(other.on_runtime_stop_);
    flag_ = std::move(other.flag_);
  }
  return *this;
}

// When no Opus encoder can be made, the session still gets a receiver, but its sender is dropped
// here and the AudioStop is a default one, so the session simply has no sound. Otherwise the
// loopback runs on one of the engine's own threads and owns the encoder, the enabled flag, the
// stop flag and the sender.
AudioStart start_audio(MonoTime epoch, std::shared_ptr<const std::atomic<bool>> enabled,
                       const runtime::OwnThreads& threads) {
  auto [packets_tx, packets_rx] = runtime::unbounded_channel<audio::AudioPacket>();
  auto encoder = audio::opus::OpusFrameEncoder::create();
  if (!encoder) {
    log::warn(kEngineTarget, "no audio for this session", {log::display("error", encoder.error().text())});
    return AudioStart{std::move(packets_rx), AudioStop{}};
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  threads.start([inputs = audio::wasapi::LoopbackInputs{std::move(*encoder), epoch, std::move(enabled), stop,
                                                         std::move(packets_tx)}]() mutable {
    audio::wasapi::run_loopback(std::move(inputs));
  });
  return AudioStart{std::move(packets_rx), AudioStop(std::move(stop), threads.stopping())};
}

// Copies the grants, each monitor's rectangle in list order, and the virtual desktop into a fresh
// record. For example, monitors at (0,0,1920,1080) and (1920,0,1280,1024) give two rects in that
// order.
std::shared_ptr<InputShared> new_input_shared(const Grants& grants, const std::vector<media::DisplayOutput>& monitors,
                                              media::DesktopRect virtual_desktop) {
  auto shared = std::make_shared<InputShared>();
  shared->set_grants(grants);
  std::vector<input::PixelRect> rects;
  rects.reserve(monitors.size());
  for (const auto& m : monitors) rects.push_back({m.x, m.y, m.width, m.height});
  shared->set_monitors(std::move(rects), virtual_desktop);
  return shared;
}

namespace {

// One flag of the shared input state as a pointer of its own, keeping the
// whole record alive.
template <class T>
std::shared_ptr<T> member_of(const std::shared_ptr<InputShared>& shared, T InputShared::*member) {
  // Aliasing constructor: the pointer addresses one member but shares ownership of the whole
  // record. A holder of only one flag, such as the audio thread or the files context, keeps the
  // entire InputShared alive.
  return std::shared_ptr<T>(shared, &(shared.get()->*member));
}

using Lookup = Result<asio::ip::address, std::string>;

// Where the host name of an ICE URL ("turn:host:port?transport=udp") lies;
// none for a bracketed IPv6 literal or a URL without one.
std::optional<std::pair<std::size_t, std::size_t>> url_host(std::string_view url) {
  // Trace for "turn:host:3478?transport=udp": the colon is at 4 and begin is 5, with no "//" to
  // skip; end is the ':' at 9, so the span gives "host". "turn:[::1]:3478", "turn:" (begin reaches
  // the size) and "turn::3478" (end equals begin) all give none.
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t begin = colon + 1;
  if (url.substr(begin).starts_with("//")) begin += 2;
  if (begin >= url.size() || url[begin] == '[') return std::nullopt;
  std::size_t end = url.find_first_of(":?/", begin);
  if (end == std::string_view::npos) end = url.size();
  if (end == begin) return std::nullopt;
  return std::pair{begin, end};
}

// Outside the coroutine below: g++ 12 mishandles a lambda's init-captures
// inside a coroutine.
void post_lookup(const Engine& engine, std::string host, runtime::OneshotSender<Lookup> done) {
  // The resolver and the host are moved into the posted task, so the possibly slow lookup runs on
  // the blocking pool. The send's result is ignored because the waiter may already have given up
  // at its time limit.
  asio::post(engine.blocking.executor,
             [resolve = engine.resolve_host, host = std::move(host), done = std::move(done)]() mutable {
               (void)done.send(resolve(host));
             });
}

// The relay servers with their host names looked up on the blocking pool,
// each within kRelayLookupLimit and the request's deadline: the stack would
// otherwise look them up itself while gathering and wait as long as the
// resolver does. A name that does not resolve in time is left out, as the
// stack would leave it; only a relay-only start that is left without a relay
// server ends, with the last name's failure. TLS relays keep their names,
// which their certificates are checked against.
asio::awaitable<Result<std::vector<IceServerJson>, std::string>> resolve_relay_hosts(Engine& engine,
                                                                                    std::vector<IceServerJson> servers,
                                                                                    MonoTime deadline,
                                                                                    bool relay_only) {
  // Holds only the latest failure text; each later failure overwrites it.
  std::optional<std::string> not_found;
  for (IceServerJson& server : servers) {
    std::vector<std::string> kept;
    for (std::string& url : server.urls) {
      const auto span = url_host(url);
      std::string host = span ? url.substr(span->first, span->second - span->first) : std::string();
      boost::system::error_code literal;
      // A host that already parses as an IP address leaves `literal` clear, so that URL is kept
      // unchanged with no lookup. URLs with no host span are kept unchanged too.
      if (span) (void)asio::ip::make_address(host, literal);
      if (!span || !literal) {
        kept.push_back(std::move(url));
        continue;
      }
      auto channel = runtime::oneshot<Lookup>();
      runtime::OneshotReceiver<Lookup> done = std::move(channel.second);
      post_lookup(engine, host, std::move(channel.first));
      // The wait ends at whichever comes first, the request's deadline or now plus
      // kRelayLookupLimit. With 2 s left to the deadline and a longer limit, it waits 2 s.
      runtime::Sleep limit = engine.clock->sleep_until(std::min(deadline, engine.clock->now_mono() + kRelayLookupLimit));
      auto got = co_await runtime::select(done, limit);
      std::optional<Lookup> found;
      if (got.index() == 0) found = std::move(std::get<0>(got));
      // Three kinds of failure are possible: the sleep won (not found in time), the channel
      // delivered no value, or the resolver returned an error. In each case the URL is dropped
      // from its server and the loop moves on.
      if (!found || !*found) {
        if (got.index() == 1) {
          not_found = fmt::format("the relay server {} was not found in time", host);
        } else if (!found) {
          not_found = fmt::format("the relay server {} was not found", host);
        } else {
          not_found = fmt::format("the relay server {} was not found: {}", host, found->error());
        }
        log::warn(kEngineTarget, "relay server left out", {log::display("reason", *not_found)});
        continue;
      }
      // For a resolved IPv6 address the host is replaced by the bracketed literal, so
      // "turn:host:3478" becomes "turn:[2001:db8::1]:3478" and the port's colon stays separate.
      if (!url.starts_with("turns:")) {
        const asio::ip::address address = **found;
        const std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        url.replace(span->first, span->second - span->first, text);
      }
      kept.push_back(std::move(url));
    }
    server.urls = std::move(kept);
  }
  // A server whose URLs were all dropped is removed. The "turn" prefix test also matches "turns:"
  // URLs.
  std::erase_if(servers, [](const IceServerJson& server) { return server.urls.empty(); });
  const bool relay_left = std::ranges::any_of(servers, [](const IceServerJson& server) {
    return std::ranges::any_of(server.urls, [](std::string_view url) { return url.starts_with("turn"); });
  });
  // Fails only when the start is relay-only, no relay URL is left, and at least one lookup failed.
  // A relay-only list that never had a relay URL comes back unchanged.
  if (relay_only && !relay_left && not_found) co_return fail(std::move(*not_found));
  co_return servers;
}

asio::awaitable<Result<capture::MonitorList, capture::CaptureError>> list_monitors_blocking(Engine& engine) {
  // Listing monitors runs on the blocking pool so the engine's loop is not held while it runs.
  co_return co_await runtime::run_on(engine.blocking.executor, [] { return capture::list_monitors(); });
}

// A failure after the accepted request was taken out: nothing goes to the
// broker, what was built is dropped, and the user interface hears why.
asio::awaitable<void> abandon_start(Engine& engine, std::optional<transport::webrtc::PeerLink>& link,
                                    std::string reason) {
  // Closes the peer connection and waits for the close before dropping the link. The link is reset
  // even when it holds no connection. The Ended event carries no second value.
  if (link && link->pc) co_await transport::webrtc::close_peer_and_wait(*link->pc);
  link.reset();
  log::info(kEngineTarget, "the session did not start", {log::display("reason", reason)});
  emit_event(engine, Event{Event::Ended{std::move(reason), std::nullopt}});
}

// The step's outcome, or the peer-gone error of `step` once the limit passed.
asio::awaitable<Result<void, transport::webrtc::TransportError>> within_limit(
    runtime::Clock& clock, asio::awaitable<Result<void, transport::webrtc::TransportError>> step,
    std::string_view what) {
  // Races the step against kStartStepLimit; with the awaitable `||` operator, whichever finishes
  // first cancels the other.
  auto got = co_await (std::move(step) || clock.sleep_for(kStartStepLimit));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  // A timeout is reported as PeerDisconnected carrying `what`, such as "connecting", so the
  // caller's "handshake failed: …" text names the step that stalled.
  co_return fail(transport::webrtc::TransportError(transport::webrtc::TransportError::PeerDisconnected{std::string(what)}));
}

asio::awaitable<Result<void, transport::webrtc::TransportError>> connect_step(transport::webrtc::PeerLink& link,
                                                                             std::string answer) {
  co_return co_await transport::webrtc::connect_peer(link, std::move(answer));
}

// Sends the accepted grants as one Grant control message on the control channel.
asio::awaitable<Result<void, transport::webrtc::TransportError>> grant_step(transport::webrtc::DataChannelHandle control,
                                                                           Grants grants) {
  const transport::webrtc::ControlMessage message = transport::webrtc::ControlMessage::Grant{grants};
  co_return co_await transport::webrtc::send_control(std::move(control), message);
}

// The start sequence, from a checked answer on: the request is out of the
// state, so every failure ends it here.
asio::awaitable<void> start_session(Engine& engine, state::Accepted accepted, std::string answer) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Normalised once; the same text feeds the verification words and goes into the session, where
  // later answers are checked against it.
  const std::string viewer_fingerprint = identity::normalize_fingerprint(accepted.attestation.fingerprint);
  auto host_fingerprint = transport::webrtc::pem_certificate_fingerprint(accepted.certificate.certificate_pem);
  // A certificate whose fingerprint cannot be read ends the start before any connecting.
  if (!host_fingerprint) {
    co_await abandon_start(engine, accepted.link, fmt::format("handshake failed: {}", host_fingerprint.error().text()));
    co_return;
  }
  // Both fingerprints determine the words. Each word is copied into WordList's own strings, so
  // none depends on `chosen` after this.
  const identity::VerificationWords chosen = identity::verification_words(viewer_fingerprint, *host_fingerprint);
  WordList words;
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = std::string(chosen[i]);

  // Bounded: the request's deadline no longer runs, and a viewer that stops
  // half-way must not hold the engine.
  auto connected = co_await within_limit(*engine.clock, connect_step(*accepted.link, std::move(answer)), "connecting");
  if (!connected) {
    co_await abandon_start(engine, accepted.link, fmt::format("handshake failed: {}", connected.error().text()));
    co_return;
  }

  // The encoder prepared since the accept moves into the new hub.
  auto hub = host::new_media_hub(engine.epoch, {}, engine.blocking.threads);
  hub->prepared = std::move(accepted.encoder);
  auto capture = co_await start_capture(accepted.monitors, hub, engine.local_address);
  if (!capture) {
    // The connected link still sits in accepted.link, so abandon_start closes it.
    co_await abandon_start(engine, accepted.link, std::move(capture.error()));
    co_return;
  }

  auto [task_ends, engine_ends] = new_session_channels();
  auto input = new_input_shared(accepted.grants, accepted.monitors, capture->virtual_desktop);
  AudioStart sound =
      start_audio(engine.epoch, member_of(input, &InputShared::audio_enabled), engine.blocking.threads);

  // From here the link belongs to the session, and no later step abandons the start.
  transport::webrtc::PeerLink link = std::move(*accepted.link);
  accepted.link.reset();
  // Its result does not matter: a viewer that missed it learns the grants
  // from the next change. Bounded like the connection.
  (void)co_await within_limit(*engine.clock, grant_step(link.control, accepted.grants),
                              "the channel was opening");

  // The task's context.
  FilesState files{std::make_shared<files::FilesContext>(member_of(input, &InputShared::files_enabled), engine.blocking,
                                                         engine.files_roots),
                   std::make_shared<files::OutgoingList>(), task_ends.report_sender};
  HostedSession session;
  session.stream = std::move(capture->stream);
  session.link = std::move(link);
  session.audio = std::move(sound.packets);
  session.audio_stop = std::move(sound.stop);
  session.epoch = engine.epoch;
  session.input = input;
  session.apply_clipboard = [input, record = engine.clipboard](std::string text) {
    apply_clipboard(*input, *record, std::move(text));
  };
  session.hub = hub;
  session.certificate = std::make_shared<const transport::webrtc::DtlsCertificate>(
      transport::webrtc::DtlsCertificate{accepted.certificate.certificate_pem,
                                         std::move(accepted.certificate.private_key_pem)});
  session.local_ip = capture->local_ip;
  // Read again from the environment instead of being carried over from negotiate_media.
  session.relay_only = relay_only_from_env();
  // A failed service-account check counts as not restartable.
  session.restartable = system::runs_as_service_account(engine.service).value_or(false);
  session.viewer_fingerprint = viewer_fingerprint;
  session.files = files;
  session.clock = engine.clock;
  // Copied now because `session`, and with it session.link, moves into its task below.
  const transport::webrtc::DataChannelHandle control = session.link.control;

  // The input, files and monitor-watch tasks start before the session task. The watch's abort
  // handle is kept in the session.
  spawn_input_task(executor, session.link.input, input);
  spawn_files_task(executor, session.link.files, files);
  session.monitor_watch = spawn_abortable(
      executor, watch_monitors(accepted.monitors, task_ends.monitor_list_sender, engine.blocking, *engine.clock,
                               [] { return capture::list_monitors(); }));
  session.channels = std::move(task_ends);
  runtime::spawn(executor, [session = std::move(session)]() mutable { return run_host_session(std::move(session)); });

  // The engine ends of the session channels go into Hosting: notes come in, while relay
  // credentials, answers and stop go out to the session task.
  state::Hosting hosting;
  hosting.peer = accepted.peer;
  hosting.words = words;
  hosting.input = input;
  hosting.up = true;
  hosting.control = control;
  hosting.notes = std::move(engine_ends.notes);
  hosting.relay_credentials = std::move(engine_ends.relay_servers);
  hosting.answers = std::move(engine_ends.answers);
  hosting.stop = std::move(engine_ends.stop);
  hosting.files = files.outgoing;
  // The poll holds a token of hosting.clipboard_poll. Moving `hosting` into engine.state keeps the
  // same stop state, so the state can still stop the poll.
  start_clipboard_poll(engine, hosting, executor);
  hosting.usage_at_start = system::win::process_usage();
  hosting.started = engine.clock->now_wall();
  // The state becomes Hosting only after every task runs; the journal entry and the event follow
  // it.
  engine.state = std::move(hosting);

  append_journal(engine, entry::SessionStarted{accepted.peer, SessionRole::Host, accepted.grants});
  emit_event(engine, Event{Event::Hosting{accepted.peer, words, accepted.grants}});
}

}  // namespace

// The poll task receives copies of the clipboard record, the control handle, the input record and
// the clock pointer, plus a token from the Hosting's stop source.
void start_clipboard_poll(Engine& engine, state::Hosting& hosting, const asio::any_io_executor& executor) {
  runtime::spawn(executor, [record = engine.clipboard, control = hosting.control, input = hosting.input,
                            clock = engine.clock, stop = hosting.clipboard_poll.get_token()]() mutable {
    return poll_clipboard(std::move(record), std::move(control), std::move(input), *clock, std::move(stop));
  });
}

ZELK_ASIO_FRAME_WARNING_OFF
asio::awaitable<void> negotiate_media(Engine& engine) {
  // Runs only in Accepted, with relay servers known and no link yet. Once a link exists, later
  // calls return at once, so the connection is built once.
  auto* accepted = std::get_if<state::Accepted>(&engine.state);
  if (accepted == nullptr || accepted->ice_servers.empty() || accepted->link) co_return;

  auto address = engine.local_address();
  if (!address) {
    std::string text = fmt::format("no network: {}", address.error());
    co_await close_request(engine, std::move(text));
    co_return;
  }
  auto monitors = co_await list_monitors_blocking(engine);
  if (!monitors) {
    std::string text = fmt::format("no monitor: {}", monitors.error().text());
    co_await close_request(engine, std::move(text));
    co_return;
  }
  accepted->monitors = std::move(monitors->monitors);
  const bool relay_only = relay_only_from_env();
  // A copy is resolved and used for the build, while accepted->ice_servers keeps the original host
  // names.
  auto servers =
      co_await resolve_relay_hosts(engine, clone_ice_servers(accepted->ice_servers), accepted->deadline, relay_only);
  if (!servers) {
    std::string text = fmt::format("offer failed: {}", servers.error());
    co_await close_request(engine, std::move(text));
    co_return;
  }
  // Apart from the build and within the request's deadline: the stack's
  // first start is no part of a connection's set-up limit.
  auto started = co_await (transport::webrtc::start_stack() || engine.clock->sleep_until(accepted->deadline));
  if (started.index() == 1) {
    std::string text(reason::kTimedOut);
    co_await close_request(engine, std::move(text));
    co_return;
  }
  // The monitor count listed above is passed as the number of screens.
  auto built = co_await transport::webrtc::build_peer_connection(
      engine.epoch, accepted->certificate, *servers, static_cast<std::uint32_t>(accepted->monitors.size()),
      *address, relay_only);
  if (!built) {
    std::string text = fmt::format("transport failed: {}", built.error().text());
    co_await close_request(engine, std::move(text));
    co_return;
  }
  // The link is stored before gathering, so the check at the top stops a second build during the
  // wait.
  accepted->link.emplace(std::move(*built));
  // Bounded by the request's deadline: the loop answers nothing meanwhile,
  // and its own wait on the deadline does not run.
  auto gathered = co_await (transport::webrtc::gather_offer(*accepted->link) ||
                            engine.clock->sleep_until(accepted->deadline));
  if (gathered.index() == 1) {
    std::string text(reason::kTimedOut);
    co_await close_request(engine, std::move(text));
    co_return;
  }
  auto& offer = std::get<0>(gathered);
  if (!offer) {
    std::string text = fmt::format("offer failed: {}", offer.error().text());
    co_await close_request(engine, std::move(text));
    co_return;
  }
  // The offer goes to the broker; the viewer's answer arrives later through host_answer.
  send_to_broker(engine, signal::to_broker::Offer{accepted->peer, std::move(*offer)});
}
ZELK_ASIO_FRAME_WARNING_ON

asio::awaitable<void> host_turn_credentials(Engine& engine, signal::from_broker::TurnCredentials message) {
  // The broker's message becomes a single server entry.
  std::vector<IceServerJson> servers{IceServerJson{std::move(message.urls), std::move(message.username),
                                                   std::move(message.password)}};
  if (auto* accepted = std::get_if<state::Accepted>(&engine.state)) {
    // A second list before the answer replaces the first; the connection is built once.
    accepted->ice_servers = std::move(servers);
    co_await negotiate_media(engine);
    co_return;
  }
  auto* hosting = std::get_if<state::Hosting>(&engine.state);
  if (hosting == nullptr) co_return;
  // Forwarded only when the session asked. The flag is cleared first, so a later list with no new
  // ask is not forwarded. If the single slot is still full, try_send fails and this list is
  // dropped.
  if (hosting->relay_asked) {
    hosting->relay_asked = false;
    (void)hosting->relay_credentials.try_send(clone_ice_servers(servers));
  }
  // Both flags may be set at once; the session and the call each get the same list.
  if (hosting->call_relay_asked) {
    hosting->call_relay_asked = false;
    emit_event(engine, Event{Event::CallIce{std::move(servers), relay_only_from_env()}});
  }
}

asio::awaitable<void> host_answer(Engine& engine, signal::from_broker::Answer message) {
  if (auto* hosting = std::get_if<state::Hosting>(&engine.state)) {
    // A replacement's answer; the session checks it against the viewer's identity.
    if (message.from == hosting->peer) (void)hosting->answers.try_send(std::move(message.sdp));
    co_return;
  }
  auto* accepted = std::get_if<state::Accepted>(&engine.state);
  // An answer is ignored unless the state is Accepted, the link is built, and it comes from the
  // accepted peer.
  if (accepted == nullptr || !accepted->link || message.from != accepted->peer) co_return;
  if (!identity::sdp_fingerprints_match(message.sdp, accepted->attestation.fingerprint)) {
    std::string text(reason::kViewerMismatch);
    co_await close_request(engine, std::move(text));
    co_return;
  }
  // Accepted is taken out and the state set to Idle before start_session. For that reason
  // start_session's failures go through abandon_start rather than close_request.
  state::Accepted taken = std::get<state::Accepted>(std::exchange(engine.state, state::Idle{}));
  co_await start_session(engine, std::move(taken), std::move(message.sdp));
}

}  // namespace zelk::session
