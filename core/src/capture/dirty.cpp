/*
 * Hashes each 64 x 64 tile of a BGRA picture in one top-to-bottom pass, so a caller can compare a
 * picture's hash list with the previous one instead of keeping the previous picture.
 */
#include "capture/dirty.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace zelk::capture::dirty {
namespace {

constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15;

// Xor, multiply, rotate: each word shifts the whole hash.
inline std::uint64_t mix(std::uint64_t h, std::uint64_t w) { return std::rotl((h ^ w) * kSeed, 29); }

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  // Words are read as little-endian on every host, so the same pixels give the same hashes
  // everywhere.
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline std::uint64_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

void hash_tiles(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint64_t>& out) {
  // Partial tiles count: width 130 gives 3 tiles across, the last 2 pixels wide.
  const std::size_t across = (std::size_t{width} + kTileSize - 1) / kTileSize;
  const std::size_t down = (std::size_t{height} + kTileSize - 1) / kTileSize;
  const std::size_t stride = std::size_t{width} * 4;
  // Every tile starts from the same seed, so equal content gives equal hashes.
  out.assign(across * down, kSeed);
  // A short buffer leaves only seeds, and no pixel is read.
  if (pixels.size() < stride * height) return;  // never for a whole picture
  // Rows are walked once, top to bottom, each feeding the tiles it crosses,
  // so the picture is read in memory order.
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* line = pixels.data() + row * stride;
    std::uint64_t* hashes = out.data() + (row / kTileSize) * across;
    for (std::size_t tx = 0; tx < across; ++tx) {
      const std::size_t begin = tx * kTileSize * 4;
      // The last tile stops at the row's end: 2 pixels give 8 bytes.
      const std::size_t end = std::min(begin + kTileSize * 4, stride);
      std::uint64_t h = hashes[tx];
      std::size_t at = begin;
      for (; at + 8 <= end; at += 8) h = mix(h, load_le64(line + at));
      // Tile byte counts are multiples of 4, so at most one pixel is left after the 8-byte steps.
      if (at + 4 <= end) h = mix(h, load_le32(line + at));
      hashes[tx] = h;
    }
  }
}

}  // namespace zelk::capture::dirty
