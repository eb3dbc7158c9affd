#include "legacy/desktop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/engine.hpp"
#include "ipc/pipe.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "service/setup.hpp"
#include "signal/endpoint.hpp"
#include "system/service_manager.hpp"
#include "system/stop_signal.hpp"

namespace zelk::legacy {
namespace {

// The host service is installed, or an agent (the service's, or one started
// by hand) answers on the pipe: the engine is theirs.
bool host_service_present() {
  namespace sm = system::service_manager;
  if (auto manager = sm::Manager::open(sm::kManagerConnect)) {
    if (service::open_host_service(*manager, sm::kServiceQueryStatus)) return true;
  }
  return ipc::pipe::agent_answers(ipc::pipe::kPipeName);
}

// The engine of this process, until a stop signal. The output has no reader
// yet (the windows come with the desktop interface): it is drained.
boost::asio::awaitable<void> host_in_process(std::filesystem::path data_dir, runtime::BlockingPool blocking) {
  // (No structured bindings here: g++ 12 mishandles them in coroutines.)
  auto request_channel = runtime::unbounded_channel<session::Request>();
  auto outgoing_channel = runtime::unbounded_channel<session::Outgoing>();
  auto engine = co_await session::start_engine(std::move(data_dir), /*service=*/false,
                                               signal::endpoint::broker_endpoint(),
                                               std::move(request_channel.second),
                                               std::move(outgoing_channel.first), std::move(blocking));
  if (!engine) {
    log::error(kTarget, "the host controller did not start", {log::display("error", engine.error().text())});
    co_await system::stop_signal();
    co_return;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(boost::asio::make_strand(executor), [engine = std::move(*engine)]() mutable {
    return session::run_engine(std::move(engine));
  });
  runtime::spawn(boost::asio::make_strand(executor),
                 [outgoing = std::move(outgoing_channel.second)]() mutable -> boost::asio::awaitable<void> {
                   while (co_await outgoing.recv()) {
                   }
                 });
  co_await system::stop_signal();
  // The request sender goes with this frame, which ends the engine.
}

}  // namespace

Result<void> run_desktop(const std::filesystem::path& data_dir) {
  // The windows come with the desktop interface; until then the role keeps its
  // place in the process frame, hosts the engine when no service does, and
  // ends on a stop signal.
  log::info(kTarget, "desktop application started", {log::display("data_dir", data_dir.string())});
  if (host_service_present()) {
    log::info(kTarget, "using the host service");
    system::wait_for_stop_signal();
  } else {
    runtime::Runtime rt;
    auto strand = boost::asio::make_strand(rt.executor());
    rt.block_on(boost::asio::co_spawn(strand, host_in_process(data_dir, rt.blocking_pool()),
                                      boost::asio::use_awaitable));
  }
  log::info(kTarget, "desktop application stopped");
  return {};
}

}  // namespace zelk::legacy
