// VP9 frames for the transport tests, encoded with libvpx.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

namespace zelk::test {

// One encoded frame as a single libvpx frame packet gave it; `keyframe` comes from the packet's
// VPX_FRAME_IS_KEY flag, not from its position in the list.
struct Vp9Frame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// `count` frames of changing noise at `width` x `height`, the first a key
// frame; noise keeps every frame large enough to span several packets.
inline std::vector<Vp9Frame> encode_vp9(unsigned width, unsigned height, int count) {
  // Starts from libvpx's VP9 defaults and changes only the size, a 30 fps timebase, a constant
  // bitrate of 4000 kbit/s and no lag, so each encode call may return its frame's packets at once
  // rather than holding input back.
  vpx_codec_enc_cfg_t cfg;
  EXPECT_EQ(vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0), VPX_CODEC_OK);
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase = {1, 30};
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = 4000;
  vpx_codec_ctx_t codec;
  EXPECT_EQ(vpx_codec_enc_init(&codec, vpx_codec_vp9_cx(), &cfg, 0), VPX_CODEC_OK);
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, 8);
  vpx_image_t image;
  vpx_img_alloc(&image, VPX_IMG_FMT_I420, width, height, 1);
  std::vector<Vp9Frame> frames;
  // A linear congruential generator with a fixed seed, so every call feeds the encoder the same
  // pixels; bits 16 to 23 of each step become one sample.
  std::uint32_t noise = 12345;
  for (int i = 0; i < count; ++i) {
    for (int plane = 0; plane < 3; ++plane) {
      // I420 chroma planes are half size, rounded up: a width of 65 gives chroma rows of 33
      // samples.
      const unsigned w = plane == 0 ? width : (width + 1) / 2;
      const unsigned h = plane == 0 ? height : (height + 1) / 2;
      for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
          noise = noise * 1103515245 + 12345;
          image.planes[plane][y * image.stride[plane] + x] = static_cast<std::uint8_t>(noise >> 16);
        }
      }
    }
    // Frame i has timestamp i and duration 1 in the 1/30 timebase; only the first is forced to be
    // a key frame.
    EXPECT_EQ(vpx_codec_encode(&codec, &image, i, 1, i == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME), VPX_CODEC_OK);
    vpx_codec_iter_t iter = nullptr;
    // One encode call can yield several packets or none; packets of other kinds, such as
    // statistics, are skipped.
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      frames.push_back({std::vector<std::uint8_t>(bytes, bytes + pkt->data.frame.sz),
                        (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
    }
  }
  vpx_img_free(&image);
  vpx_codec_destroy(&codec);
  return frames;
}

}  // namespace zelk::test
