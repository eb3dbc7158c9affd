// Bare libvpx with the host's VP9 settings: the reference the encoder's
// benchmarks hold the host's encoder against.
#pragma once

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "media/i420.hpp"

namespace zelk::bench {

// Bare libvpx, set up as a reference for the host's encoder: the settings are
// written out again here on purpose, so that the encode-call benchmark's
// `equal bytes` check notices when the two drift apart.
class BareVp9 {
 public:
  BareVp9(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate, unsigned threads)
      : width_(width), height_(height) {
    vpx_codec_iface_t* iface = vpx_codec_vp9_cx();
    vpx_codec_enc_cfg_t c{};
    if (vpx_codec_enc_config_default(iface, &c, 0) != VPX_CODEC_OK) return;
    c.g_w = width;
    c.g_h = height;
    c.g_timebase = {1, 1'000'000};
    c.g_threads = threads;
    c.g_error_resilient = 0;
    c.g_pass = VPX_RC_ONE_PASS;
    c.g_lag_in_frames = 0;
    c.rc_dropframe_thresh = 0;
    c.rc_resize_allowed = 0;
    c.rc_end_usage = VPX_CBR;
    c.rc_target_bitrate = bitrate / 1000;
    c.rc_min_quantizer = 4;
    c.rc_max_quantizer = 52;
    c.rc_undershoot_pct = 50;
    c.rc_overshoot_pct = 50;
    c.rc_buf_sz = 1000;
    c.rc_buf_initial_sz = 500;
    c.rc_buf_optimal_sz = 600;
    c.kf_mode = VPX_KF_DISABLED;
    if (vpx_codec_enc_init(&codec_, iface, &c, 0) != VPX_CODEC_OK) return;
    open_ = true;
    const int controls[][2] = {
        {VP8E_SET_CPUUSED, 7},
        {VP9E_SET_ROW_MT, 1},
        {VP9E_SET_TILE_COLUMNS, 2},
        {VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN},
        {VP9E_SET_AQ_MODE, 3},
        {VP9E_SET_FRAME_PERIODIC_BOOST, 0},
        {VP8E_SET_STATIC_THRESHOLD, 1},
        {VP9E_SET_NOISE_SENSITIVITY, 0},
        {VP9E_SET_COLOR_SPACE, VPX_CS_BT_709},
        {VP9E_SET_COLOR_RANGE, VPX_CR_STUDIO_RANGE},
    };
    for (const auto& [id, value] : controls)
      if (vpx_codec_control_(&codec_, id, value) != VPX_CODEC_OK) open_ = false;
  }
  ~BareVp9() {
    vpx_codec_destroy(&codec_);  // harmless on a context that never opened
  }
  BareVp9(const BareVp9&) = delete;
  BareVp9& operator=(const BareVp9&) = delete;

  bool ok() const { return open_; }

  // Encodes I420 planes (rows packed) at `pts` microseconds, one frame long;
  // the last frame packet, empty when libvpx gave none.
  std::optional<std::vector<std::uint8_t>> encode(const zelk::media::I420Planes& planes, std::int64_t pts,
                                                  bool force_key) {
    vpx_image_t image;
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, width_, height_, 1, planes.y.data());
    image.planes[VPX_PLANE_U] = planes.u.data();
    image.planes[VPX_PLANE_V] = planes.v.data();
    image.stride[VPX_PLANE_Y] = static_cast<int>(width_);
    image.stride[VPX_PLANE_U] = image.stride[VPX_PLANE_V] = static_cast<int>((width_ + 1) / 2);
    image.cs = VPX_CS_BT_709;
    image.range = VPX_CR_STUDIO_RANGE;
    if (vpx_codec_encode(&codec_, &image, pts, 16'667, force_key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) !=
        VPX_CODEC_OK)
      return std::nullopt;
    const vpx_codec_cx_pkt_t* frame = nullptr;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iter))
      if (packet->kind == VPX_CODEC_CX_FRAME_PKT) frame = packet;
    if (frame == nullptr) return std::vector<std::uint8_t>{};
    const auto* bytes = static_cast<const std::uint8_t*>(frame->data.frame.buf);
    return std::vector<std::uint8_t>(bytes, bytes + frame->data.frame.sz);
  }

 private:
  vpx_codec_ctx_t codec_{};
  bool open_ = false;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace zelk::bench
