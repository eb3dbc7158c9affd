#include "system/memory.hpp"

namespace zelk::system {

// The Windows heap already gives blocks above its virtual-allocation
// threshold (under a megabyte) their own allocation, released when freed.
void return_large_blocks_on_free() {}

}  // namespace zelk::system
