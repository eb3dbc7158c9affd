#include "system/memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace zelk::system {
namespace {

constexpr std::size_t kMappedBlockBytes = std::size_t{1} << 20;
// What an arena may keep free at its top before the rest goes back.
constexpr std::size_t kKeptFreeBytes = 2 * kMappedBlockBytes;

}  // namespace

void return_large_blocks_on_free() {
  // glibc raises both thresholds to the size of each mapped block freed (up to
  // 32 MiB): after one pipe line near 16 MiB, later ones come from the
  // per-thread arenas, whose free tops it keeps below twice that. Setting
  // them fixes them.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
}

void return_free_memory() {
  // Also the free pages inside each arena, not only the free top of the
  // main one that the trim threshold covers.
  (void)::malloc_trim(0);
}

}  // namespace zelk::system
