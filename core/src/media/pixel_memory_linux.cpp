#include "media/pixel_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

namespace zelk::media {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void FreePixels::operator()(std::uint8_t* bytes) const { std::free(bytes); }

PixelMemory allocate_pixels(std::size_t length) {
  if (length < kHugePage) {
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(length, 1)));
    if (bytes == nullptr) throw std::bad_alloc();
    return PixelMemory(bytes);
  }
  if (length > std::numeric_limits<std::size_t>::max() - kHugePage) throw std::bad_alloc();
  // Whole aligned huge pages: the advice applies to those only.
  const std::size_t rounded = (length + kHugePage - 1) / kHugePage * kHugePage;
  auto* bytes = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, rounded));
  if (bytes == nullptr) throw std::bad_alloc();
  // Only a hint: refused, the buffer has ordinary pages.
  (void)::madvise(bytes, rounded, MADV_HUGEPAGE);
  return PixelMemory(bytes);
}

}  // namespace zelk::media
