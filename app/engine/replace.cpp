// Link replacement: a hosted session whose main connection was lost (or
// lacks a screen track for a new monitor) brings up a fresh one and swaps it
// in, while the session, its grants and its extra views stay as they are.
#include "engine/replace.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/engine.hpp"
#include "identity/trust.hpp"
#include "logging/log.hpp"
#include "runtime/select.hpp"

namespace zelk::session {

namespace asio = boost::asio;
namespace webrtc = transport::webrtc;

// --- The WebRTC steps ---

asio::awaitable<Result<webrtc::PeerLink, webrtc::TransportError>> WebrtcLinkSteps::build(
    const std::vector<IceServerJson>& servers) {
  co_return co_await webrtc::build_peer_connection(epoch_, certificate_, servers, screens_, local_ip_, relay_only_,
                                                   clock_);
}

asio::awaitable<Result<std::string, webrtc::TransportError>> WebrtcLinkSteps::offer(webrtc::PeerLink& link) {
  co_return co_await webrtc::gather_offer(link);
}

asio::awaitable<Result<void, webrtc::TransportError>> WebrtcLinkSteps::connect(webrtc::PeerLink& link,
                                                                               std::string answer) {
  co_return co_await webrtc::connect_peer(link, std::move(answer));
}

// --- The attempts ---

namespace {

using namespace asio::experimental::awaitable_operators;

log::Field attempt_field(std::uint32_t attempt) { return log::value("attempt", attempt); }

// Waits for the viewer's answer until `until`; answers of another
// certificate are refused and the wait goes on. Nothing when none came.
asio::awaitable<std::optional<std::string>> await_answer(ReplacementPorts& ports, MonoTime until,
                                                         std::uint32_t attempt) {
  for (;;) {
    auto got = co_await runtime::select(ports.answers, ports.clock.sleep_until(until));
    if (got.index() != 0) co_return std::nullopt;
    std::optional<std::string> answer = std::move(std::get<0>(got));
    if (!answer) co_return std::nullopt;
    if (identity::sdp_fingerprints_match(*answer, ports.viewer_fingerprint)) co_return answer;
    // Anyone who can place an answer during a link loss would otherwise get
    // the screen and the input.
    log::warn(kEngineTarget, "replacement answer refused",
              {log::display("error", reason::kViewerMismatch), attempt_field(attempt)});
  }
}

}  // namespace

asio::awaitable<std::optional<webrtc::PeerLink>> find_replacement(ReplacementPorts ports) {
  runtime::Clock& clock = ports.clock;
  const MonoTime window_end = clock.now_mono() + kReplacementWindow;
  std::uint32_t attempt = 0;
  for (;;) {
    const MonoTime now = clock.now_mono();
    if (now >= window_end) co_return std::nullopt;
    ++attempt;
    const MonoTime attempt_end = std::min(now + std::chrono::steady_clock::duration(kReplacementAttempt), window_end);

    SessionNote wanted = note::RelayWanted{};
    (void)co_await ports.notes.send(std::move(wanted));
    auto servers = co_await runtime::select(ports.relay_servers, clock.sleep_until(attempt_end));
    if (servers.index() != 0 || !std::get<0>(servers)) {
      log::info(kEngineTarget, "no relay credentials in time", {attempt_field(attempt)});
      continue;
    }

    auto built = co_await ports.steps.build(*std::get<0>(servers));
    if (!built) {
      log::warn(kEngineTarget, "no replacement transport",
                {log::display("error", built.error().text()), attempt_field(attempt)});
      co_return std::nullopt;
    }
    webrtc::PeerLink link = std::move(*built);

    auto offered = co_await (ports.steps.offer(link) || clock.sleep_until(attempt_end));
    if (offered.index() != 0 || !std::get<0>(offered)) {
      log::info(kEngineTarget, "replacement offer not ready in time", {attempt_field(attempt)});
      continue;
    }
    log::info(kEngineTarget, "link lost, replacement offered", {attempt_field(attempt)});
    SessionNote offer = note::ReplacementOffer{std::move(*std::get<0>(offered))};
    (void)co_await ports.notes.send(std::move(offer));

    std::optional<std::string> answer = co_await await_answer(ports, attempt_end, attempt);
    if (!answer) {
      log::info(kEngineTarget, "no answer to the replacement offer in time", {attempt_field(attempt)});
      continue;
    }

    // Connecting may use the rest of the whole window.
    auto connected = co_await (ports.steps.connect(link, std::move(*answer)) || clock.sleep_until(window_end));
    if (connected.index() != 0) co_return std::nullopt;
    if (auto& outcome = std::get<0>(connected); !outcome) {
      log::warn(kEngineTarget, "replacement did not connect",
                {log::display("error", outcome.error().text()), attempt_field(attempt)});
      continue;
    }
    log::info(kEngineTarget, "link restored", {attempt_field(attempt)});
    co_return std::move(link);
  }
}

asio::awaitable<Result<void, std::string>> replace_link(HostedSession& s) {
  std::optional<WebrtcLinkSteps> webrtc_steps;
  LinkSteps* steps = s.replacement_steps.get();
  if (steps == nullptr) {
    // One screen track per monitor of the list now, which may have grown.
    steps = &webrtc_steps.emplace(s.epoch, *s.certificate, static_cast<std::uint32_t>(s.stream.screens.size()),
                                  s.local_ip, s.relay_only, *s.clock);
  }
  auto replacement = co_await find_replacement(ReplacementPorts{
      *s.clock, *steps, s.channels.notes, s.channels.relay_servers, s.channels.answers, s.viewer_fingerprint});
  if (!replacement) co_return fail(std::string("no new connection came up within the replacement window"));

  webrtc::PeerLink old = std::exchange(s.link, std::move(*replacement));
  s.carried_bytes += old.audio_bytes_sent;
  for (const webrtc::ScreenTrack& track : old.video) {
    s.carried_bytes += track.bytes_sent;
    s.carried_frames += track.frames_sent;
  }
  // Its input and files tasks end as its channels close.
  if (old.pc) co_await webrtc::close_peer_and_wait(*old.pc);
  co_return Result<void, std::string>{};
}

}  // namespace zelk::session
