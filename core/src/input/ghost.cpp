/*
 * Keeps the wanted ghost pointer state behind a mutex, starts the platform window thread once, and
 * draws the arrow bitmap. Input threads call move_ghost, which stores the state and wakes the
 * window thread only when the state changed and the thread reported an id; the window thread reads
 * it back with current_state. The arrow is a fixed polygon in logical units, rasterised per DPI
 * with 4 by 4 samples per pixel into a white border and an opaque fill.
 */
#include "input/ghost.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace zelk::input::ghost {
namespace {

// Guards `stored`; never held while waking the window thread or calling the window system.
std::mutex state_mutex;
GhostState stored;

// Written once, before the start's once-guard is seen as done.
std::optional<std::uint32_t> ghost_thread;

struct Vertex {
  double x;
  double y;
};
// The arrow in logical units, tip at (0, 0), closed back to the tip.
constexpr std::array<Vertex, 7> kArrow = {{
    {0, 0}, {0, 16}, {4, 12.5}, {7, 19}, {9.5, 18}, {6.5, 11.5}, {11.5, 11.5},
}};

// Even-odd test over edges crossing the point's row to its right; horizontal edges fail the first
// test, so no division by zero.
bool inside(double px, double py) {
  bool in = false;
  for (std::size_t i = 0; i < kArrow.size(); ++i) {
    const Vertex a = kArrow[i];
    const Vertex b = kArrow[(i + 1) % kArrow.size()];
    if ((a.y > py) != (b.y > py)) {
      const double x_at = a.x + (py - a.y) * (b.x - a.x) / (b.y - a.y);
      if (px < x_at) in = !in;
    }
  }
  return in;
}

double edge_distance(double px, double py) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < kArrow.size(); ++i) {
    const Vertex a = kArrow[i];
    const Vertex b = kArrow[(i + 1) % kArrow.size()];
    const double ex = b.x - a.x;
    const double ey = b.y - a.y;
    const double length2 = ex * ex + ey * ey;
    double t = length2 == 0 ? 0 : ((px - a.x) * ex + (py - a.y) * ey) / length2;
    t = std::clamp(t, 0.0, 1.0);
    best = std::min(best, std::hypot(px - (a.x + t * ex), py - (a.y + t * ey)));
  }
  return best;
}

std::int32_t saturate(double v) {
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(v);
}

// Averages a pixel's 16 samples: eight samples of 255 give 2040 / 16 = 127.5, rounded to 128.
std::uint32_t channel_mean(double sum) {
  return static_cast<std::uint32_t>(std::clamp(std::round(sum / 16.0), 0.0, 255.0));
}

}  // namespace

bool same_state(const GhostState& a, const GhostState& b) {
  // Two hidden states are equal whatever their position, so moving a hidden arrow wakes nothing.
  if (!a.visible && !b.visible) return true;
  return a.visible == b.visible && a.x == b.x && a.y == b.y;
}

namespace detail {
bool store_state(const GhostState& state) {
  std::lock_guard lock(state_mutex);
  if (same_state(stored, state)) return false;
  stored = state;
  return true;
}
}  // namespace detail

GhostState current_state() {
  std::lock_guard lock(state_mutex);
  return stored;
}

void move_ghost(const GhostState& state) {
  if (!detail::store_state(state)) return;
  if (ghost_thread) detail::wake_ghost(*ghost_thread);
}

void start_ghost_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<std::optional<std::uint32_t>> started;
    auto reported = started.get_future();
    // Shared with the detached thread, which outlives this lambda; sent keeps set_value to one
    // call however often report runs.
    auto report = std::make_shared<std::promise<std::optional<std::uint32_t>>>(std::move(started));
    std::thread([report] {
      bool sent = false;
      detail::run_ghost_window([&](std::optional<std::uint32_t> id) {
        if (sent) return;
        sent = true;
        report->set_value(id);
      });
      // A thread that ends without a word leaves the ghost absent.
      if (!sent) report->set_value(std::nullopt);
    }).detach();
    // Blocks until the thread reports; nullopt leaves move_ghost storing state without waking
    // anyone.
    ghost_thread = reported.get();
  });
}

ArrowBitmap render_arrow(std::uint32_t dpi) {
  // At 96 dpi, s = 1 gives a 16 by 23 bitmap with a 1.4 pixel border; at 192 dpi, s = 2 gives 27
  // by 42 and 2.8.
  const double s = dpi <= 65535 ? static_cast<double>(dpi) / 96.0 : 1.0;
  ArrowBitmap bitmap;
  bitmap.width = saturate(std::ceil(11.5 * s + 4));
  bitmap.height = saturate(std::ceil(19 * s + 4));
  bitmap.half_width = 1.4 * std::max(1.0, s);
  // A dpi of 0 makes s zero; the sizes are still set but no pixels are drawn.
  if (bitmap.width < 1 || bitmap.height < 1 || s <= 0) return bitmap;
  bitmap.pixels.resize(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height));
  for (std::int32_t r = 0; r < bitmap.height; ++r) {
    for (std::int32_t c = 0; c < bitmap.width; ++c) {
      double a = 0, red = 0, green = 0, blue = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          // Sample centres are shifted by two pixels so the tip lands at pixel (2, 2), then
          // divided by s into logical units.
          const double px = (c + (i + 0.5) / 4 - 2) / s;
          const double py = (r + (j + 0.5) / 4 - 2) / s;
          const bool in = inside(px, py);
          // Samples within half_width pixels of an edge are white even just outside the polygon;
          // other inside samples take the fill; outside samples add nothing and stay transparent.
          if (edge_distance(px, py) * s < bitmap.half_width) {
            a += 255, red += 255, green += 255, blue += 255;
          } else if (in) {
            a += 255, red += 12, green += 122, blue += 91;
          }
        }
      }
      bitmap.pixels[static_cast<std::size_t>(r) * static_cast<std::size_t>(bitmap.width) +
                    static_cast<std::size_t>(c)] =
          channel_mean(a) << 24 | channel_mean(red) << 16 | channel_mean(green) << 8 | channel_mean(blue);
    }
  }
  return bitmap;
}

}  // namespace zelk::input::ghost
