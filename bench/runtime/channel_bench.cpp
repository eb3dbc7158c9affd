// Throughput of the unbounded channel: items per second through send and recv.
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/channel.hpp"

namespace {

namespace asio = boost::asio;
using zelk::runtime::Receiver;
using zelk::runtime::unbounded_channel;

// The bare cost of one send and one take, on one thread.
void BM_UnboundedSendTryRecv(benchmark::State& state) {
  auto [tx, rx] = unbounded_channel<int>();
  for (auto _ : state) {
    (void)tx.send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnboundedSendTryRecv);

// A producer thread against a receiving coroutine that waits when it runs dry.
void BM_UnboundedSendRecvAcrossThreads(benchmark::State& state) {
  const auto items = state.range(0);
  for (auto _ : state) {
    asio::io_context ctx;
    auto [tx, rx] = unbounded_channel<std::int64_t>();
    std::int64_t sum = 0;
    asio::co_spawn(
        ctx,
        [](Receiver<std::int64_t> rx, std::int64_t& sum) -> asio::awaitable<void> {
          while (auto v = co_await rx.recv()) sum += *v;
        }(std::move(rx), sum),
        asio::detached);
    std::thread producer([tx = std::move(tx), items]() mutable {
      for (std::int64_t i = 0; i < items; ++i) (void)tx.send(i);
    });
    ctx.run();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_UnboundedSendRecvAcrossThreads)->Arg(100000)->UseRealTime();

}  // namespace
