// The memory behind a picture's pixels. A 1080p picture takes 8 MB: where
// the system offers huge pages, they are asked for, so that the first picture
// copied into a fresh buffer costs a few page faults instead of two thousand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelk::media {

struct FreePixels {
  void operator()(std::uint8_t* bytes) const;
};

// Owned by one `PixelBuffer`.
using PixelMemory = std::unique_ptr<std::uint8_t[], FreePixels>;

// At least `length` bytes whose content is unspecified; throws
// `std::bad_alloc` when there is no memory.
PixelMemory allocate_pixels(std::size_t length);

}  // namespace zelk::media
