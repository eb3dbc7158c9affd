// The hosted session's pieces that need no real connection: the control
// reader's gates over an in-memory channel, the monitor watch with a
// scripted monitor list and a manual clock, and the whole task on links of
// in-memory channels and unattached tracks.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/hosted.hpp"
#include "engine/replace.hpp"
#include "host/hub.hpp"
#include "support/process.hpp"
#include "support/synthetic_capturer.hpp"
#include "support/within.hpp"
#include "transport/offer.hpp"
#include "transport/test_certificates.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using transport::webrtc::ControlMessage;

// A control reader running on its own runtime, fed from the viewer's end of
// an in-memory channel; the task's ends of its five channels are kept here.
class Reader {
 public:
  explicit Reader(Grants grants) {
    auto [host, viewer] = transport::webrtc::make_memory_channel_pair("control");
    host->open();
    viewer_ = viewer;
    input_->set_grants(grants);
    auto watch = runtime::bounded_channel<std::vector<std::uint32_t>>(1);
    auto open_view = runtime::bounded_channel<ViewRequest>(kViewQueueCapacity);
    auto view_answer = runtime::bounded_channel<ViewAnswer>(kViewQueueCapacity);
    auto restart = runtime::bounded_channel<std::monostate>(1);
    auto chat_call = runtime::bounded_channel<SessionNote>(kChatCallCapacity);
    watches = std::move(watch.second);
    open_views = std::move(open_view.second);
    view_answers = std::move(view_answer.second);
    restarts = std::move(restart.second);
    chat_calls = std::move(chat_call.second);
    ReaderInputs in{host,
                    clock_.now_mono() - 5s,
                    [this](std::string text) {
                      std::lock_guard lock(mutex_);
                      applied_.push_back(std::move(text));
                    },
                    input_,
                    std::move(watch.first),
                    std::move(open_view.first),
                    std::move(view_answer.first),
                    std::move(restart.first),
                    std::move(chat_call.first),
                    &clock_};
    runtime::spawn(rt_, [in = std::move(in), this]() mutable -> boost::asio::awaitable<void> {
      co_await read_control(std::move(in));
      ended_ = true;
    });
  }

  void send(std::string_view text) { ASSERT_TRUE(rt_.block_on(viewer_->send_text(std::string(text)))); }

  // The next text the host sent back, if one comes before the channel closes.
  std::optional<std::string> reply() {
    auto event = test::within(rt_, "a text from the host or the channel's close",
                              [](std::shared_ptr<transport::webrtc::MemoryChannel> v)
                                  -> boost::asio::awaitable<std::optional<transport::webrtc::ChannelEvent>> {
                                for (;;) {
                                  auto e = co_await v->next_event();
                                  if (!e || std::holds_alternative<transport::webrtc::TextMessage>(*e)) co_return e;
                                }
                              }(viewer_));
    if (!event || !*event) return std::nullopt;
    return std::get<transport::webrtc::TextMessage>(**event).text;
  }

  // Sends a ping and waits for its pong: everything before it was handled.
  void settle() {
    send(R"({"type":"ping","sent":1})");
    auto pong = reply();
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->starts_with(R"({"type":"pong","sent":1,)")) << *pong;
  }

  std::vector<std::string> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  bool ended() const { return ended_.load(); }
  void close() { viewer_->close(); }

  runtime::Receiver<std::vector<std::uint32_t>> watches;
  runtime::Receiver<ViewRequest> open_views;
  runtime::Receiver<ViewAnswer> view_answers;
  runtime::Receiver<std::monostate> restarts;
  runtime::Receiver<SessionNote> chat_calls;

 private:
  runtime::ManualClock clock_;
  std::shared_ptr<InputShared> input_ = std::make_shared<InputShared>();
  std::shared_ptr<transport::webrtc::MemoryChannel> viewer_;
  std::mutex mutex_;
  std::vector<std::string> applied_;
  std::atomic<bool> ended_{false};
  runtime::Runtime rt_{{.workers = 1}};  // first to go: ends the reader before what it uses
};

// What reached the task's channels after one message, by name.
std::vector<std::string> forwarded(Reader& r) {
  std::vector<std::string> out;
  while (auto ids = r.watches.try_recv()) out.push_back("watch " + std::to_string(ids->size()));
  while (auto v = r.open_views.try_recv()) out.push_back("open_view " + std::to_string(v->view) + " " + std::to_string(v->screen));
  while (auto a = r.view_answers.try_recv()) out.push_back("view_answer " + std::to_string(a->view) + " " + a->sdp);
  while (r.restarts.try_recv()) out.push_back("restart");
  while (auto n = r.chat_calls.try_recv()) {
    if (auto* chat = std::get_if<note::ChatReceived>(&*n)) out.push_back("chat " + chat->text);
    if (std::holds_alternative<note::CallReceived>(*n)) out.push_back("call");
  }
  for (auto& text : r.applied()) out.push_back("clipboard " + text);
  return out;
}

struct GateCase {
  std::string_view name;
  std::string message;
  bool input_granted;
  std::vector<std::string> expected;
};

// Each message reaches its channel (or not) by its gate; the reader reads on.
TEST(ControlReader, EachMessageGoesWhereItsGateLetsIt) {
  const std::string long_chat(3000, 'x');
  const std::vector<GateCase> cases = {
      {"restart with input", R"({"type":"restart"})", true, {"restart"}},
      {"restart without input", R"({"type":"restart"})", false, {}},
      {"sas without input", R"({"type":"sas"})", false, {}},
      // With the grant, a host without a service logs its failure and goes on.
      {"sas with input", R"({"type":"sas"})", true, {}},
      {"watch", R"({"type":"watch","ids":[1,0]})", false, {"watch 2"}},
      {"open_view", R"({"type":"open_view","view":3,"screen":1})", false, {"open_view 3 1"}},
      {"view_answer", R"({"type":"view_answer","view":3,"sdp":"v=0"})", false, {"view_answer 3 v=0"}},
      {"chat trimmed", R"({"type":"chat","text":"  hi there \n"})", false, {"chat hi there"}},
      {"chat of blanks", R"({"type":"chat","text":" \t "})", false, {}},
      {"chat too long", R"({"type":"chat","text":")" + long_chat + R"("})", false, {"chat " + long_chat.substr(0, 2000)}},
      {"call", R"({"type":"call","call":"end","id":4,"why":"hangup"})", false, {"call"}},
      {"clipboard", R"({"type":"clipboard","text":"copied"})", false, {"clipboard copied"}},
      {"not for the host", R"({"type":"owner","busy":true})", true, {}},
      {"malformed", R"({"type":"nonsense"})", true, {}},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(Grants{c.input_granted, true, true, true});
    reader.send(c.message);
    reader.settle();
    EXPECT_EQ(forwarded(reader), c.expected);
    EXPECT_FALSE(reader.ended());
  }
}

// A second watch or restart before the task took the first is dropped, as
// is a fifth open_view: the reader never waits on the task.
TEST(ControlReader, FullChannelsDropTheNewestAndTheReaderGoesOn) {
  Reader reader(Grants{true, false, false, false});
  reader.send(R"({"type":"watch","ids":[0]})");
  reader.send(R"({"type":"watch","ids":[0,1]})");
  reader.send(R"({"type":"restart"})");
  reader.send(R"({"type":"restart"})");
  for (int i = 0; i < 5; ++i) reader.send(R"({"type":"open_view","view":)" + std::to_string(i) + R"(,"screen":0})");
  reader.settle();
  EXPECT_EQ(forwarded(reader), (std::vector<std::string>{"watch 1", "open_view 0 0", "open_view 1 0", "open_view 2 0",
                                                         "open_view 3 0", "restart"}));
}

// `end` and a closed channel end the reader; so does a pong it cannot send.
TEST(ControlReader, EndOrAClosedChannelEndsIt) {
  {
    Reader reader(Grants{});
    reader.send(R"({"type":"end"})");
    EXPECT_TRUE(test::eventually([&] { return reader.ended(); }));
    EXPECT_FALSE(reader.reply());  // nothing is sent back
  }
  {
    Reader reader(Grants{});
    reader.close();
    EXPECT_TRUE(test::eventually([&] { return reader.ended(); }));
  }
}

media::DisplayOutput monitor(std::string name, std::int32_t x, std::uint32_t width, std::uint32_t adapter = 0) {
  return media::DisplayOutput{std::move(name), x, 0, width, 768, adapter, 0};
}

// A stopped task has ended, and let go of what it held, once the stop
// returns: its owner may then release what the task points to (the clock,
// the session's state).
TEST(AbortableTask, AStopReturnsOnceTheTaskHasLetGoOfWhatItHeld) {
  runtime::Runtime rt{{.workers = 2}};
  const bool let_go = rt.block_on([]() -> boost::asio::awaitable<bool> {
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    auto [never_tx, never] = runtime::oneshot<std::monostate>();
    auto waits = [](std::shared_ptr<int>,
                    runtime::OneshotReceiver<std::monostate> never) -> boost::asio::awaitable<void> {
      (void)co_await never.recv();
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    TaskHandle task = spawn_abortable(executor, waits(std::move(held), std::move(never)));
    co_await task.stop();
    co_return watch.expired() && task.finished();
  }());
  EXPECT_TRUE(let_go);
}

TEST(MonitorWatch, ListsCompareByNameAndRectangleInOrder) {
  const std::vector<media::DisplayOutput> two = {monitor("A", 0, 1024), monitor("B", 1024, 1280)};
  struct Case {
    std::string_view name;
    std::vector<media::DisplayOutput> other;
    bool same;
  };
  const std::vector<Case> cases = {
      {"equal", two, true},
      {"other adapter and output", {monitor("A", 0, 1024, 7), monitor("B", 1024, 1280, 3)}, true},
      {"swapped", {two[1], two[0]}, false},
      {"resized", {monitor("A", 0, 800), two[1]}, false},
      {"moved", {monitor("A", -1024, 1024), two[1]}, false},
      {"renamed", {monitor("C", 0, 1024), two[1]}, false},
      {"one fewer", {two[0]}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_monitors(two, c.other), c.same);
  }
}

// The watch sends only changes, stays silent on failures, and ends once the
// session no longer listens.
TEST(MonitorWatch, SendsChangesOnlyAndEndsWithTheSession) {
  runtime::Runtime rt{{.workers = 1, .blocking_threads = 1}};
  runtime::ManualClock clock;
  const std::vector<media::DisplayOutput> initial = {monitor("A", 0, 1024)};
  // What each listing gives, in turn; the last one repeats.
  auto script = std::make_shared<std::vector<Result<capture::MonitorList, capture::CaptureError>>>();
  script->push_back(capture::MonitorList{initial, {0, 0, 1024, 768}});
  script->push_back(fail(capture::CaptureError::not_attached("none attached")));
  script->push_back(capture::MonitorList{{monitor("A", 0, 1024, 5)}, {0, 0, 1024, 768}});
  script->push_back(capture::MonitorList{{monitor("A", 0, 1024), monitor("B", 1024, 1280)}, {0, 0, 2304, 768}});
  auto listings = std::make_shared<std::atomic<std::size_t>>(0);
  MonitorLister lister = [script, listings]() {
    const std::size_t n = listings->fetch_add(1);
    return (*script)[std::min(n, script->size() - 1)];
  };
  auto [tx, rx] = runtime::bounded_channel<capture::MonitorList>(1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(rt, [&, tx = std::move(tx), ended]() mutable -> boost::asio::awaitable<void> {
    co_await watch_monitors(initial, std::move(tx), rt.blocking_pool(), clock, lister);
    ended->store(true);
  });
  // Each tick lists once; only the fourth listing differs from the first.
  for (std::size_t tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(test::eventually([&] { return listings->load() == tick && clock.waiting() == 1; }));
    EXPECT_FALSE(rx.try_recv()) << "tick " << tick;
    clock.advance(2s);
  }
  ASSERT_TRUE(test::eventually([&] { return rx.ready(); }));
  auto changed = rx.try_recv();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->monitors.size(), 2u);
  EXPECT_EQ(changed->bounds, (media::DesktopRect{0, 0, 2304, 768}));

  // The same list again is no change; a new one finds the session gone.
  ASSERT_TRUE(test::eventually([&] { return clock.waiting() == 1; }));
  script->push_back(capture::MonitorList{{monitor("B", 0, 1280)}, {0, 0, 1280, 768}});
  rx = runtime::Receiver<capture::MonitorList>();
  clock.advance(2s);
  ASSERT_TRUE(test::eventually([&] { return clock.waiting() == 1 || ended->load(); }));
  clock.advance(2s);
  EXPECT_TRUE(test::eventually([&] { return ended->load(); }));
}

// --- The whole task ---

namespace webrtc = transport::webrtc;

// A monitor that never changes: its pipeline runs and sends nothing.
class StillCapturer final : public capture::Capturer {
 public:
  std::uint32_t width() const override { return 64; }
  std::uint32_t height() const override { return 48; }
  capture::FrameResult next_frame(std::chrono::steady_clock::duration timeout) override {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(timeout, 10ms));
    return std::optional<media::CapturedFrame>();
  }
};

// What a connection has carried when the session takes it over.
struct Carried {
  std::size_t screens;
  std::uint64_t bytes_per_screen;
  std::uint64_t frames_per_screen;
  std::uint64_t sound_bytes;
};

// A connection of in-memory channels and tracks that no stack sends: the
// task serves it as it would a real one while nothing reaches a viewer. The
// viewer's ends stay here, so nothing closes under the session.
class QuietLinks {
 public:
  webrtc::PeerLink make(const Carried& carried) {
    webrtc::PeerLink link;
    auto [events_tx, events_rx] = runtime::unbounded_channel<webrtc::TransportEvent>();
    events_.push_back(std::move(events_tx));
    link.events = std::move(events_rx);
    for (std::size_t i = 0; i < carried.screens; ++i) {
      webrtc::ScreenTrack track;
      track.ssrc = static_cast<std::uint32_t>(100 * made_ + i);
      track.track = webrtc::new_rtp_track("screen-" + std::to_string(i), webrtc::TrackKind::Video, track.ssrc,
                                          webrtc::vp9_capability());
      track.bytes_sent = carried.bytes_per_screen;
      track.frames_sent = carried.frames_per_screen;
      link.video.push_back(std::move(track));
    }
    link.audio_ssrc = static_cast<std::uint32_t>(made_);  // tells the links apart
    link.audio_track = webrtc::new_rtp_track("sound", webrtc::TrackKind::Audio, link.audio_ssrc,
                                             webrtc::opus_capability());
    link.audio_bytes_sent = carried.sound_bytes;
    auto [host, viewer] = webrtc::make_memory_channel_pair("control");
    host->open();
    viewers_.push_back(viewer);
    link.control = host;
    ++made_;
    return link;
  }

 private:
  std::size_t made_ = 0;
  std::vector<runtime::Sender<webrtc::TransportEvent>> events_;
  std::vector<std::shared_ptr<webrtc::MemoryChannel>> viewers_;
};

// A replacement that connects at once, with the connection prepared for it.
class ReadySteps final : public LinkSteps {
 public:
  explicit ReadySteps(webrtc::PeerLink link) : link_(std::move(link)) {}
  boost::asio::awaitable<Result<webrtc::PeerLink, webrtc::TransportError>> build(
      const std::vector<IceServerJson>&) override {
    co_return std::move(link_);
  }
  boost::asio::awaitable<Result<std::string, webrtc::TransportError>> offer(webrtc::PeerLink&) override {
    co_return std::string("v=0");
  }
  boost::asio::awaitable<Result<void, webrtc::TransportError>> connect(webrtc::PeerLink&, std::string) override {
    co_return Result<void, webrtc::TransportError>{};
  }

 private:
  webrtc::PeerLink link_;
};

std::string note_name(const SessionNote& note) {
  return std::visit(
      [](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, note::Link>) return n.up ? "link up" : "link down";
        if constexpr (std::is_same_v<N, note::RelayWanted>) return "relay wanted";
        if constexpr (std::is_same_v<N, note::ReplacementOffer>) return "replacement offer";
        if constexpr (std::is_same_v<N, note::ControlReady>) return "control channel";
        if constexpr (std::is_same_v<N, note::SessionOver>) return "closed";
        return "other";
      },
      note);
}

// The task's session on `link` over `stream`, with the test's certificates.
HostedSession quiet_session(host::ViewerStream stream, webrtc::PeerLink link,
                            runtime::Receiver<audio::AudioPacket> audio, std::shared_ptr<host::MediaHub> hub,
                            HostedChannels channels, runtime::ManualClock& clock) {
  HostedSession session;
  session.stream = std::move(stream);
  session.link = std::move(link);
  session.audio = std::move(audio);
  session.epoch = clock.now_mono();
  session.input = std::make_shared<InputShared>();
  session.hub = std::move(hub);
  session.certificate = std::make_shared<const webrtc::DtlsCertificate>(
      webrtc::DtlsCertificate{std::string(webrtc::testing::kHostCertificatePem),
                              SecretBuffer(webrtc::testing::kHostKeyPem)});
  session.viewer_fingerprint = std::string(webrtc::testing::kOtherFingerprint);
  session.channels = std::move(channels);
  session.clock = &clock;
  return session;
}

// How a session ends and what its last note says: the streaming loop's
// error, the engine's stop, and the totals and relay flag of every
// connection the session had, the first one included.
TEST(HostedSessionTask, TheLastNoteCarriesTheEndAndEveryConnectionsTotals) {
  struct Case {
    std::string_view name;
    bool encoder_fails;            // the watched monitor's pipeline can make no encoder
    bool monitor_added;            // a second monitor: the one-track link is replaced
    std::vector<bool> relayed;     // per connection, the first one first
    std::vector<std::string> notes;
    std::string reason;
    std::uint64_t bytes;
    std::uint64_t frames;
    bool closed_relayed;
  };
  const Carried first{1, 1000, 10, 100};
  const Carried second{2, 2000, 20, 200};
  const std::vector<std::string> replaced = {"relay wanted", "replacement offer", "control channel", "link up",
                                             "closed"};
  const std::vector<Case> cases = {
      {"an encoder that ended ends the session", true, false, {false}, {"closed"},
       "streaming failed: encoder unavailable", 1100, 10, false},
      {"a first connection through a relay counts", false, false, {true}, {"closed"}, "ended on this PC", 1100, 10,
       true},
      {"a direct first connection is not relayed", false, false, {false}, {"closed"}, "ended on this PC", 1100, 10,
       false},
      {"a replacement through a relay counts, and the totals add up", false, true, {false, true}, replaced,
       "ended on this PC", 5300, 50, true},
      {"a relayed first connection stays counted after a direct replacement", false, true, {true, false}, replaced,
       "ended on this PC", 5300, 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt{{.workers = 2}};
    runtime::ManualClock clock;
    test::EncoderThreads encoders;
    QuietLinks links;
    const media::DisplayOutput one{"one", 0, 0, 64, 48, 0, 0};
    const media::DisplayOutput two{"two", 64, 0, 64, 48, 0, 1};
    auto count = std::make_shared<test::CapturerCount>();
    const bool fails = c.encoder_fails;
    auto hub = host::new_media_hub(clock.now_mono(), [count, fails](const media::DisplayOutput&,
                                                                    media::Epoch epoch) -> capture::CapturerResult {
      if (fails) return std::make_unique<test::SyntheticCapturer>(epoch, 0, 0, count);  // no encoder for 0 x 0
      return std::make_unique<StillCapturer>();
    });
    host::ViewerStream stream = host::new_viewer_stream({one}, hub);
    ASSERT_TRUE(rt.block_on(host::set_watched_monitors(stream, {0})));
    encoders.note(stream.slots[0].pipeline->settings);

    auto [task_ends, engine] = new_session_channels();
    auto monitor_lists = task_ends.monitor_list_sender;
    auto [sound_tx, sound_rx] = runtime::unbounded_channel<audio::AudioPacket>();
    HostedSession session =
        quiet_session(std::move(stream), links.make(first), std::move(sound_rx), hub, std::move(task_ends), clock);
    session.replacement_steps = std::make_shared<ReadySteps>(links.make(second));
    session.route_relayed = [relayed = c.relayed](const webrtc::PeerLink& link) -> boost::asio::awaitable<bool> {
      co_return relayed.at(link.audio_ssrc);
    };
    // On a strand, as the engine's task starts it: its races share one thread.
    runtime::spawn(boost::asio::make_strand(rt.executor()),
                   [session = std::move(session)]() mutable { return run_host_session(std::move(session)); });

    // The engine's part: credentials and the viewer's answer for a
    // replacement, then the stop; the session's farewell pause passes on
    // the manual clock.
    if (c.monitor_added) {
      ASSERT_TRUE(monitor_lists.try_send(capture::MonitorList{{one, two}, {0, 0, 128, 48}}));
    } else if (!c.encoder_fails) {
      ASSERT_TRUE(engine.stop.try_send(std::monostate{}));
    }
    std::vector<std::string> notes;
    std::optional<note::SessionOver> over;
    ASSERT_TRUE(test::eventually(
        [&] {
          while (auto n = engine.notes.try_recv()) {
            notes.push_back(note_name(*n));
            if (std::holds_alternative<note::RelayWanted>(*n)) {
              (void)engine.relay_servers.try_send(std::vector<IceServerJson>{});
            } else if (std::holds_alternative<note::ReplacementOffer>(*n)) {
              (void)engine.answers.try_send("v=0\r\na=fingerprint:" +
                                            webrtc::sdp_fingerprint_value(webrtc::testing::kOtherFingerprint) +
                                            "\r\n");
            } else if (auto* link = std::get_if<note::Link>(&*n); link && link->up) {
              (void)engine.stop.try_send(std::monostate{});
            } else if (auto* last = std::get_if<note::SessionOver>(&*n)) {
              over = std::move(*last);
            }
          }
          if (!over && clock.waiting() > 0 && notes.size() + 1 == c.notes.size()) clock.advance(kFarewellPause);
          return over.has_value();
        },
        test::allowing(test::kSessionStart)));
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(over->reason, c.reason);
    EXPECT_EQ(over->bytes, c.bytes);
    EXPECT_EQ(over->frames, c.frames);
    EXPECT_EQ(over->relayed, c.closed_relayed);
    // The pipelines stop with the session; their threads must end before the test does.
    EXPECT_TRUE(test::eventually([&] { return encoders.ended(); }, test::allowing(test::kSessionStart)));
  }
}

// Events that leave the stream as it was (here a burst of finished
// transfers) neither ask the screens for a key frame nor reset their rates;
// a change of the watched screens starts the stream afresh, with one.
TEST(HostedSessionTask, OnlyAChangeOfWhatIsStreamedAsksForAKeyFrame) {
  runtime::Runtime rt{{.workers = 2}};
  runtime::ManualClock clock;
  test::EncoderThreads encoders;
  QuietLinks links;
  auto hub = host::new_media_hub(clock.now_mono(), [](const media::DisplayOutput&, media::Epoch) -> capture::CapturerResult {
    return std::make_unique<StillCapturer>();
  });
  host::ViewerStream stream = host::new_viewer_stream(
      {media::DisplayOutput{"one", 0, 0, 64, 48, 0, 0}, media::DisplayOutput{"two", 64, 0, 64, 48, 0, 1}}, hub);
  ASSERT_TRUE(rt.block_on(host::set_watched_monitors(stream, {0})));
  encoders.note(stream.slots[0].pipeline->settings);
  // Set at the pipeline's creation; from here on only the stream sets it.
  const media::SharedFlag keyframe = stream.slots[0].pipeline->keyframe;
  keyframe->store(false);

  auto [task_ends, engine] = new_session_channels();
  const files::ReportSender reports = task_ends.report_sender;
  auto watches = task_ends.watch_sender;
  auto [sound_tx, sound_rx] = runtime::unbounded_channel<audio::AudioPacket>();
  runtime::spawn(boost::asio::make_strand(rt.executor()),
                 [session = quiet_session(std::move(stream), links.make({2, 0, 0, 0}), std::move(sound_rx), hub,
                                          std::move(task_ends), clock)]() mutable {
                   return run_host_session(std::move(session));
                 });
  // The session's start asks for one.
  ASSERT_TRUE(test::eventually([&] { return keyframe->exchange(false); }, test::allowing(test::kSessionStart)));

  constexpr int kTransfers = 100;
  for (int i = 0; i < kTransfers; ++i)
    files::report_transfer(reports, false, "file-" + std::to_string(i), 10, std::nullopt);
  int finished = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        while (auto n = engine.notes.try_recv()) finished += std::holds_alternative<note::TransferFinished>(*n) ? 1 : 0;
        return finished == kTransfers;
      },
      test::allowing(test::kSessionStart)));
  EXPECT_FALSE(keyframe->load());

  ASSERT_TRUE(watches.try_send(std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(test::eventually([&] { return keyframe->load(); }, test::allowing(test::kSessionStart)));

  ASSERT_TRUE(engine.stop.try_send(std::monostate{}));
  EXPECT_TRUE(test::eventually(
      [&] {
        while (auto n = engine.notes.try_recv())
          if (std::holds_alternative<note::SessionOver>(*n)) return true;
        if (clock.waiting() > 0) clock.advance(kFarewellPause);
        return false;
      },
      test::allowing(test::kSessionStart)));
  EXPECT_TRUE(test::eventually([&] { return encoders.ended(); }, test::allowing(test::kSessionStart)));
}

}  // namespace
}  // namespace zelk::session
