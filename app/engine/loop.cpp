// The engine task: the one place where the host's session state changes.
// Each pass waits on every source at once and handles the first input that is
// ready to its end before the next pass re-arms the deadline.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/engine.hpp"
#include "runtime/select.hpp"
#include "logging/log.hpp"

namespace zelk::session {
namespace {

// The name comes from the variant's index into a fixed table, so the log gets a label and never a
// field of the request. Anything that is not a Command is read as a QueryRequest.
std::string_view request_name(const Request& request) {
  if (const auto* command = std::get_if<Command>(&request)) return kCommandNames[command->index()];
  return kQueryNames[std::get<QueryRequest>(request).query.index()];
}

// The reason a step ends with when its deadline passes.
std::string_view deadline_reason(const SessionState& state) {
  // Requesting maps to the no-answer-from-PC reason and Incoming to nobody-answered. Every other
  // state that has a deadline ends with the plain time-out reason.
  if (std::holds_alternative<state::Requesting>(state)) return reason::kNoAnswerFromPc;
  if (std::holds_alternative<state::Incoming>(state)) return reason::kNobodyAnswered;
  return reason::kTimedOut;
}

// The wait on the step's deadline; without one, a wait that never ends.
runtime::Sleep arm(runtime::Clock& clock, std::optional<MonoTime> deadline) {
  // With no deadline, the sleep is set to the largest steady_clock duration. The select then
  // always has a sleep in slot 2, in every state, and in practice it never fires.
  if (deadline) return clock.sleep_until(*deadline);
  return clock.sleep_for(std::chrono::steady_clock::duration::max());
}

// Idle and Hosting are the two states with no step under way. Every other state counts as a
// request in progress, and a broker loss ends it.
bool in_request(const SessionState& state) {
  return !std::holds_alternative<state::Idle>(state) && !std::holds_alternative<state::Hosting>(state);
}

// Sends one control message to the viewer of the running session.
boost::asio::awaitable<Result<void, transport::webrtc::TransportError>> send_to_viewer(
    Engine& engine, state::Hosting& hosting, const transport::webrtc::ControlMessage& message) {
  // While the channel is still opening, the control handle is empty. The send fails at once with
  // PeerDisconnected instead of waiting, and each caller decides whether to log the failure or
  // ignore it.
  if (!hosting.control) {
    transport::webrtc::TransportError closed = transport::webrtc::TransportError::PeerDisconnected{"the channel was opening"};
    co_return fail(std::move(closed));
  }
  co_return co_await transport::webrtc::send_control(hosting.control, message, *engine.clock);
}

// An answer marks a call active; an end of the active call marks it over.
void track_call(InputShared& input, const Call& call) {
  {
    // An answer overwrites the record with its id whatever was there. An end clears it only when
    // it names the active call: with call 7 active, CallEnd{3} changes nothing and CallEnd{7}
    // marks it over.
    std::lock_guard lock(input.call_mutex);
    if (const auto* answer = std::get_if<CallAnswer>(&call)) {
      input.call = {true, answer->id};
    } else if (const auto* end = std::get_if<CallEnd>(&call)) {
      if (input.call.active && input.call.id == end->id) input.call.active = false;
    }
  }
  // Runs after the lock's scope has closed and after every signal, including one that changed
  // nothing.
  input.recompute_audio();
}

boost::asio::awaitable<void> allow(Engine& engine, const Grants& grants) {
  auto* hosting = std::get_if<state::Hosting>(&engine.state);
  if (hosting == nullptr) co_return;
  // The input side takes the new grants before the viewer hears of them. What the viewer can do is
  // therefore already limited when the message goes out.
  hosting->input->set_grants(grants);
  // A viewer that does not hear of the change learns it from the next grant.
  // Messages are named: g++ 12 destroys a temporary of a co_await's operands badly.
  const transport::webrtc::ControlMessage message = transport::webrtc::ControlMessage::Grant{grants};
  (void)co_await send_to_viewer(engine, *hosting, message);
  // The event and the journal entry are written even when the send to the viewer failed.
  emit_event(engine, Event{grants});
  append_journal(engine, entry::GrantsChanged{hosting->peer, grants});
}

void push(Engine& engine, std::vector<std::string> paths) {
  auto* hosting = std::get_if<state::Hosting>(&engine.state);
  // Without a hosted session, or when the session has no files task, the paths are dropped
  // silently.
  if (hosting == nullptr || !hosting->files) return;
  (void)hosting->files->push(paths);
}

boost::asio::awaitable<void> chat(Engine& engine, std::string_view text) {
  std::string cleaned = clean_chat_text(text);
  // Text is cleaned before this check, so a message of only white space sends and records nothing.
  if (cleaned.empty()) co_return;
  auto* hosting = std::get_if<state::Hosting>(&engine.state);
  if (hosting == nullptr) co_return;
  const transport::webrtc::ControlMessage message = transport::webrtc::ControlMessage::Chat{cleaned};
  auto sent = co_await send_to_viewer(engine, *hosting, message);
  if (!sent) {
    log::warn(kEngineTarget, "chat message not sent", {log::display("error", sent.error().text())});
    co_return;
  }
  // A line is recorded as sent only after the viewer's channel took it. A failed send leaves no
  // line in the history.
  record_chat_line(engine, true, std::move(cleaned));
}

boost::asio::awaitable<void> call(Engine& engine, Call signal) {
  auto* hosting = std::get_if<state::Hosting>(&engine.state);
  if (hosting == nullptr) co_return;
  // The call record changes before the send. It reflects the signal even when the viewer never
  // receives it.
  track_call(*hosting->input, signal);
  const transport::webrtc::ControlMessage message = transport::webrtc::ControlMessage::Call{std::move(signal)};
  auto sent = co_await send_to_viewer(engine, *hosting, message);
  if (!sent) log::warn(kEngineTarget, "call message not sent", {log::display("error", sent.error().text())});
}

// Hosting and Viewing both mark that relay credentials were asked for the call and send a TURN
// request for their peer. Every other state sends nothing.
void call_ice(Engine& engine) {
  std::string peer;
  if (auto* hosting = std::get_if<state::Hosting>(&engine.state)) {
    hosting->call_relay_asked = true;
    peer = hosting->peer;
  } else if (auto* viewing = std::get_if<state::Viewing>(&engine.state)) {
    viewing->call_relay_asked = true;
    peer = viewing->peer;
  } else {
    return;
  }
  send_to_broker(engine, signal::to_broker::TurnRequest{std::move(peer)});
}

void set_lock_on_end(Engine& engine, bool value) {
  engine.settings.lock_on_end = value;
  save_settings(engine);
}

void set_report_crashes(Engine& engine, bool value) {
  engine.settings.report_crashes = value;
  save_settings(engine);
  // Reports kept from earlier crashes go out without a restart.
  if (value) spawn_crash_sender(engine);
}

void registration_status(Engine& engine, signal::ws::broker_event::Registered registered) {
  // A registration sets the id, marks the device online and clears any earlier loss reason before
  // the UI is told.
  engine.presence = Presence{std::move(registered.id), true, std::nullopt};
  send_outgoing(engine, Outgoing{engine.presence});
}

boost::asio::awaitable<void> disconnected(Engine& engine, signal::ws::broker_event::Disconnected down) {
  // Only the online flag and the reason change, so the id from the last registration is kept while
  // offline.
  engine.presence.online = false;
  engine.presence.reason = std::move(down.text);
  send_outgoing(engine, Outgoing{engine.presence});
  // A running session does not need the broker; a step half-way does.
  if (in_request(engine.state)) {
    std::string lost(reason::kLostServer);
    co_await end_step(engine, std::move(lost));
  }
}

}  // namespace

// std::visit selects the branch at compile time. An alternative with no branch compiles to an
// empty coroutine and is ignored.
boost::asio::awaitable<void> handle_command(Engine& engine, Command command) {
  // A command that does not fit the state is dropped here without a reply; a
  // password in it is wiped as the command goes.
  co_await std::visit(
      [&](auto& c) -> boost::asio::awaitable<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Connect>) {
          connect(engine, std::move(c));
        } else if constexpr (std::is_same_v<C, command::Decide>) {
          accept_request(engine, c.accept, c.grants);
        } else if constexpr (std::is_same_v<C, command::Allow>) {
          co_await allow(engine, c.grants);
        } else if constexpr (std::is_same_v<C, command::Unlock>) {
          unlock(engine, std::move(c.password));
        } else if constexpr (std::is_same_v<C, command::SetUnattended>) {
          set_unattended(engine, std::move(c.password), c.ask_anyway);
        } else if constexpr (std::is_same_v<C, command::AskAnyway>) {
          set_ask_anyway(engine, c.value);
        } else if constexpr (std::is_same_v<C, command::ClearUnattended>) {
          clear_unattended(engine);
        } else if constexpr (std::is_same_v<C, command::Answer>) {
          // The answer is forwarded only while Viewing. In any other state the SDP is dropped and
          // no stage is emitted.
          if (auto* viewing = std::get_if<state::Viewing>(&engine.state)) {
            send_to_broker(engine, signal::to_broker::Answer{viewing->peer, std::move(c.sdp)});
            emit_stage(engine, "Streaming begins", "answer delivered to host");
          }
        } else if constexpr (std::is_same_v<C, command::End>) {
          // End closes from every state except Idle, including a running hosted session, and gives
          // no reason.
          std::string no_reason;
          if (!std::holds_alternative<state::Idle>(engine.state)) co_await close_request(engine, std::move(no_reason));
        } else if constexpr (std::is_same_v<C, command::Closed>) {
          // Closed acts only on Requesting, Verified or Viewing. A Closed while Hosting or
          // Incoming is ignored.
          if (std::holds_alternative<state::Requesting>(engine.state) ||
              std::holds_alternative<state::Verified>(engine.state) ||
              std::holds_alternative<state::Viewing>(engine.state)) {
            std::string no_reason;
            co_await close_request(engine, std::move(no_reason));
          }
        } else if constexpr (std::is_same_v<C, command::SetLockOnEnd>) {
          set_lock_on_end(engine, c.value);
        } else if constexpr (std::is_same_v<C, command::SetReportCrashes>) {
          set_report_crashes(engine, c.value);
        } else if constexpr (std::is_same_v<C, command::Push>) {
          push(engine, std::move(c.paths));
        } else if constexpr (std::is_same_v<C, command::Chat>) {
          co_await chat(engine, c.text);
        } else if constexpr (std::is_same_v<C, command::Call>) {
          co_await call(engine, std::move(c.call));
        } else if constexpr (std::is_same_v<C, command::CallIce>) {
          call_ice(engine);
        }
      },
      command);
}

// Notes only change a hosted session. A note read from quiet_notes, which is selected when not
// hosting, returns here unhandled.
boost::asio::awaitable<void> handle_note(Engine& engine, SessionNote note) {
  auto* hosting = std::get_if<state::Hosting>(&engine.state);
  if (hosting == nullptr) co_return;
  if (auto* link = std::get_if<note::Link>(&note)) {
    hosting->up = link->up;
    emit_event(engine, Event{Event::Link{link->up}});
  } else if (std::holds_alternative<note::RelayWanted>(note)) {
    // The TURN request goes out under the host's peer, and relay_asked records that credentials
    // were asked for the link.
    hosting->relay_asked = true;
    send_to_broker(engine, signal::to_broker::TurnRequest{hosting->peer});
  } else if (auto* offer = std::get_if<note::ReplacementOffer>(&note)) {
    send_to_broker(engine, signal::to_broker::Offer{hosting->peer, std::move(offer->sdp)});
  } else if (auto* ready = std::get_if<note::ControlReady>(&note)) {
    // From here, send_to_viewer uses the new channel.
    hosting->control = std::move(ready->channel);
    // The poll moves to the new channel.
    hosting->clipboard_poll.request_stop();
    // A stop_source that has been stopped stays stopped, so the new poll gets a fresh one. The old
    // poll is told to stop first.
    hosting->clipboard_poll = std::stop_source();
    // The poll is started on the engine coroutine's own executor.
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    start_clipboard_poll(engine, *hosting, executor);
  } else if (std::holds_alternative<note::RestartRequested>(note)) {
    // The journal entry is written before the restart is tried, so it is kept even when the system
    // refuses.
    append_journal(engine, entry::RestartRequested{hosting->peer});
    if (auto restarted = system::win::restart_system(); !restarted) {
      log::warn(kEngineTarget, "restart refused", {log::display("error", restarted.error())});
    }
  } else if (auto* finished = std::get_if<note::TransferFinished>(&note)) {
    auto& report = finished->report;
    emit_event(engine, files::transfer_event(report));
    append_journal(engine, files::transfer_entry(hosting->peer, report));
  } else if (auto* chat_line = std::get_if<note::ChatReceived>(&note)) {
    record_chat_line(engine, false, std::move(chat_line->text));
  } else if (auto* signal = std::get_if<note::CallReceived>(&note)) {
    // An incoming call signal updates the shared call record the same way as an outgoing one, and
    // then reaches the UI as an event.
    track_call(*hosting->input, signal->call);
    emit_event(engine, Event{std::move(signal->call)});
  } else if (auto* over = std::get_if<note::SessionOver>(&note)) {
    finish_session(engine, std::move(*over));
  }
}

// The coroutine owns the engine by value. The loop ends only when the broker events or the
// requests channel closes.
boost::asio::awaitable<void> run_engine(Engine engine) {
  // The two start-up messages went out with the start.
  for (;;) {
    // The deadline is read afresh from the state on each pass. A state change made by the last
    // handler therefore sets the next wait.
    const auto deadline = state_deadline(engine.state);
    auto* hosting = std::get_if<state::Hosting>(&engine.state);
    // When not hosting, the engine's quiet_notes receiver fills the notes slot, so the select
    // always has the same six operands.
    runtime::Receiver<SessionNote>& notes = hosting != nullptr ? hosting->notes : engine.quiet_notes;
    // Named: g++ 12 destroys a temporary of a co_await's operands badly.
    runtime::Sleep sleep = arm(*engine.clock, deadline);
    // The result's index follows the operand order: 0 broker events, 1 requests, 2 deadline, 3
    // session notes, 4 registrations, 5 proofs.
    auto got =
        co_await runtime::select(engine.broker_events, engine.requests, sleep, notes, engine.registered, engine.proofs);
    switch (got.index()) {
      case 0: {
        auto& event = std::get<0>(got);
        // An empty optional means the broker events channel closed, and that ends the engine.
        if (!event) co_return;
        if (auto* message = std::get_if<signal::ws::broker_event::Message>(&*event)) {
          signal::FromBroker taken = std::move(message->message);
          co_await handle_broker_event(engine, std::move(taken));
        } else if (auto* registered = std::get_if<signal::ws::broker_event::Registered>(&*event)) {
          registration_status(engine, std::move(*registered));
        } else {
          // Any event that is neither a message nor a registration is taken as a disconnection.
          auto down = std::get<signal::ws::broker_event::Disconnected>(std::move(*event));
          co_await disconnected(engine, std::move(down));
        }
        break;
      }
      case 1: {
        auto& request = std::get<1>(got);
        // A closed requests channel ends the engine.
        if (!request) co_return;
        // Only the variant's name is logged: a command can carry a password.
        log::debug(kEngineTarget, "request taken", {log::display("request", request_name(*request))});
        if (auto* query = std::get_if<QueryRequest>(&*request)) {
          answer_query(engine, query->id, std::move(query->query));
        } else {
          Command taken = std::get<Command>(std::move(*request));
          co_await handle_command(engine, std::move(taken));
        }
        break;
      }
      case 2: {
        // The reason is taken from the state before close_request changes it.
        std::string expired(deadline_reason(engine.state));
        co_await close_request(engine, std::move(expired));
        break;
      }
      case 3: {
        auto& note = std::get<3>(got);
        if (!note) {
          finish_session(engine, std::nullopt);  // the session task ended without a word
        } else {
          co_await handle_note(engine, std::move(*note));
        }
        break;
      }
      case 4:
        // An empty result on the registrations or proofs slot is skipped, and the loop carries on.
        if (auto& registered = std::get<4>(got)) apply_registration(engine, std::move(*registered));
        break;
      case 5:
        if (auto& proof = std::get<5>(got)) {
          ProofHashed taken = std::move(*proof);
          co_await apply_proof(engine, std::move(taken));
        }
        break;
    }
  }
}

}  // namespace zelk::session
