// What the engine sends: events, statuses, broker messages, chat lines and
// journal lines, and the small records shared with a session's tasks.
#include <boost/asio/post.hpp>

#include "crash_upload.hpp"
#include "engine/engine.hpp"
#include "system/utf.hpp"

namespace zelk::session {

// The requires-expression checks at compile time whether the state type has a deadline member.
// States without one give nothing, which arm turns into a wait that never ends.
std::optional<MonoTime> state_deadline(const SessionState& state) {
  return std::visit(
      [](const auto& s) -> std::optional<MonoTime> {
        if constexpr (requires { s.deadline; }) {
          return s.deadline;
        } else {
          return std::nullopt;
        }
      },
      state);
}

void send_outgoing(const Engine& engine, Outgoing message) {
  // Nobody listening is not an error: the message is dropped.
  (void)engine.outgoing.send(std::move(message));
}

// As with outgoing messages, a failed send to the broker task is ignored.
void send_to_broker(const Engine& engine, signal::ToBroker message) { (void)engine.to_broker.send(std::move(message)); }

// Events go to the UI on the same outgoing channel as replies and statuses, as a clone_event
// result.
void emit_event(const Engine& engine, const Event& event) { send_outgoing(engine, Outgoing{clone_event(event)}); }

void emit_stage(const Engine& engine, std::string label, std::string detail) {
  emit_event(engine, Event{Event::Stage{std::move(label), std::move(detail)}});
}

UnattendedStatus unattended_status(const Engine& engine) {
  // ask_anyway reads false whenever no unattended setup exists.
  return UnattendedStatus{engine.unattended.has_value(), engine.unattended && engine.unattended->ask_anyway,
                          std::nullopt};
}

void emit_unattended_status(const Engine& engine, std::optional<std::string> error) {
  UnattendedStatus status = unattended_status(engine);
  status.error = std::move(error);
  send_outgoing(engine, Outgoing{std::move(status)});
}

Pins pinned_ids(const Engine& engine) {
  Pins pins;
  // Only the ids leave the engine; the pinned keys stay in engine.pins.
  for (const auto& [id, key] : engine.pins.pins) pins.ids.push_back(id);
  return pins;
}

void emit_pins(const Engine& engine) { send_outgoing(engine, Outgoing{pinned_ids(engine)}); }

std::string clean_chat_text(std::string_view text) {
  const auto trimmed = system::utf::trim_white_space(text);
  // The text is trimmed, cut to kMaxChatChars scalars, then trimmed again, because the cut can end
  // inside white space.
  return std::string(system::utf::trim_white_space(system::utf::first_scalars(trimmed, kMaxChatChars)));
}

void record_chat_line(Engine& engine, bool sent, std::string text) {
  auto* hosting = std::get_if<state::Hosting>(&engine.state);
  if (hosting == nullptr) return;
  ChatLine line{sent, std::move(text), unix_ms(engine.clock->now_wall())};
  hosting->chat.push_back(line);
  while (hosting->chat.size() > kMaxChatLines) hosting->chat.pop_front();
  emit_event(engine, Event{std::move(line)});
}

void spawn_crash_sender(const Engine& engine) {
  // The lambda captures the data dir, the outgoing sender and the stop flag. The job on the
  // blocking pool needs no reference to the engine.
  boost::asio::post(engine.blocking.executor,
                    [data_dir = engine.data_dir, outgoing = engine.outgoing, stop = engine.blocking.stopping] {
                      crashes::send_crash_reports(data_dir, outgoing, stop);
                    });
}

void append_journal(Engine& engine, EntryKind kind) { engine.journal.append(std::move(kind)); }

}  // namespace zelk::session
