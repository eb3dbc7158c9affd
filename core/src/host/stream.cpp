/*
 * Streams one viewer's media over one peer connection as a single coroutine loop. The first `run`
 * records each screen track's SSRC and starts one `pump_rtcp` per track, all feeding one channel.
 * It also picks up a pointer image still owed and puts every active slot at its share of the
 * budget. Each turn then serves at most one ready source among frames, pointer events, sound,
 * RTCP, link events and the one-second tick, starting at a random one. It sleeps on all enabled
 * sources only when none was ready. RTCP becomes rate feedback through `feedback_of`, and the tick
 * grows rates and sends keep-alives.
 */
#include "host/stream.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/write.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"
#include "transport/cursor.hpp"
#include "transport/rtcp.hpp"
#include "transport/rtp_send.hpp"

namespace zelk::host {
namespace {

namespace asio = boost::asio;
namespace webrtc = transport::webrtc;
using namespace asio::experimental::awaitable_operators;
using Outcome = Result<StreamEnd, StreamError>;
using Handled = std::optional<Outcome>;  // empty: the run goes on

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// One screen track's next RTCP packet (nothing once the connection is gone).
using RtcpRead = std::pair<std::size_t, std::optional<std::vector<std::uint8_t>>>;

// Passes one screen track's RTCP into the run's feedback channel until the
// run ends (`stop` closes) or the track has no more. The track has this one
// reader while the run lasts.
asio::awaitable<void> pump_rtcp(webrtc::RtpTrackHandle track, std::size_t index, runtime::Sender<RtcpRead> to,
                                runtime::BroadcastReceiver<bool> stop) {
  for (;;) {
    // The `||` operator yields whichever finishes first and cancels the other. Index 0 is the
    // track's packet, so the stop signal ends the pump.
    auto got = co_await (track->recv_rtcp() || stop.recv());
    if (got.index() != 0) co_return;
    std::optional<std::vector<std::uint8_t>> packet = std::move(std::get<0>(got));
    const bool closed = !packet;
    auto sent = to.send(RtcpRead{index, std::move(packet)});
    // A closed track is still passed on once, so that the loop can switch feedback off. A failed
    // send means the loop's receiver is gone.
    if (!sent || closed) co_return;
  }
}

}  // namespace

// One run of the loop; lives as long as the run and owns nothing it is given.
class StreamRun::Impl {
 public:
  Impl(ViewerStream& viewer, webrtc::PeerLink& link, runtime::Receiver<audio::AudioPacket>& audio,
       runtime::Clock& clock)
      : viewer_(viewer), link_(link), audio_(audio), clock_(clock), rng_(std::random_device{}()) {}

  asio::awaitable<Outcome> run() {
    if (!started_) {
      // Set before `start`, so a later `serve` after a cancellation resumes with its rates instead
      // of starting over.
      started_ = true;
      start(co_await asio::this_coro::executor);
    }
    for (;;) {
      std::optional<runtime::Sleep> tick;
      // A fresh sleep to the same deadline each turn; only `on_tick` moves `next_tick_`.
      tick.emplace(clock_.sleep_until(next_tick_));
      Handled done = co_await serve_one_ready(*tick);
      if (done) co_return std::move(*done);
      // After a served branch the loop looks again at once, so queued work drains before any
      // sleep.
      if (!served_) co_await wait(*tick);
    }
  }

 private:
  enum Branch : std::size_t { FrameBranch, CursorBranch, AudioBranch, FeedbackBranch, LinkBranch, TickBranch, kBranches };

  void start(const asio::any_io_executor& executor) {
    // The first deadline is now, so an early turn may run a tick that grows almost nothing, since
    // the slots were just reset.
    next_tick_ = clock_.now_mono();
    // With no screen tracks no RTCP can come, so the feedback source is neither polled nor waited
    // on.
    feedback_on_ = !link_.video.empty();
    for (const webrtc::ScreenTrack& track : link_.video) track_ssrcs_.push_back(track.ssrc);
    // Counting from the start, a track gets its first keep-alive no sooner than `kKeepAliveAfter`
    // in.
    last_video_.assign(link_.video.size(), clock_.now_mono());
    auto [to, from] = runtime::unbounded_channel<RtcpRead>();
    rtcp_ = std::move(from);
    for (std::size_t i = 0; i < link_.video.size(); ++i) {
      // Each pump owns a copy of the sender and its own subscription to `stop_pumps_`.
      runtime::spawn(executor, [track = link_.video[i].track, i, to, stop = stop_pumps_.subscribe()]() mutable {
        return pump_rtcp(std::move(track), i, std::move(to), std::move(stop));
      });
    }
    audio_on_ = true;
    // The first active slot whose pipeline holds a pointer image supplies the image sent before
    // the first frame or position.
    for (const RateSlot& slot : viewer_.slots) {
      if (!slot.active() || !slot.pipeline) continue;
      if (auto shape = slot.pipeline->last_shape->load()) {
        pending_shape_ = std::move(shape);
        break;
      }
    }
    std::vector<std::uint64_t> bytes;
    for (const webrtc::ScreenTrack& track : link_.video) bytes.push_back(track.bytes_sent);
    quality::activate(viewer_.slots, viewer_.budget, bytes, clock_.now_mono());
  }

  // Serves the first branch that is ready, looking from a random one on, so
  // that a busy source cannot starve the others. `served_` says whether one was.
  asio::awaitable<Handled> serve_one_ready(runtime::Sleep& tick) {
    // `served_` stays true unless no branch turns out ready. The rotation starts at rng % 6.
    served_ = true;
    const std::size_t first = rng_() % kBranches;
    for (std::size_t n = 0; n < kBranches; ++n) {
      switch ((first + n) % kBranches) {
        case FrameBranch:
          if (auto item = viewer_.frames.try_take()) {
            Handled handled = co_await on_frame(std::move(*item));
            co_return handled;
          }
          break;
        case CursorBranch:
          if (auto item = viewer_.cursor.try_take()) {
            Handled handled = co_await on_cursor(std::move(*item));
            co_return handled;
          }
          break;
        case AudioBranch:
          if (!audio_on_) break;
          if (auto item = audio_.try_take()) co_return on_audio(std::move(*item));
          break;
        case FeedbackBranch:
          if (!feedback_on_) break;
          if (auto read = rtcp_.try_take()) {
            on_rtcp(std::move(*read));
            co_return std::nullopt;
          }
          break;
        case LinkBranch:
          if (link_.events.ready()) {
            if (link_lost()) co_return Outcome(StreamEnd::LinkLost);
            co_return std::nullopt;
          }
          break;
        case TickBranch:
          if (tick.ready()) {
            on_tick();
            co_return std::nullopt;
          }
          break;
        default: break;
      }
    }
    // Nothing was ready, so `run` goes to sleep on the sources.
    served_ = false;
    co_return std::nullopt;
  }

  // Sleeps until a source may be ready.
  asio::awaitable<void> wait(runtime::Sleep& tick) {
    auto& events = link_.events;
    // Sound and feedback sources that were switched off are left out of the wait, hence one call
    // per combination.
    if (audio_on_ && feedback_on_)
      return runtime::wait_ready(viewer_.frames, viewer_.cursor, audio_, rtcp_, events, tick);
    if (audio_on_) return runtime::wait_ready(viewer_.frames, viewer_.cursor, audio_, events, tick);
    if (feedback_on_) return runtime::wait_ready(viewer_.frames, viewer_.cursor, rtcp_, events, tick);
    return runtime::wait_ready(viewer_.frames, viewer_.cursor, events, tick);
  }

  void on_rtcp(std::optional<RtcpRead> read) {
    // An empty read (channel closed) or a track's closing marker turns feedback off for the whole
    // run, for every track alike.
    if (!read || !read->second) {
      log::debug(kHostLogTarget, "viewer feedback closed");
      feedback_on_ = false;
      return;
    }
    on_feedback(read->first, *read->second);
  }

  asio::awaitable<Handled> on_frame(std::optional<ScreenFrame> item) {
    // An empty item means the frame channel closed, which ends the run well.
    if (!item) co_return Outcome(StreamEnd::ChannelsClosed);
    // A link that went away while the frame waited ends the run here.
    if (link_lost()) co_return Outcome(StreamEnd::LinkLost);
    const std::uint64_t i = item->first;
    // Frames of a slot that is not active or has no track are dropped quietly.
    if (i >= viewer_.slots.size() || !viewer_.slots[i].active() || i >= link_.video.size()) co_return std::nullopt;
    if (std::holds_alternative<EncoderFailed>(item->second))
      co_return fail(StreamError(StreamError::EncoderUnavailable{}));
    const media::SharedEncodedFrame frame = std::get<media::SharedEncodedFrame>(std::move(item->second));

    co_await deliver_pending_shape();
    // Read before sending, for the trace message.
    const std::uint32_t target = viewer_.slots[i].target;
    const webrtc::VideoFrameView view{frame->data, frame->width, frame->height, frame->keyframe,
                                      frame->trace.marks[0]};
    auto timestamp = webrtc::send_frame(link_.video[i], view);
    if (!timestamp) co_return fail(StreamError(std::move(timestamp.error())));
    // Only frames with data count as video, so empty ones do not hold off a keep-alive.
    if (!frame->data.empty()) last_video_[i] = clock_.now_mono();
    media::FrameTrace trace = frame->trace;
    // Send time in microseconds since the link's epoch, taken from the steady clock itself rather
    // than `clock_`.
    trace.marks[2] = media::micros_since(link_.epoch, std::chrono::steady_clock::now());
    if (!first_sent_) {
      // How long the viewer's first picture took to capture, encode and send.
      first_sent_ = true;
      log::debug(kHostLogTarget, "first frame sent",
                 {log::value("index", i), log::value("captured_us", trace.marks[0].value_or(0)),
                  log::value("encoded_us", trace.marks[1].value_or(0)), log::value("sent_us", *trace.marks[2])});
    }
    if (link_.trace) {
      // Sent only when the link has a trace channel; the send's result is ignored.
      std::string message = trace_message(i, *timestamp, target, trace);
      (void)co_await link_.trace->send_text(std::move(message));
    }
    co_return std::nullopt;
  }

  asio::awaitable<Handled> on_cursor(std::optional<ScreenCursor> item) {
    if (!item) co_return Outcome(StreamEnd::ChannelsClosed);
    // Without a pointer channel, pointer events are dropped.
    if (!link_.cursor) co_return std::nullopt;
    const auto screen = static_cast<std::uint32_t>(std::min<std::uint64_t>(item->first, kU32Max));
    if (const auto* position = std::get_if<media::CursorPositionEvent>(&item->second)) {
      // A viewer that joined late learns what the pointer looks like before
      // where it is.
      co_await deliver_pending_shape();
      const webrtc::CursorMessage message(webrtc::CursorPosition{position->x, position->y, position->visible, screen});
      (void)co_await webrtc::send_cursor(*link_.cursor, message);
      co_return std::nullopt;
    }
    media::SharedCursorShape shape = std::get<media::CursorShapeEvent>(item->second).shape;
    if (!shape) co_return std::nullopt;
    const webrtc::CursorMessage message(*shape);
    auto sent = co_await webrtc::send_cursor(*link_.cursor, message);
    if (sent) {
      pending_shape_.reset();
    } else {
      pending_shape_ = std::move(shape);  // sent again before the next frame
    }
    co_return std::nullopt;
  }

  // Sends the pointer image still owed to the viewer; kept on failure.
  asio::awaitable<void> deliver_pending_shape() {
    if (!pending_shape_ || !link_.cursor) co_return;
    const webrtc::CursorMessage message(*pending_shape_);
    auto sent = co_await webrtc::send_cursor(*link_.cursor, message);
    if (sent) pending_shape_.reset();
  }

  // Takes the link's events so far: whether the link is gone.
  bool link_lost() {
    // Drains the queue until it is empty or a `Lost` comes, dropping other events. An empty queue
    // counts as lost only when the channel is closed.
    for (;;) {
      auto event = link_.events.try_recv();
      if (!event) return event.error().kind == runtime::TryRecvError::Kind::closed;
      if (*event == webrtc::TransportEvent::Lost) return true;
    }
  }

  Handled on_audio(std::optional<audio::AudioPacket> packet) {
    if (!packet) {
      // The sound channel closed: sound stops, but the run goes on.
      audio_on_ = false;
      return std::nullopt;
    }
    const std::uint64_t now = media::micros_since(link_.epoch, clock_.now_mono());
    const auto max_age = static_cast<std::uint64_t>(std::chrono::microseconds(kAudioMaxAge).count());
    // The first test keeps the subtraction from wrapping, so a stamp from the future is sent. With
    // the 200 ms limit, a packet stamped 250,000 µs back is dropped.
    if (now > packet->stamp && now - packet->stamp > max_age) return std::nullopt;
    if (auto sent = webrtc::send_audio(link_, packet->data, packet->stamp); !sent)
      return Outcome(fail(StreamError(std::move(sent.error()))));
    return std::nullopt;
  }

  void on_feedback(std::size_t index, std::span<const std::uint8_t> packet) {
    // One reading serves every item of the packet, so the loss pacing sees them all at the same
    // instant.
    const auto now = clock_.now_mono();
    for (const quality::Feedback& item : feedback_of(packet, track_ssrcs_, index)) {
      // Items that reached no active slot are not logged.
      if (!quality::apply_feedback(viewer_.slots, index, item, now)) continue;
      log::debug(kHostLogTarget, "viewer feedback",
                 {log::value("index", index), log::display("feedback", quality::feedback_text(item))});
    }
  }

  void on_tick() {
    next_tick_ += std::chrono::seconds(1);  // ticks missed while busy follow back to back
    const auto now = clock_.now_mono();
    for (std::size_t i = 0; i < viewer_.slots.size(); ++i) {
      if (!viewer_.slots[i].active()) continue;
      quality::tick(viewer_.slots[i], i < link_.video.size() ? link_.video[i].bytes_sent : 0, now);
      // A viewer hears nothing of a still screen; a padding packet now and
      // then keeps its reception, and so its reports, going.
      if (i >= link_.video.size() || now - last_video_[i] < kKeepAliveAfter) continue;
      // Restarted on a keep-alive too, so a still screen gets one roughly every `kKeepAliveAfter`;
      // a failed one is only logged.
      last_video_[i] = now;
      if (auto sent = webrtc::send_keepalive(link_.video[i]); !sent)
        log::debug(kHostLogTarget, "keep-alive not sent", {log::value("index", i), log::display("error", sent.error().text())});
    }
  }

  ViewerStream& viewer_;
  webrtc::PeerLink& link_;
  runtime::Receiver<audio::AudioPacket>& audio_;
  runtime::Clock& clock_;
  std::minstd_rand rng_;
  std::chrono::steady_clock::time_point next_tick_{};
  bool feedback_on_ = true;
  bool audio_on_ = true;
  bool served_ = false;
  bool started_ = false;
  bool first_sent_ = false;
  media::SharedCursorShape pending_shape_;
  std::vector<std::uint32_t> track_ssrcs_;
  // When each screen track last carried video.
  std::vector<std::chrono::steady_clock::time_point> last_video_;
  // The screen tracks' RTCP of this run; the pumps feeding it end when
  // `stop_pumps_` goes with the run.
  runtime::Receiver<RtcpRead> rtcp_;
  // Capacity one; the pumps take their receivers through `subscribe` in `start`.
  runtime::BroadcastSender<bool> stop_pumps_ = runtime::broadcast<bool>(1).first;
};

StreamRun::StreamRun(ViewerStream& viewer, webrtc::PeerLink& link, runtime::Receiver<audio::AudioPacket>& audio,
                     runtime::Clock& clock)
    : impl_(std::make_unique<Impl>(viewer, link, audio, clock)) {}

StreamRun::~StreamRun() = default;

// Each call starts a new coroutine on the same state, which is how a repeated `serve` continues
// the run.
asio::awaitable<Result<StreamEnd, StreamError>> StreamRun::serve() { return impl_->run(); }

std::string StreamError::text() const {
  if (const auto* transport = std::get_if<transport::webrtc::TransportError>(&detail_)) return transport->text();
  return "encoder unavailable";
}

std::vector<quality::Feedback> feedback_of(std::span<const std::uint8_t> compound,
                                           std::span<const std::uint32_t> track_ssrcs, std::size_t index) {
  std::vector<quality::Feedback> out;
  // An index past the SSRCs, or a packet that does not parse, gives no feedback.
  if (index >= track_ssrcs.size()) return out;
  const std::uint32_t ssrc = track_ssrcs[index];
  auto items = webrtc::parse_rtcp(compound);
  if (!items) return out;
  // True when no lower-index track's SSRC appears: a packet naming tracks 0 and 2 yields its
  // estimates through track 0 only.
  const bool takes_estimates = std::none_of(track_ssrcs.begin(), track_ssrcs.begin() + static_cast<std::ptrdiff_t>(index),
                                            [&](std::uint32_t lower) { return webrtc::mentions(*items, lower); });
  for (const webrtc::RtcpItem& item : *items) {
    // A key-frame request for this SSRC is checked first, so such an item is never read as an
    // estimate or a report.
    if (webrtc::asks_key_frame(item, ssrc)) {
      out.emplace_back(quality::Keyframe{});
    } else if (const auto* remb = std::get_if<webrtc::Remb>(&item); remb && takes_estimates) {
      out.emplace_back(quality::Bandwidth{static_cast<std::uint32_t>(std::min<std::uint64_t>(remb->bitrate, kU32Max))});
    } else if (const auto* report = std::get_if<webrtc::ReceiverReport>(&item)) {
      if (const auto* block = webrtc::report_for(*report, ssrc)) out.emplace_back(quality::Loss{block->fraction_lost});
    }
  }
  return out;
}

std::string trace_message(std::uint64_t screen, std::uint32_t rtp_timestamp, std::uint32_t target_bps,
                          const media::FrameTrace& trace) {
  std::string out;
  json::Writer w(out);
  // Writes {"screen", "rtp_timestamp", "target_bps", "trace": {"frame_id", "marks"}}, with the
  // screen clamped to 32 bits.
  w.begin_object()
      .member("screen", static_cast<std::uint32_t>(std::min<std::uint64_t>(screen, kU32Max)))
      .member("rtp_timestamp", rtp_timestamp)
      .member("target_bps", target_bps)
      .key("trace")
      .begin_object()
      .member("frame_id", trace.frame_id)
      .member("marks", trace.marks)
      .end_object()
      .end_object();
  return out;
}

asio::awaitable<Result<StreamEnd, StreamError>> stream_to_viewer(ViewerStream& viewer, webrtc::PeerLink& link,
                                                                 runtime::Receiver<audio::AudioPacket>& audio,
                                                                 runtime::Clock& clock) {
  // The run lives in this coroutine's frame, so it and its pumps end when this call returns.
  StreamRun run(viewer, link, audio, clock);
  Outcome outcome = co_await run.serve();
  co_return outcome;
}

}  // namespace zelk::host
