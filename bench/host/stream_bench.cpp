// The whole host path at 1080p on a private X server: capture, VP9 encoding
// and the streaming loop's RTP writing into the WebRTC stack. The links are
// built but not connected (their payload type given by hand), so that no
// viewer's decoding is counted: the stack takes each packet as it would for
// a connected viewer.
//
// StreamLatency: per scene (typing, scrolling, a full change every frame) the
// p50 and p95 of capture -> encoded (mark 1 - mark 0), encoded -> last packet
// written (mark 2 - mark 1) and capture -> written, from the loop's own trace
// messages, with the pictures captured but never sent counted.
//
// StreamCost: CPU time per frame the pipeline encodes and the peak resident
// size with one and with three viewers of one monitor.
//
// StreamCostMonitors: one viewer streaming two 1080p monitors against the
// same viewer streaming one of them, on one screen and one connection: CPU
// time of the process per second of streaming and the resident memory the
// streaming adds, side by side, and their ratios two / one.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "../../tests/support/xvfb.hpp"
#include "../support/process_memory.hpp"
#include "../support/rounds.hpp"
#include "../../tests/transport/test_certificates.hpp"
#include "capture/monitors.hpp"
#include "host/hub.hpp"
#include "host/stream.hpp"
#include "host/vp9.hpp"
#include "runtime/runtime.hpp"
#include "transport/data_channel.hpp"
#include "transport/peer.hpp"

// Last: Xlib's macros would clash with names above.
#include "../../tests/support/x_painter.hpp"

namespace {

namespace asio = boost::asio;
namespace webrtc = zelk::transport::webrtc;
using zelk::bench::peak_resident_kib;
using zelk::bench::reset_peak_resident;
using zelk::bench::resident_kib;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920;
constexpr int kH = 1080;

webrtc::DtlsCertificate certificate() {
  return {std::string(webrtc::testing::kHostCertificatePem), zelk::SecretBuffer(webrtc::testing::kHostKeyPem)};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Keeps the trace messages the loop sends, for the benchmark to read.
class TraceSink final : public webrtc::DataChannel {
 public:
  const std::string& label() const override { return label_; }
  zelk::Result<webrtc::ChannelState, webrtc::TransportError> state() const override {
    return webrtc::ChannelState::Open;
  }
  asio::awaitable<zelk::Result<void, webrtc::TransportError>> send_text(std::string text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(text));
    co_return zelk::Result<void, webrtc::TransportError>{};
  }
  asio::awaitable<zelk::Result<void, webrtc::TransportError>> send_data(std::vector<std::uint8_t>) override {
    co_return zelk::Result<void, webrtc::TransportError>{};
  }
  asio::awaitable<std::optional<webrtc::ChannelEvent>> next_event() override { co_return std::nullopt; }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  std::string label_ = "trace";
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Waits, as it goes, until the pipeline threads that held these are over:
// they use the X server, which must outlive them.
struct PipelineThreads {
  ~PipelineThreads() { wait(); }
  // Until the threads of every pipeline that held these but `kept` are over.
  void wait(const std::vector<std::shared_ptr<const void>>& kept = {}) const {
    const auto until = Clock::now() + 10s;
    for (const auto& w : held) {
      const bool is_kept = std::any_of(kept.begin(), kept.end(), [&w](const std::shared_ptr<const void>& k) {
        return !w.owner_before(k) && !k.owner_before(w);
      });
      while (!is_kept && !w.expired() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    }
  }
  std::vector<std::weak_ptr<const void>> held;
};

// `count` 1080p monitors side by side on one X server, a hub, and a
// streaming loop per link.
struct Host {
  explicit Host(int count = 1) : xvfb(std::to_string(kW * count) + "x" + std::to_string(kH) + "x24") {
    xvfb.make_current();
    for (int i = 0; count > 1 && i < count; ++i) {
      const std::string geometry = std::to_string(kW) + "/0x" + std::to_string(kH) + "/0+" + std::to_string(i * kW) + "+0";
      (void)xvfb.xrandr({"--setmonitor", "M" + std::to_string(i), geometry, i == 0 ? "screen" : "none"});
    }
    if (auto list = zelk::capture::list_monitors()) monitors = list->monitors;
    hub = zelk::host::new_media_hub(epoch);
  }
  ~Host() {
    for (auto& link : links) webrtc::close_peer(*link->pc);
  }

  // A viewer of every monitor, watching `watched`, on a link that is built
  // and given its payload types by hand.
  bool add_link(std::vector<std::uint32_t> watched = {0}) {
    if (monitors.empty()) return false;
    const auto screens = static_cast<std::uint32_t>(monitors.size());
    auto built = rt.block_on(
        webrtc::build_peer_connection(epoch, certificate(), {}, screens, asio::ip::address_v4::loopback(), false));
    if (!built) return false;
    auto link = std::make_unique<webrtc::PeerLink>(std::move(*built));
    for (auto& track : link->video) track.payload_type = 98;
    traces.push_back(std::make_shared<TraceSink>());
    link->trace = traces.back();
    link->cursor = nullptr;  // nobody draws the pointer here
    links.push_back(std::move(link));
    streams.push_back(std::make_unique<zelk::host::ViewerStream>(zelk::host::new_viewer_stream(monitors, hub)));
    audio.push_back(std::make_unique<zelk::runtime::Receiver<zelk::audio::AudioPacket>>(
        zelk::runtime::unbounded_channel<zelk::audio::AudioPacket>().second));  // closed: no sound
    return watched.empty() || watch(streams.size() - 1, std::move(watched));
  }

  // Makes viewer `i` watch exactly `indices`.
  bool watch(std::size_t i, std::vector<std::uint32_t> indices) {
    const bool changed = rt.block_on(zelk::host::set_watched_monitors(*streams[i], std::move(indices)));
    for (const auto& slot : streams[i]->slots)
      if (const auto& pipeline = slot.pipeline) {
        threads.held.push_back(pipeline->settings);    // the encoder thread's
        threads.held.push_back(pipeline->last_shape);  // the capture thread's
      }
    return changed;
  }

  // Until the pipelines nobody watches any more are over and the allocator
  // gave back what it held free, theirs too: what is resident then is what
  // the watched ones hold.
  void settle() {
    std::vector<std::shared_ptr<const void>> watched;
    for (const auto& stream : streams)
      for (const auto& slot : stream->slots)
        if (const auto& pipeline = slot.pipeline) {
          watched.push_back(pipeline->settings);
          watched.push_back(pipeline->last_shape);
        }
    threads.wait(watched);
    ::malloc_trim(0);
  }

  void start() {
    for (std::size_t i = 0; i < links.size(); ++i) {
      auto done = std::make_shared<std::promise<void>>();
      runs.push_back(done->get_future());
      zelk::runtime::spawn(rt, [this, i, done]() -> asio::awaitable<void> {
        (void)co_await zelk::host::stream_to_viewer(*streams[i], *links[i], *audio[i]);
        done->set_value();
      });
    }
  }

  zelk::test::Xvfb xvfb{"1920x1080x24"};
  zelk::test::Painter painter{xvfb.display()};
  PipelineThreads threads;
  zelk::media::Epoch epoch = Clock::now();
  std::vector<zelk::media::DisplayOutput> monitors;
  std::shared_ptr<zelk::host::MediaHub> hub;
  std::vector<std::unique_ptr<webrtc::PeerLink>> links;
  std::vector<std::shared_ptr<TraceSink>> traces;
  std::vector<std::unique_ptr<zelk::host::ViewerStream>> streams;
  std::vector<std::unique_ptr<zelk::runtime::Receiver<zelk::audio::AudioPacket>>> audio;
  std::vector<std::future<void>> runs;
  // Last, so that it goes first: the loops it still runs go with it, before
  // the streams and links they use.
  zelk::runtime::Runtime rt{{.workers = 2}};
};

// A scene: one change to the screen per call, about 60 a second.
class Scene {
 public:
  virtual ~Scene() = default;
  virtual void step(zelk::test::Painter& painter, int n) = 0;
};

// Characters appear one by one along lines of a white page, on every
// monitor at once.
class Typing final : public Scene {
 public:
  explicit Typing(zelk::test::Painter& p, int monitors = 1) : monitors_(monitors) {
    p.fill(0, 0, kW * monitors, kH, 0xFFFFFF);
  }
  void step(zelk::test::Painter& p, int n) override {
    const int column = n % 150;
    const int line = (n / 150) % 50;
    for (int m = 0; m < monitors_; ++m) p.fill(m * kW + 40 + column * 11, 40 + line * 20, 9, 14, 0x202020);
  }

 private:
  int monitors_;
};

// A page of coloured bars moves up 6 pixels a frame.
class Scrolling final : public Scene {
 public:
  explicit Scrolling(zelk::test::Painter& p) {
    for (int i = 0; i < 60; ++i) bars_.push_back(p.fill(100, i * 40, 1700, 30, 0x3050A0 + 0x0B0703u * i));
  }
  void step(zelk::test::Painter& p, int n) override {
    const int offset = (n * 6) % 400;
    for (std::size_t i = 0; i < bars_.size(); ++i)
      p.move(bars_[i], 100, static_cast<int>(i) * 40 - offset, i + 1 == bars_.size());
  }

 private:
  std::vector<Window> bars_;
};

// The whole screen in another colour every frame.
class FullChange final : public Scene {
 public:
  explicit FullChange(zelk::test::Painter& p) : window_(p.fill(0, 0, kW, kH, 0)) {}
  void step(zelk::test::Painter& p, int n) override { p.recolor(window_, 0x010305u * static_cast<unsigned>(n * 37 % 80)); }

 private:
  Window window_;
};

template <class S>
void StreamLatency(benchmark::State& state) {
  Host host;
  if (!host.add_link()) {
    state.SkipWithError("no link");
    return;
  }
  S scene(host.painter);
  host.start();
  std::vector<double> encode_ms, send_ms, total_ms;
  std::optional<std::uint64_t> first_id;
  std::uint64_t last_id = 0;
  for (auto _ : state) {
    // Warm-up: the first pictures carry the encoder's start and the key frame.
    for (int n = 0; n < 30; ++n) {
      scene.step(host.painter, n);
      std::this_thread::sleep_for(16ms);
    }
    (void)host.traces[0]->take();
    for (int n = 30; n < 330; ++n) {
      scene.step(host.painter, n);
      std::this_thread::sleep_for(16ms);
      for (const std::string& message : host.traces[0]->take()) {
        const auto json = nlohmann::json::parse(message);
        const auto& marks = json.at("trace").at("marks");
        const auto m0 = marks[0].get<double>(), m1 = marks[1].get<double>(), m2 = marks[2].get<double>();
        encode_ms.push_back((m1 - m0) / 1000);
        send_ms.push_back((m2 - m1) / 1000);
        total_ms.push_back((m2 - m0) / 1000);
        const auto id = json.at("trace").at("frame_id").get<std::uint64_t>();
        if (!first_id) first_id = id;
        last_id = std::max(last_id, id);
      }
    }
  }
  state.counters["frames_sent"] = static_cast<double>(total_ms.size());
  state.counters["captured_not_sent"] =
      first_id ? static_cast<double>(last_id - *first_id + 1) - static_cast<double>(total_ms.size()) : 0;
  state.counters["encode_p50_ms"] = percentile(encode_ms, 0.5);
  state.counters["encode_p95_ms"] = percentile(encode_ms, 0.95);
  state.counters["send_p50_ms"] = percentile(send_ms, 0.5);
  state.counters["send_p95_ms"] = percentile(send_ms, 0.95);
  state.counters["total_p50_ms"] = percentile(total_ms, 0.5);
  state.counters["total_p95_ms"] = percentile(total_ms, 0.95);
  state.counters["encoder_threads"] = zelk::host::Vp9Encoder::thread_count();
}
BENCHMARK(StreamLatency<Typing>)->Name("StreamLatency/typing")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamLatency<Scrolling>)->Name("StreamLatency/scrolling")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamLatency<FullChange>)->Name("StreamLatency/full_change")->Iterations(1)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void StreamCost(benchmark::State& state) {
  reset_peak_resident();
  Host host;
  for (int i = 0; i < state.range(0); ++i) {
    if (!host.add_link()) {
      state.SkipWithError("no link");
      return;
    }
  }
  Typing scene(host.painter);
  host.start();
  for (int n = 0; n < 30; ++n) {
    scene.step(host.painter, n);
    std::this_thread::sleep_for(16ms);
  }
  double cpu = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    const std::uint64_t sent_before = host.links[0]->video[0].frames_sent;  // read racily: a counter, for a figure
    for (int n = 30; n < 330; ++n) {
      scene.step(host.painter, n);
      std::this_thread::sleep_for(16ms);
    }
    cpu = cpu_seconds() - before;
    frames = host.links[0]->video[0].frames_sent - sent_before;
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000 / static_cast<double>(frames) : 0;
  state.counters["peak_rss_mib"] = static_cast<double>(peak_resident_kib()) / 1024;
}
BENCHMARK(StreamCost)->Arg(1)->Arg(3)->ArgName("viewers")->Iterations(1)->Unit(benchmark::kMillisecond);

// A streaming run of a host's first link that ends when asked, as the
// session's run ends when the viewer changes the screens it watches.
class StoppableRun {
 public:
  explicit StoppableRun(Host& host) {
    auto [stop, stopped] = zelk::runtime::oneshot<bool>();
    stop_ = std::move(stop);
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    zelk::runtime::spawn(host.rt, [&host, stopped = std::move(stopped), done]() mutable -> asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      zelk::host::StreamRun run(*host.streams[0], *host.links[0], *host.audio[0]);
      (void)co_await (run.serve() || stopped.recv());
      done->set_value();
    });
  }
  ~StoppableRun() {
    (void)stop_.send(true);
    done_.wait();
  }
  StoppableRun(const StoppableRun&) = delete;
  StoppableRun& operator=(const StoppableRun&) = delete;

 private:
  zelk::runtime::OneshotSender<bool> stop_;
  std::future<void> done_;
};

struct StreamingFigures {
  double cpu_percent = 0;       // of one core, per second of streaming
  double cpu_ms_per_frame = 0;  // per frame sent, all screens together
  double resident_mib = 0;      // added since the start, at the end
  double peak_mib = 0;          // the process's peak during the streaming
  std::vector<double> fps;      // frames sent a second, per screen track
};

// Five seconds of typing (after half a second for the encoders' start and
// key frames) streamed by a fresh run over the host's first link.
StreamingFigures stream_for_a_while(Host& host, Typing& scene, int& step, long base_kib) {
  StoppableRun run(host);
  for (const int end = step + 30; step < end; ++step) {
    scene.step(host.painter, step);
    std::this_thread::sleep_for(16ms);
  }
  const auto& tracks = host.links[0]->video;
  std::vector<std::uint64_t> sent_before;
  for (const auto& track : tracks) sent_before.push_back(track.frames_sent);  // read racily: a counter, for a figure
  reset_peak_resident();
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  for (const int end = step + 300; step < end; ++step) {
    scene.step(host.painter, step);
    std::this_thread::sleep_for(16ms);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  StreamingFigures f;
  const double cpu = cpu_seconds() - cpu_before;
  f.cpu_percent = cpu / wall * 100;
  f.resident_mib = static_cast<double>(resident_kib() - base_kib) / 1024;
  f.peak_mib = static_cast<double>(peak_resident_kib() - base_kib) / 1024;
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    frames += tracks[i].frames_sent - sent_before[i];
    f.fps.push_back(static_cast<double>(tracks[i].frames_sent - sent_before[i]) / wall);
  }
  f.cpu_ms_per_frame = frames ? cpu * 1000 / static_cast<double>(frames) : 0;
  return f;
}

// One viewer on a screen of two 1080p monitors, watching one of them and
// then both, in rounds whose order alternates (one then two, two then one),
// so that a change of load on the machine hits both: each figure is the
// median of the rounds', each ratio two / one the median of the rounds'
// ratios. Where the processors cannot keep up with two, fewer frames go out
// a second and the CPU time per frame says more than the share of a core.
// Memory counts from the link with nothing watched at the round's start,
// once the allocator gave back what it held free, so that memory freed by
// earlier benchmarks and reused here is counted too; watching one after two
// waits until the second pipeline is over and gives back what it held. The
// first monitor's pipeline goes on across each change, as in a session.
void StreamCostMonitors(benchmark::State& state) {
  Host host(2);
  if (host.monitors.size() != 2 || !host.add_link({})) {
    state.SkipWithError("no two-monitor screen or no link");
    return;
  }
  Typing scene(host.painter, 2);
  int step = 0;
  std::vector<StreamingFigures> ones, twos;
  for (auto _ : state) {
    if (!host.watch(0, {}) && !ones.empty()) {
      state.SkipWithError("the monitors could not be left");
      return;
    }
    host.settle();
    const long base_kib = resident_kib();
    const auto stream_one = [&] {
      if (!host.watch(0, {0})) return false;
      host.settle();
      ones.push_back(stream_for_a_while(host, scene, step, base_kib));
      return true;
    };
    const auto stream_two = [&] {
      if (!host.watch(0, {0, 1})) return false;
      twos.push_back(stream_for_a_while(host, scene, step, base_kib));
      return true;
    };
    const bool one_first = ones.size() % 2 == 0;
    if (!(one_first ? stream_one() && stream_two() : stream_two() && stream_one())) {
      state.SkipWithError("the monitors could not be watched");
      return;
    }
  }
  // The median of `figure` over the rounds, and of the rounds' ratios two / one.
  const auto median_of = [](const std::vector<StreamingFigures>& rounds, auto figure) {
    std::vector<double> values;
    for (const auto& f : rounds) values.push_back(figure(f));
    return zelk::bench::median(values);
  };
  const auto ratio_of = [&](auto figure) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ones.size(); ++i)
      if (figure(ones[i]) > 0) ratios.push_back(figure(twos[i]) / figure(ones[i]));
    return zelk::bench::median(ratios);
  };
  const auto cpu = [](const StreamingFigures& f) { return f.cpu_percent; };
  const auto rss = [](const StreamingFigures& f) { return f.resident_mib; };
  state.counters["one_cpu_pct"] = median_of(ones, cpu);
  state.counters["two_cpu_pct"] = median_of(twos, cpu);
  state.counters["cpu_ratio"] = ratio_of(cpu);
  state.counters["one_cpu_ms_per_frame"] = median_of(ones, [](const StreamingFigures& f) { return f.cpu_ms_per_frame; });
  state.counters["two_cpu_ms_per_frame"] = median_of(twos, [](const StreamingFigures& f) { return f.cpu_ms_per_frame; });
  state.counters["one_rss_mib"] = median_of(ones, rss);
  state.counters["two_rss_mib"] = median_of(twos, rss);
  state.counters["rss_ratio"] = ratio_of(rss);
  state.counters["one_peak_mib"] = median_of(ones, [](const StreamingFigures& f) { return f.peak_mib; });
  state.counters["two_peak_mib"] = median_of(twos, [](const StreamingFigures& f) { return f.peak_mib; });
  state.counters["one_fps"] = median_of(ones, [](const StreamingFigures& f) { return f.fps.at(0); });
  state.counters["two_fps_first"] = median_of(twos, [](const StreamingFigures& f) { return f.fps.at(0); });
  state.counters["two_fps_second"] = median_of(twos, [](const StreamingFigures& f) { return f.fps.at(1); });
  state.counters["encoder_threads"] = zelk::host::Vp9Encoder::thread_count();
}
BENCHMARK(StreamCostMonitors)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
