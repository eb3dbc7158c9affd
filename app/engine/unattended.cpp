// Unattended access set-up: a password registered on this PC (only the
// registration record is kept), the ask-anyway flag, and switching it off.
// Every command answers with the unattended status.
#include <utility>

#include <boost/asio/post.hpp>

#include "engine/engine.hpp"
#include "logging/log.hpp"
#include "system/fs.hpp"

namespace zelk::session {

void set_unattended(Engine& engine, SecretBuffer password, bool ask_anyway) {
  if (auto checked = unattended::check_password(password.view()); !checked) {
    emit_unattended_status(engine, checked.error().text());
    return;  // the password is wiped on the way out
  }
  // Argon2id takes a good part of a second: it runs on the blocking pool so
  // that queries, broker events and deadlines go on meanwhile. A newer set-up
  // or a ClearUnattended makes this one stale; its result is then dropped.
  const std::uint64_t ticket = engine.next_ticket++;
  engine.registering = ticket;
  engine.ask_anyway_later.reset();
  boost::asio::post(engine.blocking.executor, [ticket, ask_anyway, password = std::move(password),
                                               done = engine.registered_sender, gate = engine.hash_gate]() mutable {
    if (gate) gate(HashStep::Starting);
    auto record = unattended::register_password(password, ask_anyway);
    password.clear();
    // With the engine gone the record is dropped, which wipes it.
    (void)done.send(Registered{ticket, std::move(record)});
    if (gate) gate(HashStep::Sent);
  });
}

void apply_registration(Engine& engine, Registered registered) {
  if (engine.registering != registered.ticket) {
    log::debug(kEngineTarget, "stale password set-up dropped");
    return;  // the record wipes itself
  }
  engine.registering.reset();
  const auto later = std::exchange(engine.ask_anyway_later, std::nullopt);
  if (!registered.record) {
    emit_unattended_status(engine, registered.record.error().text());
    return;
  }
  if (later) registered.record->ask_anyway = *later;
  if (auto saved = unattended::save_record(engine.unattended_path(), *registered.record, engine.seal_for_machine);
      !saved) {
    // The previous password keeps working, in memory and on disk.
    emit_unattended_status(engine, saved.error().text());
    return;
  }
  // The old record's key material is wiped as it is replaced.
  engine.unattended = std::move(*registered.record);
  emit_unattended_status(engine, std::nullopt);
  append_journal(engine, entry::UnattendedChanged{true});
}

void set_ask_anyway(Engine& engine, bool value) {
  if (engine.registering) engine.ask_anyway_later = value;
  if (!engine.unattended) {
    // With a set-up under way the choice is kept for its record; the answer
    // is the status as it stands.
    if (engine.registering) emit_unattended_status(engine, std::nullopt);
    return;
  }
  engine.unattended->ask_anyway = value;
  std::optional<std::string> error;
  if (auto saved = unattended::save_record(engine.unattended_path(), *engine.unattended, engine.seal_for_machine);
      !saved) {
    error = saved.error().text();
  }
  emit_unattended_status(engine, std::move(error));
}

void clear_unattended(Engine& engine) {
  if (auto removed = system::fs::remove_file(engine.unattended_path()); !removed) {
    emit_unattended_status(engine, removed.error().text());
    return;
  }
  // A password still hashing would switch access back on: it no longer counts.
  engine.registering.reset();
  engine.ask_anyway_later.reset();
  engine.unattended.reset();
  emit_unattended_status(engine, std::nullopt);
  append_journal(engine, entry::UnattendedChanged{false});
}

}  // namespace zelk::session
