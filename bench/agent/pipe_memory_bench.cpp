// The agent's resident memory around a burst of pipe lines at the 16 MiB
// limit: the built executable runs as an agent on a temporary folder, one
// client after another sends a line of that size (a chat text) and a query,
// and waits for the query's answer, so every line has been handled.
//
// Counters, in MB: rss_before (settled after the start), rss_peak (sampled
// every 10 ms through the burst), rss_after_5s (5 s after the last answer),
// and kept_after_5s = rss_after_5s - rss_before, which should stay under 50.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/unix_client.hpp"
#include "ipc/lines.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace test = zelk::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLines = 24;

double resident_mb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_PipeLinesAtTheLimit(benchmark::State& state) {
  const std::string head = R"({"Command":{"Chat":{"text":")";
  const std::string tail = "\"}}}\n";
  const std::string line = head + std::string(zelk::ipc::kMaxLineBytes - head.size() - tail.size() + 1, 'x') + tail;
  const std::string query = "{\"Query\":{\"id\":1,\"query\":\"Pins\"}}\n";
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path pipe = tmp.path() / "pipe";
    fs::create_directories(data);
    fs::create_directories(pipe);
    const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                                     {"ZELK_DATA_DIR", data.string()},
                                                     {"ZELK_PIPE_DIR", pipe.string()},
                                                     {"ProgramData", (tmp.path() / "programdata").string()}};
    test::ChildProcess agent(ZELK_REMOTE_EXE, {"--agent"}, env, data);
    const fs::path socket = pipe / "zelk-remote";
    if (!test::eventually([&] { return test::UnixClient(socket).connected(); })) {
      state.SkipWithError("the agent did not serve its pipe");
      return;
    }
    std::this_thread::sleep_for(2s);  // let its start settle
    const double before = resident_mb(agent.pid());
    std::atomic<bool> sampling{true};
    std::atomic<double> peak{before};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), resident_mb(agent.pid()));
        std::this_thread::sleep_for(10ms);
      }
    });
    state.ResumeTiming();
    bool answered = true;
    for (int i = 0; i < kLines && answered; ++i) {
      test::UnixClient client(socket);
      answered = client.send(line) && client.send(query) && client.read_line().has_value();
    }
    state.PauseTiming();
    std::this_thread::sleep_for(5s);
    sampling = false;
    sampler.join();
    if (!answered) {
      state.SkipWithError("a line went unanswered");
      return;
    }
    const double after = resident_mb(agent.pid());
    state.counters["rss_before"] = before;
    state.counters["rss_peak"] = peak.load();
    state.counters["rss_after_5s"] = after;
    state.counters["kept_after_5s"] = after - before;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PipeLinesAtTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
