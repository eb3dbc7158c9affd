// The viewer's input end to end: the webrtcbin test viewer sends pointer and
// key events over the session's real "input" channel, and the host's X server
// receives them at the right pixels while the ghost arrow shows where the
// viewer points. The owner's own input, made through a second master device
// with its own XTEST slave (on Xvfb the core XTEST devices are the
// injector's), holds the viewer back: held keys are let go and the viewer
// hears owner{busy}.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/hosted_scene.hpp"
#include "input/ghost_linux.hpp"
#include "input/owner.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "input/x_test_client.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The person at the PC: a client of the X server whose pointer and keyboard
// are a master pair of their own, so that its XTEST input comes through
// their XTEST slaves and not the injector's.
class OwnerAtThePc {
 public:
  explicit OwnerAtThePc(const std::string& display) : x_(display) {
    if (!x_.ok()) return;
    Display* d = x_.display();
    char name[] = "owner";
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = name;
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(d, False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == XIMasterPointer && std::string_view(devices[i].name) == "owner pointer")
        pointer_ = devices[i].deviceid;
    }
    if (devices) XIFreeDeviceInfo(devices);
    // XTest plays a client's input through the XTEST slave of its own pointer.
    if (pointer_ != 0) XISetClientPointer(d, None, pointer_);
    XSync(d, False);
  }

  bool ok() const { return x_.ok() && pointer_ != 0; }

  // Moves the owner's pointer a little.
  void nudge() {
    Display* d = x_.display();
    step_ = (step_ + 1) % 50;
    XTestFakeMotionEvent(d, DefaultScreen(d), 500 + step_, 400, CurrentTime);
    XSync(d, False);
  }

 private:
  input::test::XTestClient x_;
  int pointer_ = 0;
  int step_ = 0;
};

class InputEndToEnd : public HostedScene {
 protected:
  // The ghost window's place and whether it shows, as another client sees it.
  std::optional<std::tuple<int, int, bool>> ghost(input::test::XTestClient& x) {
    const auto window = input::ghost::linux_ghost::window_id();
    if (!window) return std::nullopt;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x.display(), *window, &a)) return std::nullopt;
    return std::tuple{a.x, a.y, a.map_state == IsViewable};
  }

  // Waits for the viewer's owner{busy} message of that value; the poll that
  // sends it runs on the host's clock.
  bool owner_says(test::WebrtcViewer& viewer, bool busy) {
    const std::string wanted = busy ? R"("busy":true)" : R"("busy":false)";
    bool seen = false;
    test::eventually(
        [&] {
          h.clock().advance(50ms);
          while (auto m = viewer.next_message("control", 10ms)) {
            if (m->find(R"("type":"owner")") != std::string::npos && m->find(wanted) != std::string::npos)
              seen = true;
          }
          return seen;
        },
        test::allowing(test::kSessionStart));
    return seen;
  }
};

TEST_F(InputEndToEnd, TheViewersInputLandsOnTheHostsScreenUntilTheOwnerTakesOver) {
  input::owner::last_owner_input_ms.store(0);
  input::test::XTestClient x(xvfb_.display());
  ASSERT_TRUE(x.ok());
  x.open_window(0, 0, 640, 480);
  x.warp(10, 10);

  test::WebrtcViewer viewer(attested_viewer_options());
  ASSERT_FALSE(start_through_road(viewer).empty());
  ASSERT_TRUE(next_event<Event::Hosting>());
  ASSERT_TRUE(viewer.wait_connected()) << test::describe(viewer.seen());
  ASSERT_TRUE(viewer.wait_for([](const test::ViewerSeen& s) {
    const auto* input = s.channel("input");
    return input != nullptr && input->open;
  })) << test::describe(viewer.seen());

  // A move shows the ghost with its tip on the mapped pixel of the 640x480
  // screen, and leaves the real pointer where the owner left it.
  ASSERT_TRUE(viewer.send_text("input", R"({"type":"mouse_move","x":32768,"y":32768,"screen":0})"));
  EXPECT_TRUE(test::eventually(
      [&] {
        return ghost(x) == std::tuple{318, 238, true};
      },
      test::allowing(test::kSessionStart)))
      << "the tip stands on (320, 240)";
  EXPECT_EQ(x.pointer(), (std::pair{10, 10}));

  // A click lands there; keys reach the focused window.
  ASSERT_TRUE(viewer.send_text("input", R"({"type":"mouse_button","button":"left","down":true})"));
  ASSERT_TRUE(viewer.send_text("input", R"({"type":"mouse_button","button":"left","down":false})"));
  auto press = x.wait_for([](const XEvent& e) { return e.type == ButtonPress; });
  ASSERT_TRUE(press.has_value());
  EXPECT_EQ((std::pair{press->xbutton.x_root, press->xbutton.y_root}), (std::pair{320, 240}));
  ASSERT_TRUE(viewer.send_text("input", R"({"type":"key","code":"KeyA","down":true})"));
  ASSERT_TRUE(viewer.send_text("input", R"({"type":"key","code":"KeyA","down":false})"));
  EXPECT_EQ(x.next_key_press(), std::optional<KeySym>(XK_a));
  ASSERT_TRUE(viewer.send_text("input", R"({"type":"key","code":"ShiftLeft","down":true})"));
  EXPECT_EQ(x.next_key_press(), std::optional<KeySym>(XK_Shift_L));
  EXPECT_EQ(input::owner::last_owner_input_ms.load(), 0u) << "the viewer's own input is not the owner's";

  // The owner moves their own pointer, and keeps moving it.
  OwnerAtThePc owner(xvfb_.display());
  ASSERT_TRUE(owner.ok());
  std::atomic<bool> owner_done{false};
  std::thread owner_hand([&] {
    while (!owner_done.load()) {
      owner.nudge();
      std::this_thread::sleep_for(50ms);  // the pace of a hand, not a wait for anything
    }
  });
  EXPECT_TRUE(test::eventually([] { return input::owner::last_owner_input_ms.load() != 0; },
                               test::allowing(test::kSessionStart)))
      << "the watch counts the owner's device";

  // The viewer's next key is held back, and lets go of the held Shift.
  ASSERT_TRUE(viewer.send_text("input", R"({"type":"key","code":"KeyB","down":true})"));
  ASSERT_TRUE(viewer.send_text("input", R"({"type":"key","code":"KeyB","down":false})"));
  auto release = x.wait_for([](const XEvent& e) { return e.type == KeyRelease && e.xkey.keycode == 50; });
  EXPECT_TRUE(release.has_value()) << "the held Shift is released on the owner's takeover";
  EXPECT_TRUE(owner_says(viewer, true));

  // Once the owner's hand rests, the viewer's keys flow again; B never came.
  owner_done.store(true);
  owner_hand.join();
  EXPECT_TRUE(test::eventually(
      [] {
        return !input::owner::owner_active(input::owner::last_owner_input_ms.load(), input::owner::owner_clock_ms());
      },
      test::allowing(test::kSessionStart)));
  std::optional<KeySym> next;
  EXPECT_TRUE(test::eventually(
      [&] {
        viewer.send_text("input", R"({"type":"key","code":"KeyC","down":true})");
        viewer.send_text("input", R"({"type":"key","code":"KeyC","down":false})");
        auto e = x.wait_for([](const XEvent& ev) { return ev.type == KeyPress; });
        if (e) next = XLookupKeysym(&e->xkey, 0);
        return e.has_value();
      },
      test::allowing(test::kSessionStart)));
  EXPECT_EQ(next, std::optional<KeySym>(XK_c));
  EXPECT_TRUE(owner_says(viewer, false));

  h.command(command::End{});
  EXPECT_TRUE(next_event<Event::Ended>());
}

}  // namespace
}  // namespace zelk::session
