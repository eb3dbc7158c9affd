// The answers to the user interface's queries, each from the engine's state
// as it is between two inputs.
#include <chrono>

#include "engine/engine.hpp"
#include "logging/log.hpp"
#include "system/service_account.hpp"

namespace zelk::session {
namespace {

// Each answer carries the query's id, so the UI can match it to its request.
void reply(const Engine& engine, std::uint64_t id, Reply answer) {
  send_outgoing(engine, Outgoing{Outgoing::Reply{id, std::move(answer)}});
}

Phase phase_of(const Engine& engine) {
  if (const auto* hosting = std::get_if<state::Hosting>(&engine.state)) {
    // With no input task the grants read as empty Grants. The chat deque is copied into a vector.
    Phase::Hosting phase{hosting->peer, hosting->words, hosting->input ? hosting->input->grants() : Grants{},
                         hosting->up, std::vector<ChatLine>(hosting->chat.begin(), hosting->chat.end())};
    return Phase{std::move(phase)};
  }
  if (const auto* incoming = std::get_if<state::Incoming>(&engine.state)) {
    // Worked out afresh: a pin forgotten during the request shows at once.
    const auto trust = pins::trust_text(pins::check_pin(engine.pins.pins, incoming->peer, incoming->key));
    const auto now = engine.clock->now_mono();
    // duration_cast truncates, so 2.7 s left reads as 2. A deadline that has passed gives 0, never
    // a negative count.
    const auto left = incoming->deadline > now
                          ? std::chrono::duration_cast<std::chrono::seconds>(incoming->deadline - now).count()
                          : 0;
    return Phase{Phase::Incoming{incoming->peer, std::string(trust), words_for(incoming->attestation.fingerprint, incoming->host_fingerprint), incoming->unlocked,
                                 static_cast<std::uint64_t>(left)}};
  }
  return Phase{Phase::Idle{}};
}

void forget_pin(Engine& engine, std::uint64_t id, const std::string& peer) {
  const auto found = engine.pins.pins.find(peer);
  // A peer that has no pin counts as forgotten. It still gets a journal entry and a Done reply.
  bool forgotten = true;
  if (found != engine.pins.pins.end()) {
    std::string key = std::move(found->second);
    engine.pins.pins.erase(found);
    if (auto saved = pins::save_pins(engine.pins); !saved) {
      // The pin stays: forgotten in memory only, it would come back with the
      // next start while the user believes it gone.
      log::warn(kEngineTarget, "pin not forgotten", {log::display("error", saved.error().text())});
      engine.pins.pins.emplace(peer, std::move(key));
      forgotten = false;
    }
  }
  // The pin list is emitted whether or not the save worked, so the UI shows whether the pin is
  // still there.
  emit_pins(engine);
  if (forgotten) append_journal(engine, entry::PinForgotten{peer});
  // The query is answered Done in every case; the emitted pin list carries the outcome.
  reply(engine, id, Reply{Reply::Done{}});
}

void report(Engine& engine, std::uint64_t id, query::Report query) {
  // Only one report waits at a time. A new one answers the older request with the replaced reason
  // before going on.
  if (engine.pending_report) {
    reply(engine, *engine.pending_report, Reply{Reply::Report{std::string(reason::kReportReplaced)}});
  }
  // An id that is too long clears the pending slot and is answered at once, without contacting the
  // broker.
  if (query.id.size() > signal::kMaxDeviceIdBytes) {
    engine.pending_report.reset();
    reply(engine, id, Reply{Reply::Report{std::string(reason::kIdTooLong)}});
    return;
  }
  signal::ToBroker message = signal::to_broker::Report{std::move(query.id), std::move(query.reason)};
  // A report the broker would refuse is answered here: the client task
  // would only log it.
  if (auto frame = signal::ws::broker_frame(message); !frame) {
    engine.pending_report.reset();
    reply(engine, id, Reply{Reply::Report{frame.error().text()}});
    return;
  }
  // The reply is deferred. pending_report keeps the query id until the outcome comes back.
  engine.pending_report = id;
  send_to_broker(engine, std::move(message));
}

}  // namespace

// Every branch but Report answers before returning. Report may keep its id pending for a later
// reply.
void answer_query(Engine& engine, std::uint64_t id, Query query) {
  std::visit(
      [&](auto& q) {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, query::Presence>) {
          reply(engine, id, Reply{engine.presence});
        } else if constexpr (std::is_same_v<Q, query::Snapshot>) {
          reply(engine, id, Reply{Snapshot{phase_of(engine)}});
        } else if constexpr (std::is_same_v<Q, query::Unattended>) {
          reply(engine, id, Reply{unattended_status(engine)});
        } else if constexpr (std::is_same_v<Q, query::Identity>) {
          // An account that cannot be read counts as not the machine's.
          const bool local_system = system::runs_as_service_account(engine.service).value_or(false);
          reply(engine, id,
                Reply{AgentIdentity{engine.device_key->public_key_hex(), engine.data_dir.string(),
                                    (engine.data_dir / kLogFileName).string(), local_system}});
        } else if constexpr (std::is_same_v<Q, query::Pins>) {
          reply(engine, id, Reply{pinned_ids(engine)});
        } else if constexpr (std::is_same_v<Q, query::ForgetPin>) {
          forget_pin(engine, id, q.id);
        } else if constexpr (std::is_same_v<Q, query::Journal>) {
          // The journal is read up to the query's limit.
          reply(engine, id, Reply{engine.journal.read(q.limit)});
        } else if constexpr (std::is_same_v<Q, query::Settings>) {
          reply(engine, id, Reply{engine.settings});
        } else if constexpr (std::is_same_v<Q, query::Report>) {
          report(engine, id, std::move(q));
        }
      },
      query);
}

}  // namespace zelk::session
