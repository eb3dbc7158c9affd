#include "agent.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"

namespace zelk::agent {

boost::asio::awaitable<Result<void>> run_agent(std::filesystem::path data_dir) {
  log::info(kTarget, "agent started", {log::display("data_dir", data_dir.string())});
  // The engine and the pipe server take over from here once they are built;
  // until then the agent waits to be ended.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
  co_return Result<void>{};
}

}  // namespace zelk::agent
