// The host's VP9 packets read back by an independent depayloader: GStreamer's
// rtpvp9depay must give back exactly the frames libvpx encoded.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "support/vp9_frames.hpp"
#include "transport/peer.hpp"
#include "transport/rtp_send.hpp"

namespace zelk::transport::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

class KeepingTrack final : public RtpTrack {
 public:
  const std::string& id() const override { return id_; }
  TrackKind kind() const override { return TrackKind::Video; }
  std::uint32_t ssrc() const override { return 0; }
  const CodecCapability& codec() const override { return codec_; }
  Result<void, TransportError> write_rtp(std::span<const std::uint8_t> packet) override {
    packets.emplace_back(packet.begin(), packet.end());
    return {};
  }
  boost::asio::awaitable<std::optional<Bytes>> recv_rtcp() override { co_return std::nullopt; }
  std::optional<Bytes> try_recv_rtcp() override { return std::nullopt; }

  std::vector<Bytes> packets;

 private:
  std::string id_ = "screen-0";
  CodecCapability codec_;
};

// The frames rtpvp9depay makes of `packets`.
std::vector<Bytes> depayload(const std::vector<Bytes>& packets) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=VP9,payload=98"
      " ! rtpvp9depay ! appsink name=sink sync=false",
      &error);
  if (!pipeline) {
    ADD_FAILURE() << "no pipeline: " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return {};
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (const Bytes& packet : packets) {
    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(packet.data(), packet.size()));
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::vector<Bytes> frames;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      frames.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frames;
}

TEST(Vp9Depayloader, ReadsBackEveryFrameTheHostSent) {
  const std::vector<test::Vp9Frame> encoded = test::encode_vp9(320, 240, 6);
  ASSERT_EQ(encoded.size(), 6u);
  ASSERT_TRUE(encoded[0].keyframe);
  ASSERT_GT(encoded[0].data.size(), 2 * kMaxRtpPayload) << "the key frame should need several packets";

  auto sink = std::make_shared<KeepingTrack>();
  ScreenTrack track;
  track.track = sink;
  track.ssrc = 42;
  track.picture_id = 32766;  // wraps within the run
  track.payload_type = 98;
  track.extensions = {.playout_delay = 6, .transport_cc = 3};
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const VideoFrameView view{.data = encoded[i].data, .width = 320, .height = 240, .keyframe = encoded[i].keyframe,
                              .capture_stamp = 33'333 * i};
    ASSERT_TRUE(send_frame(track, view).has_value());
  }

  const std::vector<Bytes> frames = depayload(sink->packets);
  ASSERT_EQ(frames.size(), encoded.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], encoded[i].data) << "frame " << i;
}

}  // namespace
}  // namespace zelk::transport::webrtc
