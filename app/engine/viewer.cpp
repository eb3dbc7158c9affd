// The viewer's road: this engine asks another PC for a session on behalf of
// a pipe client, checks the host's identity and pin, shows the same words as
// the host, proves the host's password when asked, and hands the host's
// offer to the client, which builds the peer connection itself.
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/variant.hpp"
#include "engine/engine.hpp"
#include "identity/trust.hpp"
#include "logging/log.hpp"
#include "system/env.hpp"

namespace zelk::session {
namespace {

std::string_view trust_of(pins::PinCheck check) { return pins::trust_text(check); }

// The ending of the road for each refusal the host (or the broker) gives.
std::string refusal_text(const signal::Decision& decision) {
  return std::visit(
      Overloaded{
          [](const signal::decision::Decline&) { return std::string("the person at that PC declined"); },
          [](const signal::decision::Locked& l) { return lockout::pc_locked_text(l.seconds); },
          [](const signal::decision::Unreachable&) { return std::string("that ID is not reachable"); },
          [](const signal::decision::Busy&) { return std::string("that PC is already in a session"); },
          [](const signal::decision::Unanswered&) { return std::string("nobody answered at that PC"); },
          [](const auto&) { return std::string(); },
      },
      decision);
}

// The host's key against its attestation and against the pin. A failure ends
// the road (with a journal line for a changed key); nothing then.
boost::asio::awaitable<std::optional<pins::PinCheck>> verify_host_identity(Engine& engine, const std::string& peer,
                                                                          const identity::PublicKey& key,
                                                                          const signal::Attestation& attestation) {
  if (!identity::verify_fingerprint(key, attestation.fingerprint, attestation.signature)) {
    std::string text(reason::kHostNotVerified);
    co_await close_request(engine, std::move(text));
    co_return std::nullopt;
  }
  const auto check = pins::check_pin(engine.pins.pins, peer, key);
  if (check == pins::PinCheck::Mismatch) {
    append_journal(engine, entry::KeyChanged{peer});
    std::string text(reason::kHostKeyChanged);
    co_await close_request(engine, std::move(text));
    co_return std::nullopt;
  }
  co_return check;
}

// Hands the host's offer over once it and the relay servers are both there.
boost::asio::awaitable<void> hand_over_offer(Engine& engine) {
  auto* verified = std::get_if<state::Verified>(&engine.state);
  if (verified == nullptr || !verified->offer || !verified->ice_servers) co_return;
  if (!identity::sdp_fingerprints_match(*verified->offer, verified->host_attestation.fingerprint)) {
    std::string text(reason::kHostMismatch);
    co_await close_request(engine, std::move(text));
    co_return;
  }
  state::Verified taken = std::get<state::Verified>(std::exchange(engine.state, state::Idle{}));
  const std::string peer = taken.peer;
  const std::string& host_fingerprint = taken.host_attestation.fingerprint;
  emit_event(engine, Event{Event::Offer{peer, std::move(*taken.offer), std::move(*taken.ice_servers), relay_only_from_env(),
                                        words_for(taken.own_fingerprint, host_fingerprint),
                                        std::string(trust_of(taken.pin_check))}});
  engine.state = state::Viewing{peer, engine.clock->now_wall(), std::nullopt, false, host_fingerprint};
  append_journal(engine, entry::SessionStarted{peer, SessionRole::Viewer, std::nullopt});
  emit_stage(engine, "Route found", "negotiating the media path");
}

std::vector<IceServerJson> relay_servers(signal::from_broker::TurnCredentials& message) {
  // The lifetime is the broker's business; the relay refuses stale credentials.
  return {IceServerJson{std::move(message.urls), std::move(message.username), std::move(message.password)}};
}

}  // namespace

bool fingerprints_differ(const std::optional<std::string>& expected, std::string_view fingerprint) {
  return expected && identity::normalize_fingerprint(*expected) != identity::normalize_fingerprint(fingerprint);
}

void connect(Engine& engine, command::Connect connect) {
  if (!std::holds_alternative<state::Idle>(engine.state)) {
    emit_event(engine, Event{Event::Ended{std::string(reason::kAlreadyInSession), std::nullopt}});
    return;
  }
  if (connect.id.size() > signal::kMaxDeviceIdBytes) {
    // The ID stays out of the log: it may be megabytes long.
    log::warn(kEngineTarget, "connect refused: the ID is too long", {log::value("bytes", connect.id.size())});
    emit_event(engine, Event{Event::Ended{std::string(reason::kIdTooLong), std::nullopt}});
    return;
  }
  const auto signature = identity::sign_fingerprint(*engine.device_key, connect.fingerprint);
  signal::ToBroker request = signal::to_broker::SessionRequest{connect.id, {connect.fingerprint, signature}};
  // A request the broker client would refuse ends here: announced as
  // delivered, it would only time out a minute later.
  if (auto frame = signal::ws::broker_frame(request); !frame) {
    emit_event(engine, Event{Event::Ended{frame.error().text(), std::nullopt}});
    return;
  }
  send_to_broker(engine, std::move(request));
  engine.state = state::Requesting{connect.id, std::move(connect.fingerprint), std::nullopt, std::nullopt,
                                   engine.clock->now_mono() + kRequestTimeout, std::nullopt};
  emit_event(engine, Event{Event::Requested{connect.id}});
  emit_stage(engine, "Reached rendezvous", "signed request delivered to host");
}

boost::asio::awaitable<void> host_seen(Engine& engine, signal::from_broker::SessionSeen seen) {
  auto* requesting = std::get_if<state::Requesting>(&engine.state);
  // Only the host asked, and only its first introduction.
  if (requesting == nullptr || requesting->peer != seen.from || requesting->host_fingerprint) co_return;
  const std::string peer = requesting->peer;
  const auto check = co_await verify_host_identity(engine, peer, seen.public_key, seen.attestation);
  if (!check) co_return;
  requesting = &std::get<state::Requesting>(engine.state);
  WordList words = words_for(requesting->own_fingerprint, seen.attestation.fingerprint);
  requesting->host_fingerprint = std::move(seen.attestation.fingerprint);
  emit_event(engine, Event{Event::Words{peer, std::string(trust_of(*check)), std::move(words)}});
  emit_stage(engine, "Host is looking at the request", "verify the words together");
}

void unlock(Engine& engine, SecretBuffer password) {
  // The password is wiped on every way out of here.
  auto* requesting = std::get_if<state::Requesting>(&engine.state);
  if (requesting == nullptr) return;
  if (!requesting->host_fingerprint) {
    emit_event(engine, Event{Event::Password{requesting->peer, "the host has not introduced itself yet"}});
    return;
  }
  auto started = unattended::client_login_start(password);
  password.clear();
  if (!started) {
    emit_event(engine, Event{Event::Password{requesting->peer, started.error().text()}});
    return;
  }
  // A new proof replaces the one before, also one whose hash is under way.
  requesting->login = std::move(started->state);
  requesting->proving.reset();
  const auto& first = started->request;
  send_to_broker(engine, signal::to_broker::Auth{requesting->peer, signal::AuthStage::Request,
                                                 std::vector<std::uint8_t>(first.begin(), first.end())});
}

// Not a coroutine: g++ 12 mishandles a lambda's init-captures inside one.
void viewer_auth(Engine& engine, signal::from_broker::Auth auth) {
  auto* requesting = std::get_if<state::Requesting>(&engine.state);
  if (requesting == nullptr || requesting->peer != auth.from || !requesting->login) return;
  // Argon2id takes a good part of a second: it runs on the blocking pool, and
  // the engine goes on meanwhile. The result counts only while this request
  // still waits for it.
  const std::uint64_t ticket = engine.next_ticket++;
  requesting->proving = ticket;
  std::string binding = identity::login_binding(requesting->own_fingerprint, *requesting->host_fingerprint);
  boost::asio::post(engine.blocking.executor,
                    [ticket, state = std::move(*requesting->login), response = std::move(auth.data),
                     binding = std::move(binding), done = engine.proof_sender, gate = engine.hash_gate]() mutable {
                      if (gate) gate(HashStep::Starting);
                      auto finish = unattended::client_login_finish(std::move(state), response, binding);
                      // With the engine gone the finish message is dropped.
                      (void)done.send(ProofHashed{ticket, std::move(finish)});
                      if (gate) gate(HashStep::Sent);
                    });
  requesting->login.reset();
}

boost::asio::awaitable<void> apply_proof(Engine& engine, ProofHashed proof) {
  auto* requesting = std::get_if<state::Requesting>(&engine.state);
  if (requesting == nullptr || requesting->proving != proof.ticket) {
    log::debug(kEngineTarget, "stale password proof dropped");
    co_return;
  }
  requesting->proving.reset();
  const std::string peer = requesting->peer;
  if (proof.finish) {
    const auto& finish = *proof.finish;
    send_to_broker(engine, signal::to_broker::Auth{peer, signal::AuthStage::Finish,
                                                   std::vector<std::uint8_t>(finish.begin(), finish.end())});
    emit_stage(engine, "Password accepted", "the host is unlocking");
    co_return;
  }
  if (proof.finish.error().kind == unattended::LoginError::Kind::NotAccepted) {
    // An empty finish still goes: the host counts the failure and drops its
    // half of the proof. Another Unlock may follow.
    send_to_broker(engine, signal::to_broker::Auth{peer, signal::AuthStage::Finish, {}});
    emit_event(engine, Event{Event::Password{peer, "wrong password"}});
    co_return;
  }
  std::string text = fmt::format("unlock failed: {}", proof.finish.error().text());
  co_await close_request(engine, std::move(text));
}

boost::asio::awaitable<void> host_decided(Engine& engine, signal::from_broker::SessionAnswer answer) {
  auto* requesting = std::get_if<state::Requesting>(&engine.state);
  if (requesting == nullptr || requesting->peer != answer.from) co_return;
  const std::string peer = requesting->peer;
  if (std::holds_alternative<signal::decision::NeedPassword>(answer.decision)) {
    // The deadline of the request keeps running.
    emit_stage(engine, "Host reached", "it allows unattended access with a password");
    emit_event(engine, Event{Event::Password{peer, std::nullopt}});
    co_return;
  }
  auto* accept = std::get_if<signal::decision::Accept>(&answer.decision);
  if (accept == nullptr) {
    std::string text = refusal_text(answer.decision);
    co_await close_request(engine, std::move(text));
    co_return;
  }
  // The accept must come from the certificate the host introduced.
  if (fingerprints_differ(requesting->host_fingerprint, accept->attestation.fingerprint)) {
    std::string text(reason::kHostMismatch);
    co_await close_request(engine, std::move(text));
    co_return;
  }
  const auto check = co_await verify_host_identity(engine, peer, answer.public_key, accept->attestation);
  if (!check) co_return;
  requesting = &std::get<state::Requesting>(engine.state);
  store_pin(engine, peer, answer.public_key, *check);
  emit_stage(engine, "Verifying identity",
             *check == pins::PinCheck::Match ? "key pinned earlier · match" : "first contact · key pinned now");
  send_to_broker(engine, signal::to_broker::TurnRequest{peer});
  state::Verified verified{peer,         std::move(requesting->own_fingerprint),
                           std::move(accept->attestation), std::nullopt,
                           std::nullopt, *check,
                           engine.clock->now_mono() + kAcceptedTimeout};
  engine.state = std::move(verified);
}

boost::asio::awaitable<void> host_offer(Engine& engine, signal::from_broker::Offer offer) {
  if (auto* verified = std::get_if<state::Verified>(&engine.state); verified && verified->peer == offer.from) {
    verified->offer = std::move(offer.sdp);
    co_await hand_over_offer(engine);
    co_return;
  }
  auto* viewing = std::get_if<state::Viewing>(&engine.state);
  if (viewing == nullptr || viewing->peer != offer.from) co_return;
  // A replacement offer is held to the same certificate as the first: another
  // one is not the host this session was verified with.
  if (!identity::sdp_fingerprints_match(offer.sdp, viewing->host_fingerprint)) {
    std::string text(reason::kHostMismatch);
    co_await end_step(engine, std::move(text));
    co_return;
  }
  viewing->pending_offer = std::move(offer.sdp);
  send_to_broker(engine, signal::to_broker::TurnRequest{viewing->peer});
}

boost::asio::awaitable<void> viewer_turn_credentials(Engine& engine, signal::from_broker::TurnCredentials message) {
  if (auto* verified = std::get_if<state::Verified>(&engine.state)) {
    verified->ice_servers = relay_servers(message);
    co_await hand_over_offer(engine);
    co_return;
  }
  auto* viewing = std::get_if<state::Viewing>(&engine.state);
  if (viewing == nullptr) co_return;
  auto servers = relay_servers(message);
  const bool relay = relay_only_from_env();
  if (viewing->pending_offer) {
    std::string sdp = std::move(*viewing->pending_offer);
    viewing->pending_offer.reset();
    emit_event(engine, Event{Event::Restart{std::move(sdp), clone_ice_servers(servers), relay}});
  }
  if (viewing->call_relay_asked) {
    viewing->call_relay_asked = false;
    emit_event(engine, Event{Event::CallIce{std::move(servers), relay}});
  }
}

}  // namespace zelk::session
