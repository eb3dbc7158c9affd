/*
 * Wraps a libvpx VP9 encoder set up for one-pass, constant-rate, real-time screen content.
 * `create` fills the configuration, opens the codec, allocates I420 planes at the given size and
 * applies the codec controls. `encode` converts each BGRA frame into those planes and turns its
 * stamp into a rising timestamp in microseconds. `encode_planes` then hands the planes to libvpx
 * and copies out the frame. `warm_up` encodes the untouched planes once as a key frame at time 0,
 * so that the first real frame follows it, and every libvpx status passes through `vpx_error`.
 */
#include "host/vp9.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "system/processors.hpp"
#include "system/utf.hpp"

namespace zelk::host {
namespace {

// libvpx's texts are ASCII; anything else is replaced, never passed on raw.
std::string clean(const char* text) {
  return text == nullptr ? std::string() : system::utf::to_utf8(system::utf::to_utf16(text));
}

constexpr unsigned long kFrameDuration = 16'667;  // one frame at 60 frames/s, in microseconds

Result<void, EncoderError> vpx_control(vpx_codec_ctx_t* codec, int id, int value) {
  // Passes the context so that a failure carries libvpx's detail text.
  return vpx_error("vpx_codec_control_", vpx_codec_control_(codec, id, value), codec);
}

}  // namespace

std::string EncoderError::text() const {
  struct Text {
    std::string operator()(const VpxFailure& e) const { return fmt::format("libvpx {} failed: {}", e.call, e.message); }
    std::string operator()(const SizeMismatch& e) const {
      return fmt::format("frame is {}x{} but the encoder was opened for {}x{}", e.frame_width, e.frame_height,
                         e.encoder_width, e.encoder_height);
    }
    std::string operator()(const media::ConvertError& e) const { return e.text(); }
  };
  return std::visit(Text{}, cause);
}

Result<void, EncoderError> vpx_error(const char* call, int code, void* context) {
  // Any status but OK becomes a VpxFailure naming `call`: its text, followed after a colon by the
  // context's detail when there is one.
  if (code == VPX_CODEC_OK) return {};
  std::string message = clean(vpx_codec_err_to_string(static_cast<vpx_codec_err_t>(code)));
  if (context != nullptr) {
    const std::string detail = clean(vpx_codec_error_detail(static_cast<vpx_codec_ctx_t*>(context)));
    if (!detail.empty()) message = fmt::format("{}: {}", message, detail);
  }
  return fail(EncoderError{VpxFailure{call, std::move(message)}});
}

struct Vp9Encoder::State {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t config{};
  // True only after the codec was opened, so the destructor never destroys a context that init did
  // not set up.
  bool open = false;
  std::vector<std::uint8_t> y, u, v;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;
  // Empty until the first encode or warm-up; once it is set, a warm-up returns early.
  std::optional<std::int64_t> last_pts;
  // Set by a warm-up: the next stamp is moved to just after it, and every
  // later one by the same amount.
  bool rebase_next = false;
  // Subtracted from every stamp from the rebase on.
  std::uint64_t stamp_offset = 0;

  ~State() {
    if (open) vpx_codec_destroy(&codec);
  }
};

unsigned Vp9Encoder::thread_count() { return std::clamp(system::usable_processors(), 1u, 8u); }

Result<Vp9Encoder, EncoderError> Vp9Encoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                                                    unsigned threads) {
  auto s = std::make_unique<State>();
  vpx_codec_iface_t* iface = vpx_codec_vp9_cx();
  // No context exists yet, so the error carries no detail.
  if (auto r = vpx_error("vpx_codec_enc_config_default", vpx_codec_enc_config_default(iface, &s->config, 0)); !r)
    return fail(r.error());
  vpx_codec_enc_cfg_t& c = s->config;
  c.g_w = width;
  c.g_h = height;
  c.g_timebase = {1, 1'000'000};  // pts in microseconds
  c.g_threads = threads;
  c.g_error_resilient = 0;
  c.g_pass = VPX_RC_ONE_PASS;
  // No look-ahead and no rate-control frame drops.
  c.g_lag_in_frames = 0;
  c.rc_dropframe_thresh = 0;
  c.rc_resize_allowed = 0;
  c.rc_end_usage = VPX_CBR;
  // Converts bit/s to the kbit/s libvpx takes, truncated: 1,500,999 becomes 1500.
  c.rc_target_bitrate = bitrate / 1000;
  c.rc_min_quantizer = 4;
  c.rc_max_quantizer = 52;
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
  // Buffer sizes in milliseconds of data at the target rate.
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.kf_mode = VPX_KF_DISABLED;  // key frames only when asked for

  if (auto r = vpx_error("vpx_codec_enc_init_ver",
                         vpx_codec_enc_init_ver(&s->codec, iface, &s->config, 0, VPX_ENCODER_ABI_VERSION), &s->codec);
      !r)
    return fail(r.error());
  s->open = true;  // from here on, a failure destroys the context with the state

  // Chroma planes are half size each way, rounded up: a 1921x1081 frame has 961x541 chroma.
  const std::size_t cw = (std::size_t{width} + 1) / 2;
  const std::size_t ch = (std::size_t{height} + 1) / 2;
  // The zeros stay in place until the first encode, and they are what a warm-up encodes.
  s->y.assign(std::size_t{width} * height, 0);
  s->u.assign(cw * ch, 0);
  s->v.assign(cw * ch, 0);

  const int controls[][2] = {
      {VP8E_SET_CPUUSED, 7},
      {VP9E_SET_ROW_MT, 1},
      {VP9E_SET_TILE_COLUMNS, 2},  // log2: four tile columns
      {VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN},
      {VP9E_SET_AQ_MODE, 3},  // cyclic refresh
      {VP9E_SET_FRAME_PERIODIC_BOOST, 0},
      {VP8E_SET_STATIC_THRESHOLD, 1},
      {VP9E_SET_NOISE_SENSITIVITY, 0},
      // The planes hold BT.709 studio swing; unmarked, decoders assume BT.601
      // and every colour comes out shifted.
      {VP9E_SET_COLOR_SPACE, VPX_CS_BT_709},
      {VP9E_SET_COLOR_RANGE, VPX_CR_STUDIO_RANGE},
  };
  // A failing control returns at once, and the state's destructor then closes the codec.
  for (const auto& [id, value] : controls)
    if (auto r = vpx_control(&s->codec, id, value); !r) return fail(r.error());

  s->width = width;
  s->height = height;
  s->bitrate = bitrate;
  return Vp9Encoder(std::move(s));
}

Vp9Encoder::Vp9Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Vp9Encoder::Vp9Encoder(Vp9Encoder&&) noexcept = default;
Vp9Encoder& Vp9Encoder::operator=(Vp9Encoder&&) noexcept = default;
Vp9Encoder::~Vp9Encoder() = default;

std::uint32_t Vp9Encoder::width() const { return state_->width; }
std::uint32_t Vp9Encoder::height() const { return state_->height; }
std::uint32_t Vp9Encoder::bitrate() const { return state_->bitrate; }

Result<void, EncoderError> Vp9Encoder::set_bitrate(std::uint32_t bitrate) {
  // Applied to a copy and kept only on success, so the stored config and bitrate match what libvpx
  // holds.
  vpx_codec_enc_cfg_t config = state_->config;
  config.rc_target_bitrate = bitrate / 1000;
  if (auto r = vpx_error("vpx_codec_enc_config_set", vpx_codec_enc_config_set(&state_->codec, &config), &state_->codec);
      !r)
    return r;
  state_->config = config;
  state_->bitrate = bitrate;
  return {};
}

Result<std::optional<Vp9Output>, EncoderError> Vp9Encoder::encode(std::span<const std::uint8_t> bgra,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  std::uint64_t stamp, bool force_key) {
  State& s = *state_;
  // Frames of another size are refused before the planes are touched.
  if (width != s.width || height != s.height) return fail(EncoderError{SizeMismatch{width, height, s.width, s.height}});
  if (auto r = media::bgra_to_i420(bgra, width, height, {s.y, s.u, s.v}); !r) return fail(EncoderError{r.error()});

  constexpr auto kMaxPts = std::numeric_limits<std::int64_t>::max();
  if (s.rebase_next && s.last_pts) {
    // After a warm-up at 0, the first stamp maps to one frame later. Stamp 5,000,000 gives an
    // offset of 4,983,333 and a timestamp of 16,667, while a stamp below 16,667 leaves the offset
    // at 0.
    s.stamp_offset = stamp - std::min<std::uint64_t>(stamp, static_cast<std::uint64_t>(*s.last_pts) + kFrameDuration);
    s.rebase_next = false;
  }
  // Stamps below the offset map to 0 instead of wrapping, and the result is capped at the largest
  // int64.
  std::int64_t pts = static_cast<std::int64_t>(std::min<std::uint64_t>(stamp - std::min(stamp, s.stamp_offset), kMaxPts));
  unsigned long duration = kFrameDuration;
  if (s.last_pts) {
    // libvpx wants rising timestamps: a stamp that repeats or goes back is
    // moved just past the previous one.
    if (*s.last_pts < kMaxPts) pts = std::max(pts, *s.last_pts + 1);
    // The duration is the gap to the previous timestamp, capped at 32 bits: 16,667 followed by
    // 50,000 lasts 33,333. The first frame gets one 60 fps frame.
    duration = static_cast<unsigned long>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(pts - *s.last_pts), 0xFFFFFFFFu));
  }
  // Recorded before encoding, so a failed encode still counts as the previous timestamp.
  s.last_pts = pts;
  return encode_planes(pts, duration, force_key);
}

Result<void, EncoderError> Vp9Encoder::warm_up() {
  State& s = *state_;
  if (s.last_pts) return {};  // warm already
  // The output is discarded.
  auto out = encode_planes(0, kFrameDuration, true);
  if (!out) return fail(std::move(out.error()));
  s.last_pts = 0;
  // The next `encode` moves its stamp to follow this frame.
  s.rebase_next = true;
  return {};
}

Result<std::optional<Vp9Output>, EncoderError> Vp9Encoder::encode_planes(std::int64_t pts, unsigned long duration,
                                                                        bool force_key) {
  State& s = *state_;
  const std::uint32_t width = s.width, height = s.height;
  vpx_image_t image;
  // Wrapped over the luma buffer; the chroma pointers and all strides are then set to the separate
  // vectors, with strides capped to fit an int.
  vpx_img_wrap(&image, VPX_IMG_FMT_I420, width, height, 1, s.y.data());
  constexpr std::uint32_t kMaxStride = std::numeric_limits<std::int32_t>::max();
  image.planes[VPX_PLANE_U] = s.u.data();
  image.planes[VPX_PLANE_V] = s.v.data();
  image.stride[VPX_PLANE_Y] = static_cast<int>(std::min(width, kMaxStride));
  image.stride[VPX_PLANE_U] = image.stride[VPX_PLANE_V] = static_cast<int>(std::min((width + 1) / 2, kMaxStride));
  // Marked on the image as well as through the controls.
  image.cs = VPX_CS_BT_709;
  image.range = VPX_CR_STUDIO_RANGE;

  if (auto r = vpx_error("vpx_codec_encode",
                         vpx_codec_encode(&s.codec, &image, pts, duration, force_key ? VPX_EFLAG_FORCE_KF : 0,
                                          VPX_DL_REALTIME),
                         &s.codec);
      !r)
    return fail(r.error());

  std::optional<Vp9Output> out;
  vpx_codec_iter_t iter = nullptr;
  // Drains every packet, skipping non-frame packets. The last frame packet wins, and no frame
  // packet gives an empty result. Bytes are copied out, as the buffer belongs to the codec.
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&s.codec, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
    out = Vp9Output{std::vector<std::uint8_t>(bytes, bytes + packet->data.frame.sz),
                    (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0};
  }
  return out;
}

}  // namespace zelk::host
