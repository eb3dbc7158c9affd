/*
 * Runs the loopback capture loop. It opens the default playback device, converts each captured
 * buffer to interleaved stereo floats, resamples to 48 kHz when the device runs at another rate,
 * and cuts the result into Opus frames sent down the channel with a timestamp. record_loopback
 * polls every 10 ms while the device has nothing, drains every waiting packet before encoding, and
 * keeps leftover samples in pending for the next round.
 */
#include "audio/wasapi.hpp"

#include <cstring>
#include <optional>
#include <thread>

#include "audio/resample.hpp"
#include "logging/log.hpp"
#include "media/frame.hpp"

namespace zelk::audio::wasapi {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kListRoom = 7680;

}  // namespace

Result<void, AudioError> record_loopback(LoopbackInputs& in) {
  auto opened = open_loopback_device();
  if (!opened) return fail(opened.error());
  LoopbackDevice& device = **opened;
  const MixFormat format = device.format();
  // Must come before any capture call: the device's open returns success for such a format without
  // getting its capture client.
  if (format.kind == SampleKind::Other) return fail(AudioError{UnsupportedMixFormat{}});
  if (auto started = device.start(); !started) return started;
  log::info(kLogTarget, "audio loopback started",
            {log::value("rate", format.rate), log::value("channels", format.channels)});

  std::optional<resample::Resampler> resampler;
  // Without a resampler, 48 kHz samples are copied straight into pending.
  if (format.rate != kRate) resampler.emplace(format.rate);
  std::vector<float> scratch;
  std::vector<float> pending;  // 48 kHz stereo not yet encoded
  scratch.reserve(kListRoom);
  pending.reserve(kListRoom);

  while (!in.stop->load()) {
    auto size = device.next_packet_size();
    if (!size) return fail(size.error());
    if (*size == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    while (*size != 0) {
      auto packet = device.get_buffer();
      if (!packet) return fail(packet.error());
      // Buffers are still taken and released while sound is off, so the device keeps being
      // drained.
      if (in.audio_enabled->load()) {
        scratch.clear();
        if (packet->silent) {
          // A silent packet's data is not read; it becomes frames × 2 zeros.
          scratch.resize(std::size_t{packet->frames} * 2, 0.0f);
        } else {
          append_stereo(format, packet->data, packet->frames, scratch);
        }
        if (resampler) {
          resample::resample_to_48k(*resampler, scratch, pending);
        } else {
          pending.insert(pending.end(), scratch.begin(), scratch.end());
        }
      }
      if (auto released = device.release_buffer(packet->frames); !released) return released;
      size = device.next_packet_size();
      if (!size) return fail(size.error());
    }
    // Frames are consumed by offset and erased once after the loop, rather than shifting pending
    // per frame.
    std::size_t taken = 0;
    while (pending.size() - taken >= opus::kFrameSamples) {
      // The stamp is taken per frame, at encoding time.
      const std::uint64_t stamp = media::micros_since(in.epoch, std::chrono::steady_clock::now());
      auto encoded = opus::encode_frame(in.encoder, std::span(pending).subspan(taken, opus::kFrameSamples));
      taken += opus::kFrameSamples;
      if (!encoded) return fail(encoded.error());
      // A viewer gone away is no failure: the session stops the thread.
      if (*encoded) (void)in.packets.send(AudioPacket{std::move(**encoded), stamp});
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    // Drops any remainder so stale sound is not encoded once sound is enabled again.
    if (!in.audio_enabled->load()) pending.clear();
  }
  return device.stop();
}

void append_stereo(const MixFormat& format, const std::uint8_t* data, std::uint32_t frames, std::vector<float>& out) {
  const std::size_t channels = format.channels;
  if (channels == 0) return;
  // A mono device reads index 0 for both sides; extra channels are skipped by stepping `channels`
  // samples per frame.
  const std::size_t right = channels >= 2 ? 1 : 0;
  const auto sample = [&](std::size_t index) {
    if (format.kind == SampleKind::Float32) {
      float f;
      // memcpy reads samples without relying on the byte buffer's alignment.
      std::memcpy(&f, data + index * 4, 4);
      return f;
    }
    std::int16_t s;
    std::memcpy(&s, data + index * 2, 2);
    // Any kind other than Float32 is read as 16-bit; for example 16384 becomes 0.5.
    return static_cast<float>(s) * 0x1p-15f;
  };
  out.reserve(out.size() + std::size_t{frames} * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    out.push_back(sample(f * channels));
    out.push_back(sample(f * channels + right));
  }
}

void run_loopback(LoopbackInputs inputs) {
  if (auto recorded = record_loopback(inputs); !recorded)
    log::warn(kLogTarget, "audio capture stopped", {log::display("error", recorded.error())});
}

}  // namespace zelk::audio::wasapi
