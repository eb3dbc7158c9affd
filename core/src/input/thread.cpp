#include "input/thread.hpp"

#include <algorithm>
#include <utility>

#include "base/variant.hpp"
#include "host/log_target.hpp"
#include "logging/log.hpp"

namespace zelk::host {
namespace {

// A release the thread would inject: never dropped for lack of room.
bool is_injectable_release(const InputEvent& event) {
  if (const auto* b = std::get_if<MouseButton>(&event)) return !b->down;
  if (const auto* k = std::get_if<Key>(&event)) return !k->down && input::key_code(k->code).has_value();
  return false;
}

}  // namespace

InputHandler::InputHandler(InputThreadState& state)
    : s_(state),
      sink_(state.ports.sink ? *state.ports.sink : input::system_input_sink()),
      follow_(state.ports.desktop ? *state.ports.desktop : capture::system_desktop_port(),
              state.ports.clock ? *state.ports.clock : capture::system_thread_clock()),
      rejected_(state.ports.warning_clock ? *state.ports.warning_clock : runtime::default_clock(), kHostLogTarget,
                "input rejected") {}

void InputHandler::rejected(const input::InjectError& error) { rejected_.occurred({log::display("error", error)}); }

void InputHandler::handle(InputEvent event) {
  rejected_.write_due();
  follow_desktop();
  if (!s_.shared->input_allowed()) {
    withdrawn();
    return;
  }
  refresh_monitors();
  if (const auto* move = std::get_if<MouseMove>(&event)) {
    handle_move(*move);
    return;
  }
  if (input::owner::owner_active(s_.ports.last_owner_input(), s_.ports.owner_now())) {
    // The owner has the machine: the first event held back lets go of
    // everything the viewer holds.
    if (!s_.shared->owner_busy.exchange(true)) release_all(false);
    return;
  }
  s_.shared->owner_busy.store(false);
  handle_other(event);
}

void InputHandler::withdrawn() {
  s_.ports.move_ghost({false, 0, 0});
  release_all(true);
}

void InputHandler::finish() {
  release_all(true);
  s_.ports.move_ghost({false, 0, 0});
}

void InputHandler::follow_desktop() {
  if (auto followed = capture::dxgi::follow_input_desktop(follow_); !followed) {
    log::debug(kHostLogTarget, "input desktop not followed", {log::display("error", followed.error())});
  }
}

void InputHandler::refresh_monitors() {
  auto [monitors, desktop] = s_.shared->monitors();
  if (monitors == s_.monitors && desktop == s_.virtual_desktop && s_.targets.size() == monitors.size()) return;
  s_.monitors = std::move(monitors);
  s_.virtual_desktop = desktop;
  s_.targets.clear();
  for (const auto& m : s_.monitors) s_.targets.push_back({m, s_.virtual_desktop});
}

bool InputHandler::on_screen(std::uint32_t screen) const { return screen < s_.targets.size(); }

void InputHandler::handle_move(const MouseMove& move) {
  if (on_screen(move.screen)) {
    const auto pixel = input::move_pixel(move, s_.targets[move.screen].monitor);
    s_.ports.move_ghost({true, pixel.x, pixel.y});
  }
  s_.last_move = move;
  if (!s_.held_buttons.empty() && on_screen(move.screen)) {
    if (auto done = input::inject_input(move, s_.targets[move.screen], sink_); !done) rejected(done.error());
  }
}

void InputHandler::handle_other(const InputEvent& event) {
  const bool pointer_event = std::holds_alternative<MouseButton>(event) || std::holds_alternative<Wheel>(event);
  if (pointer_event && s_.held_buttons.empty() && s_.last_move) {
    s_.saved_pointer = sink_.cursor_pos();
    if (on_screen(s_.last_move->screen)) {
      // The real pointer jumps to where the viewer points.
      if (auto done = input::inject_input(*s_.last_move, s_.targets[s_.last_move->screen], sink_); !done) {
        rejected(done.error());
        return;
      }
    }
  }
  std::visit(Overloaded{
                 [&](const MouseButton& b) {
                   if (b.down)
                     s_.held_buttons.insert(b.button);
                   else
                     s_.held_buttons.erase(b.button);
                 },
                 [&](const Key& k) {
                   if (k.down)
                     s_.held_keys.insert(k.code);
                   else
                     s_.held_keys.erase(k.code);
                 },
                 [](const auto&) {},
             },
             event);
  if (!s_.targets.empty()) {
    if (auto done = input::inject_input(event, s_.targets.front(), sink_); !done) {
      rejected(done.error());
      return;
    }
  }
  if (pointer_event && s_.held_buttons.empty()) put_pointer_back();
}

void InputHandler::put_pointer_back() {
  const auto saved = std::exchange(s_.saved_pointer, std::nullopt);
  if (!saved || s_.targets.empty()) return;
  const input::InputRecord record = input::move_record(*saved, s_.targets.front().desktop);
  if (auto done = sink_.send({&record, 1}); !done) rejected(done.error());
}

void InputHandler::release_all(bool pointer_back) {
  if (s_.held_buttons.empty() && s_.held_keys.empty()) return;
  auto buttons = std::exchange(s_.held_buttons, {});
  auto keys = std::exchange(s_.held_keys, {});
  std::vector<InputEvent> releases;
  for (PointerButton b : buttons) releases.emplace_back(MouseButton{b, false});
  // A key the key map does not know never went down.
  for (auto& k : keys) {
    if (input::key_code(k)) releases.emplace_back(Key{k, false});
  }
  if (s_.targets.empty()) return;
  for (const auto& release : releases) {
    if (auto done = input::inject_input(release, s_.targets.front(), sink_); !done) {
      rejected(done.error());
      return;
    }
  }
  if (pointer_back && !buttons.empty()) {
    put_pointer_back();
  } else {
    s_.saved_pointer.reset();
  }
}

void InputShared::set_monitors(std::vector<input::PixelRect> monitors, input::PixelRect virtual_desktop) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  virtual_desktop_ = virtual_desktop;
}

std::pair<std::vector<input::PixelRect>, input::PixelRect> InputShared::monitors() const {
  std::lock_guard lock(mutex_);
  return {monitors_, virtual_desktop_};
}

void InputShared::set_input_allowed(bool allowed) {
  const bool was = input_allowed_.exchange(allowed);
  if (!was || allowed) return;
  std::vector<std::shared_ptr<HandOffQueue>> queues;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(queues_, [](const auto& q) { return q.expired(); });
    for (const auto& q : queues_) {
      if (auto live = q.lock()) queues.push_back(std::move(live));
    }
  }
  for (const auto& q : queues) q->wake();
}

session::Grants InputShared::grants() const {
  return session::Grants{input_allowed(), clipboard_allowed.load(), audio_allowed.load(), files_enabled.load()};
}

void InputShared::set_grants(const session::Grants& grants) {
  set_input_allowed(grants.input);
  clipboard_allowed.store(grants.clipboard);
  audio_allowed.store(grants.audio);
  files_enabled.store(grants.files);
  recompute_audio();
}

void InputShared::recompute_audio() {
  bool active = false;
  {
    std::lock_guard lock(call_mutex);
    active = call.active;
  }
  audio_enabled.store(audio_allowed.load() && !active);
}

void InputShared::attach(const std::shared_ptr<HandOffQueue>& queue) {
  std::lock_guard lock(mutex_);
  std::erase_if(queues_, [](const auto& q) { return q.expired(); });
  queues_.push_back(queue);
}

bool HandOffQueue::push(InputEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    if (events_.size() >= capacity_) {
      make_room();
      if (events_.size() >= capacity_) {
        // Only injectable releases wait. A non-release goes; a release that
        // repeats one already waiting adds nothing, since no press waits
        // between them.
        const bool repeat = std::ranges::find(events_, event) != events_.end();
        if (!is_injectable_release(event) || repeat) {
          ++dropped_;
          return true;
        }
      }
    }
    events_.push_back(std::move(event));
  }
  changed_.notify_one();
  return true;
}

void HandOffQueue::make_room() {
  auto victim = std::ranges::find_if(events_, [](const InputEvent& e) { return std::holds_alternative<MouseMove>(e); });
  if (victim == events_.end()) {
    victim = std::ranges::find_if(events_, [](const InputEvent& e) { return !is_injectable_release(e); });
  }
  if (victim == events_.end()) return;
  events_.erase(victim);
  ++dropped_;
}

void HandOffQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void HandOffQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void HandOffQueue::receiver_gone() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  events_.clear();
}

HandOffQueue::Item HandOffQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !events_.empty() || closed_ || woken_; });
  if (woken_) {
    woken_ = false;
    return Woken{};
  }
  if (!events_.empty()) {
    InputEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  return Closed{};
}

std::size_t HandOffQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t HandOffQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

InputSender::~InputSender() {
  if (queue_) queue_->close();
}

InputThreadState::InputThreadState(std::shared_ptr<InputShared> shared_record, InputPorts thread_ports)
    : shared(std::move(shared_record)), ports(std::move(thread_ports)) {}

InputThreadState::InputThreadState(InputThreadState&& other) noexcept
    : targets(std::move(other.targets)),
      monitors(std::move(other.monitors)),
      virtual_desktop(other.virtual_desktop),
      last_move(std::move(other.last_move)),
      shared(std::move(other.shared)),
      held_keys(std::move(other.held_keys)),
      held_buttons(std::move(other.held_buttons)),
      saved_pointer(other.saved_pointer),
      ports(std::move(other.ports)),
      hide_on_drop(std::exchange(other.hide_on_drop, false)) {}

InputThreadState::~InputThreadState() {
  if (hide_on_drop && ports.move_ghost) ports.move_ghost({false, 0, 0});
}

void run_input_thread(HandOffQueue& queue, InputThreadState& state) {
  InputHandler injection(state);
  for (;;) {
    auto item = queue.pop();
    if (std::holds_alternative<HandOffQueue::Closed>(item)) break;
    if (std::holds_alternative<HandOffQueue::Woken>(item)) {
      if (!state.shared->input_allowed()) injection.withdrawn();
      continue;
    }
    injection.handle(std::move(std::get<InputEvent>(item)));
  }
  injection.finish();
  state.hide_on_drop = false;
}

void input_thread_main(std::shared_ptr<HandOffQueue> queue, InputThreadState state) {
  state.shared->attach(queue);
  run_input_thread(*queue, state);
  queue->receiver_gone();
}

}  // namespace zelk::host
