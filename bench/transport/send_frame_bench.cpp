// Sending one 200 KB key frame: cutting it into RTP packets and handing each
// to a track that copies it, as the stack's appsrc does with every buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "transport/peer.hpp"
#include "transport/rtp_send.hpp"

namespace {

using namespace zelk::transport::webrtc;

// Copies every packet into a fresh buffer and drops it, like a push into appsrc.
class CopyingTrack final : public RtpTrack {
 public:
  const std::string& id() const override { return id_; }
  TrackKind kind() const override { return TrackKind::Video; }
  std::uint32_t ssrc() const override { return 1; }
  const CodecCapability& codec() const override { return codec_; }
  zelk::Result<void, TransportError> write_rtp(std::span<const std::uint8_t> packet) override {
    auto copy = std::make_unique<std::uint8_t[]>(packet.size());
    std::memcpy(copy.get(), packet.data(), packet.size());
    benchmark::DoNotOptimize(copy.get());
    ++written;
    return {};
  }
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv_rtcp() override { co_return std::nullopt; }
  std::optional<std::vector<std::uint8_t>> try_recv_rtcp() override { return std::nullopt; }

  std::size_t written = 0;

 private:
  std::string id_ = "screen-0";
  CodecCapability codec_;
};

void BM_SendKeyFrame200KB(benchmark::State& state) {
  std::vector<std::uint8_t> frame(200'000);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31);
  ScreenTrack track;
  auto sink = std::make_shared<CopyingTrack>();
  track.track = sink;
  track.ssrc = 1;
  track.payload_type = 98;
  track.extensions = {.playout_delay = 6, .transport_cc = 3};
  const VideoFrameView view{.data = frame, .width = 1920, .height = 1080, .keyframe = true,
                            .capture_stamp = 1'000'000};
  for (auto _ : state) {
    auto sent = send_frame(track, view);
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["packets"] = static_cast<double>(sink->written) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendKeyFrame200KB);

}  // namespace
