#include "system/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/vp9.hpp"

namespace zelk::system {
namespace {

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

struct Counts {
  unsigned processors = 0;
  unsigned encoder_threads = 0;
};

// Both counts taken on a thread of its own whose mask holds only `cpus`, so
// the test's own thread keeps its mask.
Counts counts_under(const std::vector<int>& cpus) {
  Counts counts;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(c, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    counts.processors = usable_processors();
    counts.encoder_threads = host::Vp9Encoder::thread_count();
  }).join();
  return counts;
}

TEST(UsableProcessors, CountTheAffinityMaskNotTheMachine) {
  const std::vector<int> allowed = allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, allowed.size()}) {
    if (n > allowed.size()) continue;
    const Counts got = counts_under(std::vector<int>(allowed.begin(), allowed.begin() + static_cast<long>(n)));
    EXPECT_EQ(got.processors, n) << n << " processors in the mask";
    EXPECT_EQ(got.encoder_threads, std::min<std::size_t>(n, 8)) << n << " processors in the mask";
  }
  // The last processor alone, wherever it sits in the mask.
  EXPECT_EQ(counts_under({allowed.back()}).encoder_threads, 1u);
}

}  // namespace
}  // namespace zelk::system
