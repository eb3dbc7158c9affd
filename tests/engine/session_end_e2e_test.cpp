// A hosted session that ends while its files channel is busy, through the
// engine with webrtcbin and a webrtcbin test viewer on loopback: the
// viewer's end, or the host user's End, comes during a large get, or after
// 64 open puts and a burst of listings, ten sessions in a row. Each time the
// engine answers at once and the next session starts. The connection's
// teardown must not wait on a send that is stuck in the SCTP encoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/child_scene.hpp"
#include "files/messages.hpp"
#include "support/mapped_drives.hpp"

// Its own namespace: the test programs are built in batches of files.
namespace zelk::session::busy_end {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The engine answers within about a second on a quiet machine: this bound
// holds on one five times slower.
constexpr auto kAnswerBound = 5s;
// Sessions in a row per case.
constexpr int kRounds = 10;
// A bound for the steps around the end, which fail the test when missed.
constexpr auto kStep = 60s;

constexpr std::string_view kFolder = "C:\\Users\\alice\\Documents";
constexpr std::string_view kLargeFile = "C:\\Users\\alice\\Documents\\large.bin";
constexpr std::uint64_t kLargeSize = std::uint64_t{1} << 30;
constexpr int kOpenPuts = 64;
constexpr int kListings = 1000;
// Files in the listed folder: each listing is pages of them, many times
// what the SCTP association holds in flight.
constexpr int kListedFiles = 1000;

enum class Ender { Viewer, Host };
enum class Load { LargeGet, OpenPutsThenListings };

struct Case {
  std::string_view name;
  Ender ender;
  Load load;
};

// One session after the other, each ended under load.
class BusyEndScene : public ChildScene {
 public:
  explicit BusyEndScene(Case c) : case_(c) {}

 protected:
  void act(const WarnLines& lines) override {
    // Sparse: the get reads a GiB without the disk holding one.
    std::filesystem::resize_file(create_file(drives_.native(kLargeFile)), kLargeSize);
    if (case_.load == Load::OpenPutsThenListings) {
      for (int n = 0; n < kListedFiles; ++n) {
        create_file(drives_.native(fmt::format("{}\\a file whose long name makes a long listing {:04}.txt", kFolder, n)));
      }
    }
    const std::string host = run_online([&](Engine& engine) { engine.files_roots = drives_.source(); });
    ASSERT_FALSE(host.empty());
    BrokerPeer viewer(h.broker(), std::string(kViewerId));

    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("session {}", round + 1));
      test::WebrtcViewer screen;
      start_session(viewer, host, screen);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(screen.wait_channels_open(5, kStep)) << test::describe(screen.seen());

      load(screen);
      if (::testing::Test::HasFatalFailure()) return;

      auto ended_at = std::chrono::steady_clock::now();
      if (case_.ender == Ender::Viewer) {
        ASSERT_TRUE(screen.send_text("control", R"({"type":"end"})"));
      } else {
        h.command(command::End{});
        // The viewer is told, busy as the files channel is. The engine's
        // clock stands still meanwhile: its wait for the viewer to hang up
        // cannot run out before `end` arrives, nor the connection close under it.
        ASSERT_TRUE(told_end(screen)) << "the viewer was not sent end";
        if (case_.load == Load::LargeGet) {
          // The get stopped at the end: what the stack held of it still
          // arrives, then nothing more, while the connection stands.
          ASSERT_TRUE(files_fall_quiet(screen));
        }
        ended_at = std::chrono::steady_clock::now();
      }
      const bool answered = idle_within(ended_at + kAnswerBound);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
      // On standard output, which the parent passes on: the figure a slow machine is judged by.
      std::printf("%s, session %d: %s after %lld ms\n", std::string(case_.name).c_str(), round + 1,
                  answered ? "idle" : "no answer", static_cast<long long>(took.count()));
      std::fflush(stdout);
      if (!answered) {
        // Its engine cannot be torn down: the child ends here.
        ADD_FAILURE() << "the engine did not answer a snapshot within "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerBound).count()
                      << " ms of the session's end";
        end_child(lines);
      }
    }
  }

 private:
  std::filesystem::path create_file(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) std::fclose(file);
    return path;
  }

  bool send(test::WebrtcViewer& screen, const files::FilesMessage& message) {
    auto text = files::files_message_text(message);
    return text && screen.send_text("files", *text);
  }

  // Keeps the host's sends on the files channel queued up to the end.
  void load(test::WebrtcViewer& screen) {
    if (case_.load == Load::LargeGet) {
      ASSERT_TRUE(send(screen, files::message::Get{1, std::string(kLargeFile), 0}));
      // Some MiB on their way: the host's sends now wait for room.
      std::uint64_t received = 0;
      while (received < (std::uint64_t{4} << 20)) {
        auto m = screen.next_channel_message("files", kStep);
        ASSERT_TRUE(m) << "the get stopped after " << received << " bytes";
        ASSERT_TRUE(m->binary) << "the host sent " << m->bytes;
        received += m->bytes.size();
      }
      return;
    }
    for (int n = 0; n < kOpenPuts; ++n) {
      const std::string path = fmt::format("{}\\upload-{}.bin", kFolder, n);
      ASSERT_TRUE(send(screen, files::message::Put{static_cast<std::uint32_t>(100 + n), path, 1u << 20, 0, true}));
    }
    for (int n = 0; n < kListings; ++n) ASSERT_TRUE(send(screen, files::message::List{std::string(kFolder)}));
    // Some MiB of listings on their way: the host is still answering.
    std::uint64_t received = 0;
    while (received < (std::uint64_t{4} << 20)) {
      auto m = screen.next_channel_message("files", kStep);
      ASSERT_TRUE(m) << "the listings stopped after " << received << " bytes";
      received += m->bytes.size();
    }
  }

  // Whether `end` came on the viewer's control channel within kStep.
  bool told_end(test::WebrtcViewer& screen) {
    const auto until = std::chrono::steady_clock::now() + kStep;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto m = screen.next_message("control", std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!m) return false;
      const auto parsed = nlohmann::json::parse(*m, nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == "end") return true;
    }
    return false;
  }

  // Whether the files channel brings nothing for a while within kStep, the
  // get unfinished (a "failed" for it may come).
  bool files_fall_quiet(test::WebrtcViewer& screen) {
    constexpr auto kQuiet = 1s;
    std::uint64_t received = 0;
    const auto until = std::chrono::steady_clock::now() + kStep;
    while (std::chrono::steady_clock::now() < until) {
      auto m = screen.next_channel_message("files", kQuiet);
      if (!m) return true;
      if (!m->binary && nlohmann::json::parse(m->bytes, nullptr, false).value("type", "") == "done") {
        ADD_FAILURE() << "the host finished the get after the end";
        return false;
      }
      received += m->bytes.size();
    }
    ADD_FAILURE() << "the get went on after the end: " << received << " bytes more";
    return false;
  }

  // Whether the engine ended the session and then answered a snapshot, idle,
  // before `deadline`. Its clock moves meanwhile, so that the session's own
  // pauses pass.
  bool idle_within(std::chrono::steady_clock::time_point deadline) {
    const auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    bool ended = false;
    while (!ended && left() > 0ms) {
      h.clock().advance(50ms);
      while (auto m = h.next(10ms)) {
        if (ended_reason(*m)) ended = true;
      }
    }
    if (!ended) return false;
    constexpr std::uint64_t kQuery = 1;
    h.query(kQuery, query::Snapshot{});
    while (left() > 0ms) {
      auto m = h.next(std::max(left(), 1ms));
      if (!m) break;
      const auto* reply = std::get_if<Outgoing::Reply>(&m->value);
      if (reply == nullptr || reply->id != kQuery) continue;
      const auto* snapshot = std::get_if<Snapshot>(&reply->reply.value);
      return snapshot != nullptr && std::holds_alternative<Phase::Idle>(snapshot->phase.kind);
    }
    return false;
  }

  const Case case_;
  test::MappedDrives drives_;
};

class BusySessionEnd : public ::testing::TestWithParam<Case> {};

// The child ends at once when its engine stops answering.
TEST_P(BusySessionEnd, TheEngineAnswersAtOnceAndTheNextSessionStarts) {
  play_in_child<BusyEndScene>("warn", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusySessionEnd,
    ::testing::Values(Case{"ViewerEndsDuringALargeGet", Ender::Viewer, Load::LargeGet},
                      Case{"HostEndsDuringALargeGet", Ender::Host, Load::LargeGet},
                      Case{"ViewerEndsAfterOpenPutsAndListings", Ender::Viewer, Load::OpenPutsThenListings},
                      Case{"HostEndsAfterOpenPutsAndListings", Ender::Host, Load::OpenPutsThenListings}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::session::busy_end
