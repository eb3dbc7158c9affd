/*
 * Returns the standard library's count of threads, at least one.
 */
#include "system/processors.hpp"

#include <algorithm>
#include <thread>

namespace zelk::system {

unsigned usable_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace zelk::system
