// How every request and session ends: the other side told where needed, the
// books closed on a hosted session, and the state back to Idle.
#include <algorithm>
#include <limits>

#include "engine/engine.hpp"
#include "runtime/select.hpp"
#include "logging/log.hpp"
#include "system/win.hpp"

namespace zelk::session {
namespace {

void emit_ended(const Engine& engine, std::string reason, std::optional<Summary> summary = std::nullopt) {
  emit_event(engine, Event{Event::Ended{std::move(reason), std::move(summary)}});
}

std::uint64_t millis_between(WallTime from, WallTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The totals of the session-over note, waiting at most the grace; other
// notes are read and dropped meanwhile.
boost::asio::awaitable<SessionEnd> await_session_over(Engine& engine, state::Hosting& hosting) {
  const MonoTime deadline = engine.clock->now_mono() + kSessionStopGrace;
  runtime::Sleep grace = engine.clock->sleep_until(deadline);
  for (;;) {
    auto got = co_await runtime::select(hosting.notes, grace);
    if (got.index() == 1) co_return SessionEnd{};
    auto& note = std::get<0>(got);
    if (!note) co_return SessionEnd{};
    if (auto* over = std::get_if<note::SessionOver>(&*note)) {
      co_return SessionEnd{{}, over->bytes, over->frames, over->relayed};
    }
  }
}

}  // namespace

boost::asio::awaitable<void> close_request(Engine& engine, std::string reason) {
  if (auto* hosting = std::get_if<state::Hosting>(&engine.state)) {
    // Never waits: a full or closed stop channel means the task knows already.
    (void)hosting->stop.try_send(std::monostate{});
    SessionEnd end = co_await await_session_over(engine, *hosting);
    end.reason = std::move(reason);
    finish_session(engine, std::move(end));
    co_return;
  }
  SessionState taken = std::exchange(engine.state, state::Idle{});
  if (auto* requesting = std::get_if<state::Requesting>(&taken)) {
    send_to_broker(engine, signal::to_broker::Cancel{requesting->peer});
    emit_ended(engine, std::move(reason));
  } else if (auto* verified = std::get_if<state::Verified>(&taken)) {
    send_to_broker(engine, signal::to_broker::Cancel{verified->peer});
    emit_ended(engine, std::move(reason));
  } else if (auto* viewing = std::get_if<state::Viewing>(&taken)) {
    const auto duration = millis_between(viewing->started, engine.clock->now_wall());
    append_journal(engine, entry::SessionEnded{viewing->peer, SessionRole::Viewer, std::move(reason), duration, 0});
  } else if (auto* incoming = std::get_if<state::Incoming>(&taken)) {
    if (incoming->login) {
      // An abandoned login counts as a failed one, or a guesser could walk
      // away before every wrong answer.
      append_journal(engine, entry::LoginFailed{incoming->peer});
      (void)lockout::record_failure(engine.lockout, incoming->peer, engine.clock->now_mono());
      incoming->login.reset();
    }
    send_to_broker(engine, signal::to_broker::SessionAnswer{incoming->peer, signal::decision::Unanswered{}});
    emit_ended(engine, std::move(reason));
  } else if (auto* accepted = std::get_if<state::Accepted>(&taken)) {
    if (accepted->link && accepted->link->pc) co_await transport::webrtc::close_peer_and_wait(*accepted->link->pc);
    emit_ended(engine, std::move(reason));
  }
}

boost::asio::awaitable<void> end_step(Engine& engine, std::string reason) {
  // A viewing client closes its own session and needs no word of it; an end
  // it did not ask for would leave it viewing while the engine sits idle.
  const bool viewing = std::holds_alternative<state::Viewing>(engine.state);
  std::string told = viewing ? reason : std::string();
  co_await close_request(engine, std::move(reason));
  if (viewing) emit_ended(engine, std::move(told));
}

void finish_session(Engine& engine, std::optional<SessionEnd> given) {
  SessionState taken = std::exchange(engine.state, state::Idle{});
  auto* hosting = std::get_if<state::Hosting>(&taken);
  if (hosting == nullptr) return;
  hosting->clipboard_poll.request_stop();
  const std::string peer = hosting->peer;
  const WallTime started = hosting->started;
  const auto usage_at_start = hosting->usage_at_start;
  // Closes the stop sender, the note receiver and the control channel handle.
  taken = state::Idle{};

  SessionEnd end = given ? std::move(*given) : SessionEnd{std::string(reason::kSessionEnded)};
  const auto usage = system::win::process_usage();
  const auto cpu = usage.cpu_time > usage_at_start.cpu_time ? usage.cpu_time - usage_at_start.cpu_time
                                                              : std::chrono::nanoseconds{0};
  const WallTime now = engine.clock->now_wall();
  const std::uint64_t started_ms = unix_ms(started);
  const std::uint64_t ended_ms = unix_ms(now);
  const auto seconds = now > started ? std::chrono::duration_cast<std::chrono::seconds>(now - started).count() : 0;
  const auto capped = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(seconds), std::numeric_limits<std::uint32_t>::max()));

  send_to_broker(engine, signal::to_broker::SessionEnded{peer, capped, end.relayed, end.bytes});
  append_journal(engine, entry::SessionEnded{peer, SessionRole::Host, end.reason,
                                             ended_ms > started_ms ? ended_ms - started_ms : 0, end.bytes});
  if (engine.settings.lock_on_end) {
    if (auto locked = system::win::lock_workstation(); !locked) {
      log::warn(kEngineTarget, "workstation not locked", {log::display("error", locked.error())});
    }
  }
  Summary summary{peer,
                  started_ms,
                  ended_ms,
                  end.bytes,
                  end.frames,
                  static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()),
                  std::max(usage.peak_working_set, usage_at_start.peak_working_set)};
  emit_ended(engine, std::move(end.reason), std::move(summary));
}

}  // namespace zelk::session
