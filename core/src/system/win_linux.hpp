// What the Linux stand-ins of the Windows session calls show to tests.
#pragma once

#include <functional>

namespace zelk::system::win {

// Runs `observer` inside every later lock_workstation call, on the caller's
// thread, so that a test sees what had happened by then; an empty one stops it.
void observe_lock_workstation(std::function<void()> observer);

}  // namespace zelk::system::win
