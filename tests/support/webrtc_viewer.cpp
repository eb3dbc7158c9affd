// The test viewer on webrtcbin.
#include "support/webrtc_viewer.hpp"

#include <gst/app/app.h>

#ifdef _WIN32
#include <opus/opus.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "transport/gst.hpp"
#include "transport/offer.hpp"
#include "transport/peer.hpp"

namespace zelk::test {

// Blocks until webrtcbin answers the promise, then turns a reply carrying an "error" field into a
// failure named after `step`. The reply belongs to the promise and may be null, so a caller must
// read it before unreffing the promise.
Result<const GstStructure*> wait_reply(GstPromise* promise, std::string_view step) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return fail(Error(fmt::format("{}: no reply", step)));
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = fmt::format("{}: {}", step, error != nullptr ? error->message : "failed");
    g_clear_error(&error);
    return fail(Error(std::move(text)));
  }
  return reply;
}

// Copies the description's SDP into a std::string and frees the text GStreamer allocated.
std::string sdp_text(GstWebRTCSessionDescription* description) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string out(text);
  g_free(text);
  return out;
}

// Splits on '\n', drops a trailing '\r' and skips empty lines; a last line without a newline is
// kept. For example, "v=0\r\n\r\no=x" gives {"v=0", "o=x"}.
std::vector<std::string> sdp_lines(std::string_view sdp) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string line(sdp.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

namespace {

// Ends every line, the last one included, with CRLF, so joining split lines gives SDP that ends in
// "\r\n".
std::string sdp_join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Throws when the plugin is missing; only the constructor uses this, since the pad callback must
// not throw.
GstElement* make(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) throw std::runtime_error(fmt::format("GStreamer element {} is missing", factory));
  return element;
}

// Runs on the loop thread; `data` is the recorder the constructor allocated. Only error messages
// are recorded, and returning CONTINUE keeps the watch attached.
gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    auto* record = static_cast<std::function<void(std::string)>*>(data);
    (*record)(error != nullptr ? error->message : "error");
    g_clear_error(&error);
  }
  return G_SOURCE_CONTINUE;
}

// The loudest of 16-bit samples, from 0 to 1.
float peak_of(std::span<const std::int16_t> samples) {
  // Widened to int before std::abs, because the absolute value of -32768 does not fit in int16.
  // Dividing by 32768 maps -32768 to exactly 1.0 and 32767 to just below it.
  int peak = 0;
  for (const std::int16_t sample : samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  return static_cast<float>(peak) / 32768.0F;
}

#ifdef _WIN32
// GStreamer's VP9 and Opus decoders are not in the Windows build: what leaves
// a depayloader (one VP9 frame or one Opus packet a buffer) is decoded here
// with libvpx and libopus.
class SoftwareDecoder {
 public:
  // When initialisation fails, `ready_` stays false and decode() returns false for every buffer.
  explicit SoftwareDecoder(bool video) : video_(video) {
    if (video_) {
      ready_ = vpx_codec_dec_init(&vpx_, vpx_codec_vp9_dx(), nullptr, 0) == VPX_CODEC_OK;
    } else {
      int status = OPUS_OK;
      opus_ = opus_decoder_create(48000, 2, &status);
      ready_ = opus_ != nullptr;
    }
  }
  // The libvpx context is destroyed only when its initialisation succeeded.
  ~SoftwareDecoder() {
    if (video_ && ready_) vpx_codec_destroy(&vpx_);
    if (opus_ != nullptr) opus_decoder_destroy(opus_);
  }
  SoftwareDecoder(const SoftwareDecoder&) = delete;
  SoftwareDecoder& operator=(const SoftwareDecoder&) = delete;

  // True when the buffer gave a picture or samples.
  bool decode(GstBuffer* buffer) {
    GstMapInfo map;
    if (!ready_ || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    bool decoded = false;
    if (video_) {
      if (vpx_codec_decode(&vpx_, map.data, static_cast<unsigned>(map.size), nullptr, 0) == VPX_CODEC_OK) {
        vpx_codec_iter_t iter = nullptr;
        // A buffer counts as decoded only when libvpx hands out a picture for it.
        decoded = vpx_codec_get_frame(&vpx_, &iter) != nullptr;
      }
    } else {
      // The decoder is stereo, so the samples are interleaved, and the buffer holds 2 * kMaxFrame
      // of them; opus_decode returns frames per channel, so the peak is taken over twice that
      // count.
      constexpr int kMaxFrame = 5760;  // 120 ms at 48 kHz
      std::vector<opus_int16> pcm(2 * kMaxFrame);
      const int frames = opus_decode(opus_, map.data, static_cast<opus_int32>(map.size), pcm.data(), kMaxFrame, 0);
      decoded = frames > 0;
      if (decoded) peak = peak_of(std::span(pcm).first(2 * static_cast<std::size_t>(frames)));
    }
    gst_buffer_unmap(buffer, &map);
    return decoded;
  }

  // The probe reads this straight after a decode() that returned true.
  float peak = 0;  // of the last sound decoded

 private:
  bool video_;
  bool ready_ = false;
  vpx_codec_ctx_t vpx_{};
  OpusDecoder* opus_ = nullptr;
};
#endif

}  // namespace

void bind_to_loopback(GstElement* webrtc) {
  // Gathering stays on 127.0.0.1: nothing the tests send may leave the machine.
  GstObject* agent = nullptr;
  g_object_get(webrtc, "ice-agent", &agent, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
  g_object_set(agent, "ice-tcp", FALSE, nullptr);
  gst_object_unref(agent);
  if (!added) throw std::runtime_error("the ICE agent cannot bind 127.0.0.1");
}

void init_gstreamer() { transport::webrtc::gst::ensure_init(); }

// The certificate is checked first, so a bad PEM throws before any GStreamer object exists. Then
// the pipeline and its signal handlers are set up, the bus is watched on a main loop of the
// viewer's own, and PLAYING comes last, once every handler is connected.
WebrtcViewer::WebrtcViewer(WebrtcViewerOptions options) : options_(std::move(options)) {
  if (!options_.certificate_pem.empty()) {
    auto fingerprint = transport::webrtc::pem_certificate_fingerprint(options_.certificate_pem);
    if (!fingerprint) throw std::runtime_error("the given certificate is not PEM: " + fingerprint.error().text());
    given_fingerprint_ = transport::webrtc::sdp_fingerprint_value(*fingerprint);
  }
  init_gstreamer();
  // A private context, so the bus watch is dispatched on loop_thread_ and not on the process's
  // default context.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = make("webrtcbin");
  // A jitter buffer deeper than webrtcbin's 200 ms leaves a NACK time for
  // the next RTCP slot and the resend; with less, loopback recovery is luck.
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 1000u, nullptr);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  bind_to_loopback(webrtc_);

  // Keep NACK in the answer: webrtcbin strips the feedback of a transceiver
  // that does not ask for it.
  g_signal_connect(webrtc_, "on-new-transceiver", G_CALLBACK(+[](GstElement*, GstWebRTCRTPTransceiver* t) {
                     g_object_set(t, "do-nack", TRUE, nullptr);
                   }),
                   nullptr);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), this);
  g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel), this);
  // The flags only ever get set: once connected or failed, a viewer stays so for wait_for().
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, WebrtcViewer* self) {
                     GstWebRTCPeerConnectionState state;
                     g_object_get(w, "connection-state", &state, nullptr);
                     self->update([&](ViewerSeen& s) {
                       if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) s.connected = true;
                       if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                           state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
                         s.failed = true;
                       }
                     });
                   }),
                   this);
  // Packets are lost on purpose before decryption: SRTP would refuse the
  // resent copy of a packet it has already decrypted as a replay.
  g_signal_connect(webrtc_, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, WebrtcViewer* self) {
                     // Called for every element webrtcbin creates inside itself, before it runs,
                     // which is what lets the settings below take effect.
                     GstElementFactory* factory = gst_element_get_factory(element);
                     // Receiver reports about every half second, as browsers
                     // send them, rather than the RTP session's 5 s: the host
                     // counts a viewer silent for 3 s as gone.
                     if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "rtpsession") == 0) {
                       // In nanoseconds: 500 ms.
                       g_object_set(element, "rtcp-min-interval", guint64{500'000'000}, nullptr);
                     }
                     // Set before the element starts, as the host's transport does.
                     if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "dtlssrtpdec") == 0 &&
                         !self->options_.certificate_pem.empty()) {
                       g_object_set(element, "pem", self->options_.certificate_pem.c_str(), nullptr);
                     }
                     // Incoming and outgoing packets on the wire both pass probes that drop
                     // everything once cut() was called.
                     if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") == 0) {
                       watch_wire(element, "src", self);
                     }
                     if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "nicesink") == 0) {
                       watch_wire(element, "sink", self);
                       watch_outgoing_rtcp(element, self);
                     }
                     // What follows applies only to srtpdec.
                     if (factory == nullptr || std::strcmp(GST_OBJECT_NAME(factory), "srtpdec") != 0) return;
                     // A browser's window: a packet resent on a NACK comes after
                     // many newer ones, beyond srtpdec's default 128.
                     g_object_set(element, "replay-window-size", 1024u, nullptr);
                     GstPad* pad = gst_element_get_static_pad(element, "rtp_sink");
                     if (pad == nullptr) return;
                     // A probe on the encrypted input, so a chosen packet is lost before SRTP sees
                     // it.
                     gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                       reinterpret_cast<GstPadProbeCallback>(on_encrypted_input), self, nullptr);
                     gst_object_unref(pad);
                   }),
                   this);
  // Looked up by name inside webrtcbin; when it is not found, neither the misorder limit nor the
  // jitter buffer hook is set.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
    // A resent packet may come back well behind newer ones (a burst lost on a
    // busy machine returns after the rest of its frame), and browsers take it.
    // GStreamer's RTP session and jitter buffer drop it as misordered once it
    // is later than this, counted in packets from the arrival spacing, which
    // shrinks to a handful when the machine is slow.
    g_object_set(rtpbin, "max-misorder-time", 60'000u, nullptr);
    g_signal_connect(rtpbin, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), this);
    gst_object_unref(rtpbin);
  }

  // The recorder lives on the heap and is owned by the bus watch: the destroy notify below deletes
  // it when the source is destroyed.
  auto* record = new std::function<void(std::string)>(
      [this](std::string text) { update([&](ViewerSeen& s) { s.errors.push_back(std::move(text)); }); });
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  GSource* watch = gst_bus_create_watch(bus);
  // on_bus_message has GstBusFunc's signature; going through void (*)() only converts the pointer
  // to GSourceFunc.
  g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_bus_message)), record,
                        [](gpointer p) { delete static_cast<std::function<void(std::string)>*>(p); });
  g_source_attach(watch, context_);
  g_source_unref(watch);
  gst_object_unref(bus);
  // The context is the thread default while the loop runs, so sources created from its callbacks
  // attach to it too.
  loop_thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

// Teardown order matters. The pipeline goes to NULL first, so no streaming thread runs a probe or
// callback on this object any more. Next the channels' handlers are disconnected and the held
// references dropped. Only then does the loop stop and its thread get joined.
WebrtcViewer::~WebrtcViewer() {
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  {
    std::lock_guard lock(mutex_);
    // Handlers are disconnected before the unref, so a channel that outlives this viewer cannot
    // call back into it.
    for (auto& [label, c] : channels_) {
      if (c.channel != nullptr) g_signal_handlers_disconnect_by_data(c.channel, this);
      g_clear_object(&c.channel);
    }
    for (auto& [ssrc, pad] : depay_sinks_) gst_object_unref(pad);
  }
  gst_object_unref(pipeline_);
  g_main_loop_quit(loop_);
  loop_thread_.join();
  // Drops the bus watch, and with it its callback's data.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Records the offer's video payload types, then runs set-remote-description, create-answer and
// set-local-description, waiting for each reply in turn. Next it polls every 10 ms until gathering
// completes or `limit` passes, and returns the local description as it stands then, rewritten by
// rewrite_answer().
Result<std::string> WebrtcViewer::answer(std::string_view offer, std::chrono::milliseconds limit) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()), static_cast<guint>(offer.size()),
                                   sdp) != GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    return fail(Error("the offer is not SDP"));
  }
  {
    std::lock_guard lock(mutex_);
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
      if (std::string_view(gst_sdp_media_get_media(media)) != "video") continue;
      for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
        // Every format of every video m-line; atoi gives 0 for text that is not a number. The set
        // is never cleared, so a later offer only adds to it.
        video_payload_types_.insert(static_cast<std::uint8_t>(std::atoi(gst_sdp_media_get_format(media, f))));
      }
    }
  }
  // The description takes ownership of `sdp`, which is freed with `remote`.
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", remote, promise);
  auto applied = wait_reply(promise, "set-remote-description");
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(remote);
  if (!applied) return fail(applied.error());

  promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
  auto created = wait_reply(promise, "create-answer");
  GstWebRTCSessionDescription* local = nullptr;
  // The answer is taken out before the promise is unreffed, since the reply belongs to the
  // promise.
  if (created && *created != nullptr) {
    gst_structure_get(*created, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &local, nullptr);
  }
  gst_promise_unref(promise);
  if (!created) return fail(created.error());
  if (local == nullptr) return fail(Error("create-answer: no answer"));

  promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", local, promise);
  auto set = wait_reply(promise, "set-local-description");
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(local);
  if (!set) return fail(set.error());

  // Not trickled: the answer leaves with every candidate in it.
  const auto until = Clock::now() + limit;
  for (;;) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    // On a timeout the local description is already set; only the returned text is missing.
    if (Clock::now() > until) return fail(Error("the viewer's candidates were not gathered in time"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  GstWebRTCSessionDescription* gathered = nullptr;
  // The property gives a copy, freed once its text is read.
  g_object_get(webrtc_, "local-description", &gathered, nullptr);
  if (gathered == nullptr) return fail(Error("the viewer has no local description"));
  std::string text = sdp_text(gathered);
  gst_webrtc_session_description_free(gathered);
  return rewrite_answer(std::move(text));
}

// Three independent edits, in this order: the given certificate's fingerprint, then its inversion,
// then rejecting audio. With both options set, it is the given fingerprint that gets inverted.
std::string WebrtcViewer::rewrite_answer(std::string sdp) const {
  auto lines = sdp_lines(sdp);
  if (!given_fingerprint_.empty()) {
    // webrtcbin states the certificate its transport held when the answer
    // was made, before the given one was put in its place for the handshake.
    for (auto& line : lines) {
      if (line.starts_with("a=fingerprint:")) line = "a=fingerprint:" + given_fingerprint_;
    }
  }
  if (options_.state_other_certificate) {
    // Every byte of the stated digest changed: no certificate has both.
    for (auto& line : lines) {
      if (!line.starts_with("a=fingerprint:")) continue;
      const std::size_t value = line.find(' ');
      for (std::size_t i = value + 1; i < line.size(); ++i) {
        if (std::isxdigit(static_cast<unsigned char>(line[i]))) {
          const int digit = std::stoi(std::string(1, line[i]), nullptr, 16);
          // Each hex digit d becomes 15 - d: "AB:0F" becomes "54:F0", and a lowercase 'a' also
          // becomes '5'. The hash name before the space and the colons stay as they are.
          line[i] = "0123456789ABCDEF"[15 - digit];
        }
      }
    }
  }
  if (!options_.audio) {
    // A rejected m-line: port 0, and out of the bundle group, as a browser
    // writes it when it declines a kind of media.
    std::string audio_mid;
    bool in_audio = false;
    for (auto& line : lines) {
      if (line.starts_with("m=")) {
        // "m=audio 9 UDP/TLS/RTP/SAVPF 111" becomes "m=audio 0 UDP/TLS/RTP/SAVPF 111": everything
        // from the space after the port is kept.
        in_audio = line.starts_with("m=audio ");
        if (in_audio) line = "m=audio 0" + line.substr(line.find(' ', 8));
      } else if (in_audio && line.starts_with("a=mid:")) {
        // Only the mid of the last audio section is kept.
        audio_mid = line.substr(6);
      }
    }
    for (auto& line : lines) {
      // The group line is rebuilt word by word without that mid: with mid "1", "a=group:BUNDLE 0 1
      // 2" becomes "a=group:BUNDLE 0 2".
      if (!line.starts_with("a=group:BUNDLE") || audio_mid.empty()) continue;
      std::istringstream words(line);
      std::string word, kept;
      while (words >> word) {
        if (word != audio_mid) kept += (kept.empty() ? "" : " ") + word;
      }
      line = kept;
    }
  }
  return sdp_join(lines);
}

// The check runs under mutex_ on every notify; the result is false when it is still false at the
// limit.
bool WebrtcViewer::wait_for(const std::function<bool(const ViewerSeen&)>& check, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return check(seen_); });
}

bool WebrtcViewer::wait_connected(std::chrono::milliseconds limit) {
  return wait_for([](const ViewerSeen& s) { return s.connected; }, limit);
}

// `open` is never cleared, so channels that opened and later closed still count.
bool WebrtcViewer::wait_channels_open(std::size_t count, std::chrono::milliseconds limit) {
  return wait_for(
      [count](const ViewerSeen& s) {
        return static_cast<std::size_t>(std::count_if(s.channels.begin(), s.channels.end(),
                                                      [](const SeenChannel& c) { return c.open; })) >= count;
      },
      limit);
}

// A copy taken under the lock, so a caller can read it while callbacks keep changing seen_.
ViewerSeen WebrtcViewer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Notifies after the lock is released, so woken waiters do not block on it at once.
void WebrtcViewer::update(const std::function<void(ViewerSeen&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(seen_);
  }
  changed_.notify_all();
}

// Adds a reference under the lock, so the caller can use the channel outside it; the caller unrefs
// it. Null for an unknown label.
GstWebRTCDataChannel* WebrtcViewer::take_channel(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(label);
  if (it == channels_.end()) return nullptr;
  return GST_WEBRTC_DATA_CHANNEL(g_object_ref(it->second.channel));
}

bool WebrtcViewer::send_text(std::string_view label, std::string_view text) {
  GstWebRTCDataChannel* channel = take_channel(label);
  if (channel == nullptr) return false;
  GError* error = nullptr;
  const std::string copy(text);
  const bool sent = gst_webrtc_data_channel_send_string_full(channel, copy.c_str(), &error);
  g_clear_error(&error);
  g_object_unref(channel);
  return sent;
}

// Polls the channel's buffered amount every millisecond until it is at most `most_buffered`. Past
// `limit` nothing is sent and the result is false. The bytes are copied into a GBytes for the
// send.
bool WebrtcViewer::send_binary(std::string_view label, std::span<const std::uint8_t> bytes,
                               std::uint64_t most_buffered, std::chrono::milliseconds limit) {
  GstWebRTCDataChannel* channel = take_channel(label);
  if (channel == nullptr) return false;
  const auto buffered = [channel] {
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    return amount;
  };
  const auto deadline = Clock::now() + limit;
  bool drained = true;
  while (buffered() > most_buffered) {
    if (Clock::now() > deadline) {
      drained = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a pause between looks at the amount
  }
  bool sent = false;
  if (drained) {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    sent = gst_webrtc_data_channel_send_data_full(channel, data, &error);
    g_clear_error(&error);
    g_bytes_unref(data);
  }
  g_object_unref(channel);
  return sent;
}

// The same as next_channel_message() without the text/binary flag.
std::optional<std::string> WebrtcViewer::next_message(std::string_view label, std::chrono::milliseconds limit) {
  auto message = next_channel_message(label, limit);
  if (!message) return std::nullopt;
  return std::move(message->bytes);
}

// Waits until the label has an inbox with something in it; the channel need not exist yet when the
// wait starts. Messages come out oldest first.
std::optional<ChannelMessage> WebrtcViewer::next_channel_message(std::string_view label,
                                                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  auto has = [&] {
    auto it = channels_.find(label);
    return it != channels_.end() && !it->second.inbox.empty();
  };
  if (!changed_.wait_for(lock, limit, has)) return std::nullopt;
  auto& inbox = channels_.find(label)->second.inbox;
  ChannelMessage message = std::move(inbox.front());
  inbox.pop_front();
  return message;
}

// Only video pads whose caps carried an SSRC are known; any other SSRC gives false. The pad is
// referenced under the lock and the event is pushed after it is released, so mutex_ stays free
// while GStreamer handles the event.
bool WebrtcViewer::send_pli(std::uint32_t ssrc) {
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = depay_sinks_.find(ssrc);
    if (it == depay_sinks_.end()) return false;
    pad = GST_PAD(gst_object_ref(it->second));
  }
  // The RTP session turns an upstream key-unit request into a PLI for the
  // SSRC of the stream it travels up (into a FIR when it asks for all headers).
  GstEvent* event = gst_event_new_custom(
      GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, FALSE, nullptr));
  const bool sent = gst_pad_push_event(pad, event);
  gst_object_unref(pad);
  return sent;
}

// Counted from 0 over distinct video packets: 0 loses the first, 2 the third. A viewer loses at
// most one packet.
void WebrtcViewer::drop_video_packet(std::uint64_t nth) {
  std::lock_guard lock(mutex_);
  drop_nth_ = nth;
}

// Atomic, because the wire probes read it on streaming threads; from here on every packet in both
// directions is dropped, and nothing here resets it.
void WebrtcViewer::cut() { cut_.store(true); }

// Read by the probe on the outgoing pad; while set, outgoing RTCP is dropped.
void WebrtcViewer::hold_rtcp(bool held) { hold_rtcp_.store(held); }

void WebrtcViewer::watch_outgoing_rtcp(GstElement* nicesink, WebrtcViewer* self) {
  GstPad* pad = gst_element_get_static_pad(nicesink, "sink");
  if (pad == nullptr) return;
  // The RTP session sends each compound report as a buffer of its own. SRTCP
  // leaves the header readable: version 2, then a packet type of 192 to 223
  // (DTLS records start with 20 to 63, STUN messages with 0 to 3).
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER,
                    reinterpret_cast<GstPadProbeCallback>(+[](GstPad*, GstPadProbeInfo* info, WebrtcViewer* s) {
                      if (!s->hold_rtcp_.load()) return GST_PAD_PROBE_OK;
                      guint8 head[2] = {0, 0};
                      if (gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 0, head, 2) != 2) return GST_PAD_PROBE_OK;
                      // Example: a first byte of 0x81 (version 2) and a second of 201 (a receiver
                      // report) drop the buffer; a DTLS record starting with 22 fails the version
                      // test and passes through.
                      const bool rtcp = (head[0] & 0xC0) == 0x80 && head[1] >= 192 && head[1] <= 223;
                      return rtcp ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
                    }),
                    self, nullptr);
  gst_object_unref(pad);
}

void WebrtcViewer::watch_wire(GstElement* element, const char* pad_name, WebrtcViewer* self) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    reinterpret_cast<GstPadProbeCallback>(+[](GstPad*, GstPadProbeInfo*, WebrtcViewer* s) {
                      return s->cut_.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
                    }),
                    self, nullptr);
  gst_object_unref(pad);
}

// Each new source pad gets its own depayloader, decoder and fakesink, with a probe that counts
// what leaves the decoder. Anything whose caps do not say video is treated as Opus audio.
void WebrtcViewer::on_pad_added(GstElement*, GstPad* pad, WebrtcViewer* self) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* media = gst_structure_get_string(s, "media");
  const bool video = media != nullptr && std::strcmp(media, "video") == 0;
  guint ssrc = 0;
  const bool has_ssrc = gst_structure_get_uint(s, "ssrc", &ssrc);
  gst_caps_unref(caps);

  // No exception may leave this callback: a missing plugin is recorded.
  GstElement* depay = gst_element_factory_make(video ? "rtpvp9depay" : "rtpopusdepay", nullptr);
#ifdef _WIN32
  GstElement* decoder = gst_element_factory_make("identity", nullptr);  // decoded in the probe below
#else
  GstElement* decoder = gst_element_factory_make(video ? "vp9dec" : "opusdec", nullptr);
#endif
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (depay == nullptr || decoder == nullptr || sink == nullptr) {
    for (GstElement* e : {depay, decoder, sink}) {
      // Sinks the floating reference before dropping it, so elements never added to a bin are
      // freed.
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    }
    self->update([](ViewerSeen& s) { s.errors.push_back("a depayloader or decoder plugin is missing"); });
    return;
  }
  // No clock sync, so buffers are not held back, and no async state change, so the sink does not
  // hold up the pipeline.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(self->pipeline_), depay, decoder, sink, nullptr);
  gst_element_link_many(depay, decoder, sink, nullptr);

  // Per-pad data owned by the probe and deleted by its destroy notify; on Windows it also holds
  // that pad's decoder.
  struct Counter {
    WebrtcViewer* self;
    bool video;
    std::uint32_t ssrc;
#ifdef _WIN32
    SoftwareDecoder decoder{video};
#endif
  };
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      sink_pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* c = static_cast<Counter*>(data);
        float peak = 0;
#ifdef _WIN32
        if (!c->decoder.decode(GST_PAD_PROBE_INFO_BUFFER(info))) return GST_PAD_PROBE_OK;
        peak = c->decoder.peak;
#else
        // opusdec gives interleaved native 16-bit samples.
        GstMapInfo map;
        if (!c->video && gst_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), &map, GST_MAP_READ)) {
          peak = peak_of({reinterpret_cast<const std::int16_t*>(map.data), map.size / sizeof(std::int16_t)});
          gst_buffer_unmap(GST_PAD_PROBE_INFO_BUFFER(info), &map);
        }
#endif
        c->self->update([&](ViewerSeen& s) {
          if (c->video) {
            // Frames are counted per SSRC; a pad whose caps had none counts under 0.
            ++s.video_frames[c->ssrc];
          } else {
            ++s.audio_frames;
            s.audio_peak = std::max(s.audio_peak, peak);
          }
        });
        return GST_PAD_PROBE_OK;
      },
      new Counter{self, video, ssrc}, [](gpointer p) { delete static_cast<Counter*>(p); });
  gst_object_unref(sink_pad);

  GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
  if (video && has_ssrc) {
    std::lock_guard lock(self->mutex_);
    // Kept, with its own reference, for send_pli() until the destructor.
    self->depay_sinks_[ssrc] = GST_PAD(gst_object_ref(depay_sink));
  }
  // States are synced from the sink upstream and the link comes last, so no buffer reaches an
  // element that is not yet playing.
  for (GstElement* e : {sink, decoder, depay}) gst_element_sync_state_with_parent(e);
  gst_pad_link(pad, depay_sink);
  gst_object_unref(depay_sink);
}

// Switches on NACKs and puts a probe on the sink pad that counts decrypted packets, resent copies
// included.
void WebrtcViewer::on_new_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, WebrtcViewer* self) {
  // A viewer asks for what it misses, as browsers do.
  g_object_set(jitterbuffer, "do-retransmission", TRUE, nullptr);
  GstPad* pad = gst_element_get_static_pad(jitterbuffer, "sink");
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    reinterpret_cast<GstPadProbeCallback>(on_jitter_input), self, nullptr);
  gst_object_unref(pad);
}

GstPadProbeReturn WebrtcViewer::on_jitter_input(GstPad*, GstPadProbeInfo* info, WebrtcViewer* self) {
  // Packets that arrive together come as one list.
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    self->count_jitter_input(GST_PAD_PROBE_INFO_BUFFER(info));
  } else {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) self->count_jitter_input(gst_buffer_list_get(list, i));
  }
  // Notifies so that wait_for() sees the new packet count and the `recovered` flag.
  self->changed_.notify_all();
  return GST_PAD_PROBE_OK;
}

// Counts only packets with the offer's video payload types. The dropped packet was lost before
// decryption, so one with its sequence number reaching this point is the resent copy, and
// `recovered` is set; the SSRC is not compared.
void WebrtcViewer::count_jitter_input(GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  const std::uint8_t type = gst_rtp_buffer_get_payload_type(&rtp);
  const std::uint16_t sequence = gst_rtp_buffer_get_seq(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  std::lock_guard lock(mutex_);
  if (!video_payload_types_.contains(type)) return;
  ++seen_.video_packets;
  if (seen_.dropped_sequence == sequence) seen_.recovered = true;
}

// Reads the header while the packet is still encrypted. Packets with a second byte of 192 to 223
// are taken as RTCP, which shares the pad, and pass. After the first loss nothing more is chosen.
bool WebrtcViewer::lose_if_chosen(GstBuffer* buffer) {
  // The RTP header stays in clear text under SRTP.
  std::uint8_t header[12];
  if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header || header[0] >> 6 != 2) return false;
  const std::uint8_t type = header[1] & 0x7F;
  const auto sequence = static_cast<std::uint16_t>(header[2] << 8 | header[3]);
  const auto ssrc = static_cast<std::uint32_t>(header[8]) << 24 | static_cast<std::uint32_t>(header[9]) << 16 |
                    static_cast<std::uint32_t>(header[10]) << 8 | header[11];
  std::lock_guard lock(mutex_);
  if (header[1] >= 192 && header[1] <= 223) return false;  // RTCP
  if (!video_payload_types_.contains(type) || !drop_nth_ || seen_.dropped_sequence) return false;
  // A copy resent on a NACK (answering a packet that was only late) is not
  // a new packet: losing it would leave nothing for the viewer to ask for.
  if (!arrived_.insert({ssrc, sequence}).second) return false;
  // With drop_nth_ = 2, distinct packets make the set's size 1, 2, 3, and the third one is lost.
  const bool chosen = arrived_.size() == *drop_nth_ + 1;
  if (chosen) seen_.dropped_sequence = sequence;
  return chosen;
}

// A single buffer is dropped outright. From a list, at most one buffer is removed: the list is
// made writable, which may copy it, and the result goes back into `info`.
GstPadProbeReturn WebrtcViewer::on_encrypted_input(GstPad*, GstPadProbeInfo* info, WebrtcViewer* self) {
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    return self->lose_if_chosen(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
    if (!self->lose_if_chosen(gst_buffer_list_get(list, i))) continue;
    list = gst_buffer_list_make_writable(list);
    gst_buffer_list_remove(list, i, 1);
    GST_PAD_PROBE_INFO_DATA(info) = list;
    break;
  }
  return GST_PAD_PROBE_OK;
}

// Keeps a reference to the channel under its label and adds an entry to seen_. The label is copied
// into those std::strings before it is freed.
void WebrtcViewer::on_data_channel(GstElement*, GstWebRTCDataChannel* channel, WebrtcViewer* self) {
  gchar* label = nullptr;
  gboolean ordered = TRUE;
  gint max_retransmits = -1;
  g_object_get(channel, "label", &label, "ordered", &ordered, "max-retransmits", &max_retransmits, nullptr);
  {
    std::lock_guard lock(self->mutex_);
    self->channels_[label].channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
    self->seen_.channels.push_back({.label = label, .ordered = ordered != FALSE, .max_retransmits = max_retransmits});
  }
  g_free(label);
  g_signal_connect(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel* c, WebrtcViewer* s) {
                     s->note_channel_state(c);
                   }),
                   self);
  g_signal_connect(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel* c, WebrtcViewer* s) {
                     s->note_channel_state(c);
                   }),
                   self);
  g_signal_connect(channel, "on-message-string",
                   G_CALLBACK(+[](GstWebRTCDataChannel* c, const gchar* text, WebrtcViewer* s) {
                     // A null string arrives as an empty message.
                     s->receive(c, {.binary = false, .bytes = text != nullptr ? text : ""});
                   }),
                   self);
  g_signal_connect(channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel* c, GBytes* data, WebrtcViewer* s) {
                     gsize size = 0;
                     const auto* bytes = static_cast<const char*>(data ? g_bytes_get_data(data, &size) : nullptr);
                     s->receive(c, {.binary = true, .bytes = std::string(bytes != nullptr ? bytes : "", size)});
                   }),
                   self);
  // An incoming channel may be open already when it is announced.
  self->note_channel_state(channel);
}

// Updates every seen entry with that label; `open` and `closed` are only ever set, never cleared.
void WebrtcViewer::note_channel_state(GstWebRTCDataChannel* channel) {
  gchar* label = nullptr;
  GstWebRTCDataChannelState state;
  g_object_get(channel, "label", &label, "ready-state", &state, nullptr);
  const std::string name(label != nullptr ? label : "");
  g_free(label);
  update([&](ViewerSeen& s) {
    for (auto& c : s.channels) {
      if (c.label != name) continue;
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) c.open = true;
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) c.closed = true;
    }
  });
}

// The inbox is created when the label has none yet, so a message is kept even for a channel not
// announced yet; the notify wakes next_channel_message().
void WebrtcViewer::receive(GstWebRTCDataChannel* channel, ChannelMessage message) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  {
    std::lock_guard lock(mutex_);
    channels_[label != nullptr ? label : ""].inbox.push_back(std::move(message));
  }
  g_free(label);
  changed_.notify_all();
}

// A one-line summary followed by one line per recorded error; "dropped" shows 0 when no packet was
// dropped.
std::string describe(const ViewerSeen& s) {
  std::string out = fmt::format("video packets {}, audio frames {} (peak {}), dropped {}, recovered {}, frames:",
                                s.video_packets, s.audio_frames, s.audio_peak, s.dropped_sequence.value_or(0),
                                s.recovered);
  for (const auto& [ssrc, n] : s.video_frames) out += fmt::format(" {}={}", ssrc, n);
  for (const auto& e : s.errors) out += "\nerror: " + e;
  return out;
}

}  // namespace zelk::test
