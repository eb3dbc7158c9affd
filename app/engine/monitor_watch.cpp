// The monitor watch of a hosted session: lists the monitors every 2 s and
// hands a changed list to the hosted-session task, which re-maps the viewer's
// screens. Listing failures are silent; the next tick tries again.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/hosted.hpp"

namespace zelk::session {

inline constexpr std::chrono::seconds kMonitorWatchPeriod{2};

bool same_monitors(const std::vector<media::DisplayOutput>& a, const std::vector<media::DisplayOutput>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The adapter and output numbers may change under a monitor that stays.
    if (a[i].name != b[i].name || a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width ||
        a[i].height != b[i].height)
      return false;
  }
  return true;
}

boost::asio::awaitable<void> watch_monitors(std::vector<media::DisplayOutput> initial,
                                            runtime::BoundedSender<capture::MonitorList> lists,
                                            runtime::BlockingPool blocking, runtime::Clock& clock,
                                            MonitorLister lister) {
  std::vector<media::DisplayOutput> reported = std::move(initial);
  MonoTime next = clock.now_mono();
  for (;;) {
    co_await clock.sleep_until(next);
    next += kMonitorWatchPeriod;  // missed ticks follow at once
    // On the blocking pool: listing talks to the system and may take a while.
    auto listed = co_await runtime::run_on(blocking.executor, [&lister] { return lister(); });
    if (!listed) continue;
    capture::MonitorList& list = *listed;
    if (same_monitors(list.monitors, reported)) continue;
    reported = list.monitors;
    if (!co_await lists.send(std::move(list))) co_return;
  }
}

}  // namespace zelk::session
