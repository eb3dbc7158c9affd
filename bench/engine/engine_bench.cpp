// A Presence query answered by the engine while an unattended password is
// being registered: the Argon2id stretching runs on the blocking pool, so the
// answer takes about as long as with nothing else going on, not the length of
// the hash. The idle case stands beside it.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include "engine/engine.hpp"
#include "trust/seal_linux.hpp"

namespace {

namespace session = zelk::session;
namespace runtime = zelk::runtime;
namespace fs = std::filesystem;

// One engine in this process, with a broker that is never there.
class BenchEngine {
 public:
  BenchEngine() {
    char pattern[] = "/tmp/zelk-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    zelk::seal::set_key_places_for_tests(zelk::seal::KeyPlaces{
        .user_key = dir_ / "user.key", .machine_key = dir_ / "machine.key", .machine_owner = ::geteuid()});
    auto requests = runtime::unbounded_channel<session::Request>();
    auto outgoing = runtime::unbounded_channel<session::Outgoing>();
    requests_ = std::move(requests.first);
    outgoing_ = std::move(outgoing.second);
    auto started = [](fs::path dir, runtime::Receiver<session::Request> in, runtime::Sender<session::Outgoing> out,
                      runtime::BlockingPool pool) -> boost::asio::awaitable<std::optional<zelk::Result<session::Engine>>> {
      co_return co_await session::start_engine(std::move(dir), false, "ws://127.0.0.1:9/v1/ws", std::move(in),
                                               std::move(out), std::move(pool));
    };
    auto engine = *rt_.block_on(boost::asio::co_spawn(
        rt_.executor(),
        started(dir_ / "data", std::move(requests.second), std::move(outgoing.first),
                runtime::BlockingPool(blocking_.get_executor())),
        boost::asio::use_awaitable));
    if (!engine) throw std::runtime_error(engine.error().text());
    runtime::spawn(boost::asio::make_strand(rt_.executor()),
                   [engine = std::move(*engine)]() mutable { return session::run_engine(std::move(engine)); });
  }
  ~BenchEngine() {
    requests_.close();
    rt_.stop();
    rt_.join();
    blocking_.join();
    zelk::seal::set_key_places_for_tests(std::nullopt);
    fs::remove_all(dir_);
  }

  void send(session::Request request) { (void)requests_.send(std::move(request)); }

  // Waits for the next message that `match` takes, counting the unattended
  // statuses that go by.
  template <class Match>
  void wait_for(Match match) {
    for (;;) {
      auto got = outgoing_.try_recv();
      if (!got) {
        std::this_thread::yield();
        continue;
      }
      if (std::holds_alternative<session::UnattendedStatus>(got->value)) ++statuses;
      if (match(*got)) return;
    }
  }

  std::size_t statuses = 0;

  void presence(std::uint64_t id) {
    send(session::Request{session::QueryRequest{id, session::Query{session::query::Presence{}}}});
    wait_for([id](const session::Outgoing& m) {
      const auto* reply = std::get_if<session::Outgoing::Reply>(&m.value);
      return reply != nullptr && reply->id == id;
    });
  }

 private:
  fs::path dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
  boost::asio::thread_pool blocking_{2};
  runtime::Sender<session::Request> requests_;
  runtime::Receiver<session::Outgoing> outgoing_;
};

void BM_PresenceIdle(benchmark::State& state) {
  BenchEngine engine;
  std::uint64_t id = 0;
  for (auto _ : state) engine.presence(++id);
}
BENCHMARK(BM_PresenceIdle)->Unit(benchmark::kMicrosecond);

void BM_PresenceWhileAPasswordHashes(benchmark::State& state) {
  BenchEngine engine;
  std::uint64_t id = 0;
  engine.presence(++id);  // past the start-up status
  std::size_t expected = engine.statuses;
  for (auto _ : state) {
    state.PauseTiming();
    engine.send(session::Request{session::Command{
        session::command::SetUnattended{zelk::SecretBuffer(std::string_view("correct horse battery")), false}}});
    state.ResumeTiming();
    engine.presence(++id);
    state.PauseTiming();
    // The status comes once the hash is done.
    const std::size_t wanted = ++expected;
    if (engine.statuses < wanted) engine.wait_for([&](const session::Outgoing&) { return engine.statuses >= wanted; });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PresenceWhileAPasswordHashes)->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace
