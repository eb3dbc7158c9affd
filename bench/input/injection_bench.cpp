// Latency of remote input above the system's seam: a viewer floods the
// "input" channel with pointer moves at 1 kHz while holding a button (so every
// move is injected), and each move's time from the channel message to its
// record reaching the sink is measured. Reports p50 and p99 in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "input/channel.hpp"
#include "input/event.hpp"

namespace {

namespace asio = boost::asio;
namespace webrtc = zelk::transport::webrtc;
using Clock = std::chrono::steady_clock;

// Stamps the arrival of every call.
class StampingSink final : public zelk::input::InputSink {
 public:
  // The time is taken before the lock, so waiting on the mutex while the benchmark thread reads is
  // not counted. Each call adds one arrival whatever the span holds, and the benchmark pairs the
  // nth move with the call after the press's.
  zelk::Result<void, zelk::input::InjectError> send(std::span<const zelk::input::InputRecord>) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    arrivals_.push_back(now);
    return {};
  }
  // Always the origin, whatever was injected.
  std::optional<zelk::input::Point> cursor_pos() override { return zelk::input::Point{0, 0}; }

  // Polled by the benchmark thread while the context's thread calls send, hence the lock.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  // A copy taken under the lock, read once every move has arrived.
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  std::mutex mutex_;  // guards `arrivals_`
  std::vector<Clock::time_point> arrivals_;
};

// Nearest index after rounding, on a sorted copy: with 2000 values, p = 0.99 gives 1979.01 + 0.5,
// so index 1979; p = 0.5 gives index 1000; p = 1.0 gives the last, the maximum.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

void BM_MoveFloodMessageToRecordLatency(benchmark::State& state) {
  const auto moves = static_cast<std::size_t>(state.range(0));
  // Kept across iterations, so the percentiles cover every iteration's moves (3 x 2000 = 6000).
  std::vector<double> latencies;
  for (auto _ : state) {
    StampingSink sink;
    auto shared = std::make_shared<zelk::host::InputShared>();
    shared->set_monitors({{0, 0, 1920, 1080}}, {0, 0, 1920, 1080});
    // Input is allowed from the start, so the press and every move reach the sink.
    shared->set_input_allowed(true);
    zelk::host::InputPorts ports;
    ports.sink = &sink;
    // The thread's last act is to hide the ghost: after it the sink is free.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ports.move_ghost = [ended](const zelk::input::ghost::GhostState& g) {
      if (!g.visible) ended->store(true);
    };
    ports.last_owner_input = [] { return std::uint64_t{0}; };

    asio::io_context ctx;
    // Keeps ctx.run from returning while the channel is idle; released only after the viewer end
    // closes.
    auto work = asio::make_work_guard(ctx);
    auto [host_end, viewer_end] = webrtc::make_memory_channel_pair("input");
    host_end->open();
    asio::co_spawn(ctx,
                   zelk::host::serve_input_channel(host_end, zelk::host::InputThreadState(shared, std::move(ports))),
                   asio::detached);
    std::thread runner([&] { ctx.run(); });

    const auto press = zelk::host::input_event_text(zelk::host::MouseButton{zelk::host::PointerButton::Left, true});
    // The press is the sink's first arrival; waiting for it means every timed move is injected
    // with the button already held.
    viewer_end->notify_peer(webrtc::TextMessage{press});
    while (sink.count() < 1) std::this_thread::yield();

    std::vector<Clock::time_point> sent;
    sent.reserve(moves);
    auto next = Clock::now();
    for (std::size_t i = 0; i < moves; ++i) {
      // An absolute schedule in 1 ms steps, so a late wake does not push every later move back.
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(1);
      const auto text = zelk::host::input_event_text(
          zelk::host::MouseMove{static_cast<std::uint16_t>(i * 37 % 65536), static_cast<std::uint16_t>(i % 65536), 0});
      // Stamped after the text is made, so formatting is not part of the latency.
      sent.push_back(Clock::now());
      viewer_end->notify_peer(webrtc::TextMessage{text});
    }
    while (sink.count() < moves + 1) std::this_thread::yield();
    const auto arrivals = sink.arrivals();
    for (std::size_t i = 0; i < moves; ++i) {
      // arrivals[0] is the press, so move i pairs with arrivals[i + 1].
      latencies.push_back(std::chrono::duration<double, std::micro>(arrivals[i + 1] - sent[i]).count());
    }
    // Close the channel, then release the guard, so the context can run out and the runner can be
    // joined.
    viewer_end->close();
    work.reset();
    runner.join();
    while (!ended->load()) std::this_thread::yield();
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["max_us"] = percentile(latencies, 1.0);
}
// Real time, because the measured work runs on the runner thread.
BENCHMARK(BM_MoveFloodMessageToRecordLatency)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
