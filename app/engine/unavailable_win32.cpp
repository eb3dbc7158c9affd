// The Windows build has no broker client, identity or transport yet: its
// engine holds only the data folder, the settings and the journal, and takes
// requests without answering them.
#include "engine/engine.hpp"
#include "logging/log.hpp"

namespace zelk::session {

boost::asio::awaitable<Result<Engine>> start_engine(std::filesystem::path data_dir, bool service,
                                                    std::string broker_endpoint,
                                                    runtime::Receiver<Request> requests,
                                                    runtime::Sender<Outgoing> outgoing,
                                                    runtime::BlockingPool blocking, EngineOptions options) {
  runtime::Clock& clock = options.clock != nullptr ? *options.clock : runtime::default_clock();
  Engine engine(std::move(data_dir), service, std::move(broker_endpoint), std::move(requests), std::move(outgoing),
                std::move(blocking), clock);
  co_return std::move(engine);
}

boost::asio::awaitable<void> run_engine(Engine engine) {
  while (auto request = co_await engine.requests.recv()) {
    log::debug(kEngineTarget, "this build cannot host sessions yet");
  }
}

}  // namespace zelk::session
