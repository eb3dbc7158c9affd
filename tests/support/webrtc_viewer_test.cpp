// The test viewer's smoke test against a small sender of its own (a second
// webrtcbin fed by GStreamer's VP9 and Opus payloaders).
#include "support/webrtc_viewer.hpp"

#include <gst/app/app.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "transport/offer.hpp"
#include "transport/test_certificates.hpp"

namespace zelk::test {
namespace {

// A minimal offerer standing in for the host: one VP9 screen (payloaded by
// rtpvp9pay, kept for resending, and written through an appsrc as the host
// writes its own packets), one Opus sound track and the five data channels.
// It answers a NACK by sending the packet again, a PLI or a FIR with a key
// frame. Owned by one test; `mutex_` guards `history_`, `received_`, the
// counters and `dtls_`.
class TestSender {
 public:
  // The same SSRC appears in the encoder's rtpvp9pay settings and the video caps; on_feedback
  // matches PLI media SSRCs and FIR entries against it, and the tests look up the viewer's video
  // frame count under it.
  static constexpr std::uint32_t kVideoSsrc = 500000001;

  // Two pipelines: encoder_ turns a test pattern into VP9 RTP packets that land in an appsink, and
  // pipeline_ holds webrtcbin, the appsrc those packets are pushed into, and a self-contained Opus
  // chain. The encoder is started last, once appsrc_, the appsink callbacks and the data channels
  // are in place.
  TestSender() {
    init_gstreamer();
    // With keyframe-max-dist=3000 at 30 frames per second the encoder makes a key frame only every
    // 100 seconds on its own, so a viewer that misses one depends on send_key_frame.
    encoder_ = gst_parse_launch(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 "
        "! vp9enc deadline=1 cpu-used=8 keyframe-max-dist=3000 ! rtpvp9pay pt=98 ssrc=500000001 mtu=1200 "
        "! appsink name=out emit-signals=false sync=false",
        nullptr);
    // The appsrc "video" and the queue "audio" are left unlinked here; link_track connects each to
    // its own webrtcbin sink pad.
    pipeline_ = gst_parse_launch(
        "webrtcbin name=w bundle-policy=max-bundle "
        "appsrc name=video format=time is-live=true do-timestamp=true "
        "audiotestsrc is-live=true wave=sine ! opusenc ! rtpopuspay pt=111 ssrc=500000002 ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! queue name=audio",
        nullptr);
    // gst_bin_get_by_name returns a new reference, released in the destructor.
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "w");
    bind_to_loopback(webrtc_);
    // Resending a packet under its own sequence number, as the host's NACK
    // responder does, needs SRTP to allow it: by default srtpenc fails the
    // stream on a repeated sequence number.
    g_signal_connect(webrtc_, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, TestSender* self) {
                       GstElementFactory* factory = gst_element_get_factory(element);
                       if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "srtpenc") == 0) {
                         g_object_set(element, "allow-repeat-tx", TRUE, nullptr);
                       }
                       if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "dtlssrtpdec") == 0) {
                         std::lock_guard lock(self->mutex_);
                         if (self->dtls_ == nullptr) self->dtls_ = GST_ELEMENT(gst_object_ref(element));
                       }
                     }),
                     this);
    // The SSRC is part of the caps so the transceiver's codec preferences name the same stream the
    // payloader writes.
    GstCaps* video_caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=VP9,payload=98,clock-rate=90000,ssrc=(uint)500000001");
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline_), "video");
    g_object_set(appsrc, "caps", video_caps, nullptr);
    link_track(appsrc, video_caps);
    gst_caps_unref(video_caps);
    // The queue closes the audio chain; its reference is only needed for linking, so it is dropped
    // at once, while the appsrc reference is kept as appsrc_.
    GstElement* audio = gst_bin_get_by_name(GST_BIN(pipeline_), "audio");
    GstCaps* audio_caps =
        gst_caps_from_string("application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000");
    link_track(audio, audio_caps);
    gst_caps_unref(audio_caps);
    gst_object_unref(audio);

    GstElement* out = gst_bin_get_by_name(GST_BIN(encoder_), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* sink, gpointer data) {
      auto* self = static_cast<TestSender*>(data);
      // The payloaded buffer is copied deep so that the packet kept for resending does not share
      // memory with the encoder pipeline.
      GstSample* sample = gst_app_sink_pull_sample(sink);
      GstBuffer* buffer = gst_buffer_copy_deep(gst_sample_get_buffer(sample));
      gst_sample_unref(sample);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp);
      const std::uint16_t sequence = gst_rtp_buffer_get_seq(&rtp);
      gst_rtp_buffer_unmap(&rtp);
      {
        std::lock_guard lock(self->mutex_);
        // RTP sequence numbers wrap at 65536, so a key can come round again; the older packet is
        // released before the newer one takes its place, and the map never holds more than 65536
        // packets.
        if (auto old = self->history_.find(sequence); old != self->history_.end()) gst_buffer_unref(old->second);
        // The history keeps its own reference; the one from the copy is handed to the appsrc by
        // the push below, which takes ownership.
        self->history_[sequence] = gst_buffer_ref(buffer);
      }
      gst_app_src_push_buffer(GST_APP_SRC(self->appsrc_), buffer);
      return GST_FLOW_OK;
    };
    // The new-sample callback reads appsrc_, so it is set before the callbacks are installed.
    appsrc_ = appsrc;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, this, nullptr);
    encoded_ = out;

    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    // Each entry is a label, ordered, and max-retransmits; -1 leaves max-retransmits unset, and
    // only "trace" gets 0. The first test checks these values as the viewer saw them, and send()
    // indexes channels in this order, 0 being "control".
    for (const auto& [label, ordered, retransmits] :
         std::vector<std::tuple<const char*, bool, int>>{
             {"control", true, -1}, {"input", true, -1}, {"files", true, -1}, {"cursor", false, -1}, {"trace", false, 0}}) {
      GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, ordered, "protocol",
                                             G_TYPE_STRING, "", nullptr);
      if (retransmits >= 0) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, retransmits, nullptr);
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtc_, "create-data-channel", label, opts, &channel);
      gst_structure_free(opts);
      // Incoming text is recorded as "label:text", for example "input:hello host", so received()
      // shows which channel it came on.
      g_signal_connect(channel, "on-message-string",
                       G_CALLBACK(+[](GstWebRTCDataChannel* c, const gchar* text, TestSender* s) {
                         std::lock_guard lock(s->mutex_);
                         gchar* name = nullptr;
                         g_object_get(c, "label", &name, nullptr);
                         s->received_.push_back(fmt::format("{}:{}", name, text));
                         g_free(name);
                       }),
                       this);
      // The channel reference from create-data-channel is kept until the destructor, which
      // disconnects this handler before releasing it.
      channels_.push_back(channel);
    }
    gst_element_set_state(encoder_, GST_STATE_PLAYING);
  }

  // Both pipelines go to NULL first, so no appsink, feedback or data-channel callback can run
  // while the buffers, handlers and element references below are released.
  ~TestSender() {
    gst_element_set_state(encoder_, GST_STATE_NULL);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto* c : channels_) {
      g_signal_handlers_disconnect_by_data(c, this);
      gst_object_unref(c);
    }
    for (auto& [sequence, buffer] : history_) gst_buffer_unref(buffer);
    if (dtls_ != nullptr) gst_object_unref(dtls_);
    gst_object_unref(appsrc_);
    gst_object_unref(encoded_);
    gst_object_unref(webrtc_);
    gst_object_unref(encoder_);
    gst_object_unref(pipeline_);
  }

  // The offer is set as the local description, the feedback handler is attached, and ICE gathering
  // is awaited, so the returned SDP already carries every candidate. The wait is at most 1000 × 10
  // ms = 10 s, after which whatever the local description holds is returned.
  std::string offer() {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    auto reply = wait_reply(promise, "create-offer");
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
    (void)wait_reply(promise, "set-local-description");
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
    // The RTP session exists once the local description is set.
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    GObject* session = nullptr;
    // With max-bundle every track shares RTP session 0, so this one handler sees feedback for both
    // video and audio.
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    g_signal_connect(session, "on-feedback-rtcp",
                     G_CALLBACK(+[](GObject*, guint type, guint fbtype, guint, guint media, GstBuffer* fci,
                                    TestSender* s) { s->on_feedback(type, fbtype, media, fci); }),
                     this);
    g_object_unref(session);
    gst_object_unref(rtpbin);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    for (int i = 0; i < 1000 && state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    std::string text = sdp_text(local);
    gst_webrtc_session_description_free(local);
    return text;
  }

  // The answer text is parsed into an SDP message that the session description takes over; a
  // failure from set-remote-description is returned as the Result's error.
  Result<void> accept(const std::string& answer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(answer.c_str(), &sdp);
    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", remote, promise);
    auto reply = wait_reply(promise, "set-remote-description");
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(remote);
    if (!reply) return fail(reply.error());
    return {};
  }

  bool send(std::size_t channel, const char* text) {
    // channels_.at throws for an index past the five channels made in the constructor.
    return gst_webrtc_data_channel_send_string_full(channels_.at(channel), text, nullptr);
  }

  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    // A copy is returned under the lock, since data-channel callbacks append to received_ from
    // another thread.
    return received_;
  }
  int plis() {
    std::lock_guard lock(mutex_);
    return plis_;
  }
  // "sha-256 AB:CD:..." of the certificate the viewer presented, or empty.
  std::string peer_fingerprint() {
    GstElement* dtls = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (dtls_ != nullptr) dtls = GST_ELEMENT(gst_object_ref(dtls_));
    }
    if (dtls == nullptr) return {};
    gchar* pem = nullptr;
    g_object_get(dtls, "peer-pem", &pem, nullptr);
    gst_object_unref(dtls);
    if (pem == nullptr) return {};
    std::string base64;
    std::istringstream lines(pem);
    g_free(pem);
    // The PEM's armour lines ("-----BEGIN…" and "-----END…") are dropped, leaving the base64 body,
    // which decodes to the DER certificate that is hashed.
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("-----")) base64 += line;
    }
    gsize size = 0;
    guchar* der = g_base64_decode(base64.c_str(), &size);
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, der, size);
    g_free(der);
    std::string out = "sha-256 ";
    // The SHA-256 digest comes as lowercase hex; each pair of digits is upper-cased and pairs are
    // joined by colons, so "ab12…" becomes "AB:12:…", the form an a=fingerprint line uses after
    // "sha-256 ".
    for (std::size_t i = 0; digest[i] != 0; i += 2) {
      if (i > 0) out += ':';
      out += static_cast<char>(std::toupper(digest[i]));
      out += static_cast<char>(std::toupper(digest[i + 1]));
    }
    g_free(digest);
    return out;
  }
  int resent() {
    std::lock_guard lock(mutex_);
    return resent_;
  }

 private:
  // A track's pad is requested before its transceiver is configured: a pad
  // requested after add-transceiver does not bind to it in webrtcbin 1.22.
  void link_track(GstElement* source, GstCaps* caps) {
    // The pad is requested with the track's caps; the transceiver it is bound to is then made
    // send-only and given those caps as codec preferences before the source is linked.
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
    GstPad* pad = gst_element_request_pad(webrtc_, templ, nullptr, caps);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                 nullptr);
    gst_object_unref(transceiver);
    GstPad* src = gst_element_get_static_pad(source, "src");
    gst_pad_link(src, pad);
    gst_object_unref(src);
    gst_object_unref(pad);
  }

  // A PLI counts and gets a key frame only when its media SSRC is the video's; a FIR is checked by
  // its entries instead. Only a generic NACK with an FCI reaches the resending part.
  void on_feedback(guint type, guint fbtype, guint media, GstBuffer* fci) {
    if (type == GST_RTCP_TYPE_PSFB && fbtype == GST_RTCP_PSFB_TYPE_PLI && media == kVideoSsrc) {
      {
        std::lock_guard lock(mutex_);
        ++plis_;
      }
      send_key_frame();
    }
    if (type == GST_RTCP_TYPE_PSFB && fbtype == GST_RTCP_PSFB_TYPE_FIR && fir_names_video(fci)) send_key_frame();
    if (type != GST_RTCP_TYPE_RTPFB || fbtype != GST_RTCP_RTPFB_TYPE_NACK || fci == nullptr) return;
    GstMapInfo map;
    if (!gst_buffer_map(fci, &map, GST_MAP_READ)) return;
    std::vector<GstBuffer*> again;
    {
      std::lock_guard lock(mutex_);
      // Each 4-byte NACK entry holds a packet ID and a bitmask of the 16 packets after it; a
      // trailing partial entry is ignored.
      for (gsize at = 0; at + 4 <= map.size; at += 4) {
        const auto pid = static_cast<std::uint16_t>(map.data[at] << 8 | map.data[at + 1]);
        const auto blp = static_cast<std::uint16_t>(map.data[at + 2] << 8 | map.data[at + 3]);
        // Bit 0 stands for the packet ID itself, and bit n for ID+n when mask bit n−1 is set. For
        // example, ID 40 with mask 0x0001 asks for 40 and 41, and ID 65535 with the same mask
        // wraps to 65535 and 0.
        for (unsigned bit = 0; bit <= 16; ++bit) {
          if (bit > 0 && !(blp & (1u << (bit - 1)))) continue;
          auto it = history_.find(static_cast<std::uint16_t>(pid + bit));
          // Only packets still in the history are resent; a shallow copy is made for each push, so
          // the history keeps its own reference.
          if (it != history_.end()) again.push_back(gst_buffer_copy(it->second));
        }
      }
      // resent_ counts packets found and queued again, not packets asked for.
      resent_ += static_cast<int>(again.size());
    }
    gst_buffer_unmap(fci, &map);
    // The pushes happen after the lock is released and the FCI is unmapped, so the appsrc never
    // runs under mutex_.
    for (GstBuffer* b : again) gst_app_src_push_buffer(GST_APP_SRC(appsrc_), b);
  }

  // A key-frame request (PLI or FIR) is answered with a key frame, as a sender
  // does: a key frame lost while the viewer was still starting (packets that
  // come before its SRTP keys are dropped) would otherwise leave nothing to
  // decode until the encoder's next one, minutes later.
  void send_key_frame() {
    // The upstream GstForceKeyUnit event is sent into the appsink and travels up through the
    // payloader to vp9enc, asking for a key frame with all headers.
    gst_element_send_event(encoded_, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                          gst_structure_new("GstForceKeyUnit", "all-headers",
                                                                            G_TYPE_BOOLEAN, TRUE, nullptr)));
  }

  // Whether a FIR's entries (an SSRC, a sequence number and three reserved
  // bytes each) name the video stream. The media SSRC of a FIR is unused.
  static bool fir_names_video(GstBuffer* fci) {
    GstMapInfo map;
    if (fci == nullptr || !gst_buffer_map(fci, &map, GST_MAP_READ)) return false;
    bool named = false;
    // Each FIR entry is 8 bytes and begins with a big-endian SSRC; the loop stops at the first
    // entry naming the video.
    for (gsize at = 0; at + 8 <= map.size && !named; at += 8) named = GST_READ_UINT32_BE(map.data + at) == kVideoSsrc;
    gst_buffer_unmap(fci, &map);
    return named;
  }

  // The encoder pipeline, which ends in encoded_.
  GstElement* encoder_ = nullptr;
  GstElement* encoded_ = nullptr;  // the encoder pipeline's appsink
  // The pipeline that holds webrtcbin, the appsrc and the audio chain.
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* appsrc_ = nullptr;
  std::vector<GstWebRTCDataChannel*> channels_;
  std::mutex mutex_;
  GstElement* dtls_ = nullptr;
  // Sent video packets keyed by RTP sequence number, each holding one reference, for answering
  // NACKs.
  std::map<std::uint16_t, GstBuffer*> history_;
  std::vector<std::string> received_;
  // PLIs received for the video SSRC.
  int plis_ = 0;
  // Packets pushed again in answer to NACKs.
  int resent_ = 0;
};


TEST(WebrtcViewerSupport, ReceivesDecodesTalksAndRecoversALostPacket) {
  TestSender sender;
  WebrtcViewer viewer;
  // Unlike the first packet, a later one can be named by a NACK, so its loss should show up as
  // seen.recovered and as at least one packet resent.
  viewer.drop_video_packet(40);
  // The sender offers, the viewer answers, and the sender accepts; data flows only after both
  // descriptions are set.
  auto answer = viewer.answer(sender.offer());
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  ASSERT_TRUE(sender.accept(*answer).has_value());

  ASSERT_TRUE(viewer.wait_connected());
  ASSERT_TRUE(viewer.wait_channels_open(5));
  ASSERT_EQ(viewer.seen().channels.size(), 5u);
  EXPECT_TRUE(viewer.seen().channel("control")->ordered);
  EXPECT_EQ(viewer.seen().channel("control")->max_retransmits, -1);
  EXPECT_FALSE(viewer.seen().channel("cursor")->ordered);
  EXPECT_EQ(viewer.seen().channel("trace")->max_retransmits, 0);

  EXPECT_TRUE(sender.send(0, "hello viewer"));
  EXPECT_EQ(viewer.next_message("control"), "hello viewer");
  EXPECT_TRUE(viewer.send_text("input", "hello host"));
  // The viewer's message arrives asynchronously on the sender's "input" channel, so the test polls
  // rather than checking once.
  EXPECT_TRUE(eventually([&] { return !sender.received().empty(); }));

  // At least 30 decoded video frames, some audio, and a recovered packet must all be seen before
  // the limit; on failure everything the viewer saw is printed.
  ASSERT_TRUE(viewer.wait_for([](const ViewerSeen& s) {
    auto it = s.video_frames.find(TestSender::kVideoSsrc);
    return it != s.video_frames.end() && it->second >= 30 && s.audio_frames > 0 && s.recovered;
  })) << describe(viewer.seen());
  EXPECT_GE(sender.resent(), 1);

  // The viewer's PLI names the video SSRC, so on_feedback counts it.
  EXPECT_TRUE(viewer.send_pli(TestSender::kVideoSsrc));
  EXPECT_TRUE(eventually([&] { return sender.plis() > 0; }));
  EXPECT_TRUE(viewer.seen().errors.empty());
}

// A viewer whose keys come after the sender's first packets never sees the
// first key frame: its depayloader asks for another with a FIR, which the
// sender answers. Losing the first video packet (the key frame; nothing before
// it for a NACK to name) stands for that.
TEST(WebrtcViewerSupport, DecodesAfterLosingTheFirstKeyFrame) {
  TestSender sender;
  WebrtcViewer viewer;
  // Dropping packet 0 leaves nothing before it for a NACK to name, so decoding can resume only
  // through the FIR and the sender's key frame.
  viewer.drop_video_packet(0);
  auto answer = viewer.answer(sender.offer());
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  ASSERT_TRUE(sender.accept(*answer).has_value());
  ASSERT_TRUE(viewer.wait_connected());

  ASSERT_TRUE(viewer.wait_for([](const ViewerSeen& s) {
    auto it = s.video_frames.find(TestSender::kVideoSsrc);
    // dropped_sequence shows the drop really happened before frames were decoded.
    return s.dropped_sequence.has_value() && it != s.video_frames.end() && it->second >= 30;
  })) << describe(viewer.seen());
  EXPECT_TRUE(viewer.seen().errors.empty());
}

// The value of the answer's a=fingerprint line.
std::string stated_fingerprint(const std::string& answer) {
  for (const auto& line : sdp_lines(answer)) {
    // 14 is the length of "a=fingerprint:", leaving a value such as "sha-256 AB:…", the form
    // peer_fingerprint builds; only the first such line counts.
    if (line.starts_with("a=fingerprint:")) return line.substr(14);
  }
  return {};
}

// Each case runs a fresh sender and viewer. true_fingerprint says whether the answer's stated
// fingerprint matches the certificate presented in DTLS, and audio_port says the answer keeps
// audio (no "m=audio 0 ").
TEST(WebrtcViewerSupport, AnswerOptionsChangeOnlyWhatTheySay) {
  struct Case {
    WebrtcViewerOptions options;
    bool true_fingerprint;
    bool audio_port;
  };
  // The given certificate and its key go to the viewer as one PEM text.
  const std::string given = std::string(transport::webrtc::testing::kOtherCertificatePem) + "\n" +
                            std::string(transport::webrtc::testing::kOtherKeyPem);
  // The cases are the defaults; no audio with another certificate stated, which should mismatch
  // and reject audio; and a given certificate, which should match.
  const std::vector<Case> cases = {
      {{}, true, true},
      {{.audio = false, .state_other_certificate = true, .certificate_pem = {}}, false, false},
      {{.certificate_pem = given}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("audio {}, other certificate {}, given certificate {}", c.options.audio,
                             c.options.state_other_certificate, !c.options.certificate_pem.empty()));
    TestSender sender;
    WebrtcViewer viewer(c.options);
    auto answer = viewer.answer(sender.offer());
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    ASSERT_TRUE(sender.accept(*answer).has_value());
    // A decoded video frame means DTLS has finished, so dtls_ has been captured and carries the
    // viewer's certificate.
    ASSERT_TRUE(viewer.wait_for([](const ViewerSeen& s) { return s.video_frames.contains(TestSender::kVideoSsrc); }));

    ASSERT_FALSE(sender.peer_fingerprint().empty());
    EXPECT_EQ(stated_fingerprint(*answer) == sender.peer_fingerprint(), c.true_fingerprint)
        << stated_fingerprint(*answer) << " / " << sender.peer_fingerprint();
    EXPECT_EQ(answer->find("m=audio 0 ") == std::string::npos, c.audio_port) << *answer;
    // A given certificate is the one presented.
    if (!c.options.certificate_pem.empty()) {
      // The presented certificate must be the given one, compared with its known fingerprint in
      // the same "sha-256 AB:…" form.
      EXPECT_EQ(sender.peer_fingerprint(),
                transport::webrtc::sdp_fingerprint_value(transport::webrtc::testing::kOtherFingerprint));
    }
  }
}

}  // namespace
}  // namespace zelk::test
