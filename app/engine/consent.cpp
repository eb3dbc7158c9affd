// The host's side of a viewer's request: the checks, the introduction, the
// password gate, the request on screen and the local user's decision.
#include <utility>

#include <fmt/format.h>

#include "capture/monitors.hpp"
#include "engine/engine.hpp"
#include "identity/trust.hpp"
#include "logging/log.hpp"
#include "system/utf.hpp"
#include "transport/certificate.hpp"

namespace zelk::session {
namespace {

constexpr std::string_view kPinStoreFull = "the store of remembered keys is full; forget some to make room";

signal::Attestation attest(const Engine& engine, std::string fingerprint) {
  const auto signature = identity::sign_fingerprint(*engine.device_key, fingerprint);
  return signal::Attestation{std::move(fingerprint), signature};
}

// The unattended gate of a new request: whether it may go on to the screen.
// With a password set the viewer is told it may prove it, unless every login
// is locked; a locked ID is told how long it stays so and goes no further.
bool pass_password_gate(Engine& engine, const std::string& from) {
  if (!engine.unattended) return true;
  const auto now = engine.clock->now_mono();
  if (lockout::global_lock_in_force(engine.lockout, now)) return true;
  if (const auto left = lockout::lock_remaining(engine.lockout, from, now)) {
    send_to_broker(engine, signal::to_broker::SessionAnswer{from, signal::decision::Locked{lock_seconds(*left)}});
    return false;
  }
  send_to_broker(engine, signal::to_broker::SessionAnswer{from, signal::decision::NeedPassword{}});
  return true;
}

}  // namespace

std::string group_id_in_threes(std::string_view id) {
  std::string out;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < id.size()) {
    const std::size_t start = pos;
    if (!system::utf::decode_one(id, pos)) pos = start + 1;
    if (count > 0 && count % 3 == 0) out.push_back(' ');
    out.append(id.substr(start, pos - start));
    ++count;
  }
  return out;
}

std::uint64_t lock_seconds(lockout::Duration left) {
  // A started second counts: a viewer told 0 would try again while still locked.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

WordList words_for(std::string_view viewer_fingerprint, std::string_view host_fingerprint) {
  const auto words = identity::verification_words(viewer_fingerprint, host_fingerprint);
  WordList out;
  for (std::size_t i = 0; i < words.size(); ++i) out[i] = std::string(words[i]);
  return out;
}

void receive_session_request(Engine& engine, signal::from_broker::SessionRequest request) {
  std::string& from = request.from;
  // One request or session at a time; the first is left untouched.
  if (!std::holds_alternative<state::Idle>(engine.state)) {
    send_to_broker(engine, signal::to_broker::SessionAnswer{from, signal::decision::Busy{}});
    return;
  }
  // A request the viewer's own key did not sign never reaches the screen.
  if (!identity::verify_fingerprint(request.public_key, request.attestation.fingerprint,
                                    request.attestation.signature)) {
    send_to_broker(engine, signal::to_broker::SessionAnswer{from, signal::decision::Decline{}});
    return;
  }
  // A fresh certificate per request: the words and the password proof bind to
  // this connection alone.
  auto certificate = transport::webrtc::generate_certificate();
  if (!certificate) {
    // The viewer's own wait ends its request.
    log::error(kEngineTarget, "no certificate", {log::display("error", certificate.error().text())});
    return;
  }
  std::string host_fingerprint = transport::webrtc::pem_certificate_fingerprint(certificate->certificate_pem)
                                     .value_or(std::string());
  const auto check = pins::check_pin(engine.pins.pins, from, request.public_key);
  WordList words = words_for(request.attestation.fingerprint, host_fingerprint);
  send_to_broker(engine, signal::to_broker::SessionSeen{from, attest(engine, host_fingerprint)});
  if (!pass_password_gate(engine, from)) return;

  emit_event(engine, Event{Event::Incoming{from, std::string(pins::trust_text(check)), std::move(words)}});
  state::Incoming incoming;
  incoming.peer = std::move(from);
  incoming.attestation = std::move(request.attestation);
  incoming.key = request.public_key;
  incoming.certificate = std::move(*certificate);
  incoming.host_fingerprint = std::move(host_fingerprint);
  incoming.deadline = engine.clock->now_mono() + kIncomingTimeout;
  engine.state = std::move(incoming);
}

void accept_request(Engine& engine, bool accept, const Grants& grants) {
  // A decision that comes late (the request expired, a session runs) must not
  // touch what is there now.
  if (!std::holds_alternative<state::Incoming>(engine.state)) return;
  // Taken out: the pending login, if any, is wiped when `incoming` goes.
  auto incoming = std::get<state::Incoming>(std::exchange(engine.state, state::Idle{}));
  const std::string& peer = incoming.peer;
  if (accept) {
    // Checked again: the pin may have been forgotten or changed meanwhile.
    store_pin(engine, peer, incoming.key, pins::check_pin(engine.pins.pins, peer, incoming.key));
    send_to_broker(engine, signal::to_broker::SessionAnswer{
                               peer, signal::decision::Accept{attest(engine, incoming.host_fingerprint)}});
    // The relay credentials that come back start the media negotiation.
    send_to_broker(engine, signal::to_broker::TurnRequest{peer});
    state::Accepted accepted;
    accepted.peer = peer;
    accepted.attestation = std::move(incoming.attestation);
    accepted.certificate = std::move(incoming.certificate);
    accepted.grants = grants;
    accepted.deadline = engine.clock->now_mono() + kAcceptedTimeout;
    // libvpx's set-up is the longest step on the way to the first picture
    // and captures nothing: it starts now, beside the relay credentials and
    // the offer, for the monitor the session shows first.
    accepted.encoder = host::prepare_encoder(
        engine.blocking,
        []() -> std::optional<media::DisplayOutput> {
          auto listed = capture::list_monitors();
          if (!listed || listed->monitors.empty()) return std::nullopt;
          return listed->monitors.front();
        },
        media::kBudgetBitrate);
    engine.state = std::move(accepted);
    return;
  }
  if (incoming.login) {
    // A password proof cut short counts as a wrong one, or a guesser could
    // have the owner decline every attempt it is unsure of.
    append_journal(engine, entry::LoginFailed{peer});
    (void)lockout::record_failure(engine.lockout, peer, engine.clock->now_mono());
  }
  append_journal(engine, entry::RequestDeclined{peer});
  send_to_broker(engine, signal::to_broker::SessionAnswer{peer, signal::decision::Decline{}});
  emit_event(engine, Event{Event::Ended{std::string(reason::kDeclined), std::nullopt}});
}

void store_pin(Engine& engine, const std::string& peer, const identity::PublicKey& key, pins::PinCheck check) {
  std::optional<std::string> before;
  if (auto found = engine.pins.pins.find(peer); found != engine.pins.pins.end()) before = found->second;
  engine.pins.pins.insert_or_assign(peer, signal::hex_lower(key));
  if (auto saved = pins::save_pins(engine.pins); saved) {
    emit_pins(engine);
  } else if (std::holds_alternative<pins::PinStoreError::TooLarge>(saved.error().cause)) {
    // A store over its reader's bound would stop the next start: the key is
    // not kept, and the user hears why.
    if (before) {
      engine.pins.pins.insert_or_assign(peer, std::move(*before));
    } else {
      engine.pins.pins.erase(peer);
    }
    log::warn(kEngineTarget, "pin not saved", {log::display("error", saved.error().text())});
    emit_stage(engine, "Key not remembered", std::string(kPinStoreFull));
    // The desktop shows no stage: the user reads it in the main window's note,
    // beside the remembered keys to forget.
    emit_unattended_status(engine, fmt::format("the key of {} was not remembered: {}", group_id_in_threes(peer),
                                               kPinStoreFull));
    return;
  } else {
    // The session goes on with the pin held in memory.
    log::warn(kEngineTarget, "pin not saved", {log::display("error", saved.error().text())});
  }
  if (check == pins::PinCheck::Absent) append_journal(engine, entry::Pinned{peer});
  if (check == pins::PinCheck::Mismatch) append_journal(engine, entry::KeyChanged{peer});
}

boost::asio::awaitable<void> withdraw_request(Engine& engine, signal::from_broker::Cancel cancel) {
  const std::string* peer = nullptr;
  if (const auto* incoming = std::get_if<state::Incoming>(&engine.state)) peer = &incoming->peer;
  if (const auto* accepted = std::get_if<state::Accepted>(&engine.state)) peer = &accepted->peer;
  // Only the viewer whose request it is may withdraw it.
  if (peer == nullptr || *peer != cancel.from) co_return;
  std::string withdrew = fmt::format("{} withdrew the request", group_id_in_threes(*peer));
  co_await close_request(engine, std::move(withdrew));
}

}  // namespace zelk::session
