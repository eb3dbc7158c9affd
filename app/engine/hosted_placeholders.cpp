// Stand-ins for the link replacement and the extra views until they exist:
// a lost link ends the session, and a view request is only logged.
#include "engine/engine.hpp"
#include "engine/hosted.hpp"
#include "logging/log.hpp"

namespace zelk::session {

boost::asio::awaitable<Result<void, std::string>> replace_link(HostedSession&) {
  co_return fail(std::string(reason::kConnectionLost));
}

boost::asio::awaitable<void> open_view(HostedSession&, ViewRequest request) {
  log::info(kEngineTarget, "extra views are not available yet", {log::display("view", request.view)});
  co_return;
}

void deliver_view_answer(HostedSession&, ViewAnswer) {}

boost::asio::awaitable<void> serve_view(ViewStart) { co_return; }

}  // namespace zelk::session
