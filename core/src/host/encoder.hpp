// The encoder thread of a monitor pipeline: the newest captured picture,
// paced to the viewers' frame rate, as VP9 at the rate control's bit rate,
// published once for every viewer of the monitor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "host/log_target.hpp"
#include "host/vp9.hpp"
#include "media/display.hpp"
#include "media/frame.hpp"
#include "media/stream.hpp"
#include "runtime/runtime.hpp"

namespace zelk::host {

// An encoder made for a monitor while the connection comes up, so that the
// first picture does not wait for libvpx's set-up; it captures nothing.
// Shared by the job that makes it, whoever waits for the connection and at
// last the encoder thread that takes it: the last reference releases the
// encoder, so a start that fails or ends drops it with its state. The
// release itself (libvpx joins its threads and frees its frames) runs on
// `pool`, wherever the last reference goes, unless the pool is stopping.
// `mutex_` guards the rest.
class PreparedEncoder {
 public:
  PreparedEncoder(std::uint32_t bitrate, runtime::BlockingPool pool) : bitrate_(bitrate), pool_(std::move(pool)) {}
  ~PreparedEncoder();
  PreparedEncoder(const PreparedEncoder&) = delete;
  PreparedEncoder& operator=(const PreparedEncoder&) = delete;

  // The device name of the monitor it is made for; empty until its job has
  // found the monitor, or when there was none.
  std::string monitor() const;

  // Makes the encoder for `monitor` and warms it up (blocking). On failure
  // there is none: the encoder thread then makes its own and reports why
  // that failed.
  void make(const media::DisplayOutput& monitor);
  // Ends the wait of `take` with no encoder, when `make` will never run.
  void give_up();
  // Waits until the encoder was made or given up, and takes it.
  std::optional<Vp9Encoder> take();

 private:
  const std::uint32_t bitrate_;
  const runtime::BlockingPool pool_;
  mutable std::mutex mutex_;
  std::condition_variable done_changed_;
  std::string monitor_;
  bool done_ = false;
  std::optional<Vp9Encoder> encoder_;
};

// The monitor an encoder is made for, found on the blocking pool; none when
// there is no monitor to show.
using MonitorFinder = std::function<std::optional<media::DisplayOutput>()>;

// Starts making an encoder at `bitrate` bit/s on the blocking pool `pool`,
// for the monitor `find` names, looked for by the job itself so that the
// encoder can be started before the monitors are known. The job holds it
// only weakly: one released before the job ran is never made.
std::shared_ptr<PreparedEncoder> prepare_encoder(const runtime::BlockingPool& pool, MonitorFinder find,
                                                 std::uint32_t bitrate);

// What the pipeline gives its encoder thread; the pipeline keeps the other
// references.
struct EncoderInputs {
  std::shared_ptr<media::FrameSlot> slot;
  media::SharedFlag stop;
  media::SharedFlag keyframe;
  media::FrameSender frames;
  std::shared_ptr<const media::StreamSettings> settings;
  media::Epoch epoch;
  // Set (when given) just before the thread gives up for want of an encoder,
  // so that whoever sees the broadcast close can tell a failure from a stop.
  media::SharedFlag failed;
  // An encoder made ahead for this monitor, when there is one.
  std::shared_ptr<PreparedEncoder> prepared;
};

enum class EncoderEnd : std::uint8_t {
  Stopped,      // the stop flag was set
  Unavailable,  // no encoder could be made ("encoder unavailable")
};

// The thread body. Returns within about 100 ms of the stop flag, or when no
// encoder can be made for a picture: then the pipeline is over for good, so
// the thread sets the stop flag (the capture thread ends too) and ends the
// frame broadcast for every sender, so that whoever waits for frames sees it
// closed rather than a pipeline that stays silent for ever.
EncoderEnd run_encoder(EncoderInputs inputs);

// The frame-rate limit, on capture stamps: a frame is encoded when its stamp
// reaches the due time, which then moves one interval on (or, after falling
// behind, one interval past the frame). Owned by the encoder thread.
class Pacing {
 public:
  // Whether the frame stamped `stamp` (microseconds) is encoded at `fps`
  // frames per second (0 counts as 1, more than 60 as 60).
  bool admit(std::uint64_t stamp, std::uint32_t fps);
  // Forgets the anchor: the next frame is encoded whatever its stamp.
  void reset() { anchored_ = false; }
  std::uint64_t due() const { return due_; }

 private:
  bool anchored_ = false;
  std::uint64_t due_ = 0;
};

}  // namespace zelk::host
