// The loopback thread against a real PulseAudio daemon whose null sink is the
// default playback device: what is played there comes out as Opus packets.
#include "audio/wasapi.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/process.hpp"
#include "support/pulse.hpp"

namespace zelk::audio::wasapi {
namespace {

// The loopback thread of one test, with its flags and the receiving side.
class Loopback {
 public:
  explicit Loopback(bool enabled = true) : enabled_(std::make_shared<std::atomic<bool>>(enabled)) {}
  ~Loopback() { stop(); }

  void start() {
    auto encoder = opus::OpusFrameEncoder::create();
    ASSERT_TRUE(encoder) << encoder.error().text();
    auto [tx, rx] = runtime::unbounded_channel<AudioPacket>();
    rx_ = std::move(rx);
    thread_ = std::thread([this, encoder = std::move(*encoder), tx = std::move(tx)]() mutable {
      LoopbackInputs inputs{std::move(encoder), epoch_, enabled_, stop_, std::move(tx)};
      result_ = record_loopback(inputs);
      done_ = true;
    });
  }
  void stop() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  const Result<void, AudioError>& result() const { return result_; }
  std::atomic<bool>& enabled() { return *enabled_; }
  std::chrono::steady_clock::time_point epoch() const { return epoch_; }

  // Every packet that arrived so far.
  std::vector<AudioPacket> take() {
    std::vector<AudioPacket> got;
    while (auto p = rx_.try_recv()) got.push_back(std::move(*p));
    return got;
  }

 private:
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  runtime::Receiver<AudioPacket> rx_;
  std::thread thread_;
  std::atomic<bool> done_ = false;
  Result<void, AudioError> result_;
};

// The packets decoded as 48 kHz stereo, in order.
std::vector<float> decode(const std::vector<AudioPacket>& packets) {
  int err = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<float> pcm;
  std::vector<float> frame(5760 * 2);
  for (const auto& p : packets) {
    const int n = opus_decode_float(decoder, p.data.data(), static_cast<opus_int32>(p.data.size()), frame.data(), 5760, 0);
    EXPECT_GT(n, 0);
    if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + 2 * n);
  }
  opus_decoder_destroy(decoder);
  return pcm;
}

// The left channel's pitch: 48 kHz over the median distance between rising
// zero crossings of the loud parts, and how many such periods there were. The
// median leaves out the joins where the recording or the tone started and
// stopped.
std::pair<double, std::size_t> pitch(const std::vector<float>& pcm) {
  std::vector<double> periods;
  double previous = -1;
  for (std::size_t i = 1; i < pcm.size() / 2; ++i) {
    const float a = pcm[2 * (i - 1)];
    const float b = pcm[2 * i];
    if (!(a < 0 && b >= 0 && b - a > 0.05f)) continue;
    const double at = static_cast<double>(i - 1) + a / (a - b);
    if (previous >= 0) periods.push_back(at - previous);
    previous = at;
  }
  if (periods.empty()) return {0, 0};
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return {48000 / periods[periods.size() / 2], periods.size()};
}

struct Device {
  const char* format;
  std::uint32_t rate;
  std::uint16_t channels;
};

// A 1 kHz tone played into the device comes out of the Opus decoder at 1 kHz,
// whatever the device's rate and sample format; 20 ms packets stamped in order.
TEST(Loopback, AToneComesOutAtItsPitch) {
  for (const Device d : {Device{"float32le", 48000, 2}, Device{"s16le", 44100, 2}, Device{"float32le", 44100, 2},
                         Device{"s16le", 48000, 1}}) {
    SCOPED_TRACE(fmt::format("{} {} Hz {} channels", d.format, d.rate, d.channels));
    test::PulseServer server(d.format, d.rate, d.channels);
    ASSERT_TRUE(server.ready()) << server.log();
    Loopback loopback;
    loopback.start();
    // Played until enough has come through: the recording may start late on a
    // loaded machine, and what came before it is lost.
    std::vector<AudioPacket> packets;
    const auto sound = test::tone(1000, d.rate, 1);
    ASSERT_TRUE(test::eventually(
        [&] {
          if (!server.play(sound, d.rate)) return true;
          for (auto& p : loopback.take()) packets.push_back(std::move(p));
          return pitch(decode(packets)).second >= 500 || loopback.done();
        },
        test::allowing(test::kSessionStart)));
    loopback.stop();
    ASSERT_TRUE(loopback.result()) << loopback.result().error().text();
    for (auto& p : loopback.take()) packets.push_back(std::move(p));

    const auto [hz, periods] = pitch(decode(packets));
    EXPECT_GE(periods, 500u);
    EXPECT_NEAR(hz, 1000, 5);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_GE(packets[i].data.size(), 3u);
      EXPECT_LE(packets[i].data.size(), opus::kMaxPacket);
      if (i > 0) {
        EXPECT_GE(packets[i].stamp, packets[i - 1].stamp);
      }
    }
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - loopback.epoch())
            .count());
    EXPECT_LE(packets.back().stamp, now);
  }
}

// While the audio flag is clear, nothing is sent, however loud the sound.
TEST(Loopback, NothingIsSentWhileAudioIsOff) {
  test::PulseServer server("float32le", 48000);
  ASSERT_TRUE(server.ready()) << server.log();
  Loopback loopback(false);
  loopback.start();
  const auto sound = test::tone(1000, 48000, 0.5);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.play(sound, 48000));
  loopback.stop();
  ASSERT_TRUE(loopback.result()) << loopback.result().error().text();
  EXPECT_TRUE(loopback.take().empty());
}

// A device that delivers neither float nor 16-bit samples ends the thread
// with the mix-format error, which is logged.
TEST(Loopback, OtherMixFormatsAreRefused) {
  for (const char* format : {"s24le", "s32le", "u8", "s24-32le"}) {
    SCOPED_TRACE(format);
    test::PulseServer server(format, 48000);
    ASSERT_TRUE(server.ready()) << server.log();
    Loopback loopback;
    loopback.start();
    ASSERT_TRUE(test::eventually([&] { return loopback.done(); }, test::allowing(test::kSessionStart)));
    loopback.stop();
    ASSERT_FALSE(loopback.result());
    EXPECT_EQ(loopback.result().error().text(), "the render mix format is not PCM float or 16-bit");
  }
}

// No sound server at all: the thread ends at once and says why in the log.
TEST(Loopback, AFailureIsLogged) {
  test::TempDir dir;
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
  EXPECT_EXIT(
      {
        static std::vector<std::string> lines;
        log::install(std::make_shared<const log::Filter>(*log::Filter::parse("info")),
                     [](std::string_view l) { lines.emplace_back(l); });
        auto encoder = opus::OpusFrameEncoder::create();
        auto channel = runtime::unbounded_channel<AudioPacket>();
        run_loopback(LoopbackInputs{std::move(*encoder), std::chrono::steady_clock::now(),
                                    std::make_shared<std::atomic<bool>>(true),
                                    std::make_shared<std::atomic<bool>>(false), std::move(channel.first)});
        const bool closed = channel.second.try_recv().error().kind == runtime::TryRecvError::Kind::closed;
        const bool ok = closed && lines.size() == 1 &&
                        lines[0].find(" WARN zelk_remote_core::audio::wasapi: audio capture stopped error=") !=
                            std::string::npos;
        for (const auto& l : lines) std::fputs(l.c_str(), stderr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Loopback, SamplesBecomeStereoFloats) {
  const std::int16_t mono[] = {-32768, 0, 16384, 32767};
  std::vector<float> out;
  append_stereo(MixFormat{44100, 1, SampleKind::Int16}, reinterpret_cast<const std::uint8_t*>(mono), 4, out);
  EXPECT_EQ(out, (std::vector<float>{-1, -1, 0, 0, 0.5f, 0.5f, 32767 / 32768.0f, 32767 / 32768.0f}));

  const float surround[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  out.clear();
  append_stereo(MixFormat{48000, 4, SampleKind::Float32}, reinterpret_cast<const std::uint8_t*>(surround), 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.5f, 0.6f}));
}

}  // namespace
}  // namespace zelk::audio::wasapi
