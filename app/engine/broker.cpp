// The broker messages that reach the engine once registered, each sent to
// the step it belongs to: the host's consent and password login, the viewer's
// road, the host's session start, and the replies to a report.
#include <fmt/format.h>

#include "engine/engine.hpp"
#include "logging/log.hpp"

namespace zelk::session {
namespace {

bool accepted_or_hosting(const SessionState& state) {
  return std::holds_alternative<state::Accepted>(state) || std::holds_alternative<state::Hosting>(state);
}

boost::asio::awaitable<void> rejected(Engine& engine, signal::from_broker::Rejected message) {
  if (engine.pending_report) {
    send_outgoing(engine, Outgoing{Outgoing::Reply{*engine.pending_report, Reply{Reply::Report{message.reason}}}});
    engine.pending_report.reset();
    co_return;
  }
  if (std::holds_alternative<state::Idle>(engine.state) || std::holds_alternative<state::Hosting>(engine.state)) {
    co_return;
  }
  std::string refused = fmt::format("the server refused: {}", message.reason);
  co_await end_step(engine, std::move(refused));
}

void reported(Engine& engine) {
  if (!engine.pending_report) return;
  send_outgoing(engine, Outgoing{Outgoing::Reply{*engine.pending_report, Reply{Reply::Report{}}}});
  engine.pending_report.reset();
}

void auth(Engine& engine, signal::from_broker::Auth message) {
  // The host takes the viewer's request and finish; the viewer the host's response.
  if (message.stage == signal::AuthStage::Response) {
    viewer_auth(engine, std::move(message));
  } else {
    host_auth(engine, std::move(message));
  }
}

boost::asio::awaitable<void> turn_credentials(Engine& engine, signal::from_broker::TurnCredentials message) {
  if (accepted_or_hosting(engine.state)) {
    co_await host_turn_credentials(engine, std::move(message));
  } else {
    co_await viewer_turn_credentials(engine, std::move(message));
  }
}

boost::asio::awaitable<void> answer(Engine& engine, signal::from_broker::Answer message) {
  if (accepted_or_hosting(engine.state)) co_await host_answer(engine, std::move(message));
}

}  // namespace

boost::asio::awaitable<void> handle_broker_event(Engine& engine, signal::FromBroker message) {
  namespace in = signal::from_broker;
  // Each branch is awaited to its end: the loop takes no other input meanwhile.
  // Messages are moved into named values first: g++ 12 destroys a temporary
  // of a co_await's operands badly.
  if (auto* m = std::get_if<in::Rejected>(&message)) {
    in::Rejected taken = std::move(*m);
    co_await rejected(engine, std::move(taken));
  } else if (std::holds_alternative<in::Reported>(message)) {
    reported(engine);
  } else if (auto* m = std::get_if<in::SessionRequest>(&message)) {
    receive_session_request(engine, std::move(*m));
  } else if (auto* m = std::get_if<in::SessionSeen>(&message)) {
    in::SessionSeen taken = std::move(*m);
    co_await host_seen(engine, std::move(taken));
  } else if (auto* m = std::get_if<in::SessionAnswer>(&message)) {
    in::SessionAnswer taken = std::move(*m);
    co_await host_decided(engine, std::move(taken));
  } else if (auto* m = std::get_if<in::Auth>(&message)) {
    auth(engine, std::move(*m));
  } else if (auto* m = std::get_if<in::Cancel>(&message)) {
    in::Cancel taken = std::move(*m);
    co_await withdraw_request(engine, std::move(taken));
  } else if (auto* m = std::get_if<in::Offer>(&message)) {
    in::Offer taken = std::move(*m);
    co_await host_offer(engine, std::move(taken));
  } else if (auto* m = std::get_if<in::Answer>(&message)) {
    in::Answer taken = std::move(*m);
    co_await answer(engine, std::move(taken));
  } else if (auto* m = std::get_if<in::TurnCredentials>(&message)) {
    in::TurnCredentials taken = std::move(*m);
    co_await turn_credentials(engine, std::move(taken));
  } else {
    // challenge and registered belong to the broker client's registration;
    // candidates travel inside the offer and the answer.
    log::debug(kEngineTarget, "broker message ignored",
               {log::display("type", signal::kFromBrokerTypes[message.index()])});
  }
}

}  // namespace zelk::session
