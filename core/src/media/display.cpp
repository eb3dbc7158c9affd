/*
 * Computes the virtual-desktop rectangle that covers a list of monitors.
 */
#include "media/display.hpp"

#include <algorithm>
#include <limits>

namespace zelk::media {

DesktopRect bounding_rect(const std::vector<DisplayOutput>& monitors) {
  if (monitors.empty()) return {};
  std::int64_t left = std::numeric_limits<std::int64_t>::max();
  std::int64_t top = std::numeric_limits<std::int64_t>::max();
  std::int64_t right = std::numeric_limits<std::int64_t>::min();
  std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
  // Edges are kept in 64 bits, where x + width cannot overflow. Monitors at (0,0) 1920x1080 and
  // (-1280,0) 1280x1024 give left -1280 and right 1920, so the width is 3200 and the height 1080.
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.x);
    top = std::min<std::int64_t>(top, m.y);
    right = std::max<std::int64_t>(right, std::int64_t{m.x} + m.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{m.y} + m.height);
  }
  const auto fit = [](std::int64_t v) -> std::uint32_t {
    return v < 0 || v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
  };
  // Left and top come from 32-bit monitor coordinates, so these casts lose nothing.
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), fit(right - left), fit(bottom - top)};
}

}  // namespace zelk::media
