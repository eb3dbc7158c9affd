// The media of one hosted session: one pipeline per captured monitor however
// many viewers watch it, and per viewer the screens it watches, its rate
// state and the bounded channels its streaming loop reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/loop.hpp"
#include "host/encoder.hpp"
#include "host/pipeline.hpp"
#include "media/cursor.hpp"
#include "media/display.hpp"
#include "media/frame.hpp"
#include "media/stream.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace zelk::host {

// Shared by the session and every viewer stream it hands out; `mutex` guards
// `pipelines`, and is held while a new pipeline's capturer is opened and its
// threads started, so two viewers asking for one monitor get one pipeline.
struct MediaHub {
  media::Epoch epoch;
  std::atomic<std::uint64_t> next_viewer_id{1};
  std::mutex mutex;
  // By device name. Dead entries stay until the monitor is watched again.
  std::map<std::string, std::weak_ptr<MonitorPipeline>> pipelines;
  std::uint32_t budget = media::kBudgetBitrate;
  // How a monitor's capturer is opened (and reopened by its capture thread).
  capture::CapturerOpener open_capturer;
  // An encoder made ahead for one monitor, taken by that monitor's first
  // pipeline.
  std::shared_ptr<PreparedEncoder> prepared;
  // Where the pipelines' threads start, and the stop that ends them.
  runtime::OwnThreads threads;
};

// A watched pipeline could not make an encoder and ended for good.
struct EncoderFailed {
  friend bool operator==(const EncoderFailed&, const EncoderFailed&) = default;
};

// What a viewer's frame channel carries: an encoded frame of a screen, or the
// news that the screen's pipeline can encode no more.
using ScreenFrame = std::pair<std::uint64_t, std::variant<media::SharedEncodedFrame, EncoderFailed>>;
using ScreenCursor = std::pair<std::uint64_t, media::CursorEvent>;

inline constexpr std::size_t kViewerFrameCapacity = 4;
inline constexpr std::size_t kViewerCursorCapacity = 256;

// One viewer's media: owned by the task that serves its peer connection.
// It keeps both ends of its two channels, so they never close while it
// exists. Destroying it releases its pipelines as unwatching does.
class ViewerStream {
 public:
  ViewerStream() = default;
  ViewerStream(ViewerStream&&) noexcept = default;
  ViewerStream& operator=(ViewerStream&& other) noexcept;
  ~ViewerStream();

  std::vector<media::DisplayOutput> screens;  // as offered; the index is the screen index
  std::vector<RateSlot> slots;                // one per screen
  std::shared_ptr<MediaHub> hub;
  runtime::BoundedSender<ScreenFrame> frame_sender;
  runtime::Receiver<ScreenFrame> frames;
  runtime::BoundedSender<ScreenCursor> cursor_sender;
  runtime::Receiver<ScreenCursor> cursor;
  std::uint64_t viewer_id = 0;
  std::uint32_t budget = media::kBudgetBitrate;
};

// A hub whose capture and encode times count from `epoch`. Monitors are
// opened with `capture::open_capturer` unless `opener` says otherwise. The
// pipelines' threads are started on `threads`.
std::shared_ptr<MediaHub> new_media_hub(media::Epoch epoch, capture::CapturerOpener opener = {},
                                        runtime::OwnThreads threads = {});

// A stream for a viewer offered `screens`, watching none of them yet.
ViewerStream new_viewer_stream(std::vector<media::DisplayOutput> screens, std::shared_ptr<MediaHub> hub);

// Makes the viewer watch exactly the listed screen indices (indices naming no
// screen are ignored); true when any slot changed, and then the budget is
// divided anew. Starts forwarding tasks on the calling task's executor; opens
// capturers (blocking) for monitors nobody watched yet.
boost::asio::awaitable<bool> set_watched_monitors(ViewerStream& viewer, std::vector<std::uint32_t> indices);

// The indices of the watched screens, ascending.
std::vector<std::uint32_t> watched_indices(std::span<const RateSlot> slots);

// Copies a pipeline's frames into one viewer's frame channel as screen
// `index`, waiting while the channel is full; frames the broadcast overwrote
// meanwhile are skipped, and the pipeline is then asked for a key frame, as
// the viewer lacks the references of what follows. Ends when the viewer's
// channel or the broadcast closes, or at the first item after `forwarding`
// was cleared; a pipeline whose encoder failed is reported into the channel
// first.
boost::asio::awaitable<void> forward_frames(media::FrameReceiver from, runtime::BoundedSender<ScreenFrame> to,
                                            std::uint64_t index, media::SharedFlag keyframe,
                                            media::SharedFlag encoder_failed, media::SharedFlag forwarding);
// The same for pointer events.
boost::asio::awaitable<void> forward_cursor(media::CursorReceiver from, runtime::BoundedSender<ScreenCursor> to,
                                            std::uint64_t index, media::SharedFlag forwarding);

// The bodies of a pipeline's two threads.
void capture_thread_main(capture::CaptureThreadInputs inputs, capture::CapturerOpener reopen);
void encoder_thread_main(EncoderInputs inputs);

}  // namespace zelk::host
