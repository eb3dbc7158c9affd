// The hand-over from every other thread of the desktop process to the UI
// thread: producers append `UiEvent`s under one lock and wake the UI thread,
// which drains the whole queue at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "pipe/outgoing.hpp"

namespace zelk::desktop {

namespace ui_event {
// One message of the backend, any variant but a reply.
struct Backend {
  session::Outgoing message;
};
// The outcome of one query: its reply or the text of its failure.
struct Answered {
  std::variant<session::Reply, std::string> outcome;
};
// Files chosen to go to the viewer, at least one.
struct FilesPicked {
  std::vector<std::string> paths;
};
// The end of an elevated install or removal: the exit code, or the text of
// the failure to run it.
struct ServiceChanged {
  bool install = false;
  std::variant<std::uint32_t, std::string> outcome;
};
// A stop signal or the system asks the program to end: as "Quit" would.
struct QuitAsked {};
}  // namespace ui_event

using UiEvent = std::variant<ui_event::Backend, ui_event::Answered, ui_event::FilesPicked, ui_event::ServiceChanged,
                             ui_event::QuitAsked>;

// Shared by the UI thread and every producer; `mutex_` guards `items_` and is
// held only for one append or for moving everything out.
class UiQueue {
 public:
  // `wake` posts the notice to the UI thread and never waits.
  explicit UiQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Any thread: appends, then wakes the UI thread.
  void push(UiEvent event);
  // UI thread: every item, in order; the queue is left empty.
  std::vector<UiEvent> drain();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<UiEvent> items_;
};

}  // namespace zelk::desktop
