/*
 * Picks the backend once per call. When the host service can be opened or the agent pipe answers,
 * requests and outgoing events go through the pipe client. Otherwise an engine runs inside this
 * process on the same two channels. If that engine cannot be built, the failure is logged and its
 * text is posted to the UI.
 */
#include "desktop/backend.hpp"

#include <boost/asio/this_coro.hpp>

#include "desktop/pipe_client.hpp"
#include "engine/engine.hpp"
#include "logging/log.hpp"
#include "service/setup.hpp"
#include "signal/endpoint.hpp"
#include "system/service_manager.hpp"

namespace zelk::backend {

bool agent_available() {
  namespace sm = system::service_manager;
  // Neither failure is reported: the pipe probe decides then.
  if (auto manager = sm::Manager::open(sm::kManagerConnect)) {
    // Opening the service with query-status access is the whole test; its status is never read.
    if (service::open_host_service(*manager, sm::kServiceQueryStatus)) return true;
  }
  return pipe_answers();
}

boost::asio::awaitable<void> start_backend(std::filesystem::path data_dir,
                                           runtime::Receiver<session::Request> requests,
                                           runtime::Sender<session::Outgoing> outgoing,
                                           std::shared_ptr<desktop::BackendLink> link, runtime::BlockingPool blocking,
                                           runtime::Clock& clock) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (agent_available()) {
    log::info(desktop::kLinkTarget, "using the host service");
    co_await run_pipe_client(std::move(requests), std::move(outgoing),
                             [executor] { return connect_agent_pipe(executor); }, clock);
    co_return;
  }
  // Set before the engine is built, so the flag marks the in-process path even when building fails
  // below.
  link->in_process = true;
  auto engine = co_await session::start_engine(std::move(data_dir), false, signal::endpoint::broker_endpoint(),
                                               std::move(requests), outgoing, std::move(blocking));
  if (!engine) {
    log::error(kTarget, "the host controller did not start", {log::display("error", engine.error().text())});
    // With no engine to report through, the error text goes to the UI on the outgoing channel
    // directly.
    post_text_event(outgoing, engine.error().text());
    co_return;
  }
  co_await session::run_engine(std::move(*engine));
}

}  // namespace zelk::backend
