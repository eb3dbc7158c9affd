// A receive-only WebRTC viewer for the peer-transport tests, on GStreamer's
// webrtcbin: it answers the host's offer, decodes the VP9 screens and the
// Opus sound it receives, takes the host's data channels, and can send a
// picture loss indication or lose one video packet on purpose so that a NACK
// has to bring it back. Tests drive it through blocking calls with a limit.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif

#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "support/limits.hpp"

namespace zelk::test {

// Starts GStreamer once per process.
void init_gstreamer();

// Makes `webrtc` (a webrtcbin not yet offering or answering) gather one host
// candidate on 127.0.0.1 only, over UDP.
void bind_to_loopback(GstElement* webrtc);

struct WebrtcViewerOptions {
  // False answers the sound m-line as rejected (port 0, outside the bundle).
  bool audio = true;
  // True states in the answer a fingerprint that is not the one of the
  // certificate the viewer presents, as an impostor would.
  bool state_other_certificate = false;
  // The DTLS certificate the viewer presents, followed by its private key,
  // both PEM. Empty: webrtcbin's own, one per process. A viewer keeps the
  // certificate it attested for every connection of a session by giving the
  // same text to each new viewer, as a browser passes one generated
  // certificate to each new peer connection.
  std::string certificate_pem{};
};

// A data channel as the viewer received it.
struct SeenChannel {
  std::string label;
  bool ordered = true;
  int max_retransmits = -1;  // -1: reliable
  bool open = false;
  bool closed = false;
};

// What the viewer saw so far (a copy).
struct ViewerSeen {
  bool connected = false;   // the peer connection reached connected
  bool failed = false;      // it reached failed or closed
  std::map<std::uint32_t, std::uint64_t> video_frames;  // decoded VP9 frames per SSRC
  std::uint64_t audio_frames = 0;                       // decoded Opus buffers
  float audio_peak = 0;  // the loudest decoded sample so far, from 0 (silence) to 1
  std::uint64_t video_packets = 0;  // video RTP packets that reached a jitter buffer
  std::optional<std::uint16_t> dropped_sequence;  // the video packet lost on purpose
  bool recovered = false;                         // it reached the jitter buffer after all
  std::vector<SeenChannel> channels;              // in the order they were announced
  std::vector<std::string> errors;                // pipeline errors

  // The channel with that label, or null.
  const SeenChannel* channel(std::string_view label) const {
    for (const auto& c : channels) {
      if (c.label == label) return &c;
    }
    return nullptr;
  }
};

// One message a data channel delivered.
struct ChannelMessage {
  bool binary = false;
  std::string bytes;
};

// What the viewer saw, as text for a failure message.
std::string describe(const ViewerSeen& seen);

// The reply of a promise, waited for on a thread that is not webrtcbin's.
Result<const GstStructure*> wait_reply(GstPromise* promise, std::string_view step);
// The text of a session description, and that text cut into its non-empty
// lines (line ends removed).
std::string sdp_text(GstWebRTCSessionDescription* description);
std::vector<std::string> sdp_lines(std::string_view sdp);

// Owned by one test. GStreamer calls in on its own threads; `mutex_` guards
// every member below it and `changed_` wakes the waiting test thread. The bus
// is served by a GLib main loop on `loop_thread_`.
class WebrtcViewer {
 public:
  using Clock = std::chrono::steady_clock;
  // A step of the two webrtcbins over the loopback (an answer, the
  // connection, the next frames): a second or two on a quiet machine.
  static constexpr std::chrono::milliseconds kLimit = allowing(std::chrono::seconds(3));

  explicit WebrtcViewer(WebrtcViewerOptions options = {});
  ~WebrtcViewer();
  WebrtcViewer(const WebrtcViewer&) = delete;
  WebrtcViewer& operator=(const WebrtcViewer&) = delete;

  // Applies the host's offer and returns the answer text (all candidates
  // inside), or why not.
  Result<std::string> answer(std::string_view offer, std::chrono::milliseconds limit = kLimit);

  // Waits until `check` holds for what was seen; false when `limit` passed.
  bool wait_for(const std::function<bool(const ViewerSeen&)>& check, std::chrono::milliseconds limit = kLimit);
  bool wait_connected(std::chrono::milliseconds limit = kLimit);
  // Waits until `count` channels are open.
  bool wait_channels_open(std::size_t count, std::chrono::milliseconds limit = kLimit);
  ViewerSeen seen() const;

  // Sends text on the channel with that label; false when there is none or it fails.
  bool send_text(std::string_view label, std::string_view text);
  // Sends one binary message; waits first, as a browser's sender watching
  // its buffered amount would, while the channel holds more than `most_buffered`
  // unsent bytes. False when there is no such channel, it fails, or the
  // channel holds them past `limit`.
  bool send_binary(std::string_view label, std::span<const std::uint8_t> bytes,
                   std::uint64_t most_buffered = std::uint64_t{1} << 20, std::chrono::milliseconds limit = kLimit);
  // The next message received on that channel (binary ones as their bytes).
  std::optional<std::string> next_message(std::string_view label, std::chrono::milliseconds limit = kLimit);
  // The same, saying whether it came as text or as binary.
  std::optional<ChannelMessage> next_channel_message(std::string_view label,
                                                     std::chrono::milliseconds limit = kLimit);

  // Asks the sender of `ssrc` for a key frame with a PLI; false when no
  // video of that SSRC has arrived.
  bool send_pli(std::uint32_t ssrc);
  // Loses the `nth` video RTP packet (from 0, counted over all screens, a
  // resent copy not counted) as it arrives, before decryption; the jitter
  // buffer then NACKs it.
  void drop_video_packet(std::uint64_t nth);
  // The network under the viewer goes away: from now on no packet of the
  // connection leaves or arrives (media, RTCP, data channels), while the
  // ICE agent still answers its checks, as when a path stops carrying data.
  void cut();
  // From now on (until `hold_rtcp(false)`) the viewer's RTCP reports do not
  // leave, while its data channels and the media still go both ways, as when
  // a busy viewer's reports fall behind.
  void hold_rtcp(bool held = true);

 private:
  struct Channel {
    GstWebRTCDataChannel* channel = nullptr;
    std::deque<ChannelMessage> inbox;
  };

  static void on_pad_added(GstElement*, GstPad* pad, WebrtcViewer* self);
  static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, WebrtcViewer* self);
  static void on_new_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, WebrtcViewer* self);
  static GstPadProbeReturn on_jitter_input(GstPad*, GstPadProbeInfo* info, WebrtcViewer* self);
  void count_jitter_input(GstBuffer* buffer);  // one packet on its way into a jitter buffer
  static GstPadProbeReturn on_encrypted_input(GstPad*, GstPadProbeInfo* info, WebrtcViewer* self);
  static void watch_wire(GstElement* element, const char* pad_name, WebrtcViewer* self);
  static void watch_outgoing_rtcp(GstElement* nicesink, WebrtcViewer* self);
  bool lose_if_chosen(GstBuffer* buffer);
  void note_channel_state(GstWebRTCDataChannel* channel);
  void receive(GstWebRTCDataChannel* channel, ChannelMessage message);
  // A reference to the stack's channel with that label, or null.
  GstWebRTCDataChannel* take_channel(std::string_view label);
  void update(const std::function<void(ViewerSeen&)>& change);
  std::string rewrite_answer(std::string sdp) const;

  const WebrtcViewerOptions options_;
  std::string given_fingerprint_;  // "sha-256 AB:CD:..." of the given certificate
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ViewerSeen seen_;
  std::map<std::string, Channel, std::less<>> channels_;
  std::map<std::uint32_t, GstPad*> depay_sinks_;  // per video SSRC, to send a PLI upstream
  std::set<std::uint8_t> video_payload_types_;    // from the offer
  std::atomic<bool> cut_{false};
  std::atomic<bool> hold_rtcp_{false};
  std::optional<std::uint64_t> drop_nth_;
  std::set<std::pair<std::uint32_t, std::uint16_t>> arrived_;  // video (SSRC, sequence) until the loss
};

}  // namespace zelk::test
