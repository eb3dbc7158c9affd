#include "transport/peer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <sodium.h>

#include "identity/trust.hpp"
#include "logging/log.hpp"
#include "runtime/detached.hpp"
#include "logging/throttle.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/runtime.hpp"
#include "transport/answer.hpp"
#include "runtime/select.hpp"
#include "transport/gst.hpp"
#include "transport/offer.hpp"
#include "transport/rtcp.hpp"
#include "transport/teardown.hpp"

namespace zelk::transport::webrtc {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr std::string_view kTarget = "zelk_remote_core::transport::webrtc";
constexpr std::string_view kStreamId = "zelk-remote";
// The appsrc queue of a track: about a second of a busy screen. The oldest
// packets go first when it is full, so a stalled connection costs no memory.
constexpr guint64 kTrackQueueBytes = 4 * 1024 * 1024;
// Packets back that SRTP still encrypts a resend of: the history of a track,
// with room to spare.
constexpr guint kSrtpReplayWindow = 2 * PacketHistory::kDefaultCapacity;
// The pause between two ICE connectivity checks: the least ICE allows.
constexpr guint kCheckPacingMs = 5;
// Queued RTCP packets per track that nobody has read yet; older ones are
// dropped beyond this (the sound track's reports are never read).
constexpr std::size_t kRtcpQueue = 256;

TransportError stack_error(std::string text) { return TransportError::Webrtc{std::move(text)}; }

// The DTLS transport a transceiver sends on, once the offer has made it.
gst::Ref<GstWebRTCDTLSTransport> sending_transport(GstWebRTCRTPTransceiver* transceiver) {
  GstWebRTCRTPSender* sender_raw = nullptr;
  g_object_get(transceiver, "sender", &sender_raw, nullptr);
  auto sender = gst::adopt(sender_raw);
  if (!sender) return nullptr;
  GstWebRTCDTLSTransport* transport_raw = nullptr;
  g_object_get(sender.get(), "transport", &transport_raw, nullptr);
  return gst::adopt(transport_raw);
}

// Tells the watchers of every ICE transport of `webrtc` that has gathered
// all its candidates its gathering state once more.
void repeat_complete_gathering(GstElement* webrtc) {
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers == nullptr) return;
  std::vector<gst::Ref<GstWebRTCICETransport>> told;
  for (guint i = 0; i < transceivers->len; ++i) {
    auto dtls = sending_transport(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i));
    if (!dtls) continue;
    GstWebRTCICETransport* ice_raw = nullptr;
    g_object_get(dtls.get(), "transport", &ice_raw, nullptr);
    auto ice = gst::adopt(ice_raw);
    if (!ice || std::any_of(told.begin(), told.end(), [&](const auto& t) { return t.get() == ice.get(); })) continue;
    GstWebRTCICEGatheringState state{};
    g_object_get(ice.get(), "gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) continue;
    g_object_notify(G_OBJECT(ice.get()), "gathering-state");
    told.push_back(std::move(ice));
  }
  g_array_unref(transceivers);
}

// Set once the stack's start has ended; read without a lock by every later
// start. Trivially destructible, like the once-flag: a first start still
// running on its own thread as the process exits finds both where they were.
std::atomic<bool> stack_started{false};
static_assert(std::is_trivially_destructible_v<std::atomic<bool>> &&
              std::is_trivially_destructible_v<std::once_flag>);

}  // namespace

void gst::ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    register_static_plugins();
    stack_started.store(true, std::memory_order_release);
  });
}

std::string_view transport_event_name(TransportEvent event) {
  switch (event) {
    case TransportEvent::Gathered: return "gathered";
    case TransportEvent::Connected: return "connected";
    case TransportEvent::Lost: return "lost";
  }
  return "lost";
}

Result<std::string, TransportError> pem_certificate_fingerprint(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const std::size_t begin = pem.find(kBegin);
  const std::size_t end = begin == std::string_view::npos ? begin : pem.find(kEnd, begin);
  if (end == std::string_view::npos) return fail(stack_error("the PEM text holds no certificate"));
  const std::string_view body = pem.substr(begin + kBegin.size(), end - begin - kBegin.size());
  std::vector<unsigned char> der(body.size());
  std::size_t der_size = 0;
  if (::sodium_base642bin(der.data(), der.size(), body.data(), body.size(), " \t\r\n", &der_size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
      der_size == 0) {
    return fail(stack_error("the certificate's PEM text is not valid base64"));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  ::crypto_hash_sha256(digest, der.data(), der_size);
  std::string hex;
  for (const unsigned char byte : digest) hex += fmt::format("{:02X}", byte);
  return hex;
}

// No transport-wide congestion feedback is offered: a Chromium viewer that
// may send it sends no REMB at all, and the bandwidth estimate that rate
// control reads comes only from REMB.
const CodecCapability& vp9_capability() {
  static const CodecCapability codec{"video/VP9", 90000, 0, "profile-id=0", {"goog-remb", "nack", "nack pli"}, 98};
  return codec;
}

const CodecCapability& opus_capability() {
  static const CodecCapability codec{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {}, 111};
  return codec;
}

// --- Tracks ---

namespace {

// The caps that make webrtcbin offer exactly the host's codec: unknown fields
// become the fmtp line in field order, "rtcp-fb-*" the feedback it knows,
// "a-*" raw attribute lines (goog-remb, which its writer lacks), and
// "extmap-<id>" the header extensions. With the SSRC for the appsrc.
gst::Caps track_caps(TrackKind kind, const CodecCapability& codec, std::optional<std::uint32_t> ssrc) {
  const bool video = kind == TrackKind::Video;
  const std::string mime = codec.mime_type.substr(codec.mime_type.find('/') + 1);
  std::string encoding;
  for (const char c : mime) encoding += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, video ? "video" : "audio",
                                      "encoding-name", G_TYPE_STRING, encoding.c_str(), "payload", G_TYPE_INT,
                                      static_cast<int>(codec.payload_type), "clock-rate", G_TYPE_INT,
                                      static_cast<int>(codec.clock_rate), nullptr);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  if (codec.channels > 0) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(codec.channels).c_str(), nullptr);
  }
  std::string_view fmtp = codec.fmtp;
  while (!fmtp.empty()) {
    const std::string_view pair = fmtp.substr(0, fmtp.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      gst_structure_set(s, std::string(pair.substr(0, eq)).c_str(), G_TYPE_STRING,
                        std::string(pair.substr(eq + 1)).c_str(), nullptr);
    }
    fmtp.remove_prefix(std::min(fmtp.size(), pair.size() + 1));
  }
  std::vector<std::string> raw_feedback;
  bool transport_cc = false;
  for (const std::string& fb : codec.feedback) {
    if (fb == "nack") {
      gst_structure_set(s, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, nullptr);
    } else if (fb == "nack pli") {
      gst_structure_set(s, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, nullptr);
    } else if (fb == "transport-cc") {
      transport_cc = true;
    } else {
      raw_feedback.push_back(fmt::format("{} {}", codec.payload_type, fb));
    }
  }
  // webrtcbin adds "ccm fir" to every video codec and "transport-cc" to
  // every codec unless told not to.
  if (video) gst_structure_set(s, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, FALSE, nullptr);
  gst_structure_set(s, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, transport_cc ? TRUE : FALSE, nullptr);
  for (const std::string& fb : raw_feedback) gst_structure_set(s, "a-rtcp-fb", G_TYPE_STRING, fb.c_str(), nullptr);
  for (const OfferedExtension& ext : offered_extensions()) {
    if (video ? !ext.video : !ext.audio) continue;
    gst_structure_set(s, fmt::format("extmap-{}", ext.id).c_str(), G_TYPE_STRING, std::string(ext.uri).c_str(),
                      nullptr);
  }
  if (ssrc) gst_structure_set(s, "ssrc", G_TYPE_UINT, *ssrc, nullptr);
  return gst::Caps(caps);
}

// A local track: the host's RTP packets go into an appsrc that feeds one
// webrtcbin sink pad. Shared by the link, the RTP sending and the
// connection's RTCP routing; `mutex_` guards the appsrc and the RTCP sender.
class GstRtpTrack final : public RtpTrack {
 public:
  GstRtpTrack(std::string id, TrackKind kind, std::uint32_t ssrc, CodecCapability codec)
      : id_(std::move(id)), kind_(kind), ssrc_(ssrc), codec_(std::move(codec)) {
    auto [tx, rx] = runtime::bounded_channel<std::vector<std::uint8_t>>(kRtcpQueue);
    rtcp_tx_ = std::move(tx);
    rtcp_rx_ = std::move(rx);
  }

  const std::string& id() const override { return id_; }
  TrackKind kind() const override { return kind_; }
  std::uint32_t ssrc() const override { return ssrc_; }
  const CodecCapability& codec() const override { return codec_; }

  Result<void, TransportError> write_rtp(std::span<const std::uint8_t> packet) override {
    history_.remember(std::vector<std::uint8_t>(packet.begin(), packet.end()));
    auto pushed = push(packet);
    if (pushed && !sent_any_.exchange(true)) {
      std::function<void()> first_sent;
      {
        std::lock_guard lock(mutex_);
        first_sent = first_sent_;
      }
      if (first_sent) first_sent();
    }
    return pushed;
  }

  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv_rtcp() override {
    co_return co_await rtcp_rx_.recv();
  }
  std::optional<std::vector<std::uint8_t>> try_recv_rtcp() override {
    auto item = rtcp_rx_.try_recv();
    if (!item) return std::nullopt;
    return std::move(*item);
  }

  // Called by the connection only. `first_sent` runs once, after the first
  // packet written.
  void attach(GstElement* appsrc, std::function<void()> first_sent) {
    std::lock_guard lock(mutex_);
    appsrc_ = gst::retain(appsrc);
    first_sent_ = std::move(first_sent);
  }
  void deliver_rtcp(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mutex_);
    (void)rtcp_tx_.try_send(std::move(packet));  // a full queue drops the newest: nobody reads it
  }
  void end_rtcp() {
    std::lock_guard lock(mutex_);
    rtcp_tx_.close();
  }
  // Writes a remembered packet again; false when it is no longer held.
  bool resend(std::uint16_t sequence) {
    auto packet = history_.find(sequence);
    if (!packet) return false;
    return push(*packet).has_value();
  }

 private:
  Result<void, TransportError> push(std::span<const std::uint8_t> packet) {
    gst::Ref<GstElement> appsrc;
    {
      std::lock_guard lock(mutex_);
      appsrc = gst::retain(appsrc_.get());
    }
    if (!appsrc) return fail(stack_error("the track is not attached to a connection"));
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer);
    if (flow != GST_FLOW_OK) {
      return fail(stack_error(fmt::format("could not write an RTP packet: {}", gst_flow_get_name(flow))));
    }
    return {};
  }

  const std::string id_;
  const TrackKind kind_;
  const std::uint32_t ssrc_;
  const CodecCapability codec_;
  PacketHistory history_;
  std::mutex mutex_;
  gst::Ref<GstElement> appsrc_;
  std::function<void()> first_sent_;
  std::atomic<bool> sent_any_{false};
  runtime::BoundedSender<std::vector<std::uint8_t>> rtcp_tx_;
  runtime::Receiver<std::vector<std::uint8_t>> rtcp_rx_;
};

}  // namespace

RtpTrackHandle new_rtp_track(std::string id, TrackKind kind, std::uint32_t ssrc, CodecCapability codec) {
  return std::make_shared<GstRtpTrack>(std::move(id), kind, ssrc, std::move(codec));
}

// --- Data channels ---

namespace {

// Where the stack's callbacks post their jobs: the connection's strand, until
// the connection stops. A stopped connection's teardown runs on a thread of
// its own and may still call back after the runtime behind the strand has
// gone. Shared by the connection and every callback's context; `mutex_`
// guards the strand.
class CallbackGate {
 public:
  explicit CallbackGate(Strand strand) : strand_(std::move(strand)) {}

  template <class F>
  void post(F job) {
    std::lock_guard lock(mutex_);
    if (strand_) asio::post(*strand_, std::move(job));
  }
  void close() {
    std::lock_guard lock(mutex_);
    strand_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<Strand> strand_;
};
using Gate = std::shared_ptr<CallbackGate>;

// One webrtcbin data channel. Shared by the link and the tasks that send on
// it; `mutex_` guards the event sender, which the stack's threads feed through
// the connection's strand and a close may end from the owner's task.
class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  // `heard` runs on the connection's strand after each message the viewer sent.
  GstDataChannel(GstWebRTCDataChannel* channel, std::string label, std::function<void()> heard)
      : channel_(gst::retain(channel)), label_(std::move(label)), heard_(std::move(heard)) {
    auto [tx, rx] = runtime::unbounded_channel<ChannelEvent>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Wires the stack's signals; each copies what it got and posts it to `strand`.
  void listen(Gate gate);

  const std::string& label() const override { return label_; }

  Result<ChannelState, TransportError> state() const override {
    GstWebRTCDataChannelState state{};
    g_object_get(channel_.get(), "ready-state", &state, nullptr);
    switch (static_cast<int>(state)) {
      case 0:  // webrtcbin's value before the offer: not yet connecting
      case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return ChannelState::Connecting;
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return ChannelState::Open;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return ChannelState::Closing;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return ChannelState::Closed;
    }
    return fail(stack_error(fmt::format("unknown data channel state {}", static_cast<int>(state))));
  }

  boost::asio::awaitable<Result<void, TransportError>> send_text(std::string text) override {
    GError* raw = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), &raw);
    gst::ErrorPtr error(raw);
    if (!sent) co_return fail(stack_error(error ? error->message : "the data channel did not take the message"));
    co_return Result<void, TransportError>{};
  }

  boost::asio::awaitable<Result<void, TransportError>> send_data(std::vector<std::uint8_t> bytes) override {
    // The stack queues without limit: a sender of a large file waits here
    // while the channel holds more than it can soon pass on.
    constexpr guint64 kMostBuffered = 4u << 20;
    for (;;) {
      // A channel closed meanwhile never passes its queue on.
      if (finished()) co_return fail(stack_error("the data channel is closed"));
      guint64 buffered = 0;
      g_object_get(channel_.get(), "buffered-amount", &buffered, nullptr);
      if (buffered <= kMostBuffered) break;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* raw = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_.get(), data, &raw);
    g_bytes_unref(data);
    gst::ErrorPtr error(raw);
    if (!sent) co_return fail(stack_error(error ? error->message : "the data channel did not take the message"));
    co_return Result<void, TransportError>{};
  }

  boost::asio::awaitable<std::optional<ChannelEvent>> next_event() override { co_return co_await rx_.recv(); }

  // Queues an event for the reader; a close ends the stream. Nothing after the close.
  void report(ChannelEvent event) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    const bool closed = std::holds_alternative<ChannelClosed>(event);
    (void)tx_.send(std::move(event));
    if (closed) {
      finished_ = true;
      tx_.close();
    }
  }

  void close_stack_channel() { gst_webrtc_data_channel_close(channel_.get()); }

  // Whether the close was reported.
  bool finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  struct Context {
    std::weak_ptr<GstDataChannel> channel;
    Gate gate;
    void post(ChannelEvent event) const {
      gate->post([weak = channel, event = std::move(event)]() mutable {
        if (auto channel = weak.lock()) channel->receive(std::move(event));
      });
    }
  };

  void receive(ChannelEvent event) {
    const bool message = std::holds_alternative<TextMessage>(event) || std::holds_alternative<BinaryMessage>(event);
    report(std::move(event));
    if (message && heard_) heard_();
  }

  gst::Ref<GstWebRTCDataChannel> channel_;
  const std::string label_;
  const std::function<void()> heard_;
  std::mutex mutex_;
  bool finished_ = false;
  runtime::Sender<ChannelEvent> tx_;
  runtime::Receiver<ChannelEvent> rx_;
};

void GstDataChannel::listen(Gate gate) {
  const Context context{weak_from_this(), std::move(gate)};
  gpointer instance = channel_.get();
  gst::connect(instance, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                 static_cast<Context*>(data)->post(ChannelOpened{});
               }),
               context);
  gst::connect(instance, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                 static_cast<Context*>(data)->post(ChannelClosed{});
               }),
               context);
  gst::connect(instance, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* error, gpointer data) {
                 static_cast<Context*>(data)->post(ChannelFault{error ? error->message : "unknown error"});
               }),
               context);
  gst::connect(instance, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
                 static_cast<Context*>(data)->post(TextMessage{text ? text : ""});
               }),
               context);
  gst::connect(instance, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
                 gsize size = 0;
                 const auto* raw = static_cast<const std::uint8_t*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
                 static_cast<Context*>(data)->post(BinaryMessage{std::vector<std::uint8_t>(raw, raw + size)});
               }),
               context);
  gst::connect(instance, "on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                 static_cast<Context*>(data)->post(BufferedAmountLow{});
               }),
               context);
}

}  // namespace

// --- The connection ---

namespace {

// The sending side webrtcbin makes for each channel the viewer opens: a bin
// holding one appsrc, whose streaming thread lives as long as the pipeline
// unless stopped. Found as the stack adds them; shared by the stack's threads
// and the connection's strand under `mutex`.
struct ViewerSources {
  std::atomic<bool> own_channels_made{false};  // anything like it added later is the viewer's
  std::mutex mutex;
  std::vector<gst::Ref<GstElement>> running;

  static bool is_channel_source(GstElement* element) {
    if (!GST_IS_BIN(element)) return false;
    GstBin* bin = GST_BIN(element);
    GST_OBJECT_LOCK(bin);
    GstElementFactory* factory =
        bin->numchildren == 1 ? gst_element_get_factory(static_cast<GstElement*>(bin->children->data)) : nullptr;
    const bool source = factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "appsrc") == 0;
    GST_OBJECT_UNLOCK(bin);
    return source;
  }

  // Stops, off the caller's thread, each source that a closed channel has
  // left unlinked; a source still linked carries a channel that is open or
  // still closing.
  void stop_unlinked() {
    std::vector<gst::Ref<GstElement>> unlinked;
    {
      std::lock_guard lock(mutex);
      for (auto it = running.begin(); it != running.end();) {
        auto pad = gst::adopt(gst_element_get_static_pad(it->get(), "src"));
        if (pad && gst_pad_is_linked(pad.get())) {
          ++it;
          continue;
        }
        unlinked.push_back(std::move(*it));
        it = running.erase(it);
      }
    }
    for (auto& source : unlinked) {
      // A state change may wait on the stack's locks: GStreamer's own threads
      // run it. Locked, so that the pipeline's later changes leave it stopped.
      gst_element_call_async(
          source.get(),
          [](GstElement* element, gpointer) {
            gst_element_set_locked_state(element, TRUE);
            gst_element_set_state(element, GST_STATE_NULL);
          },
          nullptr, nullptr);
    }
  }
};

}  // namespace

// The stack's connection and everything the host keeps beside it. Shared by
// the link and the strand jobs; the stack's callbacks only hold it weakly and
// post to `strand`, so the last release never happens on a GStreamer thread.
// The stack's set-up, its state changes and its last releases may wait on
// the stack's own threads: they run on threads of their own (see
// `runtime::run_detached`), never on the caller's. Fields marked "strand"
// are only touched by jobs on `strand`; `mutex_` guards the answer and its
// time; the set-up's fields are fixed once the build job has handed the
// connection over.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  PeerConnection(Strand strand, runtime::Clock& clock, runtime::Sender<TransportEvent> events)
      : strand_(std::move(strand)),
        gate_(std::make_shared<CallbackGate>(strand_)),
        clock_(clock),
        events_(std::move(events)),
        refused_channels_(clock, kTarget, "data channel refused: the host did not open it"),
        created_(clock.now_mono()) {}
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  Result<void, TransportError> setup(const DtlsCertificate& certificate, const IceSettings& ice,
                                     boost::asio::ip::address_v4 local_ip, bool relay_only);
  Result<void, TransportError> add_track(const std::shared_ptr<GstRtpTrack>& track);
  Result<void, TransportError> start();
  Result<std::shared_ptr<GstDataChannel>, TransportError> new_channel(const std::string& label, bool ordered,
                                                                       std::optional<std::uint16_t> retransmits);

  // The offer and answer steps.
  boost::asio::awaitable<Result<void, TransportError>> make_local_offer();
  Result<std::string, TransportError> local_offer_text();
  boost::asio::awaitable<Result<void, TransportError>> apply_answer(std::string answer);

  // Stops the media and ends every channel; posts `Lost` once. From an Asio
  // thread; never blocks. Yields the end of the stack's teardown, or nothing
  // when it had started before.
  runtime::OneshotReceiver<std::monostate> close();

  // Whether the stack's statistics name a relay candidate at either end of
  // the connection's candidate pair.
  boost::asio::awaitable<bool> uses_relay();

 private:
  struct Context {
    std::weak_ptr<PeerConnection> pc;
    Gate gate;
    template <class F>
    void post(F job) const {
      gate->post([weak = pc, job = std::move(job)]() mutable {
        if (auto pc = weak.lock()) job(*pc);
      });
    }
  };

  // Waits for a promise of the stack without blocking a thread: the reply is
  // copied out in the stack's thread and handed over through the strand.
  boost::asio::awaitable<Result<gst::Structure, TransportError>> emit_with_promise(const char* signal,
                                                                                  gpointer argument);

  void on_gathering_state(GstWebRTCICEGatheringState state);
  void on_connection_state(GstWebRTCPeerConnectionState state);
  void on_rtcp(std::vector<std::uint8_t> packet);
  void on_first_rtp();
  void refuse_channel(gst::Ref<GstWebRTCDataChannel> channel);
  void arm_watchdog();
  bool peer_certificate_matches();
  void log_connected();
  void attach_rtcp();
  void post_event(TransportEvent event) { (void)events_.send(event); }
  runtime::OneshotReceiver<std::monostate> stop();
  static boost::asio::awaitable<void> watch_rtcp(std::weak_ptr<PeerConnection> weak, std::uint64_t round);

  friend boost::asio::awaitable<Result<PeerLink, TransportError>> build_peer_connection(
      std::chrono::steady_clock::time_point, const DtlsCertificate&, const std::vector<session::IceServerJson>&,
      std::uint32_t, boost::asio::ip::address_v4, bool, runtime::Clock&);
  friend void close_peer(PeerConnection& pc);
  friend void end_channel_early(PeerConnection& pc, const DataChannel& channel);

  Strand strand_;
  Gate gate_;  // the stack's callbacks post through it
  runtime::Clock& clock_;
  runtime::Sender<TransportEvent> events_;  // strand (and close)
  gst::Ref<GstElement> pipeline_;  // handed to the teardown when it starts
  gst::Ref<GstElement> webrtc_;
  gst::Ref<GObject> nice_agent_;  // libnice's agent, when the ICE object tells it
  std::string fingerprint_;  // of the certificate presented, normalised
  std::vector<std::shared_ptr<GstRtpTrack>> tracks_;  // fixed once built
  std::vector<TrackRename> renames_;                  // fixed once built
  std::vector<gst::Ref<GstWebRTCRTPTransceiver>> transceivers_;
  std::vector<std::weak_ptr<GstDataChannel>> channels_;  // fixed once built
  std::atomic<bool> closed_{false};
  std::atomic<bool> torn_down_{false};  // the teardown has started
  std::atomic<bool> rtcp_attached_{false};
  // strand: the watchdog's state.
  bool connected_ = false;
  bool rtp_sent_ = false;  // a first RTP packet went out on some track
  bool watching_ = false;
  std::uint64_t watch_round_ = 0;
  log::ThrottledWarning refused_channels_;  // strand: the channels the viewer opened
  const std::shared_ptr<ViewerSources> viewer_sources_ = std::make_shared<ViewerSources>();
  // The last RTCP packet or data-channel message from the viewer: a viewer
  // whose reports fall behind while its messages arrive is still there.
  std::chrono::steady_clock::time_point last_heard_{};
  // Taken on the caller's thread: the set-up runs on a thread of its own,
  // which may outlive the caller and its clock. For the gathering time.
  const std::chrono::steady_clock::time_point created_;
  std::mutex mutex_;
  std::string offer_;   // the offer as the stack made it, for the answer's check
  std::string answer_;  // the applied answer, for the certificate check
  std::chrono::steady_clock::time_point answered_{};  // when it was given to the stack; for the connecting time
};

Result<void, TransportError> PeerConnection::setup(const DtlsCertificate& certificate, const IceSettings& ice,
                                                   boost::asio::ip::address_v4 local_ip, bool relay_only) {
  // A new pipeline's reference is floating: sunk here, so that the last
  // release of `pipeline_` frees it, and webrtcbin's threads and sockets
  // with it.
  pipeline_ = gst::adopt(static_cast<GstElement*>(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc) return fail(stack_error("could not create the webrtcbin element"));
  webrtc_ = gst::retain(webrtc);
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc);  // the pipeline takes the floating reference

  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  if (relay_only) gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
  if (ice.stun_server) g_object_set(webrtc, "stun-server", ice.stun_server->c_str(), nullptr);
  for (const std::string& turn : ice.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) return fail(stack_error("the TURN server was refused"));
  }
  for (const std::string& url : ice.unused_stun) {
    log::debug(kTarget, "STUN server not used: the stack takes one", {log::display("url", url)});
  }

  // One host candidate, on the given address only; no ICE-TCP.
  GstObject* agent_raw = nullptr;
  g_object_get(webrtc, "ice-agent", &agent_raw, nullptr);
  auto agent = gst::adopt(agent_raw);
  if (!agent) return fail(stack_error("webrtcbin has no ICE agent"));
  gboolean bound = FALSE;
  const std::string address = local_ip.to_string();
  g_signal_emit_by_name(agent.get(), "add-local-ip-address", address.c_str(), &bound);
  if (!bound) return fail(stack_error(fmt::format("the ICE agent cannot bind {}", address)));
  g_object_set(agent.get(), "ice-tcp", FALSE, nullptr);
  // libnice notices a peer that has gone only with keep-alive connectivity checks.
  GObject* nice_raw = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "agent")) {
    g_object_get(agent.get(), "agent", &nice_raw, nullptr);
    auto nice = gst::adopt(nice_raw);
    nice_agent_ = gst::retain(nice.get());
    if (nice && g_object_class_find_property(G_OBJECT_GET_CLASS(nice.get()), "keepalive-conncheck")) {
      g_object_set(nice.get(), "keepalive-conncheck", TRUE, nullptr);
    }
    // Server-reflexive and relay candidates come from the ICE servers only:
    // no port mapping is asked of the local router (UPnP IGD), which would
    // open it to inbound traffic unasked and holds gathering for its
    // discovery timeout.
    if (nice && g_object_class_find_property(G_OBJECT_GET_CLASS(nice.get()), "upnp")) {
      g_object_set(nice.get(), "upnp", FALSE, nullptr);
    }
    // The connectivity checks go out one per pacing interval (libnice: 20 ms).
    // With one host address and a relay there are only a few pairs to check,
    // and the connection comes up a few intervals sooner at the shortest
    // interval ICE allows.
    if (nice && g_object_class_find_property(G_OBJECT_GET_CLASS(nice.get()), "stun-pacing-timer")) {
      g_object_set(nice.get(), "stun-pacing-timer", kCheckPacingMs, nullptr);
    }
  }

  // The DTLS elements are made inside create-offer; each decoder gets the
  // certificate and key as it is added (a property set, nothing posted: it
  // must be in place before the element starts), each SRTP encoder its leave
  // to send a packet twice.
  auto fingerprint = pem_certificate_fingerprint(certificate.certificate_pem);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  fingerprint_ = std::move(*fingerprint);
  struct PemContext {
    std::shared_ptr<SecretBuffer> pem;
  };
  auto pem = std::make_shared<SecretBuffer>(certificate.certificate_pem);
  if (!certificate.certificate_pem.ends_with('\n')) pem->append("\n");
  pem->append(certificate.private_key_pem.view());
  pem->append(std::string_view("\0", 1));
  gst::connect(webrtc, "deep-element-added",
               G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
                 GstElementFactory* factory = gst_element_get_factory(element);
                 if (factory && std::strcmp(GST_OBJECT_NAME(factory), "dtlssrtpdec") == 0) {
                   const auto* context = static_cast<PemContext*>(data);
                   g_object_set(element, "pem", reinterpret_cast<const char*>(context->pem->data()), nullptr);
                 }
                 // A NACK is answered with the packet under its own sequence
                 // number. srtpenc refuses such a repeat by default, and one
                 // older than its replay window (128 packets) always, and either
                 // refusal stops the whole stream: the window covers every
                 // packet a track's history can resend.
                 if (factory && std::strcmp(GST_OBJECT_NAME(factory), "srtpenc") == 0) {
                   g_object_set(element, "allow-repeat-tx", TRUE, "replay-window-size", kSrtpReplayWindow, nullptr);
                 }
               }),
               PemContext{std::move(pem)});

  // The ICE agent may tell that it has gathered everything before it hands
  // over the last candidate it found (the two come from different threads).
  // webrtcbin then finds that candidate not yet in the local description,
  // keeps its gathering state at "gathering" and never looks again, and the
  // offer never goes out. Each candidate it puts in makes it look again
  // (on its own thread, after the candidate), as if the transport had just
  // completed.
  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement* element, guint, gchar*, gpointer) {
                     repeat_complete_gathering(element);
                   }),
                   nullptr);

  const Context context{weak_from_this(), gate_};
  gst::connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                 GstWebRTCICEGatheringState state{};
                 g_object_get(object, "ice-gathering-state", &state, nullptr);
                 static_cast<Context*>(data)->post([state](PeerConnection& pc) { pc.on_gathering_state(state); });
               }),
               context);
  gst::connect(webrtc, "element-added", G_CALLBACK(+[](GstBin*, GstElement* element, gpointer data) {
                 auto& sources = **static_cast<const std::shared_ptr<ViewerSources>*>(data);
                 if (!sources.own_channels_made.load() || !ViewerSources::is_channel_source(element)) return;
                 std::lock_guard lock(sources.mutex);
                 sources.running.push_back(gst::retain(element));
               }),
               viewer_sources_);
  // The host opens every channel a session uses; each one the viewer opens
  // would cost the host threads of the stack's until the session ends.
  gst::connect(webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
                 static_cast<Context*>(data)->post([channel = gst::retain(channel)](PeerConnection& pc) mutable {
                   pc.refuse_channel(std::move(channel));
                 });
               }),
               context);
  gst::connect(webrtc, "notify::connection-state", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                 GstWebRTCPeerConnectionState state{};
                 g_object_get(object, "connection-state", &state, nullptr);
                 static_cast<Context*>(data)->post([state](PeerConnection& pc) { pc.on_connection_state(state); });
               }),
               context);
  return {};
}

Result<void, TransportError> PeerConnection::add_track(const std::shared_ptr<GstRtpTrack>& track) {
  GstElement* webrtc = webrtc_.get();
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  if (!appsrc) return fail(stack_error("could not create an appsrc element"));
  gst_bin_add(GST_BIN(pipeline_.get()), appsrc);
  gst::Caps caps = track_caps(track->kind(), track->codec(), track->ssrc());
  g_object_set(appsrc, "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
               "max-bytes", kTrackQueueBytes, nullptr);
  gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");

  // webrtcbin 1.22 does not bind a pad requested after add-transceiver to that
  // transceiver (duplicate m-lines), so the pad comes first and its
  // transceiver is configured afterwards.
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
  auto pad = gst::adopt(gst_element_request_pad(webrtc, templ, nullptr, caps.get()));
  if (!pad) return fail(stack_error(fmt::format("webrtcbin refused the track {}", track->id())));
  GstWebRTCRTPTransceiver* transceiver_raw = nullptr;
  g_object_get(pad.get(), "transceiver", &transceiver_raw, nullptr);
  auto transceiver = gst::adopt(transceiver_raw);
  if (!transceiver) return fail(stack_error(fmt::format("the track {} has no transceiver", track->id())));
  // The preferences carry the SSRC too: the offer takes its a=ssrc line from
  // them whenever the appsrc has not negotiated its caps yet.
  gst::Caps preferences = track_caps(track->kind(), track->codec(), track->ssrc());
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               preferences.get(), nullptr);
  g_object_set(pad.get(), "msid", std::string(kStreamId).c_str(), nullptr);

  auto src_pad = gst::adopt(gst_element_get_static_pad(appsrc, "src"));
  if (gst_pad_link(src_pad.get(), pad.get()) != GST_PAD_LINK_OK) {
    return fail(stack_error(fmt::format("could not link the track {}", track->id())));
  }
  renames_.push_back({GST_OBJECT_NAME(transceiver.get()), track->id()});
  transceivers_.push_back(std::move(transceiver));
  track->attach(appsrc, [context = Context{weak_from_this(), gate_}] {
    context.post([](PeerConnection& pc) { pc.on_first_rtp(); });
  });
  tracks_.push_back(track);
  return {};
}

Result<void, TransportError> PeerConnection::start() {
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail(stack_error("the peer connection could not start"));
  }
  return {};
}

Result<std::shared_ptr<GstDataChannel>, TransportError> PeerConnection::new_channel(
    const std::string& label, bool ordered, std::optional<std::uint16_t> retransmits) {
  gst::Structure options(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, ordered ? TRUE : FALSE, "protocol",
                                           G_TYPE_STRING, "", nullptr));
  // Only a G_TYPE_INT is read; any other type is silently ignored.
  if (retransmits) gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT, static_cast<int>(*retransmits), nullptr);
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), options.get(), &raw);
  auto stack_channel = gst::adopt(raw);
  if (!stack_channel) return fail(stack_error(fmt::format("could not create the data channel \"{}\"", label)));
  auto channel = std::make_shared<GstDataChannel>(stack_channel.get(), label, [weak = weak_from_this()] {
    if (auto pc = weak.lock()) pc->last_heard_ = pc->clock_.now_mono();
  });
  channel->listen(gate_);
  channels_.push_back(channel);
  return channel;
}

boost::asio::awaitable<Result<gst::Structure, TransportError>> PeerConnection::emit_with_promise(const char* signal,
                                                                                                gpointer argument) {
  auto [tx, rx] = runtime::oneshot<gst::Structure>();
  struct Reply {
    runtime::OneshotSender<gst::Structure> tx;
    Gate gate;
  };
  auto* reply = new Reply{std::move(tx), gate_};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* reply = static_cast<Reply*>(data);
        const GstStructure* s = gst_promise_get_reply(promise);
        gst::Structure copy(s ? gst_structure_copy(s) : gst_structure_new_empty("reply"));
        reply->gate->post([tx = std::move(reply->tx), copy = std::move(copy)]() mutable {
          (void)tx.send(std::move(copy));
        });
      },
      reply, [](gpointer data) { delete static_cast<Reply*>(data); });
  if (argument) {
    g_signal_emit_by_name(webrtc_.get(), signal, argument, promise);
  } else {
    g_signal_emit_by_name(webrtc_.get(), signal, nullptr, promise);
  }
  gst_promise_unref(promise);
  auto got = co_await rx.recv();
  if (!got) co_return fail(stack_error(fmt::format("{} got no answer", signal)));
  gst::Structure structure = std::move(*got);
  if (gst_structure_has_field(structure.get(), "error")) {
    GError* error = nullptr;
    gst_structure_get(structure.get(), "error", G_TYPE_ERROR, &error, nullptr);
    gst::ErrorPtr owned(error);
    co_return fail(stack_error(owned ? owned->message : fmt::format("{} failed", signal)));
  }
  co_return structure;
}

namespace {

// The text member `field` of a statistics entry, empty when absent.
std::string stats_text(const GstStructure* entry, const char* field) {
  const gchar* value = gst_structure_get_string(entry, field);
  return value ? std::string(value) : std::string();
}

}  // namespace

boost::asio::awaitable<bool> PeerConnection::uses_relay() {
  auto report = co_await emit_with_promise("get-stats", nullptr);
  if (!report) co_return false;
  // Entries by id; the first candidate pair names its two candidates.
  std::map<std::string, std::string> candidate_types;
  std::optional<std::pair<std::string, std::string>> pair;
  const GstStructure* all = report->get();
  for (gint i = 0; i < gst_structure_n_fields(all); ++i) {
    const gchar* name = gst_structure_nth_field_name(all, static_cast<guint>(i));
    const GValue* value = gst_structure_get_value(all, name);
    if (value == nullptr || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* entry = gst_value_get_structure(value);
    GstWebRTCStatsType type{};
    if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR && !pair) {
      pair.emplace(stats_text(entry, "local-candidate-id"), stats_text(entry, "remote-candidate-id"));
    } else if (type == GST_WEBRTC_STATS_LOCAL_CANDIDATE || type == GST_WEBRTC_STATS_REMOTE_CANDIDATE) {
      candidate_types[stats_text(entry, "id").empty() ? std::string(name) : stats_text(entry, "id")] =
          stats_text(entry, "candidate-type");
    }
  }
  if (!pair) co_return false;
  const auto relay = [&](const std::string& id) {
    auto found = candidate_types.find(id);
    return found != candidate_types.end() && found->second.starts_with("relay");
  };
  co_return relay(pair->first) || relay(pair->second);
}

boost::asio::awaitable<bool> uses_relay(PeerConnection& pc) { return pc.uses_relay(); }

boost::asio::awaitable<Result<void, TransportError>> PeerConnection::make_local_offer() {
  auto reply = co_await emit_with_promise("create-offer", nullptr);
  if (!reply) co_return fail(std::move(reply.error()));
  GstWebRTCSessionDescription* raw = nullptr;
  gst_structure_get(reply->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  gst::Description offer(raw);
  if (!offer) co_return fail(stack_error("the stack made no offer"));
  {
    gst::CharPtr text(gst_sdp_message_as_text(offer->sdp));
    std::lock_guard lock(mutex_);
    offer_ = text ? text.get() : "";
  }
  auto set = co_await emit_with_promise("set-local-description", offer.get());
  if (!set) co_return fail(std::move(set.error()));
  attach_rtcp();
  co_return Result<void, TransportError>{};
}

Result<std::string, TransportError> PeerConnection::local_offer_text() {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_.get(), "local-description", &raw, nullptr);
  gst::Description local(raw);
  if (!local || !local->sdp) return fail(TransportError(TransportError::AnswerBeforeOffer{}));
  gst::CharPtr text(gst_sdp_message_as_text(local->sdp));
  return rewrite_offer(text.get(), fingerprint_, renames_);
}

boost::asio::awaitable<Result<void, TransportError>> PeerConnection::apply_answer(std::string answer) {
  std::string offer;
  {
    std::lock_guard lock(mutex_);
    offer = offer_;
  }
  if (offer.empty()) co_return fail(TransportError(TransportError::AnswerBeforeOffer{}));
  if (auto matches = check_answer(offer, answer); !matches) co_return fail(std::move(matches.error()));
  GstSDPMessage* sdp_raw = nullptr;
  if (gst_sdp_message_new_from_text(answer.c_str(), &sdp_raw) != GST_SDP_OK || !sdp_raw) {
    co_return fail(stack_error("could not parse the answer"));
  }
  gst::Description description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp_raw));
  {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    answered_ = clock_.now_mono();
  }
  auto set = co_await emit_with_promise("set-remote-description", description.get());
  if (!set) co_return fail(std::move(set.error()));
  log::debug(kTarget, "answer applied");
  attach_rtcp();
  co_return Result<void, TransportError>{};
}

// With max-bundle one RTP session carries every track; it exists once the
// local description is set.
void PeerConnection::attach_rtcp() {
  if (rtcp_attached_.load()) return;
  auto rtpbin = gst::adopt(gst_bin_get_by_name(GST_BIN(webrtc_.get()), "rtpbin"));
  if (!rtpbin) return;
  GObject* session_raw = nullptr;
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &session_raw);
  auto session = gst::adopt(session_raw);
  if (!session || rtcp_attached_.exchange(true)) return;
  gst::connect(session.get(), "on-receiving-rtcp", G_CALLBACK(+[](GObject*, GstBuffer* buffer, gpointer data) {
                 GstMapInfo map;
                 if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
                 std::vector<std::uint8_t> packet(map.data, map.data + map.size);
                 gst_buffer_unmap(buffer, &map);
                 static_cast<Context*>(data)->post(
                     [packet = std::move(packet)](PeerConnection& pc) mutable { pc.on_rtcp(std::move(packet)); });
               }),
               Context{weak_from_this(), gate_});
}

void PeerConnection::on_gathering_state(GstWebRTCICEGatheringState state) {
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  // A relay server that does not answer holds the offer back for as long as
  // the stack waits for it: the time tells.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now_mono() - created_);
  log::debug(kTarget, "ICE gathering complete", {log::value("ms", took.count())});
  post_event(TransportEvent::Gathered);
}

void PeerConnection::on_connection_state(GstWebRTCPeerConnectionState state) {
  if (closed_.load()) return;
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      // webrtcbin accepts any certificate; everything the viewer was trusted
      // for rests on this one being the one its answer names.
      if (!peer_certificate_matches()) {
        log::warn(kTarget, "peer connection refused: the viewer's certificate does not match its answer");
        close();
        return;
      }
      connected_ = true;
      log_connected();
      post_event(TransportEvent::Connected);
      arm_watchdog();
      return;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      connected_ = false;
      watching_ = false;
      post_event(TransportEvent::Lost);
      return;
    default: return;
  }
}

// The connectivity checks and the DTLS handshake from the answer on: the
// time tells.
void PeerConnection::log_connected() {
  std::chrono::steady_clock::time_point answered;
  {
    std::lock_guard lock(mutex_);
    answered = answered_;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now_mono() - answered);
  log::debug(kTarget, "peer connection up", {log::value("ms", took.count())});
}

bool PeerConnection::peer_certificate_matches() {
  std::string answer;
  {
    std::lock_guard lock(mutex_);
    answer = answer_;
  }
  if (transceivers_.empty() || answer.empty()) return false;
  auto transport = sending_transport(transceivers_.front().get());
  if (!transport) return false;
  gchar* pem_raw = nullptr;
  g_object_get(transport.get(), "remote-certificate", &pem_raw, nullptr);
  gst::CharPtr pem(pem_raw);
  if (!pem) return false;
  auto fingerprint = pem_certificate_fingerprint(pem.get());
  return fingerprint && identity::sdp_fingerprints_match(answer, *fingerprint);
}

void PeerConnection::refuse_channel(gst::Ref<GstWebRTCDataChannel> channel) {
  refused_channels_.occurred({});
  // Once both sides have closed it, the channel's sending side is unlinked
  // and its thread can stop.
  gst::connect(channel.get(), "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                 static_cast<const std::shared_ptr<ViewerSources>*>(data)->get()->stop_unlinked();
               }),
               viewer_sources_);
  gst_webrtc_data_channel_close(channel.get());
}

void PeerConnection::on_first_rtp() {
  rtp_sent_ = true;
  arm_watchdog();
}

// A viewer sends no RTCP before it receives RTP: the silence counts only
// once the link is up and media has gone out. Until then the callers'
// own bounds on connecting and on the session's start apply.
void PeerConnection::arm_watchdog() {
  if (!connected_ || !rtp_sent_ || watching_ || closed_.load()) return;
  watching_ = true;
  last_heard_ = clock_.now_mono();
  asio::co_spawn(strand_, watch_rtcp(weak_from_this(), ++watch_round_), asio::detached);
}

void PeerConnection::on_rtcp(std::vector<std::uint8_t> packet) {
  last_heard_ = clock_.now_mono();
  auto items = parse_rtcp(packet);
  if (!items) {
    log::debug(kTarget, "RTCP packet ignored", {log::display("error", items.error().text())});
    return;
  }
  for (const RtcpItem& item : *items) {
    if (const auto* nack = std::get_if<Nack>(&item)) {
      // There is no RTX: the lost packets go out again as they were.
      for (const auto& track : tracks_) {
        if (track->ssrc() != nack->media_ssrc) continue;
        for (const std::uint16_t sequence : nack->sequence_numbers) track->resend(sequence);
      }
    }
  }
  for (const auto& track : tracks_) {
    if (mentions(*items, track->ssrc())) track->deliver_rtcp(packet);
  }
}

boost::asio::awaitable<void> PeerConnection::watch_rtcp(std::weak_ptr<PeerConnection> weak, std::uint64_t round) {
  for (;;) {
    runtime::Clock* clock = nullptr;
    std::chrono::steady_clock::time_point due;
    {
      auto pc = weak.lock();
      if (!pc || !pc->connected_ || pc->watch_round_ != round || pc->closed_.load()) co_return;
      due = pc->last_heard_ + kRtcpSilenceLimit;
      if (pc->clock_.now_mono() >= due) {
        log::warn(kTarget, "peer connection lost: the viewer fell silent (no RTCP, no message)");
        pc->connected_ = false;
        pc->post_event(TransportEvent::Lost);
        co_return;
      }
      clock = &pc->clock_;
    }
    co_await clock->sleep_until(due);
  }
}

PeerConnection::~PeerConnection() {
  (void)stop();
  // The last release of the stack's objects may finalize webrtcbin and its
  // ICE object, which joins the ICE agent's thread.
  (void)runtime::run_detached([webrtc = std::move(webrtc_), transceivers = std::move(transceivers_),
                               nice = std::move(nice_agent_)]() mutable {
    transceivers.clear();
    nice.reset();
    webrtc.reset();
  });
}

runtime::OneshotReceiver<std::monostate> PeerConnection::close() {
  if (closed_.exchange(true)) return {};
  auto ended = stop();
  asio::post(strand_, [self = shared_from_this()] {
    self->connected_ = false;
    self->post_event(TransportEvent::Lost);
  });
  return ended;
}

runtime::OneshotReceiver<std::monostate> PeerConnection::stop() {
  closed_.store(true);
  gate_->close();
  for (const auto& weak : channels_) {
    if (auto channel = weak.lock()) channel->report(ChannelClosed{});
  }
  for (const auto& track : tracks_) track->end_rtcp();
  if (torn_down_.exchange(true) || !pipeline_) return {};
  // A data channel's send may be stuck in the SCTP encoder, holding a lock
  // the state change waits for: the teardown releases it first.
  return runtime::run_detached([pipeline = std::move(pipeline_), nice = gst::retain(nice_agent_.get())]() mutable {
    gst::tear_down(pipeline.get(), nice.get());
    nice.reset();
    pipeline.reset();
  });
}

void close_peer(PeerConnection& pc) { (void)pc.close(); }

void end_channel_early(PeerConnection& pc, const DataChannel& channel) {
  for (const auto& weak : pc.channels_) {
    if (auto own = weak.lock(); own && own.get() == &channel) own->report(ChannelClosed{});
  }
}

boost::asio::awaitable<void> close_peer_and_wait(PeerConnection& pc) {
  auto ended = pc.close();
  auto got = co_await runtime::select(ended, runtime::default_clock().sleep_for(kTeardownLimit));
  if (got.index() == 1) {
    log::warn(kTarget, "the peer connection is still stopping; the host goes on without waiting",
              {log::value("ms", std::chrono::duration_cast<std::chrono::milliseconds>(kTeardownLimit).count())});
  }
}

// --- The steps ---

boost::asio::awaitable<Result<DataChannelHandle, TransportError>> create_data_channel(
    PeerConnection& pc, std::string label, bool ordered, std::optional<std::uint16_t> max_retransmits) {
  auto channel = pc.new_channel(label, ordered, max_retransmits);
  if (!channel) co_return fail(std::move(channel.error()));
  co_return DataChannelHandle(std::move(*channel));
}

namespace {

// The seed of the SSRCs: the sub-second part of the wall clock in
// nanoseconds, plus 1, so that two builds rarely share their SSRCs.
std::uint32_t ssrc_seed(std::chrono::system_clock::time_point wall) {
  using namespace std::chrono;
  const auto since = wall.time_since_epoch();
  if (since < nanoseconds::zero()) return 0x5A5A5A5A;
  const auto sub_second = duration_cast<nanoseconds>(since) % seconds(1);
  return static_cast<std::uint32_t>(sub_second.count()) + 1;
}

std::uint16_t random_picture_id() {
  if (::sodium_init() < 0) return 0;
  return static_cast<std::uint16_t>(::randombytes_random() & 0x7fff);
}

// Reads whatever the viewer sends on a channel the host only writes to.
boost::asio::awaitable<void> drain(DataChannelHandle channel) {
  while (auto event = co_await channel->next_event()) {
    if (std::holds_alternative<ChannelClosed>(*event)) break;
  }
}

struct ChannelSpec {
  const char* label;
  bool ordered;
  std::optional<std::uint16_t> retransmits;
};

constexpr std::array<ChannelSpec, 5> kChannels = {{
    {"control", true, std::nullopt},
    {"input", true, std::nullopt},
    {"files", true, std::nullopt},
    {"cursor", false, std::nullopt},
    {"trace", false, std::uint16_t{0}},
}};

// What the build job makes on the stack, handed to the link.
struct StackParts {
  std::vector<std::shared_ptr<GstRtpTrack>> video;
  std::shared_ptr<GstRtpTrack> audio;
  std::array<DataChannelHandle, kChannels.size()> channels;
};

// The stack's part of a build: webrtcbin set up, the tracks added, the
// pipeline started and the data channels made. Each step may wait on the
// stack's own threads (a state change, its peer-connection lock): it runs in
// a job of its own.
Result<StackParts, TransportError> build_on_stack(PeerConnection& pc, const DtlsCertificate& certificate,
                                                  const IceSettings& ice, boost::asio::ip::address_v4 local_ip,
                                                  bool relay_only, std::uint32_t screens, std::uint32_t seed,
                                                  std::uint32_t audio_ssrc) {
  gst::ensure_init();
  if (auto ok = pc.setup(certificate, ice, local_ip, relay_only); !ok) return fail(std::move(ok.error()));
  StackParts parts;
  for (std::uint32_t n = 0; n < screens; ++n) {
    auto track = std::static_pointer_cast<GstRtpTrack>(
        new_rtp_track(fmt::format("screen-{}", n), TrackKind::Video, seed + 2 * n, vp9_capability()));
    if (auto ok = pc.add_track(track); !ok) return fail(std::move(ok.error()));
    parts.video.push_back(std::move(track));
  }
  parts.audio = std::static_pointer_cast<GstRtpTrack>(
      new_rtp_track("sound", TrackKind::Audio, audio_ssrc, opus_capability()));
  if (auto ok = pc.add_track(parts.audio); !ok) return fail(std::move(ok.error()));
  // webrtcbin creates data channels only once it is playing.
  if (auto ok = pc.start(); !ok) return fail(std::move(ok.error()));
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    auto channel = pc.new_channel(kChannels[i].label, kChannels[i].ordered, kChannels[i].retransmits);
    if (!channel) return fail(std::move(channel.error()));
    parts.channels[i] = std::move(*channel);
  }
  return parts;
}

}  // namespace

boost::asio::awaitable<void> start_stack() {
  if (stack_started.load(std::memory_order_acquire)) co_return;
  // Only the first start needs a thread, and nobody joins it: should the
  // process exit meanwhile, it touches only the stack, the flags above and
  // the result's channel, which drops the result once its waiter is gone.
  auto started = runtime::run_detached([] { gst::ensure_init(); });
  (void)co_await started.recv();
}

ZELK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<Result<PeerLink, TransportError>> build_peer_connection(
    std::chrono::steady_clock::time_point epoch, const DtlsCertificate& certificate,
    const std::vector<session::IceServerJson>& ice_servers, std::uint32_t screens,
    boost::asio::ip::address_v4 local_ip, bool relay_only, runtime::Clock& clock) {
  auto ice = ice_settings(ice_servers, relay_only);
  if (!ice) co_return fail(std::move(ice.error()));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [events_tx, events_rx] = runtime::unbounded_channel<TransportEvent>();
  auto pc = std::make_shared<PeerConnection>(asio::make_strand(executor), clock, std::move(events_tx));
  const std::uint32_t seed = ssrc_seed(clock.now_wall());
  const std::uint32_t count = std::max<std::uint32_t>(screens, 1);
  const std::uint32_t audio_ssrc = ((seed << 16) | (seed >> 16)) ^ 0xFFu;
  // Past the limit the job is left to finish on its own; the connection it
  // holds is then torn down as it lets go of it.
  auto job = runtime::run_detached([pc, certificate = certificate.duplicate(), ice = std::move(*ice), local_ip,
                                    relay_only, count, seed, audio_ssrc] {
    return build_on_stack(*pc, certificate, ice, local_ip, relay_only, count, seed, audio_ssrc);
  });
  auto got = co_await runtime::select(job, runtime::default_clock().sleep_for(kStartLimit));
  if (got.index() == 1) co_return fail(stack_error("the peer connection did not start in time"));
  auto& built = std::get<0>(got);
  if (!built) co_return fail(stack_error("the peer connection did not start"));
  if (!*built) co_return fail(std::move(built->error()));
  StackParts parts = std::move(**built);

  PeerLink link;
  link.epoch = epoch;
  for (std::uint32_t n = 0; n < count; ++n) {
    ScreenTrack screen;
    screen.ssrc = seed + 2 * n;
    screen.track = std::move(parts.video[n]);
    screen.picture_id = random_picture_id();
    screen.sequencer = SequenceNumbers::random_start();
    link.video.push_back(std::move(screen));
  }
  link.audio_ssrc = audio_ssrc;
  link.audio_track = std::move(parts.audio);
  std::array<DataChannelHandle*, 5> slots = {&link.control, &link.input, &link.files, &link.cursor, &link.trace};
  for (std::size_t i = 0; i < kChannels.size(); ++i) *slots[i] = std::move(parts.channels[i]);
  pc->viewer_sources_->own_channels_made.store(true);
  runtime::spawn(executor, [channel = link.cursor] { return drain(channel); });
  runtime::spawn(executor, [channel = link.trace] { return drain(channel); });

  link.audio_sequencer = SequenceNumbers::random_start();
  link.pc = std::move(pc);
  link.events = std::move(events_rx);
  co_return link;
}
ZELK_ASIO_FRAME_WARNING_ON

boost::asio::awaitable<Result<void, TransportError>> wait_event(runtime::Receiver<TransportEvent>& events,
                                                                std::string_view step, TransportEvent awaited) {
  for (;;) {
    std::optional<TransportEvent> event = co_await events.recv();
    if (!event || *event == TransportEvent::Lost) {
      co_return fail(TransportError(TransportError::PeerDisconnected{std::string(step)}));
    }
    if (*event == awaited) co_return Result<void, TransportError>{};
  }
}

boost::asio::awaitable<Result<std::string, TransportError>> gather_offer(PeerLink& link) {
  auto made = co_await link.pc->make_local_offer();
  if (!made) co_return fail(std::move(made.error()));
  auto gathered = co_await wait_event(link.events, "gathering candidates", TransportEvent::Gathered);
  if (!gathered) co_return fail(std::move(gathered.error()));
  co_return link.pc->local_offer_text();
}

boost::asio::awaitable<Result<void, TransportError>> connect_peer(PeerLink& link, std::string answer) {
  const std::vector<AnswerMedia> media = read_answer_media(answer);
  auto applied = co_await link.pc->apply_answer(std::move(answer));
  if (!applied) co_return fail(std::move(applied.error()));
  auto connected = co_await wait_event(link.events, "connecting", TransportEvent::Connected);
  if (!connected) co_return fail(std::move(connected.error()));

  // The answer's m-lines follow the offer's: the screens, then the sound.
  for (std::size_t n = 0; n < link.video.size(); ++n) {
    if (n >= media.size() || media[n].kind != "video" || !media[n].payload_type) {
      co_return fail(TransportError(TransportError::NoVideoCodec{}));
    }
    link.video[n].payload_type = media[n].payload_type;
    link.video[n].extensions = media[n].extensions;
  }
  const std::size_t audio = link.video.size();
  if (audio < media.size() && media[audio].kind == "audio" && media[audio].payload_type) {
    link.audio_payload_type = media[audio].payload_type;
    link.audio_extensions = media[audio].extensions;
  } else {
    // A viewer may take the screens without sound: the session runs silent.
    link.audio_payload_type.reset();
  }
  co_return Result<void, TransportError>{};
}

}  // namespace zelk::transport::webrtc
