#include "system/memory.hpp"

namespace zelk::system {

// The Windows heap already gives blocks above its virtual-allocation
// threshold (under a megabyte) their own allocation, released when freed.
void return_large_blocks_on_free() {}

// The large blocks (an encoder's frames) went back when they were freed, and
// the heap decommits its free space on its own.
void return_free_memory() {}

}  // namespace zelk::system
