#include "system/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zelk::system {

unsigned usable_processors() {
  // A mask large enough for any machine the kernel supports (CPU_SETSIZE is
  // only 1024).
  constexpr int kMaxCpus = 8192;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (set == nullptr) return std::max(1u, std::thread::hardware_concurrency());
  const std::size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set);
  unsigned count = 0;
  if (sched_getaffinity(0, size, set) == 0) count = static_cast<unsigned>(CPU_COUNT_S(size, set));
  CPU_FREE(set);
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max(1u, count);
}

}  // namespace zelk::system
