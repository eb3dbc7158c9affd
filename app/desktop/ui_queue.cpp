/*
 * Push appends under the lock and calls the wake callback only after releasing it; drain swaps the
 * whole deque out, so producers wait only for the swap.
 */
#include "desktop/ui_queue.hpp"

namespace zelk::desktop {

void UiQueue::push(UiEvent event) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(event));
  }
  if (wake_) wake_();
}

std::vector<UiEvent> UiQueue::drain() {
  std::deque<UiEvent> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(items_);
  }
  std::vector<UiEvent> out;
  out.reserve(std::max<std::size_t>(taken.size(), 4));
  for (auto& item : taken) out.push_back(std::move(item));
  return out;
}

}  // namespace zelk::desktop
