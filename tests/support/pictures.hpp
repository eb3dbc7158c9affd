// BGRA test pictures: 75 % colour bars, solid colours and noise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::test {

struct Picture {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;  // rows packed, fourth byte 255
};

// The seven 75 % bars of BT.709 test signals, white to blue, left to right;
// in BGR order.
inline constexpr std::uint8_t kBars[7][3] = {
    {191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0}, {191, 0, 191}, {0, 0, 191}, {191, 0, 0},
};

inline Picture colour_bars(std::uint32_t width, std::uint32_t height) {
  Picture p{"bars", width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* c = kBars[std::size_t{x} * 7 / width];
      std::uint8_t* px = &p.bgra[(std::size_t{y} * width + x) * 4];
      px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = 255;
    }
  }
  return p;
}

inline Picture solid(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Picture p{"solid", width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < p.bgra.size(); i += 4) p.bgra[i] = b, p.bgra[i + 1] = g, p.bgra[i + 2] = r, p.bgra[i + 3] = 255;
  return p;
}

// Every byte random, the fourth one too: it must not matter.
inline Picture noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  Picture p{"noise", width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uint32_t s = seed | 1;
  for (auto& byte : p.bgra) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    byte = static_cast<std::uint8_t>(s >> 24);
  }
  return p;
}

}  // namespace zelk::test
