// Stand-ins for the host's session start until it joins the engine.
#include "engine/engine.hpp"
#include "logging/log.hpp"

namespace zelk::session {

boost::asio::awaitable<void> host_turn_credentials(Engine&, signal::from_broker::TurnCredentials) {
  log::debug(kEngineTarget, "relay credentials for the host's session start");
  co_return;
}

boost::asio::awaitable<void> host_answer(Engine&, signal::from_broker::Answer) {
  log::debug(kEngineTarget, "answer for the host's session start");
  co_return;
}

}  // namespace zelk::session
