// The input thread's handling of a viewer's events: the ghost pointer, the
// real pointer's jumps for clicks and wheel turns, the owner's priority, and
// the releases on takeover, withdrawal and close; the hand-off queue's bound.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "input/recording_sink.hpp"
#include "input/thread.hpp"

namespace zelk::host {
namespace {

using input::MouseRecord;
using input::test::key;
using input::test::mouse;
using input::test::RecordingSink;
using Ghost = input::ghost::GhostState;

const input::PixelRect kFirst{0, 0, 1920, 1080};
const input::PixelRect kSecond{1920, 0, 1280, 1024};
const input::PixelRect kDesktop{0, 0, 3200, 1080};

constexpr std::uint32_t kLeftDown = 0x2, kLeftUp = 0x4, kRightUp = 0x10, kMove = 0xC001;

// One thread's world: the shared record, a recording sink, the ghost's
// states and an owner clock the test sets.
struct Harness {
  Harness() {
    shared->set_monitors({kFirst, kSecond}, kDesktop);
    shared->set_input_allowed(true);
  }

  InputThreadState state() {
    InputPorts ports;
    ports.sink = &sink;
    ports.move_ghost = [this](const Ghost& g) { ghosts.push_back(g); };
    ports.owner_now = [this] { return now_ms; };
    ports.last_owner_input = [this] { return last_owner_ms; };
    return InputThreadState(shared, std::move(ports));
  }

  // Runs the events through a thread state to the queue's end.
  void run(std::vector<InputEvent> events) {
    HandOffQueue queue;
    for (auto& e : events) queue.push(std::move(e));
    queue.close();
    auto s = state();
    run_input_thread(queue, s);
  }

  std::shared_ptr<InputShared> shared = std::make_shared<InputShared>();
  RecordingSink sink;
  std::vector<Ghost> ghosts;
  std::uint64_t now_ms = 10'000;
  std::uint64_t last_owner_ms = 0;
};

MouseMove move(std::uint16_t x, std::uint16_t y, std::uint32_t screen) { return MouseMove{x, y, screen}; }
MouseButton left(bool down) { return MouseButton{PointerButton::Left, down}; }

TEST(InputThread, MovesShowTheGhostAndInjectOnlyWhileAButtonIsHeld) {
  Harness h;
  h.run({move(32768, 32768, 0), move(65535, 65535, 1), move(0, 0, 1), move(0, 0, 2)});
  EXPECT_TRUE(h.sink.calls().empty());
  ASSERT_GE(h.ghosts.size(), 3u);
  EXPECT_EQ(h.ghosts[0].x, 960);
  EXPECT_EQ(h.ghosts[0].y, 540);
  EXPECT_EQ(h.ghosts[1].x, 3199);
  EXPECT_EQ(h.ghosts[1].y, 1023);
  EXPECT_EQ(h.ghosts[2].x, 1920);
  EXPECT_EQ(h.ghosts[2].y, 0);
  EXPECT_FALSE(h.ghosts.back().visible) << "the end hides the ghost";
}

TEST(InputThread, AClickJumpsToTheViewersPointerAndBack) {
  Harness h;
  h.sink.set_cursor(input::Point{100, 200});
  h.run({move(32768, 32768, 0), left(true), move(0, 0, 0), left(false)});
  const std::vector<std::vector<input::InputRecord>> expected = {
      {mouse(19667, 32798, kMove)},  // the jump to the ghost
      {mouse(0, 0, kLeftDown)},
      {mouse(0, 0, kMove)},  // the drag
      {mouse(0, 0, kLeftUp)},
      {input::move_record({100, 200}, kDesktop)},  // back where the owner left it
  };
  EXPECT_EQ(h.sink.calls(), expected);
}

TEST(InputThread, APressWithoutAMoveHappensWhereThePointerIs) {
  Harness h;
  h.run({left(true), left(false)});
  EXPECT_EQ(h.sink.records(), (std::vector<input::InputRecord>{mouse(0, 0, kLeftDown), mouse(0, 0, kLeftUp)}));
}

TEST(InputThread, AWheelTurnJumpsAndComesBackUnlessAButtonIsHeld) {
  Harness h;
  h.sink.set_cursor(input::Point{7, 8});
  h.run({move(0, 0, 0), Wheel{0, 100}, left(true), Wheel{0, -100}, left(false)});
  const std::vector<std::vector<input::InputRecord>> expected = {
      {mouse(0, 0, kMove)},     {mouse(0, 0, 0x800, 120)},  {input::move_record({7, 8}, kDesktop)},
      {mouse(0, 0, kMove)},     {mouse(0, 0, kLeftDown)},   {mouse(0, 0, 0x800, -120)},
      {mouse(0, 0, kLeftUp)},   {input::move_record({7, 8}, kDesktop)},
  };
  EXPECT_EQ(h.sink.calls(), expected);
}

TEST(InputThread, OwnerInput999MsAgoHoldsBackAndReleasesInOrder1000MsLetsThrough) {
  Harness h;
  auto state = h.state();
  InputHandler handler(state);
  for (InputEvent e : std::vector<InputEvent>{MouseButton{PointerButton::Right, true}, left(true),
                                               Key{"ShiftLeft", true}, Key{"KeyA", true}}) {
    handler.handle(std::move(e));
  }
  h.sink.clear();
  h.last_owner_ms = h.now_ms - 999;
  handler.handle(Key{"KeyA", true});   // held back: everything is released
  handler.handle(move(0, 0, 0));       // moves still move the ghost
  handler.handle(Key{"KeyA", false});  // held back again: nothing more to release
  EXPECT_TRUE(h.shared->owner_busy.load());
  const std::vector<input::InputRecord> releases = {mouse(0, 0, kLeftUp), mouse(0, 0, kRightUp),
                                                    key(0, 0x1E, 0xA), key(0, 0x2A, 0xA)};
  EXPECT_EQ(h.sink.records(), releases);
  EXPECT_TRUE(state.held_keys.empty());
  EXPECT_TRUE(state.held_buttons.empty());
  EXPECT_FALSE(state.saved_pointer.has_value()) << "the owner keeps the pointer";
  EXPECT_TRUE(h.ghosts.back().visible);

  h.sink.clear();
  h.last_owner_ms = h.now_ms - 1000;
  handler.handle(Key{"KeyB", true});
  EXPECT_FALSE(h.shared->owner_busy.load());
  EXPECT_EQ(h.sink.records(), (std::vector<input::InputRecord>{key(0, 0x30, 8)}));
}

TEST(InputThread, AFailedPressStaysHeldAndIsReleasedAtTakeover) {
  Harness h;
  auto state = h.state();
  InputHandler handler(state);
  h.sink.refuse(true);
  handler.handle(Key{"KeyA", true});
  handler.handle(Key{"KeyA", true});  // key repeat: injected again, held once
  EXPECT_EQ(state.held_keys, (std::set<std::string>{"KeyA"}));
  h.sink.refuse(false);
  h.last_owner_ms = h.now_ms;
  handler.handle(Key{"KeyA", false});
  EXPECT_EQ(h.sink.records(), (std::vector<input::InputRecord>{key(0, 0x1E, 0xA)}));
}

TEST(InputThread, WithdrawingTheGrantReleasesWhatTheViewerHoldsAndDropsEvents) {
  Harness h;
  h.sink.set_cursor(input::Point{40, 50});
  auto state = h.state();
  InputHandler handler(state);
  handler.handle(move(0, 0, 0));
  handler.handle(left(true));
  handler.handle(Key{"ControlLeft", true});
  h.sink.clear();
  h.shared->set_input_allowed(false);
  handler.handle(Key{"KeyC", true});
  const std::vector<input::InputRecord> expected = {mouse(0, 0, kLeftUp), key(0, 0x1D, 0xA),
                                                    input::move_record({40, 50}, kDesktop)};
  EXPECT_EQ(h.sink.records(), expected);
  EXPECT_FALSE(h.ghosts.back().visible);
  handler.handle(Key{"KeyC", false});
  EXPECT_EQ(h.sink.records().size(), expected.size()) << "nothing more while the grant is off";
}

TEST(InputThread, AWithdrawalWakesAnIdleThreadWhichReleasesAtOnce) {
  Harness h;
  auto queue = std::make_shared<HandOffQueue>();
  queue->push(Key{"AltLeft", true});
  std::thread thread(input_thread_main, queue, h.state());
  while (h.sink.records().empty()) std::this_thread::yield();
  h.shared->set_input_allowed(false);
  while (h.sink.records().size() < 2) std::this_thread::yield();
  EXPECT_EQ(h.sink.records()[1], input::InputRecord(key(0, 0x38, 0xA)));
  queue->close();
  thread.join();
}

TEST(InputThread, ClosingTheChannelReleasesHeldKeysAndEndsTheThread) {
  Harness h;
  h.run({Key{"ShiftLeft", true}, Key{"KeyA", true}, Key{"KeyA", false}});
  const std::vector<input::InputRecord> expected = {key(0, 0x2A, 8), key(0, 0x1E, 8), key(0, 0x1E, 0xA),
                                                    key(0, 0x2A, 0xA)};
  EXPECT_EQ(h.sink.records(), expected);
  EXPECT_FALSE(h.ghosts.back().visible);
}

TEST(InputThread, NoMonitorInjectsNothingButKeepsTheHeldSets) {
  Harness h;
  h.shared->set_monitors({}, {});
  auto state = h.state();
  InputHandler handler(state);
  handler.handle(Key{"KeyA", true});
  handler.handle(Text{"x"});
  EXPECT_TRUE(h.sink.calls().empty());
  EXPECT_EQ(state.held_keys, (std::set<std::string>{"KeyA"}));
}

TEST(InputThread, ANewMonitorListTakesEffectAtTheNextEvent) {
  Harness h;
  auto state = h.state();
  InputHandler handler(state);
  handler.handle(move(65535, 65535, 0));
  h.shared->set_monitors({kSecond}, kSecond);
  handler.handle(move(65535, 65535, 0));
  EXPECT_EQ(h.ghosts[0].x, 1919);
  EXPECT_EQ(h.ghosts[1].x, 3199);
  EXPECT_EQ(state.targets, (std::vector<input::TargetPair>{{kSecond, kSecond}}));
}

TEST(InputThread, AStateThatNeverRanHidesTheGhostWhenDropped) {
  Harness h;
  { auto state = h.state(); }
  ASSERT_EQ(h.ghosts.size(), 1u);
  EXPECT_FALSE(h.ghosts[0].visible);
}

TEST(HandOffQueue, AFullQueueDropsTheOldestMovesFirstAndNeverARelease) {
  HandOffQueue queue(4);
  queue.push(move(1, 0, 0));
  queue.push(Key{"KeyA", false});
  queue.push(move(2, 0, 0));
  queue.push(Key{"KeyB", true});
  queue.push(left(false));  // drops move 1
  queue.push(Key{"KeyC", false});  // drops move 2
  queue.push(Key{"KeyD", false});  // drops the press of KeyB
  queue.push(Key{"KeyE", false});  // full of releases: it waits as well
  queue.push(Key{"KeyE", false});  // a repeat of a waiting release adds nothing
  queue.push(Text{"x"});           // no room for anything but a release
  queue.push(Key{"NoSuchKey", false});  // a release nobody can inject
  EXPECT_EQ(queue.dropped(), 6u);
  queue.close();
  std::vector<InputEvent> left_over;
  for (;;) {
    auto item = queue.pop();
    if (!std::holds_alternative<InputEvent>(item)) break;
    left_over.push_back(std::get<InputEvent>(item));
  }
  const std::vector<InputEvent> expected = {Key{"KeyA", false}, left(false), Key{"KeyC", false},
                                            Key{"KeyD", false}, Key{"KeyE", false}};
  EXPECT_EQ(left_over, expected);
}

TEST(HandOffQueue, PushesFailOnceTheThreadHasGone) {
  HandOffQueue queue;
  EXPECT_TRUE(queue.push(left(true)));
  queue.receiver_gone();
  EXPECT_FALSE(queue.push(left(false)));
}

}  // namespace
}  // namespace zelk::host
