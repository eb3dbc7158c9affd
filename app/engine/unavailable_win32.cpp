// The Windows build has no broker client, identity or transport yet: the
// engine's start says so, and the roles that host it end with that error.
#include "engine/engine.hpp"

namespace zelk::session {

boost::asio::awaitable<Result<Engine>> start_engine(std::filesystem::path, bool, std::string,
                                                    runtime::Receiver<Request>, runtime::Sender<Outgoing>,
                                                    runtime::BlockingPool, EngineOptions) {
  co_return fail(Error(std::string("this build cannot host sessions yet")));
}

boost::asio::awaitable<void> run_engine(Engine) { co_return; }

}  // namespace zelk::session
