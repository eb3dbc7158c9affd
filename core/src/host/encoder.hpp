// The encoder thread of a monitor pipeline: the newest captured picture,
// paced to the viewers' frame rate, as VP9 at the rate control's bit rate,
// published once for every viewer of the monitor.
#pragma once

#include <cstdint>
#include <memory>

#include "host/log_target.hpp"
#include "media/frame.hpp"
#include "media/stream.hpp"

namespace zelk::host {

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
