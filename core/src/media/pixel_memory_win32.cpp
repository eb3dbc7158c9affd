/*
 * Allocates pixel memory with plain malloc, asking for at least one byte so an empty picture still
 * gets a non-null pointer.
 */
#include "media/pixel_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace zelk::media {

void FreePixels::operator()(std::uint8_t* bytes) const { std::free(bytes); }

PixelMemory allocate_pixels(std::size_t length) {
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(length, 1)));
  if (bytes == nullptr) throw std::bad_alloc();
  return PixelMemory(bytes);
}

}  // namespace zelk::media
