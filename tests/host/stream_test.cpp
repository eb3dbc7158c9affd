// The streaming loop of one viewer: its pure parts (what RTCP becomes, the
// trace message), and the whole path from a private X server and PulseAudio
// daemon through the hub and the loop to a real WebRTC viewer.
#include "host/stream.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/opus.hpp"
#include "capture/monitors.hpp"
#include "host/hub.hpp"
#include "runtime/runtime.hpp"
#include "support/browser_viewer.hpp"
#include "support/process.hpp"
#include "support/pulse.hpp"
#include "support/rtcp_packets.hpp"
#include "support/synthetic_capturer.hpp"
#include "support/webrtc_viewer.hpp"
#include "support/xvfb.hpp"
#include "transport/peer.hpp"
#include "transport/rtcp.hpp"
#include "transport/rtp.hpp"
#include "transport/test_certificates.hpp"

// Last: Xlib's macros would clash with names above.
#include "support/x_painter.hpp"

namespace zelk::host {
namespace {

namespace asio = boost::asio;
namespace webrtc = transport::webrtc;
using namespace std::chrono_literals;
using quality::Bandwidth;
using quality::Feedback;
using quality::Keyframe;
using quality::Loss;

// --- What RTCP becomes ---

TEST(StreamFeedback, RtcpOfAScreenTrackBecomesFeedbackInPacketOrder) {
  constexpr std::uint32_t kOwn = 1001;
  constexpr std::uint32_t kOther = 1003;
  struct Case {
    const char* name;
    test::RtcpBytes packet;
    std::vector<Feedback> expected;
  };
  const std::vector<Case> cases = {
      {"REMB then receiver report", test::compound({test::remb(2'000'000, kOther), test::receiver_report(kOwn, 13)}),
       {Bandwidth{2'000'000}, Loss{13}}},
      {"a PLI for this track", test::pli(kOwn), {Keyframe{}}},
      {"a PLI for another SSRC", test::pli(kOther), {}},
      {"a FIR naming this track", test::fir(kOwn), {Keyframe{}}},
      {"a FIR for another SSRC", test::fir(kOther), {}},
      {"a report about another SSRC", test::receiver_report(kOther, 200), {}},
      {"an estimate past 32 bits saturates", test::remb(std::uint64_t{1} << 40, kOwn), {Bandwidth{4'294'967'295u}}},
      {"a broken packet gives nothing", {0x80, 201, 0, 9}, {}},
  };
  const std::array<std::uint32_t, 1> tracks = {kOwn};
  for (const Case& c : cases) EXPECT_EQ(feedback_of(c.packet, tracks, 0), c.expected) << c.name;
}

// With two screens a compound packet naming both reaches both tracks; its
// estimate is one figure for the connection and counts once, at the first.
TEST(StreamFeedback, AnEstimateCountsOnceHoweverManyScreenTracksItReaches) {
  constexpr std::uint32_t kFirst = 1001;
  constexpr std::uint32_t kSecond = 1003;
  const std::array<std::uint32_t, 2> tracks = {kFirst, kSecond};
  const auto both = [](std::uint64_t bitrate) {
    return test::compound({test::remb(bitrate, {kFirst, kSecond}), test::receiver_report(kSecond, 9)});
  };
  struct Case {
    const char* name;
    test::RtcpBytes packet;
    std::vector<Feedback> first;
    std::vector<Feedback> second;
  };
  const std::vector<Case> cases = {
      {"an estimate naming both", both(900'000), {Bandwidth{900'000}}, {Loss{9}}},
      {"the same estimate in a later packet", both(900'000), {Bandwidth{900'000}}, {Loss{9}}},
      {"an estimate naming only the second", test::remb(700'000, kSecond), {Bandwidth{700'000}}, {Bandwidth{700'000}}},
      {"a PLI for the second alone", test::pli(kSecond), {}, {Keyframe{}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feedback_of(c.packet, tracks, 0), c.first) << c.name;
    EXPECT_EQ(feedback_of(c.packet, tracks, 1), c.second) << c.name;
  }
  EXPECT_TRUE(feedback_of(both(900'000), tracks, 2).empty());
}

TEST(StreamTrace, MessageCarriesTheSixMarksWithNullsForTheViewersSide) {
  media::FrameTrace trace;
  trace.frame_id = 7;
  trace.marks[0] = 30'000;
  trace.marks[1] = 31'000;
  trace.marks[2] = 32'000;
  EXPECT_EQ(trace_message(0, 2'700, 4'000'000, trace),
            R"({"screen":0,"rtp_timestamp":2700,"target_bps":4000000,"trace":{"frame_id":7,)"
            R"("marks":[30000,31000,32000,null,null,null]}})");
  EXPECT_EQ(trace_message(std::uint64_t{1} << 40, 0, 0, media::FrameTrace{}),
            R"({"screen":4294967295,"rtp_timestamp":0,"target_bps":0,"trace":{"frame_id":0,)"
            R"("marks":[null,null,null,null,null,null]}})");
}

TEST(StreamError, TextsAreTheTransportsOrTheEncoders) {
  EXPECT_EQ(StreamError(StreamError::EncoderUnavailable{}).text(), "encoder unavailable");
  EXPECT_EQ(StreamError(webrtc::TransportError(webrtc::TransportError::NoVideoCodec{})).text(),
            "no video codec was negotiated");
}

// --- The loop on a real connection ---

webrtc::DtlsCertificate host_certificate() {
  return {std::string(webrtc::testing::kHostCertificatePem), SecretBuffer(webrtc::testing::kHostKeyPem)};
}

// A screen track that hands everything on to the connection's own track, and
// besides lets the test play the viewer's RTCP and count the key frames sent.
// The connection's RTCP and the test's go through one queue, filled by a task
// on `executor`. Shared by the test and the loop; thread-safe.
class TappedTrack final : public webrtc::RtpTrack {
 public:
  TappedTrack(webrtc::RtpTrackHandle inner, const asio::any_io_executor& executor) : inner_(std::move(inner)) {
    auto [tx, rx] = runtime::unbounded_channel<std::optional<std::vector<std::uint8_t>>>();
    merged_rx_ = std::move(rx);
    runtime::spawn(executor, [inner = inner_, tx]() -> asio::awaitable<void> {
      for (;;) {
        auto packet = co_await inner->recv_rtcp();
        const bool closed = !packet;
        if (!tx.send(std::move(packet)) || closed) co_return;
      }
    });
    merged_tx_ = std::move(tx);
  }

  const std::string& id() const override { return inner_->id(); }
  webrtc::TrackKind kind() const override { return inner_->kind(); }
  std::uint32_t ssrc() const override { return inner_->ssrc(); }
  const webrtc::CodecCapability& codec() const override { return inner_->codec(); }

  Result<void, webrtc::TransportError> write_rtp(std::span<const std::uint8_t> packet) override {
    if (starts_key_frame(packet)) ++keyframes_;
    return inner_->write_rtp(packet);
  }
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv_rtcp() override {
    auto got = co_await merged_rx_.recv();
    std::optional<std::vector<std::uint8_t>> packet;
    if (got) packet = std::move(*got);
    co_return count_estimates(std::move(packet));
  }
  std::optional<std::vector<std::uint8_t>> try_recv_rtcp() override {
    auto got = merged_rx_.try_recv();
    if (!got) return std::nullopt;
    return count_estimates(std::move(*got));
  }

  void inject(test::RtcpBytes packet) { (void)merged_tx_.send(std::move(packet)); }
  std::uint64_t keyframes() const { return keyframes_.load(); }
  // Bandwidth estimates (REMB) that reached the loop.
  std::uint64_t estimates() const { return estimates_.load(); }

 private:
  // The first packet of a picture that refers to no other (VP9 descriptor
  // flags B set, P clear), past the fixed header and any extension block.
  static bool starts_key_frame(std::span<const std::uint8_t> p) {
    if (p.size() < 12) return false;
    std::size_t at = 12 + 4 * std::size_t{p[0] & 0x0Fu};
    if ((p[0] & 0x10) && p.size() >= at + 4) at += 4 + 4 * (std::size_t{p[at + 2]} << 8 | p[at + 3]);
    return p.size() > at && (p[at] & 0x08) && !(p[at] & 0x40);
  }

  std::optional<std::vector<std::uint8_t>> count_estimates(std::optional<std::vector<std::uint8_t>> packet) {
    if (!packet) return packet;
    if (auto items = webrtc::parse_rtcp(*packet)) {
      for (const auto& item : *items) estimates_ += std::holds_alternative<webrtc::Remb>(item) ? 1 : 0;
    }
    return packet;
  }

  webrtc::RtpTrackHandle inner_;
  std::atomic<std::uint64_t> estimates_{0};
  runtime::Sender<std::optional<std::vector<std::uint8_t>>> merged_tx_;
  runtime::Receiver<std::optional<std::vector<std::uint8_t>>> merged_rx_;
  std::atomic<std::uint64_t> keyframes_{0};
};

using LoopResult = Result<StreamEnd, StreamError>;

// The host's side: a runtime, a connection to a test viewer, and runs of the
// loop as tasks. The link, the stream and the audio receiver belong to the
// loop while it runs; the test only reads what is shared (flags, settings).
class Host {
 public:
  explicit Host(media::Epoch epoch = std::chrono::steady_clock::now()) : epoch_(epoch) {}
  // The viewer streams are gone by now: their pipelines' threads end.
  ~Host() {
    if (link) webrtc::close_peer(*link->pc);
    EXPECT_TRUE(test::eventually([&] { return encoders_.ended(); }));
  }

  Result<void, webrtc::TransportError> connect(test::WebrtcViewer& viewer) {
    return connect([&viewer](std::string offer) { return viewer.answer(offer); });
  }

  // Offers, has `answer` answer, connects.
  Result<void, webrtc::TransportError> connect(const std::function<Result<std::string>(std::string)>& answerer) {
    auto built = rt.block_on(webrtc::build_peer_connection(epoch_, host_certificate(), {}, 1,
                                                           asio::ip::address_v4::loopback(), false));
    if (!built) return fail(built.error());
    link.emplace(std::move(*built));
    auto offer = rt.block_on(webrtc::gather_offer(*link));
    if (!offer) return fail(offer.error());
    auto answer = answerer(std::move(*offer));
    if (!answer) return fail(webrtc::TransportError(webrtc::TransportError::Webrtc{answer.error().text()}));
    if (auto ok = rt.block_on(webrtc::connect_peer(*link, std::move(*answer))); !ok) return ok;
    tap = std::make_shared<TappedTrack>(link->video[0].track, rt.executor());
    link->video[0].track = tap;
    return {};
  }

  std::future<LoopResult> start(ViewerStream& stream, runtime::Receiver<audio::AudioPacket>& audio,
                                runtime::Clock& clock = runtime::default_clock()) {
    auto done = std::make_shared<std::promise<LoopResult>>();
    auto result = done->get_future();
    runtime::spawn(rt, [&stream, &audio, &clock, this, done]() -> asio::awaitable<void> {
      done->set_value(co_await stream_to_viewer(stream, *link, audio, clock));
    });
    return result;
  }

  bool watch(ViewerStream& stream, std::vector<std::uint32_t> indices) {
    const bool changed = rt.block_on(set_watched_monitors(stream, std::move(indices)));
    for (const RateSlot& slot : stream.slots)
      if (slot.pipeline) encoders_.note(slot.pipeline->settings);
    return changed;
  }

  media::Epoch epoch() const { return epoch_; }

  runtime::Runtime rt{{.workers = 2}};
  std::optional<webrtc::PeerLink> link;
  std::shared_ptr<TappedTrack> tap;

 private:
  media::Epoch epoch_;
  test::EncoderThreads encoders_;
};

// A pipeline that can make no encoder ends the loop of its viewer with that.
TEST(StreamLoop, EncoderThatCannotStartEndsTheRun) {
  Host host;
  auto built = host.rt.block_on(webrtc::build_peer_connection(host.epoch(), host_certificate(), {}, 1,
                                                              asio::ip::address_v4::loopback(), false));
  ASSERT_TRUE(built) << built.error().text();
  host.link.emplace(std::move(*built));
  auto count = std::make_shared<test::CapturerCount>();
  auto hub = new_media_hub(host.epoch(), [count](const media::DisplayOutput&, media::Epoch epoch) -> capture::CapturerResult {
    return std::make_unique<test::SyntheticCapturer>(epoch, 0, 0, count);
  });
  ViewerStream stream = new_viewer_stream({media::DisplayOutput{"empty", 0, 0, 64, 48, 0, 0}}, hub);
  ASSERT_TRUE(host.watch(stream, {0}));
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<audio::AudioPacket>();
  auto run = host.start(stream, audio_rx);
  ASSERT_EQ(run.wait_for(test::allowing(test::kSessionStart)), std::future_status::ready);
  const LoopResult result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "encoder unavailable");
}

// Sound that waited longer than 200 ms is dropped as the loop reads it; the
// clock stands still, so "fresh" stays fresh however slow the machine.
TEST(StreamLoop, StaleSoundIsDroppedWhenRead) {
  runtime::ManualClock clock;
  Host host(clock.now_mono() - 10s);
  test::WebrtcViewer viewer;
  auto connected = host.connect(viewer);
  ASSERT_TRUE(connected) << connected.error().text();
  ASSERT_TRUE(host.link->audio_payload_type);
  auto hub = new_media_hub(host.epoch());
  ViewerStream stream = new_viewer_stream({media::DisplayOutput{"unwatched", 0, 0, 64, 48, 0, 0}}, hub);

  auto [audio_tx, audio_rx] = runtime::unbounded_channel<audio::AudioPacket>();
  const std::vector<std::uint8_t> opus(40, 0xF8);
  const std::uint64_t now_us = 10'000'000;
  for (const std::uint64_t stamp : {std::uint64_t{0}, now_us - 250'000, now_us - 190'000, now_us - 5'000, now_us})
    ASSERT_TRUE(audio_tx.send(audio::AudioPacket{opus, stamp}));
  const std::uint64_t bytes_before = host.link->audio_bytes_sent;
  auto run = host.start(stream, audio_rx, clock);
  ASSERT_TRUE(test::eventually([&] { return !audio_rx.ready(); }, test::allowing(test::kSessionStart)));

  // The loop ends at the next frame once the link is lost; the frame's
  // screen is not watched, so it is not sent.
  webrtc::close_peer(*host.link->pc);
  ASSERT_TRUE(test::eventually(
      [&] {
        (void)stream.frame_sender.try_send(ScreenFrame{0, std::make_shared<const media::EncodedFrame>()});
        return run.wait_for(10ms) == std::future_status::ready;
      },
      test::allowing(test::kSessionStart)));
  const LoopResult result = run.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, StreamEnd::LinkLost);
  EXPECT_EQ(host.link->audio_bytes_sent - bytes_before, 3 * (opus.size() + 12));
}

// The loopback thread of the session, on the test's PulseAudio daemon.
class SoundThread {
 public:
  SoundThread(media::Epoch epoch, runtime::Sender<audio::AudioPacket> packets) {
    auto encoder = audio::opus::OpusFrameEncoder::create();
    EXPECT_TRUE(encoder);
    if (!encoder) return;
    thread_ = std::thread([inputs = audio::wasapi::LoopbackInputs{std::move(*encoder), epoch, enabled_, stop_,
                                                                    std::move(packets)}]() mutable {
      audio::wasapi::run_loopback(std::move(inputs));
    });
  }
  ~SoundThread() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

class StreamEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_.make_current();
    ASSERT_TRUE(painter_.ok());
    ASSERT_TRUE(pulse_.ready()) << pulse_.log();
    auto monitors = capture::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error().text();
    monitor_ = monitors->monitors.at(0);
    hub_ = new_media_hub(host_.epoch());
  }

  // Something new on the screen, so that the capturer has a picture to give.
  void paint() {
    painter_.fill(static_cast<int>(40 + colour_ % 200), 40, 120, 80, 0x102030 + (colour_ * 0x050301 & 0xFFFFFF));
    ++colour_;
  }

  // Waits for `check`, painting and playing meanwhile.
  bool eventually(const std::function<bool()>& check) {
    return test::eventually(
        [&] {
          paint();
          return check();
        },
        test::allowing(test::kSessionStart));
  }

  test::Xvfb xvfb_{"640x480x24"};
  test::Painter painter_{xvfb_.display()};
  test::PulseServer pulse_{"float32le", 48000};
  Host host_;
  std::shared_ptr<MediaHub> hub_;
  media::DisplayOutput monitor_;
  unsigned colour_ = 0;
};

TEST_F(StreamEndToEnd, ScreenPointerAndSoundReachTheViewerAndItsFeedbackMovesTheRates) {
  test::WebrtcViewer viewer;
  auto connected = host_.connect(viewer);
  ASSERT_TRUE(connected) << connected.error().text();
  const std::uint32_t ssrc = host_.link->video[0].ssrc;

  // Another viewer watches first, so the pointer image is known before this
  // viewer joins: it must still get it, and before any position.
  ViewerStream early = new_viewer_stream({monitor_}, hub_);
  ASSERT_TRUE(host_.watch(early, {0}));
  const auto pipeline = early.slots[0].pipeline;
  ASSERT_TRUE(eventually([&] {
    painter_.move_pointer(static_cast<int>(colour_ % 300), 100);
    return pipeline->last_shape->load() != nullptr;
  })) << "the capturer reported no pointer image";

  ViewerStream stream = new_viewer_stream({monitor_}, hub_);
  ASSERT_TRUE(host_.watch(stream, {0}));
  ASSERT_EQ(stream.slots[0].pipeline, pipeline) << "one pipeline for both viewers";
  const std::shared_ptr<media::StreamSettings> settings = pipeline->settings;
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<audio::AudioPacket>();
  SoundThread sound(host_.epoch(), std::move(audio_tx));
  auto run = host_.start(stream, audio_rx);

  // Pictures and sound are decoded by the viewer.
  const auto sound_samples = test::tone(440, 48000, 0.5);
  EXPECT_TRUE(eventually([&] {
    pulse_.play(sound_samples, 48000);
    const test::ViewerSeen seen = viewer.seen();
    const auto video = seen.video_frames.find(ssrc);
    return video != seen.video_frames.end() && video->second >= 20 && seen.audio_frames >= 25;
  })) << test::describe(viewer.seen());

  // The pointer: its image first, then where it is.
  auto first = viewer.next_message("cursor");
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(*first).at("type"), "shape") << *first;
  painter_.move_pointer(321, 123);
  bool moved = false;
  for (int n = 0; n < 200 && !moved; ++n) {
    auto message = viewer.next_message("cursor");
    ASSERT_TRUE(message);
    const auto json = nlohmann::json::parse(*message);
    moved = json.at("type") == "position" && json.at("x") == 321 && json.at("y") == 123 && json.at("screen") == 0;
  }
  EXPECT_TRUE(moved);

  // One trace message per frame, its marks in order.
  for (int n = 0; n < 3; ++n) {
    auto message = viewer.next_message("trace");
    ASSERT_TRUE(message);
    const auto json = nlohmann::json::parse(*message);
    EXPECT_EQ(json.at("screen"), 0);
    const auto& marks = json.at("trace").at("marks");
    ASSERT_EQ(marks.size(), 6u) << *message;
    const auto captured = marks[0].get<std::uint64_t>();
    EXPECT_LE(captured, marks[1].get<std::uint64_t>()) << *message;
    EXPECT_LE(marks[1].get<std::uint64_t>(), marks[2].get<std::uint64_t>()) << *message;
    for (int m = 3; m < 6; ++m) EXPECT_TRUE(marks[m].is_null()) << *message;
    EXPECT_EQ(json.at("rtp_timestamp").get<std::uint64_t>(), webrtc::video_rtp_timestamp(captured)) << *message;
    EXPECT_GT(json.at("target_bps").get<std::uint64_t>(), 0u);
  }

  // Heavy loss cuts the rate the pipeline encodes at.
  EXPECT_EQ(settings->bitrate_now(), 4'000'000u);
  host_.tap->inject(test::receiver_report(ssrc, 64));
  EXPECT_TRUE(eventually([&] { return settings->bitrate_now() < 4'000'000u; }));

  // An estimate that falls below what is being sent caps the rate; the frame
  // rate follows its profile.
  EXPECT_TRUE(eventually([&] {
    host_.tap->inject(test::remb(4'000'000, ssrc));
    host_.tap->inject(test::remb(1'000, ssrc));
    std::this_thread::sleep_for(200ms);  // room for a tick to measure what was sent
    return settings->bitrate_now() == 200'000u && settings->fps_now() == 15u;
  })) << settings->bitrate_now() << " bit/s, " << settings->fps_now() << " fps";

  // Key-frame requests bring key frames: a FIR, and a real PLI from the viewer.
  const std::uint64_t before_fir = host_.tap->keyframes();
  host_.tap->inject(test::fir(ssrc));
  EXPECT_TRUE(eventually([&] { return host_.tap->keyframes() > before_fir; }));
  const std::uint64_t before_pli = host_.tap->keyframes();
  ASSERT_TRUE(viewer.send_pli(ssrc));
  EXPECT_TRUE(eventually([&] { return host_.tap->keyframes() > before_pli; }));

  // A frame may meet the closed connection before its loss is reported: then
  // the write fails, which ends the run too.
  webrtc::close_peer(*host_.link->pc);
  ASSERT_TRUE(eventually([&] { return run.wait_for(10ms) == std::future_status::ready; }));
  const LoopResult result = run.get();
  if (result) {
    EXPECT_EQ(*result, StreamEnd::LinkLost);
  } else {
    EXPECT_NE(std::get_if<webrtc::TransportError>(&result.error().detail()), nullptr) << result.error().text();
  }
}

// --- With a real browser ---

class BrowserStream : public StreamEndToEnd {};

bool near(std::uint32_t rgb, std::uint32_t expected) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int a = static_cast<int>((rgb >> shift) & 0xFF);
    const int b = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - b) > 48) return false;
  }
  return true;
}

TEST_F(BrowserStream, ChromiumShowsTheLiveScreenPlaysTheSoundAndSendsEstimates) {
  if (!test::BrowserViewer::available()) GTEST_SKIP() << "Chromium is not installed";
  test::BrowserViewer browser;
  auto connected = host_.connect([&browser](std::string offer) { return browser.answer(std::move(offer)); });
  ASSERT_TRUE(connected) << connected.error().text() << "\n" << browser.browser_log();
  painter_.fill(0, 0, 320, 480, 0xE02010);
  painter_.fill(320, 0, 320, 480, 0x1030D0);

  ViewerStream stream = new_viewer_stream({monitor_}, hub_);
  ASSERT_TRUE(host_.watch(stream, {0}));
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<audio::AudioPacket>();
  SoundThread sound(host_.epoch(), std::move(audio_tx));
  auto run = host_.start(stream, audio_rx);

  // The page shows the X server's picture, the two halves as painted, and
  // hears the tone rather than made-up sound.
  const auto sound_samples = test::tone(440, 48000, 0.5);
  std::optional<test::BrowserReport> report;
  const bool shown = eventually([&] {
    pulse_.play(sound_samples, 48000);
    report = browser.last_report();
    if (!report) return false;
    bool picture = false;
    for (const auto& p : report->pictures)
      picture = picture || (p.width == 640 && p.height == 480 && near(p.left, 0xE02010) && near(p.right, 0x1030D0));
    bool heard = false;
    for (const auto& s : report->inbound) {
      heard = heard || (s.kind == "audio" && s.total_audio_energy > 0.01 && s.total_samples_received > 48000 &&
                        s.concealed_samples * 3 < s.total_samples_received);
    }
    return picture && heard;
  });
  ASSERT_TRUE(report) << "the page never reported\n" << browser.browser_log();
  std::string seen;
  for (const auto& p : report->pictures) seen += fmt::format("; picture {}x{} {:06x} {:06x}", p.width, p.height, p.left, p.right);
  for (const auto& s : report->inbound)
    seen += fmt::format("; {} energy {} samples {} concealed {}", s.kind, s.total_audio_energy,
                        s.total_samples_received, s.concealed_samples);
  EXPECT_TRUE(shown) << seen;

  // Without transport-wide feedback on offer, Chromium estimates with REMB,
  // which reaches the loop's rate control. (Over loopback its estimate only
  // grows, which is no congestion: the rates stay; how an estimate that
  // falls moves them is shown with the GStreamer viewer.)
  EXPECT_TRUE(eventually([&] { return host_.tap->estimates() > 0; }));

  webrtc::close_peer(*host_.link->pc);
  ASSERT_TRUE(eventually([&] { return run.wait_for(10ms) == std::future_status::ready; }));
}

}  // namespace
}  // namespace zelk::host
