#include "capture/clock.hpp"

#include <thread>

namespace zelk::capture {
namespace {

class SystemThreadClock final : public ThreadClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override {
    if (d > d.zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

ThreadClock& system_thread_clock() {
  // Never destroyed: the capture threads end on their own after their
  // session, and may still read it while the process exits.
  static auto* clock = new SystemThreadClock;
  return *clock;
}

}  // namespace zelk::capture
