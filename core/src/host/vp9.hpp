// One libvpx VP9 encoder set up for real-time screen content, and the errors
// of its calls. libvpx types stay inside vp9.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "media/i420.hpp"

namespace zelk::host {

// A libvpx call that failed: its name and the library's text.
struct VpxFailure {
  std::string call;
  std::string message;
  friend bool operator==(const VpxFailure&, const VpxFailure&) = default;
};

// A frame of another size than the encoder was opened for.
struct SizeMismatch {
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::uint32_t encoder_width = 0;
  std::uint32_t encoder_height = 0;
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};

// Logged only, never shown.
struct EncoderError {
  std::variant<VpxFailure, SizeMismatch, media::ConvertError> cause;

  std::string text() const;
  friend bool operator==(const EncoderError&, const EncoderError&) = default;
};

// Success for code 0, else the failure of `call` with libvpx's text for the
// code, and the context's detail when `context` (a `vpx_codec_ctx_t*`) has one.
Result<void, EncoderError> vpx_error(const char* call, int code, void* context = nullptr);

// A compressed frame as libvpx gave it.
struct Vp9Output {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// The encoder, its configuration and its I420 planes. Owned by the encoder
// thread.
class Vp9Encoder {
 public:
  // Opens an encoder for `width` x `height` at `bitrate` bit/s, with
  // `threads` worker threads (benchmarks compare counts). A failed control
  // destroys the new context and fails the creation.
  static Result<Vp9Encoder, EncoderError> create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                                                 unsigned threads = thread_count());

  Vp9Encoder(Vp9Encoder&&) noexcept;
  Vp9Encoder& operator=(Vp9Encoder&&) noexcept;
  ~Vp9Encoder();

  std::uint32_t width() const;
  std::uint32_t height() const;
  // The bit rate last applied, bit/s.
  std::uint32_t bitrate() const;

  // Applies a new target bit rate (whole kbit/s); on failure the old one
  // stays in force.
  Result<void, EncoderError> set_bitrate(std::uint32_t bitrate);

  // Converts and encodes one BGRA picture taken at `stamp` (microseconds
  // from the session epoch), as a key frame when `force_key` is set. Nothing
  // comes out when libvpx produced no frame for it; when it produced several
  // packets, the last one is the frame.
  Result<std::optional<Vp9Output>, EncoderError> encode(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                        std::uint32_t height, std::uint64_t stamp, bool force_key);

  // Encodes one blank key frame and drops it: libvpx starts its workers and
  // allocates its frame buffers at the first encode, which would otherwise
  // hold back the first picture. The next picture is timed as if it followed
  // the blank one at once, so that rate control does not see a long gap.
  // Does nothing on an encoder that has encoded already.
  Result<void, EncoderError> warm_up();

  // The value the configuration gives `g_threads`: the processors this
  // process may run on (its affinity, not the machine's count), limited to
  // 1..8.
  static unsigned thread_count();

 private:
  struct State;
  explicit Vp9Encoder(std::unique_ptr<State> state);
  // Encodes the planes as they are at `pts`; the last frame libvpx gave.
  Result<std::optional<Vp9Output>, EncoderError> encode_planes(std::int64_t pts, unsigned long duration, bool force_key);
  std::unique_ptr<State> state_;
};

}  // namespace zelk::host
