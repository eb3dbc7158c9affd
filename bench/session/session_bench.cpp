// A whole session on loopback, at 1080p: the test broker, a host engine on a
// 1920 x 1080 Xvfb screen, a viewer engine in the viewer's road and the local
// viewer page in headless Chromium, which reports every picture it shows.
//
// - Accept to first frame: from the host's Decide{accept:true} to the first
//   decoded 1920 x 1080 picture at the page (one session per run).
// - Glass to glass: from a marker repainted on the X screen to the page
//   showing the new colour at that place.
//
// Each reports the mean as its time and the median as the counter p50_ms.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/chromium.hpp"
#include "support/files.hpp"
#include "support/local_session.hpp"
#include "support/x_painter.hpp"
#include "support/xvfb.hpp"

namespace {

namespace test = zelk::test;
namespace session = zelk::session;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The page's grid sample at row 1, column 1 and a marker square around it.
constexpr std::size_t kMarkerSample = 5;
constexpr int kMarkerX = kWidth * 3 / 8 - 100;
constexpr int kMarkerY = kHeight * 3 / 8 - 100;

bool near(const nlohmann::json& rgb, std::uint32_t expected) {
  for (int i = 0; i < 3; ++i) {
    const int want = static_cast<int>((expected >> (16 - 8 * i)) & 0xFF);
    if (std::abs(rgb.at(i).get<int>() - want) > 48) return false;
  }
  return true;
}

// Polls the page's report every millisecond until `check` holds; the time it
// held, or none after `limit`.
template <class Check>
std::optional<Clock::time_point> when_reported(test::LocalSession& s, Check check, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (auto report = s.report(); report && check(*report)) return Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

double median_ms(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The screen the host shows and the session around it, for one benchmark run.
struct Bench {
  test::Xvfb xvfb{fmt::format("{}x{}x24", kWidth, kHeight)};
  test::Painter painter{xvfb.display()};
  test::TempDir dir;
  std::optional<test::LocalSession> session;

  Bench() {
    painter.fill(0, 0, kWidth / 2, kHeight, 0x2040A0);
    painter.fill(kWidth / 2, 0, kWidth / 2, kHeight, 0xA04020);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    session.emplace(dir.path());
  }

  // Opens the page, lets it connect and accepts at the host: the time of
  // the accept, or none when a step failed (`why` says which).
  std::optional<Clock::time_point> accept(std::string& why) {
    session->open_page("&connect&frames");
    if (!session->next_host_event<session::Event::Incoming>(30s)) {
      why = "no incoming request at the host (is the viewer's road there?)";
      return std::nullopt;
    }
    // The fresh page reports before anything is shown, so that a report of
    // an earlier page is not taken for this one's first picture.
    if (!when_reported(*session, [](const nlohmann::json& r) { return r.value("framesDecoded", 1) == 0; }, 10s)) {
      why = "the page did not report";
      return std::nullopt;
    }
    const auto decided = Clock::now();
    session->host().command(session::command::Decide{true, {}});
    return decided;
  }

  std::optional<Clock::time_point> first_frame() {
    return when_reported(
        *session,
        [](const nlohmann::json& r) {
          return r.value("framesDecoded", 0) > 0 && r.value("width", 0) == kWidth && r.value("height", 0) == kHeight;
        },
        60s);
  }

  void end() {
    session->host().command(session::command::End{});
    (void)session->next_host_event<session::Event::Ended>(20s);
    session->close_page();
  }
};

void BM_AcceptToFirstFrame(benchmark::State& state) {
  if (!test::chromium_available()) return state.SkipWithError("Chromium is not installed");
  Bench bench;
  std::vector<double> runs;
  for (auto _ : state) {
    std::string why;
    const auto decided = bench.accept(why);
    if (!decided) return state.SkipWithError(why.c_str());
    const auto shown = bench.first_frame();
    if (!shown) return state.SkipWithError("no picture at the page");
    const std::chrono::duration<double> took = *shown - *decided;
    state.SetIterationTime(took.count());
    runs.push_back(took.count() * 1000);
    bench.end();
  }
  state.counters["p50_ms"] = median_ms(runs);
}
BENCHMARK(BM_AcceptToFirstFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GlassToGlass(benchmark::State& state) {
  if (!test::chromium_available()) return state.SkipWithError("Chromium is not installed");
  Bench bench;
  const Window marker = bench.painter.fill(kMarkerX, kMarkerY, 200, 200, 0x000000);
  std::string why;
  if (!bench.accept(why)) return state.SkipWithError(why.c_str());
  if (!bench.first_frame()) return state.SkipWithError("no picture at the page");
  std::vector<double> runs;
  bool white = false;
  for (auto _ : state) {
    white = !white;
    const std::uint32_t colour = white ? 0xFFFFFF : 0x000000;
    const auto drawn = Clock::now();
    bench.painter.recolor(marker, colour);
    const auto seen = when_reported(
        *bench.session,
        [colour](const nlohmann::json& r) {
          const auto& samples = r.at("samples");
          return samples.size() > kMarkerSample && near(samples[kMarkerSample], colour);
        },
        10s);
    if (!seen) return state.SkipWithError("the marker never reached the page");
    const std::chrono::duration<double> took = *seen - drawn;
    state.SetIterationTime(took.count());
    runs.push_back(took.count() * 1000);
  }
  state.counters["p50_ms"] = median_ms(runs);
  bench.end();
}
BENCHMARK(BM_GlassToGlass)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
