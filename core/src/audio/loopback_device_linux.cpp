// Loopback recording on Linux: the monitor source of PulseAudio's default
// sink, recorded in the sink's own sample format. The loopback thread drives
// a mainloop of its own without blocking, the way it polls a WASAPI capture
// client on Windows; the server is the one libpulse finds (PULSE_SERVER or
// the user's own).
#include <pulse/pulseaudio.h>

#include <optional>
#include <string>
#include <utility>

#include "audio/loopback_device.hpp"

namespace zelk::audio {
namespace {

AudioError system_failure(std::string message) { return AudioError{SystemFailure{std::move(message)}}; }

// The context's last error code, turned into libpulse's text for it.
AudioError context_error(pa_context* context) { return system_failure(pa_strerror(pa_context_errno(context))); }

// Only native-endian float32 and s16 map to kinds the caller reads; every other format, opposite
// byte order included, becomes Other, which open still accepts.
SampleKind kind_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32NE: return SampleKind::Float32;
    case PA_SAMPLE_S16NE: return SampleKind::Int16;
    default: return SampleKind::Other;
  }
}

// Filled through the userdata pointer by open's two info callbacks; done is set only when the sink
// query delivered a real entry, not merely its end-of-list call.
struct SinkFacts {
  bool done = false;
  std::optional<std::string> name;
  std::string monitor;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Holds at most one peeked fragment: next_packet_size peeks it, get_buffer hands it out and
// release_buffer drops it, so each packet needs those calls in that order.
class PulseLoopback final : public LoopbackDevice {
 public:
  // Frees in reverse order of creation, since the stream comes from the context and the context
  // from the loop; any of them may still be null when open stopped part way.
  ~PulseLoopback() override {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  // Each step waits with a blocking iterate until it finishes: context ready, default sink name,
  // that sink's spec and monitor, record stream ready. On failure the objects already made are
  // left for the destructor.
  Result<void, AudioError> open() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return fail(system_failure("the PulseAudio main loop could not be made"));
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Zelk Remote");
    if (context_ == nullptr) return fail(system_failure("the PulseAudio context could not be made"));
    // NOAUTOSPAWN starts no server when none runs; the connect then fails here or in the wait
    // below.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(context_error(context_));
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return fail(context_error(context_));
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return fail(context_error(context_));
    }

    SinkFacts sink;
    if (auto r = await(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
              auto* facts = static_cast<SinkFacts*>(data);
              if (info != nullptr && info->default_sink_name != nullptr) facts->name = info->default_sink_name;
            },
            &sink));
        !r)
      return r;
    if (!sink.name) return fail(system_failure("there is no default playback device"));
    if (auto r = await(pa_context_get_sink_info_by_name(
            context_, sink.name->c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
              auto* facts = static_cast<SinkFacts*>(data);
              // The callback runs once more with eol set at the end of the list, and that call
              // must leave the facts alone.
              if (eol != 0 || info == nullptr) return;
              facts->done = true;
              facts->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
              facts->spec = info->sample_spec;
              facts->map = info->channel_map;
            },
            &sink));
        !r)
      return r;
    if (!sink.done || sink.monitor.empty()) return fail(system_failure("the default playback device has no monitor"));

    format_ = MixFormat{sink.spec.rate, sink.spec.channels, kind_of(sink.spec.format)};
    // Bytes per frame, e.g. stereo float32 gives 8; next_packet_size divides peeked bytes by it.
    frame_bytes_ = pa_frame_size(&sink.spec);
    stream_ = pa_stream_new(context_, "loopback", &sink.spec, &sink.map);
    if (stream_ == nullptr) return fail(context_error(context_));
    // Fragments of about 10 ms, like the shared-mode packets of the Windows side.
    pa_buffer_attr attr{};
    // -1 leaves the limit to the server.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // At 48000 Hz stereo float32, 10 ms is 480 frames of 8 bytes, so 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sink.spec));
    // START_CORKED keeps the stream paused until start; ADJUST_LATENCY lets the server size its
    // latency from fragsize; DONT_MOVE keeps the stream from following another device.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, sink.monitor.c_str(), &attr, flags) < 0) return fail(context_error(context_));
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return fail(context_error(context_));
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return fail(context_error(context_));
    }
    return {};
  }

  const MixFormat& format() const override { return format_; }

  Result<void, AudioError> start() override { return cork(false); }
  Result<void, AudioError> stop() override { return cork(true); }

  // A fragment still peeked is reported again without a new peek, since libpulse allows only one
  // peek before a drop. Otherwise pending events are dispatched without blocking until none is
  // left.
  Result<std::uint32_t, AudioError> next_packet_size() override {
    if (peeked_) return peeked_->frames;
    while (true) {
      const int dispatched = pa_mainloop_iterate(loop_, 0, nullptr);
      if (dispatched < 0) return fail(context_error(context_));
      if (dispatched == 0) break;
    }
    if (auto r = check_alive(); !r) return fail(r.error());
    if (pa_stream_readable_size(stream_) == 0) return 0u;
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail(context_error(context_));
    if (bytes == 0) return 0u;
    // Bytes short of a whole frame are not counted: 3845 bytes at 8 a frame give 480 frames.
    const auto frames = static_cast<std::uint32_t>(bytes / frame_bytes_);
    if (frames == 0) {
      // A piece smaller than one frame carries nothing usable.
      pa_stream_drop(stream_);
      return 0u;
    }
    // A hole in the record (no data pointer) is silence.
    peeked_ = CapturedPacket{static_cast<const std::uint8_t*>(data), frames, data == nullptr};
    return frames;
  }

  // Valid only after next_packet_size returned a nonzero count.
  Result<CapturedPacket, AudioError> get_buffer() override {
    if (!peeked_) return fail(system_failure("no packet is waiting"));
    return *peeked_;
  }

  // The count is ignored and the whole peeked fragment is dropped; with nothing peeked this does
  // nothing, so a repeated release is harmless.
  Result<void, AudioError> release_buffer(std::uint32_t) override {
    if (!peeked_) return {};
    peeked_.reset();
    if (pa_stream_drop(stream_) < 0) return fail(context_error(context_));
    return {};
  }

 private:
  // Falls back to 'connection terminated' when the context or stream is no longer ready yet
  // libpulse set no error code.
  Result<void, AudioError> check_alive() {
    if (pa_context_get_state(context_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      const int err = pa_context_errno(context_);
      return fail(system_failure(pa_strerror(err != 0 ? err : PA_ERR_CONNECTIONTERMINATED)));
    }
    return {};
  }

  // Runs the main loop until the operation is over.
  Result<void, AudioError> await(pa_operation* op) {
    // A null operation means libpulse refused the request; once it is not null, it is unreffed on
    // every path.
    if (op == nullptr) return fail(context_error(context_));
    Result<void, AudioError> result;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        result = fail(context_error(context_));
        break;
      }
    }
    pa_operation_unref(op);
    // The wait can end because the context died, which counts as failure too.
    if (result && pa_context_get_state(context_) != PA_CONTEXT_READY) return fail(context_error(context_));
    return result;
  }

  // The server's answer arrives through the callback's flag, so a refusal becomes an error even
  // when the wait itself succeeded.
  Result<void, AudioError> cork(bool paused) {
    struct Outcome {
      bool ok = false;
    } outcome;
    if (auto r = await(pa_stream_cork(
            stream_, paused ? 1 : 0,
            [](pa_stream*, int success, void* data) { static_cast<Outcome*>(data)->ok = success != 0; }, &outcome));
        !r)
      return r;
    if (!outcome.ok) return fail(context_error(context_));
    return {};
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  MixFormat format_;
  // 1 until open sets it, so next_packet_size never divides by zero.
  std::size_t frame_bytes_ = 1;
  std::optional<CapturedPacket> peeked_;
};

}  // namespace

// The device comes back connected but corked; the caller must call start before packets arrive.
Result<std::unique_ptr<LoopbackDevice>, AudioError> open_loopback_device() {
  auto device = std::make_unique<PulseLoopback>();
  if (auto opened = device->open(); !opened) return fail(opened.error());
  return std::unique_ptr<LoopbackDevice>(std::move(device));
}

}  // namespace zelk::audio
