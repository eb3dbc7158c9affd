// The input-injection thread: one OS thread per served "input" channel takes
// the viewer's events from its hand-off queue in order, follows the input
// desktop, drops everything while input is not granted, gives the owner's own
// input precedence, shows the viewer's pointer as the ghost pointer and
// injects. Everything the viewer holds down is released when the owner takes
// over, when the input grant is withdrawn and when the channel closes, so
// that no key or button stays down behind the viewer's back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "capture/clock.hpp"
#include "capture/desktop.hpp"
#include "input/event.hpp"
#include "input/ghost.hpp"
#include "input/injector.hpp"
#include "input/owner.hpp"
#include "logging/throttle.hpp"
#include "records/grants.hpp"
#include "runtime/clock.hpp"

namespace zelk::host {

class HandOffQueue;

// What a hosted session shares with its input threads, its clipboard poll
// and its audio and files tasks. Built by the engine when a hosted session
// starts; the rectangles are guarded by `mutex_`, the call state by
// `call_mutex`, and the flags are atomics read without a lock.
class InputShared {
 public:
  // The voice call under way, if any: sound is not captured during a call.
  struct CallState {
    bool active = false;
    std::uint32_t id = 0;
  };

  // The four grants as they are now, and all of them at once.
  session::Grants grants() const;
  void set_grants(const session::Grants& grants);
  // audio_enabled = audio granted and no call active.
  void recompute_audio();

  // Rewrites the monitor rectangles (in the engine's monitor order) and the
  // virtual desktop together.
  void set_monitors(std::vector<input::PixelRect> monitors, input::PixelRect virtual_desktop);
  // A copy of both, taken under the lock.
  std::pair<std::vector<input::PixelRect>, input::PixelRect> monitors() const;

  // The viewer's input grant. A withdrawal wakes every input thread, which
  // then releases whatever the viewer holds down.
  void set_input_allowed(bool allowed);
  bool input_allowed() const { return input_allowed_.load(); }

  // Set and cleared by input threads only; the engine's clipboard poll reads it.
  std::atomic<bool> owner_busy{false};
  // Carried for the engine; the input threads do not touch them.
  std::atomic<bool> clipboard_allowed{false};
  std::atomic<bool> audio_allowed{false};
  std::atomic<bool> audio_enabled{false};  // read by the audio thread
  std::atomic<bool> files_enabled{false};  // read by the files tasks

  std::mutex call_mutex;
  CallState call;  // guarded by call_mutex

  // An input thread's queue, woken on a withdrawal while it lives.
  void attach(const std::shared_ptr<HandOffQueue>& queue);

 private:
  mutable std::mutex mutex_;  // guards the rectangles and `queues_`
  std::vector<input::PixelRect> monitors_;
  input::PixelRect virtual_desktop_;
  std::vector<std::weak_ptr<HandOffQueue>> queues_;
  std::atomic<bool> input_allowed_{false};
};

// The first-in first-out queue from the channel task to the input thread.
// Bounded: when `capacity` events wait, the oldest pointer move is dropped
// first, then the oldest event that is not a release the thread could inject;
// a button or key release is never dropped (a release already waiting with no
// press left in the queue makes a second one redundant). Shared by the task
// (pushing, never blocked) and the thread (popping) under `mutex_`.
class HandOffQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;

  explicit HandOffQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Queues the event; false when the thread has gone (the event is dropped).
  bool push(InputEvent event);
  // The sender is done: the thread gets what is queued, then `Closed`.
  void close();
  // The grant was withdrawn: the waiting thread gets `Woken`.
  void wake();
  // The thread has ended: later pushes fail.
  void receiver_gone();

  struct Woken {};
  struct Closed {};
  using Item = std::variant<InputEvent, Woken, Closed>;
  // Blocks until an event, a wake-up or the end.
  Item pop();

  // Events dropped for lack of room so far.
  std::size_t dropped() const;
  std::size_t size() const;

 private:
  void make_room();

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<InputEvent> events_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  bool woken_ = false;
  std::size_t dropped_ = 0;
};

// The sending end of a hand-off queue; dropping it closes the queue.
class InputSender {
 public:
  explicit InputSender(std::shared_ptr<HandOffQueue> queue) : queue_(std::move(queue)) {}
  ~InputSender();
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender&&) = delete;
  InputSender(const InputSender&) = delete;

  bool send(InputEvent event) { return queue_->push(std::move(event)); }

 private:
  std::shared_ptr<HandOffQueue> queue_;
};

// What the thread calls outside itself; the system's by default, a test's
// recorders and clocks otherwise.
struct InputPorts {
  input::InputSink* sink = nullptr;  // the system's when null
  std::function<void(const input::ghost::GhostState&)> move_ghost = input::ghost::move_ghost;
  std::function<std::uint64_t()> owner_now = input::owner::owner_clock_ms;
  std::function<std::uint64_t()> last_owner_input = [] { return input::owner::last_owner_input_ms.load(); };
  capture::DesktopPort* desktop = nullptr;  // the system's when null
  capture::ThreadClock* clock = nullptr;    // the system's when null
  // The time of the thread's throttled warnings; the process's when null.
  runtime::Clock* warning_clock = nullptr;
};

// The thread's own state, built empty by the engine, moved into the channel
// task and from there into the thread, which alone touches it. Dropping a
// state that never reached the thread hides the ghost pointer.
struct InputThreadState {
  explicit InputThreadState(std::shared_ptr<InputShared> shared, InputPorts ports = {});
  InputThreadState(InputThreadState&& other) noexcept;
  InputThreadState& operator=(InputThreadState&&) = delete;
  ~InputThreadState();

  std::vector<input::TargetPair> targets;  // one per monitor: (monitor, virtual desktop)
  std::vector<input::PixelRect> monitors;  // as last read
  input::PixelRect virtual_desktop;        // as last read
  std::optional<MouseMove> last_move;
  std::shared_ptr<InputShared> shared;
  std::set<std::string> held_keys;         // byte-wise order
  std::set<PointerButton> held_buttons;    // left, middle, right, back, forward
  std::optional<input::Point> saved_pointer;
  InputPorts ports;
  // Whether dropping this state hides the ghost: cleared when moved from and
  // once the thread has ended (it hid the ghost itself).
  bool hide_on_drop = true;
};

// The handling of one thread's events, in the order received; lives on the
// input thread (tests drive it event by event).
class InputHandler {
 public:
  explicit InputHandler(InputThreadState& state);
  InputHandler(const InputHandler&) = delete;
  InputHandler& operator=(const InputHandler&) = delete;

  // One event from the queue.
  void handle(InputEvent event);
  // The grant was withdrawn: hides the ghost and releases what the viewer holds.
  void withdrawn();
  // The queue has ended: releases what the viewer holds and hides the ghost.
  void finish();

 private:
  void follow_desktop();
  void refresh_monitors();
  bool on_screen(std::uint32_t screen) const;
  void handle_move(const MouseMove& move);
  void handle_other(const InputEvent& event);
  void put_pointer_back();
  // Button releases (left to forward), then key releases (byte-wise order);
  // the first failure drops the rest. `pointer_back`: the real pointer goes
  // back where the owner left it, as after the viewer's own last release;
  // on a takeover the owner keeps it where it is.
  void release_all(bool pointer_back);

  // Injections the system refused; a viewer can cause one per message.
  void rejected(const input::InjectError& error);

  InputThreadState& s_;
  input::InputSink& sink_;
  capture::dxgi::DesktopFollow follow_;
  log::ThrottledWarning rejected_;
};

// The thread's entry: runs the thread to its end.
void input_thread_main(std::shared_ptr<HandOffQueue> queue, InputThreadState state);

// Handles events until the queue is closed and empty, then releases whatever
// the viewer still holds, closes the desktop it followed and hides the ghost.
void run_input_thread(HandOffQueue& queue, InputThreadState& state);

}  // namespace zelk::host
