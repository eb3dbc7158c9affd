// Change detection for grabbed pictures: one cheap hash per 64 x 64 tile, so
// that an unchanged picture is recognised without keeping a copy of it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zelk::capture::dirty {

inline constexpr std::uint32_t kTileSize = 64;  // pixels across and down

// The hashes of every tile of a BGRA picture (width * 4 bytes a row, no
// padding), row of tiles by row of tiles, left to right, into `out`
// (replacing its content, reusing its memory).
void hash_tiles(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint64_t>& out);

}  // namespace zelk::capture::dirty
