#include "host/encoder.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "host/vp9.hpp"
#include "logging/log.hpp"
#include "system/memory.hpp"

namespace zelk::host {
namespace {

constexpr auto kSlotWait = std::chrono::milliseconds(100);

// The pool's job: makes the encoder if anyone still wants it, and gives it
// up if the pool drops the job unrun, so that `take` never waits for ever.
class MakeJob {
 public:
  MakeJob(std::weak_ptr<PreparedEncoder> target, MonitorFinder find)
      : target_(std::move(target)), find_(std::move(find)) {}
  MakeJob(MakeJob&& other) noexcept : target_(std::move(other.target_)), find_(std::move(other.find_)) {
    other.target_.reset();
  }
  MakeJob& operator=(MakeJob&&) = delete;
  ~MakeJob() {
    if (auto target = target_.lock()) target->give_up();
  }

  void operator()() {
    if (auto target = target_.lock()) {
      if (auto monitor = find_()) {
        target->make(*monitor);
      } else {
        target->give_up();
      }
    }
    target_.reset();
  }

 private:
  std::weak_ptr<PreparedEncoder> target_;
  MonitorFinder find_;
};

}  // namespace

PreparedEncoder::~PreparedEncoder() {
  // A stopping pool may never run the job: the encoder then goes here.
  if (!encoder_ || pool_.stopping.stop_requested()) return;
  boost::asio::post(pool_.executor, [encoder = std::move(encoder_)]() mutable {
    encoder.reset();
    system::return_free_memory();
  });
}

std::string PreparedEncoder::monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

void PreparedEncoder::make(const media::DisplayOutput& monitor) {
  {
    std::lock_guard lock(mutex_);
    monitor_ = monitor.name;
  }
  const auto start = std::chrono::steady_clock::now();
  auto made = Vp9Encoder::create(monitor.width, monitor.height, bitrate_);
  if (made) {
    if (auto warm = made->warm_up(); !warm) made = fail(std::move(warm.error()));
  }
  if (made) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::debug(kHostLogTarget, "encoder made ahead", {log::value("ms", took.count())});
  } else {
    log::debug(kHostLogTarget, "no encoder made ahead", {log::display("error", made.error().text())});
  }
  std::lock_guard lock(mutex_);
  if (done_) return;
  if (made) encoder_ = std::move(*made);
  done_ = true;
  done_changed_.notify_all();
}

void PreparedEncoder::give_up() {
  std::lock_guard lock(mutex_);
  done_ = true;
  done_changed_.notify_all();
}

std::optional<Vp9Encoder> PreparedEncoder::take() {
  std::unique_lock lock(mutex_);
  done_changed_.wait(lock, [this] { return done_; });
  return std::exchange(encoder_, std::nullopt);
}

std::shared_ptr<PreparedEncoder> prepare_encoder(const runtime::BlockingPool& pool, MonitorFinder find,
                                                 std::uint32_t bitrate) {
  auto prepared = std::make_shared<PreparedEncoder>(bitrate, pool);
  boost::asio::post(pool.executor, MakeJob(prepared, std::move(find)));
  return prepared;
}

bool Pacing::admit(std::uint64_t stamp, std::uint32_t fps) {
  const std::uint64_t interval = 1'000'000 / std::clamp<std::uint32_t>(fps, 1, media::kMaxFps);
  if (!anchored_) {
    due_ = stamp + interval;
    anchored_ = true;
    return true;
  }
  if (stamp < due_) return false;
  due_ += interval;
  if (due_ <= stamp) due_ = stamp + interval;  // fell behind: anchor on this frame
  return true;
}

EncoderEnd run_encoder(EncoderInputs in) {
  const auto micros_now = [&in] { return media::micros_since(in.epoch, std::chrono::steady_clock::now()); };
  std::optional<Vp9Encoder> encoder;
  // When the encoder in use was ready, and whether it was made ahead: the
  // first frame's debug line tells its wait from its encoding.
  std::uint64_t ready_us = 0;
  bool made_ahead = false;
  bool first_published = false;
  if (in.prepared) {
    // Ready by now, or within libvpx's set-up time: the same wait the first
    // frame would have had. One of another size is replaced below.
    encoder = in.prepared->take();
    in.prepared.reset();
    ready_us = micros_now();
    made_ahead = encoder.has_value();
  }
  Pacing pacing;
  for (;;) {
    if (in.stop->load()) return EncoderEnd::Stopped;
    std::optional<media::CapturedFrame> frame = in.slot->take(kSlotWait);
    if (!frame) continue;
    // Read for the first frame's debug line only.
    const std::uint64_t taken_us = first_published ? 0 : micros_now();
    // Nobody watches: no work at all, and the next watcher's first frame is
    // never held back by pacing.
    if (in.frames.receivers() == 0) {
      frame.reset();
      pacing.reset();
      continue;
    }
    const std::uint64_t stamp = frame->trace.marks[0].value_or(0);
    if (!pacing.admit(stamp, in.settings->fps_now())) continue;  // the frame's buffer goes back here

    const std::uint32_t bitrate = in.settings->bitrate_now();
    if (!encoder || encoder->width() != frame->width() || encoder->height() != frame->height()) {
      auto made = Vp9Encoder::create(frame->width(), frame->height(), bitrate);
      if (!made) {
        log::error(kHostLogTarget, "encoder unavailable", {log::display("error", made.error())});
        frame.reset();
        in.stop->store(true);
        if (in.failed) in.failed->store(true);
        in.frames.end_for_all();
        return EncoderEnd::Unavailable;
      }
      // The new encoder's first frame must be a key frame.
      in.keyframe->store(true);
      encoder = std::move(*made);
      ready_us = micros_now();
      made_ahead = false;
    } else if (bitrate != encoder->bitrate()) {
      // On failure the old rate stays and the next frame tries again.
      if (auto set = encoder->set_bitrate(bitrate); !set)
        log::warn(kHostLogTarget, "bitrate unchanged", {log::display("error", set.error())});
    }

    const bool force = in.keyframe->exchange(false);
    auto encoded = encoder->encode(frame->pixels(), frame->width(), frame->height(), stamp, force);
    media::FrameTrace trace = frame->trace;
    frame.reset();
    if (!encoded) {
      log::warn(kHostLogTarget, "frame dropped", {log::display("error", encoded.error())});
      if (std::holds_alternative<SizeMismatch>(encoded.error().cause)) encoder.reset();
      continue;
    }
    if (!*encoded) continue;
    trace.marks[1] = micros_now();
    if (!first_published) {
      first_published = true;
      log::debug(kHostLogTarget, "first frame encoded",
                 {log::value("captured_us", trace.marks[0].value_or(0)), log::value("taken_us", taken_us),
                  log::value("ready_us", ready_us), log::value("encoded_us", *trace.marks[1]),
                  log::value("made_ahead", made_ahead), log::value("size", (*encoded)->data.size())});
    }
    auto published = std::make_shared<const media::EncodedFrame>(media::EncodedFrame{
        trace, std::move((*encoded)->data), encoder->width(), encoder->height(), (*encoded)->keyframe});
    in.frames.send(std::move(published));
  }
}

}  // namespace zelk::host
