// A monitor as the monitor list reports it: where it lies on the virtual
// desktop and how its capturer finds it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::media {

// The adapter number of a monitor found without the duplication interface;
// such a monitor is captured by grabbing the screen.
inline constexpr std::uint32_t kNoAdapter = 0xFFFFFFFF;

// A plain value, copied freely. The device name keys the monitor's pipeline.
struct DisplayOutput {
  std::string name;
  std::int32_t x = 0;  // top-left corner in virtual-desktop pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t adapter = 0;  // adapter index, or kNoAdapter
  std::uint32_t output = 0;   // output index on the adapter, or the position in the list
  friend bool operator==(const DisplayOutput&, const DisplayOutput&) = default;
};

// A rectangle of the virtual desktop.
struct DesktopRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

// The smallest rectangle holding every monitor; a width or height that does
// not fit in 32 bits is 0. An empty list gives the empty rectangle.
DesktopRect bounding_rect(const std::vector<DisplayOutput>& monitors);

}  // namespace zelk::media
