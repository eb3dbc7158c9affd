// Remote input against a real X server: a private Xvfb, a scripted "input"
// channel, and a test window that records what reaches it. The ghost pointer
// is the process's override-redirect window; the owner watch's raw events
// leave the host's XTEST input out; the clipboard is the CLIPBOARD selection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "input/channel.hpp"
#include "input/clipboard.hpp"
#include "input/ghost.hpp"
#include "input/ghost_linux.hpp"
#include "input/owner.hpp"
#include "input/owner_linux.hpp"
#include "input/injector.hpp"
#include "runtime/helpers.hpp"
#include "support/child_verdict.hpp"
#include "support/eventually.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros would clash with names above.
#include "input/x_test_client.hpp"

namespace zelk::host {
namespace {

namespace webrtc = transport::webrtc;
using input::test::XTestClient;

// A served "input" channel on the X server, the viewer's end in the test's hands.
struct ServedChannel {
  explicit ServedChannel(std::shared_ptr<InputShared> shared) {
    host_end->open();
    InputPorts ports;
    ports.last_owner_input = [] { return std::uint64_t{0}; };  // the owner is the test's business elsewhere
    boost::asio::co_spawn(ctx, serve_input_channel(host_end, InputThreadState(std::move(shared), std::move(ports))),
                          boost::asio::detached);
    runtime::testing::poll(ctx);
  }
  void send(std::string_view message) {
    viewer_end->notify_peer(webrtc::TextMessage{std::string(message)});
    runtime::testing::poll(ctx);
  }
  void close() {
    viewer_end->close();
    runtime::testing::poll(ctx);
  }

  boost::asio::io_context ctx;
  std::pair<std::shared_ptr<webrtc::MemoryChannel>, std::shared_ptr<webrtc::MemoryChannel>> ends =
      webrtc::make_memory_channel_pair("input");
  std::shared_ptr<webrtc::MemoryChannel>& host_end = ends.first;
  std::shared_ptr<webrtc::MemoryChannel>& viewer_end = ends.second;
};

struct XInput : ::testing::Test {
  void SetUp() override {
    xvfb.make_current();
    ASSERT_TRUE(client.ok());
    shared->set_monitors({{0, 0, 1280, 800}}, {0, 0, 1280, 800});
    shared->set_input_allowed(true);
  }

  // The ghost window's place and whether it shows, as the test's client sees it.
  std::optional<std::tuple<int, int, bool>> ghost() {
    const auto window = input::ghost::linux_ghost::window_id();
    if (!window) return std::nullopt;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(client.display(), *window, &a)) return std::nullopt;
    return std::tuple{a.x, a.y, a.map_state == IsViewable};
  }
  bool ghost_becomes(std::tuple<int, int, bool> wanted) {
    return test::eventually([&] { return ghost() == wanted; });
  }

  test::Xvfb xvfb{"1280x800x24"};
  XTestClient client{xvfb.display()};
  std::shared_ptr<InputShared> shared = std::make_shared<InputShared>();
};

TEST_F(XInput, MovesShowTheGhostOnlyAndAClickJumpsPressesReleasesAndComesBack) {
  input::ghost::start_ghost_thread();
  client.open_window(0, 0, 1280, 800);
  client.warp(10, 10);
  ServedChannel channel(shared);

  channel.send(R"({"type":"mouse_move","x":32768,"y":32768,"screen":0})");
  EXPECT_TRUE(ghost_becomes({638, 398, true})) << "the tip stands on (640, 400)";
  EXPECT_EQ(client.pointer(), (std::pair{10, 10})) << "a move alone leaves the real pointer";

  channel.send(R"({"type":"mouse_button","button":"left","down":true})");
  auto press = client.wait_for([](const XEvent& e) { return e.type == ButtonPress; });
  ASSERT_TRUE(press.has_value());
  EXPECT_EQ(press->xbutton.button, 1u);
  EXPECT_EQ(press->xbutton.x_root, 640);
  EXPECT_EQ(press->xbutton.y_root, 400);
  channel.send(R"({"type":"mouse_button","button":"left","down":false})");
  auto release = client.wait_for([](const XEvent& e) { return e.type == ButtonRelease; });
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->xbutton.x_root, 640);
  EXPECT_TRUE(client.pointer_reaches(10, 10)) << "the pointer goes back where the owner left it";

  channel.send(R"({"type":"wheel","dx":0,"dy":-100})");
  auto wheel = client.wait_for([](const XEvent& e) { return e.type == ButtonPress; });
  ASSERT_TRUE(wheel.has_value());
  EXPECT_EQ(wheel->xbutton.button, 5u) << "a notch down";
  channel.close();
  EXPECT_TRUE(ghost_becomes({638, 398, false})) << "the end hides the ghost";
}

// Two 640x400 monitors side by side on a 1280x800 screen: the virtual
// desktop is their bounding rectangle, not the root window.
TEST_F(XInput, AClickLandsOnTheMonitorsPixelWhenTheMonitorsDoNotFillTheScreen) {
  ASSERT_EQ(xvfb.xrandr({"--setmonitor", "A", "640/0x400/0+0+0", "screen"}), 0);
  ASSERT_EQ(xvfb.xrandr({"--setmonitor", "B", "640/0x400/0+640+0", "none"}), 0);
  shared->set_monitors({{0, 0, 640, 400}, {640, 0, 640, 400}}, {0, 0, 1280, 400});
  client.open_window(0, 0, 1280, 800);
  ServedChannel channel(shared);
  struct Case {
    int screen;
    std::uint16_t x, y;
    int root_x, root_y;
  };
  for (const Case c : {Case{0, 65535, 65535, 639, 399}, Case{0, 0, 0, 0, 0}, Case{1, 65535, 65535, 1279, 399},
                       Case{1, 0, 32768, 640, 200}}) {
    channel.send(fmt::format(R"({{"type":"mouse_move","x":{},"y":{},"screen":{}}})", c.x, c.y, c.screen));
    channel.send(R"({"type":"mouse_button","button":"left","down":true})");
    channel.send(R"({"type":"mouse_button","button":"left","down":false})");
    auto press = client.wait_for([](const XEvent& e) { return e.type == ButtonPress; });
    ASSERT_TRUE(press.has_value());
    EXPECT_EQ((std::pair{press->xbutton.x_root, press->xbutton.y_root}), (std::pair{c.root_x, c.root_y}))
        << "screen " << c.screen << " at (" << c.x << ", " << c.y << ")";
  }
}

TEST_F(XInput, KeysAndTextReachTheFocusedWindowAndTheCloseReleasesHeldKeys) {
  client.open_window(0, 0, 1280, 800);
  ServedChannel channel(shared);

  channel.send(R"({"type":"key","code":"KeyA","down":true})");
  channel.send(R"({"type":"key","code":"KeyA","down":false})");
  EXPECT_EQ(client.next_key_press(), std::optional<KeySym>(XK_a));

  channel.send(R"({"type":"text","utf8":"\u00e9\u20ac"})");
  EXPECT_EQ(client.next_key_press_on_server(), std::optional<KeySym>(0xE9));
  const auto euro = client.next_key_press_on_server();
  ASSERT_TRUE(euro.has_value());
  EXPECT_TRUE(*euro == 0x10020AC || *euro == XK_EuroSign) << std::hex << *euro;

  channel.send(R"({"type":"key","code":"ShiftLeft","down":true})");
  EXPECT_EQ(client.next_key_press(), std::optional<KeySym>(XK_Shift_L));
  channel.close();
  auto release = client.wait_for([](const XEvent& e) { return e.type == KeyRelease && e.xkey.keycode == 50; });
  EXPECT_TRUE(release.has_value()) << "the held Shift is released when the channel closes";
}

TEST_F(XInput, TheOwnerWatchLeavesTheHostsOwnInputOut) {
  EXPECT_TRUE(input::owner::linux_watch::is_injecting_device("Virtual core XTEST pointer"));
  EXPECT_TRUE(input::owner::linux_watch::is_injecting_device("Virtual core XTEST keyboard"));
  EXPECT_FALSE(input::owner::linux_watch::is_injecting_device("AT Translated Set 2 keyboard"));

  input::owner::last_owner_input_ms.store(0);
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::thread watch([&] {
    input::owner::linux_watch::watch_display(
        stop, [](void* r) { static_cast<std::atomic<bool>*>(r)->store(true); }, &ready);
  });
  const auto started = test::eventually("the owner watch's start", [&] { return ready.load(); });
  if (!started) {
    stop.store(true);
    watch.join();
  }
  ASSERT_TRUE(started);
  client.open_window(0, 0, 1280, 800);
  ServedChannel channel(shared);
  channel.send(R"({"type":"key","code":"KeyA","down":true})");
  channel.send(R"({"type":"key","code":"KeyA","down":false})");
  channel.send(R"({"type":"mouse_button","button":"left","down":true})");
  channel.send(R"({"type":"mouse_button","button":"left","down":false})");
  ASSERT_TRUE(client.next_key_press().has_value());
  ASSERT_TRUE(client.wait_for([](const XEvent& e) { return e.type == ButtonRelease; }).has_value());
  // A later own event of the test's client makes sure the watch has read past the injected ones.
  XSync(client.display(), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.store(true);
  watch.join();
  EXPECT_EQ(input::owner::last_owner_input_ms.load(), 0u);
}

TEST_F(XInput, ClipboardTextFromTheViewerIsReadBackAndNotSentBack) {
  clipboard::ClipboardShared record;
  {
    std::lock_guard lock(record.mutex);
    record.last_sequence = clipboard::sequence_number();
    EXPECT_FALSE(clipboard::poll_clipboard_text(record).has_value()) << "what was there at start is not sent";
    ASSERT_TRUE(clipboard::set_clipboard_text(record, "h\xC3\xA9llo \xF0\x9F\x98\x80").has_value());
  }
  EXPECT_EQ(client.read_clipboard(), std::optional<std::string>("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.last_text, std::optional<std::string>("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    EXPECT_FALSE(clipboard::poll_clipboard_text(record).has_value()) << "no echo of the viewer's own text";
  }

  // Another program copies: the poll reads it once.
  std::atomic<bool> done{false};
  XTestClient other(xvfb.display());
  std::thread owner([&] { other.own_clipboard("from the PC", [&] { return done.load(); }); });
  std::optional<std::string> polled;
  EXPECT_TRUE(test::eventually("the other program's clipboard text", [&] {
    std::lock_guard lock(record.mutex);
    polled = clipboard::poll_clipboard_text(record);
    return polled.has_value();
  }));
  EXPECT_EQ(polled, std::optional<std::string>("from the PC"));
  {
    std::lock_guard lock(record.mutex);
    EXPECT_FALSE(clipboard::poll_clipboard_text(record).has_value());
  }
  done.store(true);
  owner.join();
}

// Stops the server, runs `call` on a thread of its own until it waits for
// the server's answer, then ends the server under it; whether the call was
// seen waiting. Returns once the call has returned.
template <class F>
bool end_the_server_under(test::Xvfb& xvfb, F call) {
  ::kill(xvfb.pid(), SIGSTOP);
  std::atomic<long> waiter{0};
  std::thread meets_the_end([&] {
    waiter.store(::syscall(SYS_gettid));
    call();
  });
  const bool waiting = test::eventually([&] {
    const long tid = waiter.load();
    if (tid == 0) return false;
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where.find("poll") != std::string::npos;
  });
  ::kill(xvfb.pid(), SIGKILL);
  meets_the_end.join();
  return waiting;
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The injector's one connection serves whichever input thread comes. An X
// server that ends while one of them waits on it is a thing that happens: that
// send fails, the next one (from another thread) reaches the server DISPLAY
// names then, and a process whose server ended before it still exits. Run in
// a child of its own, which ends on SIGALRM rather than hang the suite.
[[noreturn]] void send_through_a_server_that_ends_then_exit() {
  ::alarm(60);
  auto& sink = input::system_input_sink();
  const input::InputRecord move[] = {
      input::MouseRecord{.dx = 32768, .dy = 32768, .flags = input::flags::kAbsoluteMove}};
  std::optional<test::Xvfb> xvfb(std::in_place);
  xvfb->make_current();
  Result<void, input::InjectError> sent;
  std::thread([&] { sent = sink.send(move); }).join();
  EXPECT_TRUE(sent.has_value());

  // The server stands still, so the send gets as far as waiting for its
  // answer; the server ends under it.
  EXPECT_TRUE(end_the_server_under(*xvfb, [&] { sent = sink.send(move); })) << "the send waits on the stopped server";
  EXPECT_FALSE(sent.has_value()) << "a send to a server that ended fails";
  xvfb.reset();

  xvfb.emplace();
  xvfb->make_current();
  EXPECT_TRUE(sink.send(move).has_value()) << "the next send reaches the new server";
  EXPECT_TRUE(sink.cursor_pos().has_value());
  xvfb.reset();

  // The parent shows only what the child wrote to its standard error.
  test::print_failures();
  // A plain exit, so that the injector's own clean-up runs.
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(XInputServerGone, ASendMeetsTheEndAnotherThreadReconnectsAndTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_through_a_server_that_ends_then_exit(), ::testing::ExitedWithCode(0), "");
}

// The clipboard's one connection is shared by its serving thread and every
// caller, so whichever drops it last closes it: when the server ended under
// a caller, that is the process's exit, which must still end the process.
[[noreturn]] void end_the_clipboards_server_under_a_caller_then_exit() {
  ::alarm(60);
  std::optional<test::Xvfb> xvfb(std::in_place);
  xvfb->make_current();
  (void)clipboard::sequence_number();
  const std::size_t alone = thread_count() - 1;
  EXPECT_TRUE(end_the_server_under(*xvfb, [] { (void)clipboard::sequence_number(); }))
      << "the clipboard's caller waits on the stopped server";
  xvfb.reset();
  // The serving thread sees the end too and lets go of the service.
  EXPECT_TRUE(test::eventually([&] { return thread_count() == alone; })) << "the clipboard's serving thread ends";
  test::print_failures();
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(XInputServerGone, TheClipboardsServerEndsUnderACallerAndTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_the_clipboards_server_under_a_caller_then_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::host
