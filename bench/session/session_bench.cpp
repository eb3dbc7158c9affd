// A whole session on loopback, at 1080p: the test broker, a host engine on a
// 1920 x 1080 Xvfb screen, a viewer engine in the viewer's road and the local
// viewer page in headless Chromium, which reports every picture it shows.
//
// - Accept to first frame: from the host's Decide{accept:true} to the first
//   decoded 1920 x 1080 picture at the page (one session per run, each with
//   a browser of its own). think_ms is when the host accepts after the
//   request reached it: 0 at once, while the fresh browser is still starting
//   up on the same cores; 2000 as a person does, who first compares the four
//   words with the viewer's (in use, the viewer's browser runs on another
//   computer). Split by
//   the host's own debug lines and events, each part a median from the
//   accept: p50_gathered_ms until the host's ICE gathering completed (the
//   relay credentials, the monitor list, the peer connection and its
//   gathering; p50_gathering_ms is the gathering alone, from the peer
//   connection's creation to gathering complete, as the host logs it),
//   p50_answer_taken_ms until the viewer's engine took the page's answer
//   (the offer through the broker to the page, the page's answer and its
//   own gathering), p50_answer_applied_ms until the host applied it,
//   p50_connected_ms until the connection was up (p50_connecting_ms is the
//   connectivity checks and the DTLS handshake alone, from the answer
//   applied, as the host logs it), p50_hosting_ms until the host's Event
//   hosting (capture started, the control channel open, the grants sent),
//   p50_prepared_ms until the encoder made ahead was
//   ready (p50_prepare_start_ms until its making began), p50_captured_ms
//   until the first picture reached the encoder thread's slot,
//   p50_encoded_ms and p50_sent_ms until the first frame was encoded and
//   sent, p50_received_ms until the page received it
//   (Chromium's own receive time) and p50_decoded_ms until the page's first
//   decoded frame. The first frame's own parts: p50_first_encode_ms from its
//   capture stamp to encoded, of which p50_capture_ms the grab and copy
//   (stamp to the slot), p50_encoder_wait_ms the time it lay in the slot
//   (the encoder thread was still waiting for its encoder) and
//   p50_encode_ms the conversion and libvpx's call.
// - Glass to glass: from a marker repainted on the X screen to the page
//   showing the new colour at that place.
//
// Accept to first frame also holds the encoder made ahead against its
// reference in the same process: bare libvpx made at the same size,
// settings, bit rate and thread count, with a first key frame of a blank
// picture, as the encoder made ahead is warmed up. The bare one is made once
// a round, before the session in one round and after it in the next, so
// that a change of load hits both: p50_made_ahead_ms is the encoder made
// ahead's own making (as the host logs it), libvpx_ms the bare making (a
// median too) and x_libvpx the median of the rounds' ratios. The bare one is
// made alone, the one made ahead beside the connection's set-up and the
// browser: the ratio says what the start's other work costs it.
//
// Each reports the mean as its time and the median as the counter p50_ms.
// Glass to glass is the time from the repaint to the page reading the new
// colour out of the shown picture (the page reads it every 4 ms). It is split
// by the page's own frame times where Chromium gave them for that picture:
// drawn to received at the page (capture, encoding, sending), drawn to the
// time Chromium expects the picture on screen (with decoding and its jitter
// buffer), and the decode time; p50_reported_ms adds the page's report
// reaching the benchmark.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/bare_vp9.hpp"
#include "../support/rounds.hpp"
#include "host/vp9.hpp"
#include "logging/filter.hpp"
#include "media/stream.hpp"
#include "logging/log.hpp"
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
using zelk::bench::median;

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

// The given share of the sorted values (nearest rank).
double percentile_ms(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The page's frame times are Unix milliseconds: the same clock here.
double unix_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The host's debug lines that time the way to its first frame, each with the
// time it was written. The process log is installed once, for every run.
class StartLines {
 public:
  // The messages kept. The viewer's engine shares the process log: only it
  // takes an Answer.
  static constexpr std::array<std::string_view, 8> kTimed = {
      "ICE gathering complete", "request taken request=Answer", "answer applied",      "peer connection up",
      "encoder made ahead",     "first picture captured",       "first frame encoded", "first frame sent"};

  struct Line {
    Clock::time_point at;
    std::string text;
  };

  static StartLines& install() {
    static StartLines lines;
    static std::once_flag once;
    std::call_once(once, [] {
      if (zelk::log::installed()) return;
      zelk::log::install(std::make_shared<const zelk::log::Filter>(*zelk::log::Filter::parse(
                             "off,zelk_remote_core::transport::webrtc=debug,zelk_remote_core::host=debug,"
                             "zelk_remote_app::session=debug")),
                         [](std::string_view l) { lines.add(l); });
    });
    return lines;
  }

  // The first line with `message` written at or after `since`.
  std::optional<Line> first(std::string_view message, Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    for (const Line& l : lines_)
      if (l.at >= since && l.text.find(message) != std::string::npos) return l;
    return std::nullopt;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void add(std::string_view l) {
    if (std::none_of(kTimed.begin(), kTimed.end(), [l](std::string_view m) { return l.find(m) != std::string_view::npos; }))
      return;
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{Clock::now(), std::string(l)});
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// The number of field `name` in a log line, or none.
std::optional<double> field_of(std::string_view line, std::string_view name) {
  const std::string key = fmt::format(" {}=", name);
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  try {
    return std::stod(std::string(line.substr(at + key.size())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Bare libvpx made as the host makes its encoder ahead, with its first key
// frame of a blank picture: its seconds (its release not counted), or
// nothing when libvpx failed.
std::optional<double> bare_libvpx_making() {
  const auto start = Clock::now();
  std::vector<std::uint8_t> y(std::size_t{kWidth} * kHeight, 0);
  std::vector<std::uint8_t> u(std::size_t{kWidth / 2} * (kHeight / 2), 0);
  std::vector<std::uint8_t> v(u.size(), 0);
  zelk::bench::BareVp9 bare(kWidth, kHeight, zelk::media::kBudgetBitrate, zelk::host::Vp9Encoder::thread_count());
  if (!bare.ok() || !bare.encode(zelk::media::I420Planes{y, u, v}, 0, true)) return std::nullopt;
  return zelk::bench::seconds_since(start);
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
  // the accept, or none when a step failed (`why` says which). `unix_ms`
  // gets the accept's time on the page's clock.
  std::optional<Clock::time_point> accept(std::string& why, double* unix_ms = nullptr,
                                          std::chrono::milliseconds think = {}) {
    session->open_page("&connect&frames");
    if (!session->next_host_event<session::Event::Incoming>(30s)) {
      why = "no incoming request at the host (is the viewer's road there?)";
      return std::nullopt;
    }
    const auto incoming = Clock::now();
    // The fresh page reports before anything is shown, so that a report of
    // an earlier page is not taken for this one's first picture.
    if (!when_reported(*session, [](const nlohmann::json& r) { return r.value("framesDecoded", 1) == 0; }, 10s)) {
      why = "the page did not report";
      return std::nullopt;
    }
    std::this_thread::sleep_until(incoming + think);
    const auto decided = Clock::now();
    if (unix_ms != nullptr) *unix_ms = unix_ms_now();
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

  // Ends both sides: the viewer's engine stays in its session until its
  // client ends it, and would refuse the next run's Connect.
  void end() {
    session->host().command(session::command::End{});
    (void)session->next_host_event<session::Event::Ended>(20s);
    session->viewer().command(session::command::End{});
    session->close_page();
  }
};

void BM_AcceptToFirstFrame(benchmark::State& state) {
  if (!test::chromium_available()) return state.SkipWithError("Chromium is not installed");
  StartLines& lines = StartLines::install();
  Bench bench;
  std::vector<double> runs, gathering, gathered, answer_taken, answer_applied, connecting, connected, hosting, encoded, sent,
      first_encode, decoding;
  std::vector<double> prepare_start, prepared, captured, capture, encoder_wait, encode, received;
  zelk::bench::Rounds made_ahead("libvpx");
  std::size_t round = 0;
  for (auto _ : state) {
    const bool bare_first = round++ % 2 == 1;
    std::optional<double> bare;
    if (bare_first && !(bare = bare_libvpx_making())) return state.SkipWithError("bare libvpx could not be made");
    lines.clear();
    std::string why;
    double decided_unix_ms = 0;
    const auto decided = bench.accept(why, &decided_unix_ms, std::chrono::milliseconds(state.range(0)));
    if (!decided) return state.SkipWithError(why.c_str());
    if (!bench.session->next_host_event<session::Event::Hosting>(60s)) {
      return state.SkipWithError("the host never hosted");
    }
    hosting.push_back(ms_between(*decided, Clock::now()));
    std::optional<nlohmann::json> first_report;
    const auto decoded = when_reported(
        *bench.session,
        [&first_report](const nlohmann::json& r) {
          if (r.value("framesDecoded", 0) == 0) return false;
          first_report = r;
          return true;
        },
        60s);
    if (!decoded) return state.SkipWithError("no picture decoded at the page");
    decoding.push_back(ms_between(*decided, *decoded));
    if (const auto at = first_report->find("receivedAt"); at != first_report->end() && at->is_number())
      received.push_back(at->get<double>() - decided_unix_ms);
    const auto shown = bench.first_frame();
    if (!shown) return state.SkipWithError("no picture at the page");
    const std::chrono::duration<double> took = *shown - *decided;
    state.SetIterationTime(took.count());
    runs.push_back(took.count() * 1000);
    if (auto line = lines.first("ICE gathering complete", *decided)) {
      gathered.push_back(ms_between(*decided, line->at));
      if (auto ms = field_of(line->text, "ms")) gathering.push_back(*ms);
    }
    if (auto line = lines.first("request taken request=Answer", *decided)) {
      answer_taken.push_back(ms_between(*decided, line->at));
    }
    if (auto line = lines.first("answer applied", *decided)) answer_applied.push_back(ms_between(*decided, line->at));
    if (auto line = lines.first("peer connection up", *decided)) {
      connected.push_back(ms_between(*decided, line->at));
      if (auto ms = field_of(line->text, "ms")) connecting.push_back(*ms);
    }
    std::optional<double> made_ahead_ms;
    if (auto line = lines.first("encoder made ahead", *decided)) {
      prepared.push_back(ms_between(*decided, line->at));
      made_ahead_ms = field_of(line->text, "ms");
      if (made_ahead_ms) prepare_start.push_back(prepared.back() - *made_ahead_ms);
    }
    std::optional<double> stored;
    if (auto line = lines.first("first picture captured", *decided)) {
      captured.push_back(ms_between(*decided, line->at));
      const auto stamp = field_of(line->text, "captured_us");
      stored = field_of(line->text, "stored_us");
      if (stamp && stored) capture.push_back((*stored - *stamp) / 1000);
    }
    if (auto line = lines.first("first frame encoded", *decided)) {
      const auto taken = field_of(line->text, "taken_us");
      const auto ready = field_of(line->text, "ready_us");
      const auto encoded_us = field_of(line->text, "encoded_us");
      if (stored && taken && ready && encoded_us) {
        // In the slot until the thread took it, and then until its encoder
        // was made when it had none.
        encoder_wait.push_back((*taken - *stored + std::max(0.0, *ready - *taken)) / 1000);
        encode.push_back((*encoded_us - std::max(*taken, *ready)) / 1000);
      }
    }
    if (auto line = lines.first("first frame sent", *decided)) {
      const double at = ms_between(*decided, line->at);
      sent.push_back(at);
      const auto captured = field_of(line->text, "captured_us");
      const auto encoded_us = field_of(line->text, "encoded_us");
      const auto sent_us = field_of(line->text, "sent_us");
      if (captured && encoded_us && sent_us) {
        encoded.push_back(at - (*sent_us - *encoded_us) / 1000);
        first_encode.push_back((*encoded_us - *captured) / 1000);
      }
    }
    bench.end();
    if (!bare_first && !(bare = bare_libvpx_making())) return state.SkipWithError("bare libvpx could not be made");
    if (made_ahead_ms) made_ahead.record(*made_ahead_ms / 1000, *bare);
  }
  made_ahead.report(state, "p50_made_ahead");
  state.counters["p50_ms"] = median(runs);
  state.counters["p50_gathering_ms"] = median(gathering);
  state.counters["p50_gathered_ms"] = median(gathered);
  state.counters["p50_answer_taken_ms"] = median(answer_taken);
  state.counters["p50_answer_applied_ms"] = median(answer_applied);
  state.counters["p50_connecting_ms"] = median(connecting);
  state.counters["p50_connected_ms"] = median(connected);
  state.counters["p50_hosting_ms"] = median(hosting);
  state.counters["p50_encoded_ms"] = median(encoded);
  state.counters["p50_first_encode_ms"] = median(first_encode);
  state.counters["p50_sent_ms"] = median(sent);
  state.counters["p50_decoded_ms"] = median(decoding);
  state.counters["p50_prepare_start_ms"] = median(prepare_start);
  state.counters["p50_prepared_ms"] = median(prepared);
  state.counters["p50_captured_ms"] = median(captured);
  state.counters["p50_capture_ms"] = median(capture);
  state.counters["p50_encoder_wait_ms"] = median(encoder_wait);
  state.counters["p50_encode_ms"] = median(encode);
  state.counters["p50_received_ms"] = median(received);
}
BENCHMARK(BM_AcceptToFirstFrame)
    ->ArgName("think_ms")
    ->Arg(0)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_GlassToGlass(benchmark::State& state) {
  if (!test::chromium_available()) return state.SkipWithError("Chromium is not installed");
  Bench bench;
  const Window marker = bench.painter.fill(kMarkerX, kMarkerY, 200, 200, 0x000000);
  std::string why;
  if (!bench.accept(why)) return state.SkipWithError(why.c_str());
  if (!bench.first_frame()) return state.SkipWithError("no picture at the page");
  std::vector<double> runs, reported, received, shown, decoded;
  bool white = false;
  for (auto _ : state) {
    white = !white;
    const std::uint32_t colour = white ? 0xFFFFFF : 0x000000;
    const double drawn_unix_ms = unix_ms_now();
    const auto drawn = Clock::now();
    bench.painter.recolor(marker, colour);
    std::optional<nlohmann::json> report;
    const auto seen = when_reported(
        *bench.session,
        [colour, &report](const nlohmann::json& r) {
          const auto& samples = r.at("samples");
          if (samples.size() <= kMarkerSample || !near(samples[kMarkerSample], colour)) return false;
          report = r;
          return true;
        },
        10s);
    if (!seen) return state.SkipWithError("the marker never reached the page");
    const std::chrono::duration<double> took = *seen - drawn;
    const auto time_of = [&](const char* name) -> std::optional<double> {
      const auto it = report->find(name);
      if (it == report->end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    const auto sampled = time_of("sampledAt");
    if (!sampled) return state.SkipWithError("the page's report has no reading time");
    runs.push_back(*sampled - drawn_unix_ms);
    state.SetIterationTime(std::max(runs.back(), 0.0) / 1000);
    reported.push_back(took.count() * 1000);
    // Times of an earlier picture when the frame callback has not come yet.
    const auto received_at = time_of("receivedAt");
    if (received_at && *received_at >= drawn_unix_ms) {
      received.push_back(*received_at - drawn_unix_ms);
      if (auto at = time_of("shownAt")) shown.push_back(*at - drawn_unix_ms);
      if (auto ms = time_of("decodeMs")) decoded.push_back(*ms);
    }
  }
  state.counters["p50_ms"] = median(runs);
  state.counters["p95_ms"] = percentile_ms(runs, 0.95);
  state.counters["p50_reported_ms"] = median(reported);
  state.counters["timed_frames"] = static_cast<double>(received.size());
  state.counters["p50_received_ms"] = median(received);
  state.counters["p50_shown_ms"] = median(shown);
  state.counters["p50_decode_ms"] = median(decoded);
  bench.end();
}
BENCHMARK(BM_GlassToGlass)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
