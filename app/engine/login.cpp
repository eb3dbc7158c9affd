// The host's side of an unattended login: the viewer proves the password of
// this PC through the broker while its request is on screen. Wrong proofs
// are counted; the fifth from one ID within the window locks that ID out.
#include "engine/engine.hpp"
#include "identity/trust.hpp"
#include "logging/log.hpp"

namespace zelk::session {
namespace {

// Every failed or abandoned proof: journalled and counted. The one that
// locks the ID ends the request; true then.
bool count_failure(Engine& engine, const std::string& peer) {
  append_journal(engine, entry::LoginFailed{peer});
  if (!lockout::record_failure(engine.lockout, peer, engine.clock->now_mono())) return false;
  report_lockout(engine, peer);
  return true;
}

void failed(Engine& engine, const std::string& peer, const unattended::LoginError& error) {
  log::warn(kEngineTarget, "unattended login failed",
            {log::display("error", error.text()), log::display("peer", peer)});
  (void)count_failure(engine, peer);
}

bool may_log_in(Engine& engine, const std::string& from) {
  // Without a password nothing is proven; during a lock nothing is counted.
  if (!engine.unattended) return false;
  const auto now = engine.clock->now_mono();
  if (lockout::global_lock_in_force(engine.lockout, now)) return false;
  return !lockout::lock_remaining(engine.lockout, from, now);
}

}  // namespace

void host_auth(Engine& engine, signal::from_broker::Auth auth) {
  auto* incoming = std::get_if<state::Incoming>(&engine.state);
  if (incoming == nullptr || incoming->peer != auth.from || auth.stage == signal::AuthStage::Response) return;
  if (!may_log_in(engine, auth.from)) return;
  const std::string peer = incoming->peer;
  std::string binding = identity::login_binding(incoming->attestation.fingerprint, incoming->host_fingerprint);
  // Taken out: whatever happens below, the old proof is over (and wiped).
  std::optional<unattended::PendingLogin> pending = std::exchange(incoming->login, std::nullopt);

  if (auth.stage == signal::AuthStage::Request) {
    if (pending) {
      // A proof begun again abandons the one before: counted as a wrong
      // one, without a warning. When that locks the ID, the new one is not
      // answered at all.
      pending.reset();
      if (count_failure(engine, peer)) return;
    }
    auto started = unattended::login_start(*engine.unattended, auth.data, std::move(binding));
    if (!started) {
      failed(engine, peer, started.error());
      return;
    }
    incoming->login = std::move(started->pending);
    const auto& response = started->response;
    send_to_broker(engine, signal::to_broker::Auth{peer, signal::AuthStage::Response,
                                                   std::vector<std::uint8_t>(response.begin(), response.end())});
    return;
  }

  if (!pending) {
    failed(engine, peer, unattended::LoginError{unattended::LoginError::Kind::Malformed});
    return;
  }
  auto proven = unattended::login_finish(std::move(*pending), auth.data);
  pending.reset();
  if (!proven) {
    failed(engine, peer, proven.error());
    return;
  }
  // The session key is of no further use; it is wiped as `proven` goes.
  lockout::clear_failures(engine.lockout, peer);
  if (!engine.unattended->ask_anyway) {
    accept_request(engine, true, Grants{true, true, true, true});
    return;
  }
  incoming->unlocked = true;
  emit_event(engine, Event{Event::Unlocked{peer}});
}

void report_lockout(Engine& engine, const std::string& peer) {
  const auto left = lockout::lock_remaining(engine.lockout, peer, engine.clock->now_mono());
  const std::uint64_t seconds = left ? lock_seconds(*left) : 0;
  send_to_broker(engine, signal::to_broker::SessionAnswer{peer, signal::decision::Locked{seconds}});
  // The request goes with its pending proof, if any.
  engine.state = state::Idle{};
  append_journal(engine, entry::LockedOut{peer});
  emit_event(engine,
             Event{Event::Ended{lockout::id_locked_text(group_id_in_threes(peer), seconds), std::nullopt}});
}

}  // namespace zelk::session
