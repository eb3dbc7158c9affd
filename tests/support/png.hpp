// Screenshots for people to look at: a picture written as a PNG file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace zelk::test {

// Writes `width` × `height` pixels, four bytes each in the order blue, green,
// red, unused (as X and GDI hand them out), rows top to bottom, as an RGB
// PNG; false when the file cannot be written.
bool write_png(const std::filesystem::path& path, int width, int height, std::span<const std::uint8_t> bgrx);

}  // namespace zelk::test
